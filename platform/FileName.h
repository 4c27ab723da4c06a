// File names as the game's home platform treats them: names in patches are
// GBK, both separators count, and an existing entry is found whatever the
// ASCII case of its name.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace qd4 {

class CPosixCalls;

// Converts GBK text to UTF-8; std::nullopt when it is not valid GBK.
std::optional<std::string> GbkToUtf8(const std::string& strGbk);

// Converts UTF-8 text to GBK; std::nullopt when GBK cannot hold it.
std::optional<std::string> Utf8ToGbk(const std::string& strUtf8);

// Splits a UTF-8 path on '/' and '\'; empty components are dropped.
std::vector<std::string> SplitPathComponents(const std::string& strPath);

// One level of a name as Win32 takes it: without its trailing dots and
// blanks. A level of nothing else becomes empty.
std::string TrimWindowsLevel(const std::string& strLevel);

// The levels of a UTF-8 name as Windows resolves them before it looks them
// up: split on both separators, "." levels dropped, ".." kept as it is and
// every other level trimmed by TrimWindowsLevel.
std::vector<std::string> WindowsLevels(const std::string& strPath);

// Why Windows cannot hold the UTF-8 level strLevel (as WindowsLevels gives
// it) as a file or folder name, as a short English text; nullptr when it
// can. Refused: an empty level; a device name (CON, PRN, AUX, NUL, COM1 to
// COM9, LPT1 to LPT9, in any case, with or without an extension); a level
// holding one of <>:"|?* or a control character, which also refuses a
// drive-qualified name. The characters are the decoded ones: the second byte
// of a GBK pair is never taken for one of them.
const char* WindowsLevelProblem(const std::string& strLevel);

// One spelling for every UTF-8 name that Windows takes for the same file:
// its WindowsLevels in ASCII lower case, joined by '/'. Two names of valid
// records reach the same file exactly when their keys are equal.
std::string SameFileKey(const std::string& strPath);

// Calls onEntry with the name of each entry of the open directory dirFd,
// "." and ".." left out; false, with errno set, when it cannot be read.
bool ForEachEntry(CPosixCalls& calls, int dirFd, const std::function<void(const std::string&)>& onEntry);

// The first entry, in name order, of the open directory dirFd whose name is
// strName but for ASCII case: several may differ only in case, and the
// choice must not depend on the order in which the directory lists them.
// std::nullopt when there is none; bFailed is set when the directory cannot
// be read.
std::optional<std::string> FirstEntryIgnoringCase(CPosixCalls& calls, int dirFd, const std::string& strName,
                                                  bool& bFailed);

// The name of the entry of directory strDir that is called strName: strName
// itself when such an entry exists, else the first entry (in name order)
// whose name differs from it only in ASCII case, else std::nullopt. The
// directory is read each time, through calls; a patch's names go through
// CGameDirectory.
std::optional<std::string> FindEntryIgnoringCase(CPosixCalls& calls, const std::string& strDir,
                                                 const std::string& strName);

// strDir joined with strName, where strName is the existing entry's real name
// when there is one (see FindEntryIgnoringCase) and strName as given otherwise.
std::string ResolveEntry(CPosixCalls& calls, const std::string& strDir, const std::string& strName);

// The working directory's absolute path; empty when it cannot be told.
std::string CurrentDirectory();

// strDir and strName with one '/' between them; an empty strDir leaves strName.
std::string JoinPath(const std::string& strDir, const std::string& strName);

} // namespace qd4
