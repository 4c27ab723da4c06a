// The update run, or the look at a chosen directory (which may take back an
// unfinished patch), on a thread of its own, so that the dialog keeps
// painting and answering meanwhile. The engine talks to this object on
// the worker thread; what it shows waits in a mailbox that the dialog empties
// on the GUI thread, woken by a queued call. The messages of the engine are
// gathered until the player must see them (before a patch begins, and when
// the job ends) and go out as one box, which holds the worker until the
// dialog has shown it and the user has dismissed it.
#pragma once

#include "engine/ApplyOptions.h"
#include "engine/UpdateUi.h"
#include "engine/run/GameDir.h"
#include "engine/run/GameDirSession.h"
#include "engine/run/Version.h"
#include "ui/FailureBox.h"

#include <QObject>

#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace qd4 {

// Tells the GUI thread, through a queued connection, that the worker has
// something to deliver. It lives on the GUI thread; the worker emits Posted.
class CWorkerNotifier : public QObject {
    Q_OBJECT

public:
    Q_SIGNAL void Posted();
};

// What a job of the worker works on: the game directory as chosen (empty:
// none) and where to look for its patches.
struct CWorkInput {
    std::string strPatchDir; // empty: the default
    std::string strGameDir;
    CApplyOptions options;
};

struct CRunEnd {
    bool bThrown = false; // an exception ended the job; it has been shown
    // Of a run: how it ended (a thrown run counts as failed).
    RunOutcome outcome = RunOutcome::Refused;
    // What the look at the directory found last: after the run, or instead
    // of one. std::nullopt when the directory was not taken or an exception
    // ended the look. Its session has been let go.
    std::optional<CGameDirState> examined;
};

class CUpdateWorker : public IUpdateUi {
public:
    // Made on the GUI thread. Notifier() emits Posted whenever there is
    // something to deliver: the owner connects to it, queued, before the
    // worker starts.
    CUpdateWorker() = default;
    CUpdateWorker(const CUpdateWorker&) = delete;
    CUpdateWorker& operator=(const CUpdateWorker&) = delete;
    // Abandons the run and waits for its thread.
    ~CUpdateWorker() override;

    CWorkerNotifier* Notifier() { return &m_notifier; }

    // Starts a run on the worker thread: takes the directory (its lock, a
    // recovery) and looks at it afresh, runs RunUpdate from the build
    // installed then, and looks again at what the run left; the directory is
    // let go at the end. At most once, and not after StartExamine.
    void Start(CWorkInput input);
    // Starts ExamineGameDir with input on the worker thread instead, and lets
    // the directory go once it has looked. Its messages (a recovery, another
    // program at work, no version) reach the dialog as a run's do.
    void StartExamine(CWorkInput input);
    // The run stops before the next record, or within a large one.
    void RequestStop() { m_bStop = true; }

    // GUI thread: shows what the worker has posted through gui (the run's
    // events in order, the latest patch information text, signature notice
    // and progress, then a waiting message box) and returns how the job
    // ended once it has. The thread is then finished.
    std::optional<CRunEnd> Deliver(IUpdateUi& gui);

    // Worker thread, called by the engine.
    void ShowMessage(const std::string& strText, unsigned nStyle) override;
    void ShowPatchInfo(const std::string& strText) override;
    void ShowProgress(const CUpdateProgress& progress) override;
    void ShowSignatureChecked(const std::string& strText) override;
    void ShowError(const CUpdateError& error) override;
    void OnPatchStarted(const std::string& strPatch) override;
    void OnPatchUndone(const std::string& strPatch) override;
    void OnUndoFailed(const std::string& strPatch) override;
    void OnRunEnded(RunOutcome outcome) override;
    bool IsStopRequested() override { return m_bStop; }

private:
    struct CEvent {
        enum class Type { PatchStarted, PatchUndone, UndoFailed, RunEnded } type;
        std::string strPatch;
        RunOutcome outcome = RunOutcome::Refused;
    };

    void Run(const CWorkInput& input);
    void Examine(const CWorkInput& input);
    // Worker thread: shows what has been gathered, if anything, as one box
    // and waits for it to be dismissed.
    void ShowGathered(std::optional<std::uint64_t> nBytesNeeded = std::nullopt);
    void Post(CEvent event);
    // Worker thread: hands end to the GUI thread.
    void End(CRunEnd end);
    // REQUIRES: m_mutex held.
    void Wake();

    CWorkerNotifier m_notifier;
    std::atomic<bool> m_bStop{false};
    std::thread m_thread;

    std::mutex m_mutex;
    std::condition_variable m_cvAnswered;
    bool m_bWakePending = false;
    bool m_bAbandoned = false;
    std::optional<std::string> m_strPatchInfo;
    std::optional<std::string> m_strSignature;
    std::optional<CUpdateProgress> m_progress;
    std::vector<CEvent> m_events;
    std::optional<CUpdateError> m_message;
    // Worker thread only.
    CFailureBox m_gathered;
    std::string m_strPatch; // the patch the run is at
    RunOutcome m_outcome = RunOutcome::Refused;
    bool m_bAnswered = false;
    std::optional<CRunEnd> m_end;
};

} // namespace qd4
