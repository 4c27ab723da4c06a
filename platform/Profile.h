// Reading one value of an INI file, by the rules of the Windows
// private-profile functions that matter to a player's file.
#pragma once

#include <cstddef>
#include <string>

namespace qd4 {

class CPosixCalls;

// Only the first 64 KiB of a file are read: the value must lie wholly within
// them, and a larger file costs no more memory or time than that.
inline constexpr std::size_t kMaxProfileBytes = std::size_t(64) << 10;

// The value of strKey in section strSection of the file strPath (read through
// calls), or strDefault when the file cannot be read or holds no such section
// or key in its first kMaxProfileBytes.
// Section and key names match without regard to ASCII case; blanks around
// names and values are dropped; one pair of matching quotes around a value is
// removed; CRLF and LF both end a line; a UTF-8 byte-order mark is skipped;
// lines starting with ';' are comments; only the first section of the name
// is searched, and the first match in it wins; the value is cut to 1023
// bytes.
std::string GetPrivateProfileString(CPosixCalls& calls, const std::string& strSection, const std::string& strKey,
                                    const std::string& strDefault, const std::string& strPath);

// The same for the file strName of the open directory dirFd.
std::string GetPrivateProfileStringAt(CPosixCalls& calls, int dirFd, const std::string& strName,
                                      const std::string& strSection, const std::string& strKey,
                                      const std::string& strDefault);

// The same for a file's whole text, already read.
std::string FindProfileString(std::string strText, const std::string& strSection, const std::string& strKey,
                              const std::string& strDefault);

} // namespace qd4
