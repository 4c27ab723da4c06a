// Versions: the installed one of a game directory, the packing of a version
// into 32 bits and the names of the builds' patch files.
#pragma once

#include "engine/format/PatchFormat.h"

#include <optional>
#include <string>

namespace qd4 {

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

// "你当前版本是 2.0.<build>".
std::string FormatGameInfo(int nCurBuild);

} // namespace qd4
