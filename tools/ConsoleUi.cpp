#include "tools/ConsoleUi.h"

#include "engine/run/ProgressText.h"
#include "tools/Printable.h"
#include "tools/StopSignals.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sys/ioctl.h>
#include <unistd.h>

namespace qd4::tool {
namespace {

// The speed and the time left change without a new percent or file.
constexpr std::chrono::milliseconds kRedraw{500};

std::size_t TerminalColumns()
{
    winsize size{};
    if (::ioctl(STDERR_FILENO, TIOCGWINSZ, &size) == 0 && size.ws_col > 1)
        return size.ws_col - 1u;
    return 79;
}

bool TerminalTakesEscapes()
{
    const char* pszTerm = std::getenv("TERM");
    return !pszTerm || std::strcmp(pszTerm, "dumb") != 0;
}

} // namespace

CConsoleUi::CConsoleUi() : m_bProgress(::isatty(STDERR_FILENO) == 1), m_bEscapes(TerminalTakesEscapes()) {}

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
    const auto tNow = std::chrono::steady_clock::now();
    if (nPercent == m_nShownPercent && progress.strFile == m_strShownFile && tNow - m_tShown < kRedraw)
        return;
    m_nShownPercent = nPercent;
    m_strShownFile = progress.strFile;
    m_tShown = tNow;
    char szPercent[16];
    std::snprintf(szPercent, sizeof szPercent, "[%3d%%] ", nPercent);
    const std::string strFigures = Printable(szPercent + FormatProgressText(progress) + "  ");
    std::string strWhere = progress.strPatch;
    if (!progress.strFile.empty())
        strWhere += " " + progress.strFile;
    // Fitted to the terminal's width, or it would wrap and the next line
    // could no longer replace it; a long name loses its middle, as in the
    // dialog.
    const std::size_t nColumns = TerminalColumns();
    const std::size_t nFigures = ColumnsOf(strFigures);
    const std::string strShown = nFigures >= nColumns
                                     ? FitToColumns(strFigures, nColumns)
                                     : strFigures + ElideMiddle(Printable(strWhere), nColumns - nFigures);
    if (m_bEscapes)
        std::fprintf(stderr, "\r\033[K%s", strShown.c_str());
    else // blanks over what a longer line before left
        std::fprintf(stderr, "\r%s\r%s", std::string(nColumns, ' ').c_str(), strShown.c_str());
    std::fflush(stderr);
    m_bProgressShown = true;
}

bool CConsoleUi::IsStopRequested()
{
    return CStopSignals::Caught() != 0;
}

void CConsoleUi::ClearProgress()
{
    if (!m_bProgressShown)
        return;
    if (m_bEscapes)
        std::fputs("\r\033[K", stderr);
    else
        std::fprintf(stderr, "\r%s\r", std::string(TerminalColumns(), ' ').c_str());
    std::fflush(stderr);
    m_bProgressShown = false;
    m_nShownPercent = -1;
    m_strShownFile.clear();
}

} // namespace qd4::tool
