#include "tools/ConsoleUi.h"

#include "tools/Printable.h"

#include <cstdio>

namespace qd4::tool {

void CConsoleUi::ShowMessage(const std::string& strText, unsigned)
{
    // Progress lines on stdout must not overtake the message before them.
    std::fflush(stdout);
    std::fprintf(stderr, "%s\n", Printable(strText, true).c_str());
}

void CConsoleUi::ShowPatchInfo(const std::string& strText)
{
    std::printf("%s\n", Printable(strText).c_str());
    // A progress line is only useful while its patch is being applied.
    std::fflush(stdout);
}

} // namespace qd4::tool
