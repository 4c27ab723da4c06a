// The patch files that follow the installed build: finding the unbroken run of
// them, where each is read from, and how the find is described to a player.
#pragma once

#include "platform/FileToRead.h"

#include <cstdint>
#include <string>
#include <vector>

namespace qd4 {

class CGameDirectory;
class CPosixCalls;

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

// The patch files of the unbroken run after nCurBuild present in strPatchDir
// (whatever the ASCII case of their names, through links), each looked up
// once, in rising order; empty when the first one is missing. At most 999
// builds are probed.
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

// Classifies the last build of a chain, nCurBuild when it is empty (signed
// comparisons).
PatchesFound DescribePatches(int nCurBuild, int nFoundBuild);

} // namespace qd4
