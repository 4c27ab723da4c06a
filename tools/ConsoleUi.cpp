#include "tools/ConsoleUi.h"

#include "tools/Printable.h"

#include <cstdio>
#include <sys/ioctl.h>
#include <unistd.h>

namespace qd4::tool {
namespace {

std::size_t TerminalColumns()
{
    winsize size{};
    if (::ioctl(STDERR_FILENO, TIOCGWINSZ, &size) == 0 && size.ws_col > 1)
        return size.ws_col - 1u;
    return 79;
}

} // namespace

CConsoleUi::CConsoleUi() : m_bProgress(::isatty(STDERR_FILENO) == 1) {}

void CConsoleUi::ShowMessage(const std::string& strText, unsigned)
{
    ClearProgress();
    // Progress lines on stdout must not overtake the message before them.
    std::fflush(stdout);
    std::fprintf(stderr, "%s\n", Printable(strText, true).c_str());
}

void CConsoleUi::ShowPatchInfo(const std::string& strText)
{
    ClearProgress();
    std::printf("%s\n", Printable(strText).c_str());
    // A progress line is only useful while its patch is being applied.
    std::fflush(stdout);
}

void CConsoleUi::ShowProgress(const CUpdateProgress& progress)
{
    if (!m_bProgress || progress.nTotal == 0)
        return;
    const int nPercent = static_cast<int>(progress.nDone * 100 / progress.nTotal);
    if (nPercent == m_nShownPercent && progress.strFile == m_strShownFile)
        return;
    m_nShownPercent = nPercent;
    m_strShownFile = progress.strFile;
    char szPercent[16];
    std::snprintf(szPercent, sizeof szPercent, "[%3d%%] ", nPercent);
    std::string strLine = szPercent + progress.strPatch;
    if (!progress.strFile.empty())
        strLine += " " + progress.strFile;
    // Cut to the terminal's width, or it would wrap and the next line could
    // no longer replace it.
    std::fprintf(stderr, "\r\033[K%s", FitToColumns(Printable(strLine), TerminalColumns()).c_str());
    std::fflush(stderr);
    m_bProgressShown = true;
}

void CConsoleUi::ClearProgress()
{
    if (!m_bProgressShown)
        return;
    std::fputs("\r\033[K", stderr);
    std::fflush(stderr);
    m_bProgressShown = false;
    m_nShownPercent = -1;
    m_strShownFile.clear();
}

} // namespace qd4::tool
