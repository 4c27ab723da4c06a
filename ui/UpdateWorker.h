// The update run, or the look at a chosen directory (which may take back an
// unfinished patch), on a thread of its own, so that the dialog keeps
// painting and answering meanwhile. The engine talks to this object on
// the worker thread; what it shows waits in a mailbox that the dialog empties
// on the GUI thread, woken by a queued call. A message box holds the worker
// until the dialog has shown it and the user has dismissed it.
#pragma once

#include "engine/ApplyOptions.h"
#include "engine/UpdateUi.h"
#include "engine/run/GameDir.h"
#include "engine/run/GameDirSession.h"
#include "engine/run/Version.h"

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

struct CRunInput {
    // The chosen directory, used by the run alone until it ends; null when
    // none is chosen.
    std::shared_ptr<CGameDirSession> pSession;
    std::vector<CPatchFile> chain;
    int nCurBuild = 0;
    int nLastPatch = 0;
};

struct CExamineInput {
    std::string strPatchDir; // empty: the default
    std::string strGameDir;
    CApplyOptions options;
};

struct CRunEnd {
    bool bApplied = false;   // RunUpdate returned true
    bool bThrown = false;    // an exception ended the run; it has been shown
    std::string strGameInfo; // the installed version read afresh; empty when there is none
    int nInstalledBuild = -1; // the build that strGameInfo names; -1 when there is none
    // Of a look (StartExamine): what ExamineGameDir found, std::nullopt
    // when the directory was not taken or an exception ended the look.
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

    // Starts RunUpdate with input on the worker thread. At most once, and
    // not after StartExamine.
    void Start(CRunInput input);
    // Starts ExamineGameDir with input on the worker thread instead. Its
    // messages (a recovery, another program at work, no version) reach the
    // dialog as a run's do.
    void StartExamine(CExamineInput input);
    // The run stops before the next record, or within a large one.
    void RequestStop() { m_bStop = true; }

    // GUI thread: shows what the worker has posted through gui (the latest
    // patch information text, signature notice and progress, then a waiting
    // message box) and
    // returns how the run ended once it has. The thread is then finished.
    std::optional<CRunEnd> Deliver(IUpdateUi& gui);

    // Worker thread, called by the engine.
    void ShowMessage(const std::string& strText, unsigned nStyle) override;
    void ShowPatchInfo(const std::string& strText) override;
    void ShowProgress(const CUpdateProgress& progress) override;
    void ShowSignatureChecked(const std::string& strText) override;
    bool IsStopRequested() override { return m_bStop; }

private:
    struct CMessage {
        std::string strText;
        unsigned nStyle;
    };

    void Run(const CRunInput& input);
    void Examine(const CExamineInput& input);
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
    std::optional<CMessage> m_message;
    bool m_bAnswered = false;
    std::optional<CRunEnd> m_end;
};

} // namespace qd4
