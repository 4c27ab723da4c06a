// The installed version of a game directory and the patch files that follow it.
#pragma once

#include "engine/format/PatchFormat.h"
#include "platform/FileToRead.h"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace qd4 {

class CGameDirectory;
class CPosixCalls;

// Packs "major.minor.build" (the rules of sscanf "%d.%d.%d": blanks before a
// number and a sign accepted, anything after the third number ignored) into
// major<<24 | minor<<16 | build, keeping the low 8, 8 and 16 bits. Text that
// does not hold three numbers gives 0x01000000.
PackedVersion ParseVersion(const std::string& strText);

// The packed version of 2.0.<nBuild>: what ParseVersion gives for that text.
inline PackedVersion PackBuild(int nBuild)
{
    return 0x02000000u | (static_cast<PackedVersion>(nBuild) & 0xFFFFu);
}

// "2.0.<build>".
std::string FormatVersion(int nBuild);

// "major.minor.build" of a packed version.
std::string FormatPackedVersion(PackedVersion nVersion);

// A build number written as at most five digits and no more than 0xFFFF;
// std::nullopt for anything else (signs, blanks, other characters).
std::optional<int> ParseBuildNumber(const std::string& strDigits);

// The build of a packed version: its low 16 bits.
inline int BuildOf(PackedVersion nVersion) { return static_cast<int>(nVersion & 0xFFFF); }

// Key strKey of section "Setting" in strDir + "/update.ini", read through
// calls, or strDefault when the file, the section or the key is missing. An
// empty strDir means the working directory; when that cannot be determined
// the result is empty.
std::string ReadSettingString(CPosixCalls& calls, const std::string& strDir, const std::string& strKey,
                              const std::string& strDefault);

// The installed version's text, empty when there is none.
std::string ReadInstalledVersion(CPosixCalls& calls, const std::string& strDir);

// "patch2.0.<build>.qd4", bare: it is looked up in the working directory.
std::string PatchFileName(int nBuild);

// The last build of the unbroken run of patch files present in strPatchDir
// (whatever the ASCII case of their names) after nCurBuild, or nCurBuild when
// the first one is missing. At most 999 builds are probed; when all are
// present the result is nCurBuild + 999.
int FindLastPatch(CPosixCalls& calls, const std::string& strPatchDir, int nCurBuild);

// A patch file found for one build.
struct CPatchFile {
    int nBuild = 0;
    std::string strName;    // PatchFileName(nBuild): how messages name it
    std::string strDir;     // the folder it was looked for in
    std::string strPath;    // the file as found, whatever the ASCII case of its name
    std::uint64_t nSize = 0; // 0 when it is not a regular file
    std::string strRelPath; // below the game directory when found there beneath its descriptor; else empty
};

// Where patch is read from: beneath gameDir when it was found there, by its
// path otherwise.
CFileToRead FileToReadOf(CGameDirectory& gameDir, const CPatchFile& patch);

// The patch files of the run FindLastPatch finds, each looked up once, in
// rising order; empty when the first one is missing.
std::vector<CPatchFile> FindPatchChain(CPosixCalls& calls, const std::string& strPatchDir, int nCurBuild);
// The same, looked for in the game directory itself: each name resolved
// beneath the descriptor its session holds, never by path, so a link there
// counts only while it stays inside. strDir and strPath name the files
// below strGameDir, the directory's path as given; they are read by
// strRelPath, beneath the same descriptor.
std::vector<CPatchFile> FindPatchChain(CGameDirectory& gameDir, const std::string& strGameDir, int nCurBuild);

struct PatchesFound {
    int nLastPatch;           // 0 when no patch was found
    std::string strPatchInfo; // the patch information text
};

// Classifies the build FindLastPatch gave (signed comparisons).
PatchesFound DescribePatches(int nCurBuild, int nFoundBuild);

// "你当前版本是 2.0.<build>".
std::string FormatGameInfo(int nCurBuild);

} // namespace qd4
