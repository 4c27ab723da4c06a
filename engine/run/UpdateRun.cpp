#include "engine/run/UpdateRun.h"

#include "engine/apply/ApplyPatch.h"
#include "engine/run/ChainSignatures.h"
#include "engine/run/GameDirLock.h"
#include "engine/UpdateUi.h"
#include "engine/run/Version.h"
#include "platform/FileName.h"
#include "platform/MessageStyle.h"
#include "platform/Posix.h"

#include <algorithm>
#include <cstdint>

namespace qd4 {
namespace {

// Turns the progress of one patch file into that of the chain: the patches
// before it count whole.
class CChainProgressUi : public IUpdateUi {
public:
    CChainProgressUi(IUpdateUi& ui, std::uint64_t nTotal) : m_ui(ui), m_nTotal(nTotal) {}

    void ShowMessage(const std::string& strText, unsigned nStyle) override { m_ui.ShowMessage(strText, nStyle); }
    void ShowPatchInfo(const std::string& strText) override { m_ui.ShowPatchInfo(strText); }
    bool IsStopRequested() override { return m_ui.IsStopRequested(); }
    void ShowProgress(const CUpdateProgress& progress) override
    {
        CUpdateProgress chain = progress;
        chain.nTotal = m_nTotal;
        chain.nDone = std::min(m_nBefore + std::min(progress.nDone, m_nCurrent), m_nTotal);
        m_ui.ShowProgress(chain);
    }

    void StartPatch(std::uint64_t nSize)
    {
        m_nBefore += m_nCurrent;
        m_nCurrent = nSize;
    }

private:
    IUpdateUi& m_ui;
    const std::uint64_t m_nTotal;
    std::uint64_t m_nBefore = 0;
    std::uint64_t m_nCurrent = 0;
};

std::uint64_t PatchFileSize(CPosixCalls& calls, const std::string& strPatchDir, int nBuild)
{
    struct stat st;
    const std::string strPath = ResolveEntry(calls, strPatchDir, PatchFileName(nBuild));
    if (calls.Stat(strPath.c_str(), &st) != 0 || !S_ISREG(st.st_mode))
        return 0;
    return static_cast<std::uint64_t>(st.st_size);
}

} // namespace

bool RunUpdate(IUpdateUi& ui, const std::string& strPatchDir, const std::string& strGameDir, int nCurBuild,
               int nLastPatch, const CApplyOptions& options)
{
    CPosixCalls& calls = *options.pPosix;
    // The order of these tests decides which message a state gets.
    if (strGameDir.empty()) {
        ui.ShowMessage("请先选择游戏目录", MB_OK);
        return false;
    }
    if (nLastPatch < 1) {
        ui.ShowMessage("当前目录没有发现新补丁", MB_OK);
        return false;
    }
    // A last patch at or below the installed build would leave the run with no
    // version text to report, so it is refused like a build with no successor
    // (which also keeps nCurBuild + 1 from overflowing).
    if (nCurBuild < 0 || nLastPatch <= nCurBuild) {
        ui.ShowMessage("不需要更新", MB_OK);
        return false;
    }
    std::string strSeparatedDir = strGameDir;
    if (strSeparatedDir.back() != '/')
        strSeparatedDir += '/';

    // Held to the end of the run: a second program never writes here at the
    // same time, and never sees a patch half applied.
    CGameDirLock lock(calls);
    if (lock.Enter(ui, strSeparatedDir) != CGameDirLock::Result::Entered)
        return false;
    if (lock.Recovered()) {
        // Another run broke off since the directory was chosen: start from
        // the build it left behind.
        const std::string strVersion = ReadInstalledVersion(calls, strSeparatedDir);
        if (!strVersion.empty())
            nCurBuild = BuildOf(ParseVersion(strVersion));
        if (nLastPatch <= nCurBuild) {
            ui.ShowMessage("不需要更新", MB_OK);
            return false;
        }
    }
    const int nFirst = nCurBuild + 1;
    // Nothing is written unless the whole chain comes from a trusted hand.
    if (!CheckChainSignatures(ui, options, strPatchDir, nFirst, nLastPatch)) {
        ui.ShowMessage("更新失败!", MB_OK);
        return false;
    }

    ui.ShowMessage("请确认游戏不在运行!", MB_OK);

    std::uint64_t nTotal = 0;
    for (int nBuild = nFirst;; ++nBuild) {
        nTotal += PatchFileSize(calls, strPatchDir, nBuild);
        if (nBuild == nLastPatch)
            break;
    }
    CChainProgressUi chainUi(ui, nTotal);

    // Counting up to the bound rather than past it keeps a bound of INT_MAX
    // from overflowing.
    for (int nBuild = nFirst;; ++nBuild) {
        const PackedVersion nVersion = PackBuild(nBuild);
        const std::string strPatchName = PatchFileName(nBuild);
        ui.ShowPatchInfo("正在更新 " + strPatchName);
        chainUi.StartPatch(PatchFileSize(calls, strPatchDir, nBuild));
        if (!ApplyPatchFile(chainUi, strPatchName, nVersion, strPatchDir, strSeparatedDir, options)) {
            // A stop has been shown as such; the front end ends the program.
            if (ui.IsStopRequested())
                return false;
            ui.ShowMessage("更新失败!", MB_OK);
            return false;
        }
        if (nBuild == nLastPatch)
            break;
    }

    ui.ShowPatchInfo("更新成功到 " + FormatVersion(nLastPatch));
    ui.ShowMessage("更新成功!", MB_OK);
    return true;
}

} // namespace qd4
