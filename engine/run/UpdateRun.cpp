#include "engine/run/UpdateRun.h"

#include "engine/apply/ApplyPatch.h"
#include "engine/Messages.h"
#include "engine/format/SpareBlocks.h"
#include "engine/run/ChainSignatures.h"
#include "engine/run/GameDirSession.h"
#include "engine/run/PatchCopy.h"
#include "engine/run/ProgressMeter.h"
#include "engine/run/Version.h"
#include "engine/UpdateUi.h"
#include "platform/FileName.h"
#include "platform/HeapThresholds.h"
#include "platform/MessageStyle.h"

#include <algorithm>
#include <cstdint>

namespace qd4 {
namespace {

// Turns the progress of one patch file into that of the chain: the patches
// before it count whole, and the speed and time left are over the chain.
class CChainProgressUi : public IUpdateUi {
public:
    CChainProgressUi(IUpdateUi& ui, std::uint64_t nTotal, int nPatches)
        : m_ui(ui), m_nTotal(nTotal), m_nPatches(nPatches)
    {
    }

    void ShowMessage(const std::string& strText, unsigned nStyle) override { m_ui.ShowMessage(strText, nStyle); }
    void ShowError(const CUpdateError& error) override { m_ui.ShowError(error); }
    void OnPatchUndone(const std::string& strPatch) override { m_ui.OnPatchUndone(strPatch); }
    void OnUndoFailed(const std::string& strPatch) override { m_ui.OnUndoFailed(strPatch); }
    void ShowPatchInfo(const std::string& strText) override { m_ui.ShowPatchInfo(strText); }
    bool IsStopRequested() override { return m_ui.IsStopRequested(); }
    void ShowProgress(const CUpdateProgress& progress) override
    {
        CUpdateProgress chain = progress;
        chain.nTotal = m_nTotal;
        chain.nDone = std::min(m_nBefore + std::min(progress.nDone, m_nCurrent), m_nTotal);
        chain.nPatch = m_nPatch;
        chain.nPatches = m_nPatches;
        m_meter.Add(CProgressMeter::Clock::now(), chain.nDone, chain.nTotal);
        chain.dBytesPerSecond = m_meter.BytesPerSecond();
        chain.nSecondsLeft = m_meter.SecondsLeft();
        m_ui.ShowProgress(chain);
    }

