#include "tools/Printable.h"

#include "engine/Messages.h"
#include "platform/FileError.h"

#include <algorithm>
#include <cstdio>

namespace qd4::tool {
namespace {

// The length of the UTF-8 sequence at str[i], or 0 when none starts there.
std::size_t Utf8Length(const std::string& str, std::size_t i)
{
    const unsigned char c = static_cast<unsigned char>(str[i]);
    const std::size_t n = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 0;
    if (n == 0 || i + n > str.size())
        return 0;
    for (std::size_t j = 1; j < n; ++j)
        if ((static_cast<unsigned char>(str[i + j]) & 0xC0) != 0x80)
            return 0;
    return n;
}

// Whether strLine is one of the lines the program itself puts under a
// message: advice, or the cause of a system error. Only these keep the line
// break before them; one inside a name is shown escaped.
bool IsOwnClosingLine(const std::string& strLine)
{
    // An unknown error has no cause line: its text is empty.
    if (strLine.empty())
        return false;
    // kGameNotRunningLine is that line with the break before it.
    if (strLine == kGameNotRunningLine + 1 || strLine == kDownloadAgain || strLine == kNotAPatchAdvice)
        return true;
    for (int nError = 0; nError < 256; ++nError) {
        if (strLine == OsErrorCause(nError) || strLine == PatchOpenCauseText(nError) ||
            strLine == TrustedKeyCauseText(nError))
            return true;
    }
    return false;
}

bool IsControl(const std::string& str, std::size_t i, std::size_t n)
{
    const unsigned char c = static_cast<unsigned char>(str[i]);
    if (n == 1)
        return c < 0x20 || c == 0x7F;
    // C1 controls: a terminal may take U+009B as the start of a sequence.
    return n == 2 && c == 0xC2 && static_cast<unsigned char>(str[i + 1]) < 0xA0;
}

} // namespace

std::string Printable(const std::string& str, bool bKeepLineBreaks)
{
    if (bKeepLineBreaks) {
        const std::size_t nBreak = str.rfind('\n');
        if (nBreak != std::string::npos && IsOwnClosingLine(str.substr(nBreak + 1)))
            return Printable(str.substr(0, nBreak), true) + str.substr(nBreak);
    }
    std::string strOut;
    strOut.reserve(str.size());
    for (std::size_t i = 0; i < str.size();) {
        std::size_t n = Utf8Length(str, i);
        if (n > 0 && !IsControl(str, i, n)) {
            strOut.append(str, i, n);
            i += n;
            continue;
        }
        for (n = n ? n : 1; n > 0; --n, ++i) {
            char sz[8];
            std::snprintf(sz, sizeof sz, "\\x%02x", static_cast<unsigned char>(str[i]));
            strOut += sz;
        }
    }
    return strOut;
}

namespace {

// Characters beyond ASCII take two columns, as CJK text does.
std::size_t ColumnsOfCharAt(const std::string& str, std::size_t i)
{
    return static_cast<unsigned char>(str[i]) < 0x80 ? 1 : 2;
}

} // namespace

std::string FitToColumns(const std::string& str, std::size_t nColumns)
{
    std::size_t nUsed = 0;
    std::size_t i = 0;
    while (i < str.size()) {
        const std::size_t nWidth = ColumnsOfCharAt(str, i);
        if (nUsed + nWidth > nColumns)
            break;
        nUsed += nWidth;
        i += std::max<std::size_t>(Utf8Length(str, i), 1);
    }
    return str.substr(0, i);
}

std::size_t ColumnsOf(const std::string& str)
{
    std::size_t nUsed = 0;
    for (std::size_t i = 0; i < str.size(); i += std::max<std::size_t>(Utf8Length(str, i), 1))
        nUsed += ColumnsOfCharAt(str, i);
    return nUsed;
}

std::string ElideMiddle(const std::string& str, std::size_t nColumns)
{
    if (ColumnsOf(str) <= nColumns)
        return str;
    const std::string strDots = "...";
    if (nColumns <= strDots.size())
        return FitToColumns(str, nColumns);
    const std::size_t nLeft = nColumns - strDots.size();
    const std::size_t nHead = (nLeft + 1) / 2;
    // The tail: the shortest end of str that takes no more than the rest.
    std::size_t nTailStart = str.size();
    for (std::size_t i = 0; i < str.size(); i += std::max<std::size_t>(Utf8Length(str, i), 1)) {
        if (ColumnsOf(str.substr(i)) <= nLeft - nHead) {
            nTailStart = i;
            break;
        }
    }
    const std::size_t nTail = ColumnsOf(str.substr(nTailStart));
    return FitToColumns(str, nLeft - nTail) + strDots + str.substr(nTailStart);
}

} // namespace qd4::tool
