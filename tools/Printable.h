// Text for a terminal: names come from patch files and directories, and a
// byte there must not move the cursor, recolour the screen or retitle the
// window.
#pragma once

#include <cstddef>
#include <string>

namespace qd4::tool {

// str with every control character (bytes below 0x20, 0x7F, and U+0080 to
// U+009F as UTF-8) and every byte that does not belong to a UTF-8 sequence
// written as \xNN, one escape per byte. Everything else is kept, and with
// bKeepLineBreaks the line breaks before the lines that the program itself
// puts at the end of a message ("请确认更新时游戏不在运行。", the cause of a
// system error, the advice to download again or to get a real patch) too: a break anywhere else
// came with a name, and could make it pass for a line of the program's.
std::string Printable(const std::string& str, bool bKeepLineBreaks = false);

// The longest start of str, a line without control characters, that takes
// at most nColumns columns. Characters beyond ASCII count as two, as CJK
// text takes them; a character is never cut.
std::string FitToColumns(const std::string& str, std::size_t nColumns);

// The columns str takes, by the rule of FitToColumns.
std::size_t ColumnsOf(const std::string& str);

// str when it takes at most nColumns columns; else its start and its end
// with "..." between them, in nColumns at most, so that both the folder and
// the file of a long name stay in sight.
std::string ElideMiddle(const std::string& str, std::size_t nColumns);

} // namespace qd4::tool