    // The next patch begins: its name is shown at once, before anything of
    // it has been read, so that a patch that fails at its start is the one
    // named.
    void StartPatch(const std::string& strPatchName, std::uint64_t nSize)
    {
        m_nBefore += m_nCurrent;
        m_nCurrent = nSize;
        ++m_nPatch;
        CUpdateProgress progress;
        progress.strPatch = strPatchName;
        ShowProgress(progress);
    }

private:
    IUpdateUi& m_ui;
    const std::uint64_t m_nTotal;
    const int m_nPatches;
    int m_nPatch = 0;
    std::uint64_t m_nBefore = 0;
    std::uint64_t m_nCurrent = 0;
    CProgressMeter m_meter;
};

// Shows why a run cannot begin, if it cannot.
bool RefusesToStart(IUpdateUi& ui, bool bHasGameDir, int nCurBuild, int nLastPatch)
{
    // The order of these tests decides which message a state gets.
    if (!bHasGameDir) {
        ui.ShowMessage(kChooseGameDir, MB_OK);
        return true;
    }
    if (nLastPatch < 1) {
        ui.ShowMessage(kNoNewPatch, MB_OK);
        return true;
    }
    // A last patch at or below the installed build would leave the run with no
    // version text to report, so it is refused like a build with no successor
    // (which also keeps nCurBuild + 1 from overflowing).
    if (nCurBuild < 0 || nLastPatch <= nCurBuild) {
        ui.ShowMessage(kNoUpdateNeeded, MB_OK);
        return true;
    }

    return false;
}

// Ends the run at a patch not yet begun: a stop the user asked for silently,
// as nothing of that patch was written; anything else with its message.
bool EndBeforePatch(IUpdateUi& ui, const CUpdateError& error)
{
    if (error.kind == ErrorKind::Stopped) {
        ui.OnRunEnded(RunOutcome::Stopped);
        return false;
    }
    ShowError(ui, error);
    ui.ShowMessage(kUpdateFailed, MB_OK);
    ui.OnRunEnded(RunOutcome::Failed);
    return false;
}

} // namespace

bool RunUpdate(IUpdateUi& ui, CGameDirSession* pSession, const std::vector<CPatchFile>& chain, int nCurBuild,
               int nLastPatch)
{
    if (RefusesToStart(ui, pSession != nullptr, nCurBuild, nLastPatch)) {
        ui.OnRunEnded(RunOutcome::Refused);
        return false;
    }

    // The patches to apply, as they were found; a build missing from the
    // chain is looked for beside the others, and fails to open like any
    // missing patch.
    const std::string strChainDir = chain.empty() ? std::string() : chain.front().strDir;
    std::vector<CPatchFile> patches;
    std::uint64_t nTotal = 0;
    for (int nBuild = nCurBuild + 1;; ++nBuild) {
        const auto it = std::find_if(chain.begin(), chain.end(),
                                     [nBuild](const CPatchFile& patch) { return patch.nBuild == nBuild; });
        CPatchFile patch;
        if (it != chain.end()) {
            patch = *it;
        } else {
            patch.nBuild = nBuild;
            patch.strName = PatchFileName(nBuild);
            patch.strDir = strChainDir;
            patch.strPath = JoinPath(strChainDir, patch.strName);
            if (!chain.empty() && !chain.front().strRelPath.empty())
                patch.strRelPath = patch.strName;
        }
        nTotal += patch.nSize;
        patches.push_back(std::move(patch));
        // Counting up to the bound rather than past it keeps a bound of
        // INT_MAX from overflowing.
        if (nBuild == nLastPatch)
            break;
    }
    // Each patch is applied from a copy of its own, made in one read: what
    // was checked is what is applied.
    CChainCopies copies(*pSession, patches, ui);
    // Nothing is written unless the whole chain comes from a trusted hand.
    if (const CUpdateResult error = CheckChainSignatures(ui, *pSession, patches, copies))
        return EndBeforePatch(ui, *error);

    ui.ShowMessage(kConfirmGameClosed, MB_OK);

    CChainProgressUi chainUi(ui, nTotal, nLastPatch - nCurBuild);

    for (std::size_t i = 0; i < patches.size(); ++i) {
        const CPatchFile& patch = patches[i];
        ui.OnPatchStarted(patch.strName);
        ui.ShowPatchInfo(kUpdatingPrefix + patch.strName);
        chainUi.StartPatch(patch.strName, patch.nSize);
        // Without a trusted key, each patch is copied only when its turn
        // comes: one copy at a time takes the least space.
        if (const CUpdateResult error = copies.Take(i))
            return EndBeforePatch(ui, *error);
        if (!ApplyPatchFile(chainUi, pSession->GameDir(), patch.strName, PackBuild(patch.nBuild), copies.File(i),
                            pSession->Options())) {
            // A stop has been shown as such; the front end ends the program.
            if (ui.IsStopRequested()) {
                ui.OnRunEnded(RunOutcome::Stopped);
                return false;
            }
            ui.ShowMessage(kUpdateFailed, MB_OK);
            ui.OnRunEnded(RunOutcome::Failed);
            return false;
        }
        copies.Release(i);
        // The next patch starts from what the program holds at rest: its
        // buffers differ in size, and memory kept for this one would only
        // add to them.
        ReleaseSpareBlocks();
        ReturnFreedMemory();
    }

    ui.ShowPatchInfo(UpdatedToText(FormatVersion(nLastPatch)));
    ui.ShowMessage(kUpdateSucceeded, MB_OK);
    ui.OnRunEnded(RunOutcome::Succeeded);
    return true;
}

} // namespace qd4
