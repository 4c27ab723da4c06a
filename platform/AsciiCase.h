// Comparing names the way the game's home platform does for ASCII letters;
// other bytes compare as they are.
#pragma once

#include <string>

namespace qd4 {

inline char AsciiToLower(char c)
{
    return (c >= 'A' && c <= 'Z') ? char(c - 'A' + 'a') : c;
}

inline std::string AsciiLower(std::string str)
{
    for (char& c : str)
        c = AsciiToLower(c);
    return str;
}

inline bool EqualsIgnoringAsciiCase(const std::string& a, const std::string& b)
{
    if (a.size() != b.size())
        return false;
    for (std::size_t i = 0; i < a.size(); ++i)
        if (AsciiToLower(a[i]) != AsciiToLower(b[i]))
            return false;
    return true;
}

} // namespace qd4
