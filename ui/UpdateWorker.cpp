#include "ui/UpdateWorker.h"

#include "engine/apply/ManifestCheck.h"
#include "engine/run/CommandBoundary.h"
#include "engine/run/GameDir.h"
#include "engine/run/UpdateRun.h"
#include "engine/run/PatchChain.h"

#include <utility>

namespace qd4 {
namespace {

// The space the patch strPatch of state's chain takes at most until it
// commits, as its manifest says; std::nullopt without one.
std::optional<std::uint64_t> SpaceNeededBy(CGameDirState& state, const std::string& strPatch)
{
    for (const CPatchFile& patch : state.chain) {
        if (patch.strName != strPatch)
            continue;
        CGameDirSession& session = *state.pSession;
        const std::optional<CManifest> manifest =
            ReadPatchManifest(*session.Options().pPosix, FileToReadOf(session.GameDir(), patch));
        if (manifest)
            return manifest->nPeakExtra;
    }
    return std::nullopt;
}

} // namespace

CUpdateWorker::~CUpdateWorker()
{
    {
        const std::lock_guard<std::mutex> lock(m_mutex);
        m_bAbandoned = true;
    }
    m_bStop = true;
    m_cvAnswered.notify_all();
    if (m_thread.joinable())
        m_thread.join();
}

void CUpdateWorker::Start(CWorkInput input)
{
    m_thread = std::thread([this, input = std::move(input)] { Run(input); });
}

void CUpdateWorker::Run(const CWorkInput& input)
{
    CRunEnd end;
    std::optional<CGameDirState> state;
    end.bThrown = RunAtCommandBoundary(*this, [&] {
        if (input.strGameDir.empty()) {
            RunUpdate(*this, nullptr, {}, 0, 0);
            return;
        }
        // What was shown when the directory was chosen may be old: another
        // run, a new download. The run goes from what is there now.
        state = ExamineGameDir(*this, input.strPatchDir, input.strGameDir, nullptr, input.options);
        if (state)
            RunUpdate(*this, state->pSession.get(), state->chain, state->nCurBuild, state->nLastPatch);
    });
    end.outcome = end.bThrown ? RunOutcome::Failed : m_outcome;
    std::optional<std::uint64_t> nBytesNeeded;
    // The dialog shows what the run left installed and what is left to
    // apply; after a stop it closes instead.
    if (!m_bStop && state) {
        RunAtCommandBoundary(*this, [&] {
            if (m_gathered.IsDiskFull())
                nBytesNeeded = SpaceNeededBy(*state, m_strPatch);
            end.examined = LookAgain(*this, state->pSession, input.strPatchDir, input.strGameDir);
        });
    }
    // The directory is held only while the worker works in it.
    state.reset();
    if (end.examined)
        end.examined->pSession.reset();
    ShowGathered(nBytesNeeded);
    End(std::move(end));
}

void CUpdateWorker::StartExamine(CWorkInput input)
{
    m_thread = std::thread([this, input = std::move(input)] { Examine(input); });
}

void CUpdateWorker::Examine(const CWorkInput& input)
{
    CRunEnd end;
    end.bThrown = RunAtCommandBoundary(*this, [&] {
        end.examined = ExamineGameDir(*this, input.strPatchDir, input.strGameDir, nullptr, input.options);
    });
    if (end.examined)
        end.examined->pSession.reset();
    ShowGathered();
    End(std::move(end));
}

void CUpdateWorker::End(CRunEnd end)
{
    const std::lock_guard<std::mutex> lock(m_mutex);
    m_end = std::move(end);
    Wake();
}

void CUpdateWorker::Wake()
{
    if (m_bWakePending || m_bAbandoned)
        return;
    m_bWakePending = true;
    // A signal without arguments, not a functor: a functor would be copied
    // into an object that Qt hands to the GUI thread through its own queue,
    // out of sight of the thread sanitizer. The signal carries no data of
    // ours; the data crosses under m_mutex.
    emit m_notifier.Posted();
}

void CUpdateWorker::ShowMessage(const std::string& strText, unsigned nStyle)
{
    m_gathered.Add(CUpdateError{strText, nStyle});
}

void CUpdateWorker::ShowError(const CUpdateError& error)
{
    m_gathered.Add(error);
}

void CUpdateWorker::ShowGathered(std::optional<std::uint64_t> nBytesNeeded)
{
    if (m_gathered.IsEmpty())
        return;
    std::unique_lock<std::mutex> lock(m_mutex);
    if (m_bAbandoned)
        return;
    m_message = m_gathered.Take(nBytesNeeded);
    m_bAnswered = false;
    Wake();
    m_cvAnswered.wait(lock, [this] { return m_bAnswered || m_bAbandoned; });
}

void CUpdateWorker::OnPatchStarted(const std::string& strPatch)
{
    // What was said before the patch (above all, to close the game) is
    // seen before anything of it is written.
    ShowGathered();
    m_strPatch = strPatch;
    Post({CEvent::Type::PatchStarted, strPatch});
}

void CUpdateWorker::OnPatchUndone(const std::string& strPatch)
{
    Post({CEvent::Type::PatchUndone, strPatch});
}

void CUpdateWorker::OnUndoFailed(const std::string& strPatch)
{
    Post({CEvent::Type::UndoFailed, strPatch});
}

void CUpdateWorker::OnRunEnded(RunOutcome outcome)
{
    m_outcome = outcome;
    Post({CEvent::Type::RunEnded, std::string(), outcome});
}

void CUpdateWorker::Post(CEvent event)
{
    const std::lock_guard<std::mutex> lock(m_mutex);
    m_events.push_back(std::move(event));
    Wake();
}

void CUpdateWorker::ShowPatchInfo(const std::string& strText)
{
    const std::lock_guard<std::mutex> lock(m_mutex);
    m_strPatchInfo = strText;
    Wake();
}

void CUpdateWorker::ShowProgress(const CUpdateProgress& progress)
{
    // Only the latest counts: the GUI takes it when it gets round to it.
    const std::lock_guard<std::mutex> lock(m_mutex);
    m_progress = progress;
    Wake();
}

void CUpdateWorker::ShowSignatureChecked(const std::string& strText)
{
    const std::lock_guard<std::mutex> lock(m_mutex);
    m_strSignature = strText;
    Wake();
}

std::optional<CRunEnd> CUpdateWorker::Deliver(IUpdateUi& gui)
{
    std::unique_lock<std::mutex> lock(m_mutex);
    m_bWakePending = false;
    const std::optional<std::string> strPatchInfo = std::exchange(m_strPatchInfo, std::nullopt);
    const std::optional<std::string> strSignature = std::exchange(m_strSignature, std::nullopt);
    const std::optional<CUpdateProgress> progress = std::exchange(m_progress, std::nullopt);
    const std::optional<CUpdateError> message = std::exchange(m_message, std::nullopt);
    const std::vector<CEvent> events = std::exchange(m_events, {});
    std::optional<CRunEnd> end = std::exchange(m_end, std::nullopt);
    lock.unlock();

    for (const CEvent& event : events) {
        switch (event.type) {
        case CEvent::Type::PatchStarted: gui.OnPatchStarted(event.strPatch); break;
        case CEvent::Type::PatchUndone: gui.OnPatchUndone(event.strPatch); break;
        case CEvent::Type::UndoFailed: gui.OnUndoFailed(event.strPatch); break;
        case CEvent::Type::RunEnded: gui.OnRunEnded(event.outcome); break;
        }
    }

    if (strPatchInfo)
        gui.ShowPatchInfo(*strPatchInfo);
    if (strSignature)
        gui.ShowSignatureChecked(*strSignature);
    if (progress)
        gui.ShowProgress(*progress);
    if (message) {
        gui.ShowMessage(message->strText, message->nStyle);
        lock.lock();
        m_bAnswered = true;
        lock.unlock();
        m_cvAnswered.notify_all();
    }
    if (end && m_thread.joinable())
        m_thread.join();
    return end;
}

} // namespace qd4
