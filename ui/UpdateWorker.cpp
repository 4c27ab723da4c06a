#include "ui/UpdateWorker.h"

#include "engine/run/CommandBoundary.h"
#include "engine/run/GameDir.h"
#include "engine/run/UpdateRun.h"
#include "engine/run/Version.h"

#include <utility>

namespace qd4 {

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

void CUpdateWorker::Start(CRunInput input)
{
    m_thread = std::thread([this, input = std::move(input)] { Run(input); });
}

void CUpdateWorker::Run(const CRunInput& input)
{
    CRunEnd end;
    end.bThrown = RunAtCommandBoundary(*this, [&] {
        end.bApplied = RunUpdate(*this, input.pSession.get(), input.chain, input.nCurBuild, input.nLastPatch);
    });
    // The dialog shows what the run left installed, not what it started
    // from; after a stop it closes instead.
    if (!m_bStop && input.pSession) {
        RunAtCommandBoundary(*this, [&] {
            const std::string strVersion = input.pSession->ReadInstalledVersion();
            if (!strVersion.empty()) {
                end.nInstalledBuild = BuildOf(ParseVersion(strVersion));
                end.strGameInfo = FormatGameInfo(end.nInstalledBuild);
            }
        });
    }
    End(std::move(end));
}

void CUpdateWorker::StartExamine(CExamineInput input)
{
    m_thread = std::thread([this, input = std::move(input)] { Examine(input); });
}

void CUpdateWorker::Examine(const CExamineInput& input)
{
    CRunEnd end;
    end.bThrown = RunAtCommandBoundary(*this, [&] {
        end.examined = ExamineGameDir(*this, input.strPatchDir, input.strGameDir, nullptr, input.options);
    });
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
    std::unique_lock<std::mutex> lock(m_mutex);
    if (m_bAbandoned)
        return;
    m_message = CMessage{strText, nStyle};
    m_bAnswered = false;
    Wake();
    m_cvAnswered.wait(lock, [this] { return m_bAnswered || m_bAbandoned; });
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
    const std::optional<CMessage> message = std::exchange(m_message, std::nullopt);
    std::optional<CRunEnd> end = std::exchange(m_end, std::nullopt);
    lock.unlock();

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
