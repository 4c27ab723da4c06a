#include "engine/apply/ApplyPatch.h"

#include "engine/apply/ManifestCheck.h"
#include "engine/apply/UpdateSec.h"
#include "engine/apply/WrittenFiles.h"
#include "engine/format/BlockDecoder.h"
#include "engine/format/PatchReader.h"
#include "engine/journal/PatchJournal.h"
#include "engine/journal/PatchTransaction.h"
#include "engine/Messages.h"
#include "engine/UpdateUi.h"
#include "platform/FileName.h"
#include "platform/GameDirectory.h"
#include "platform/MessageStyle.h"
#include "platform/Posix.h"

#include <algorithm>

namespace qd4 {
namespace {

// Passes the reader's position on to ui, but only when a new file starts or
// the position has moved by a thousandth of the file, so that a front end
// gets no more calls than it can show.
class CProgressReporter {
public:
    CProgressReporter(IUpdateUi& ui, const CPatchReader& reader, const std::string& strPatchName)
        : m_ui(ui), m_reader(reader)
    {
        m_progress.strPatch = strPatchName;
        m_progress.nTotal = reader.GetFileSize();
        m_nStep = std::max<std::uint64_t>(m_progress.nTotal / 1000, 1);
    }

    void StartRecord(const unsigned char* pSec)
    {
        const std::string strName = ReadUpdateSecFields(pSec).strNameBytes;
        m_progress.strFile = GbkToUtf8(strName).value_or(strName);
        Show();
    }

    void Advance()
    {
        if (m_reader.GetCompressedPosition() >= m_progress.nDone + m_nStep)
            Show();
    }

    void Finish()
    {
        m_progress.strFile.clear();
        m_progress.nDone = m_progress.nTotal;
        m_ui.ShowProgress(m_progress);
    }

private:
    void Show()
    {
        m_progress.nDone = std::min(m_reader.GetCompressedPosition(), m_progress.nTotal);
        m_ui.ShowProgress(m_progress);
    }

    IUpdateUi& m_ui;
    const CPatchReader& m_reader;
    CUpdateProgress m_progress;
    std::uint64_t m_nStep = 1;
};

// A large record's payload, piece by piece from the reader. A stop asked for
// meanwhile ends the payload like a stream that failed, so that a large file
// does not hold the undo up until it is written whole.
class CStreamedPayload : public IPayloadSource {
public:
    CStreamedPayload(IUpdateUi& ui, CPatchReader& reader, CProgressReporter& progress)
        : m_ui(ui), m_reader(reader), m_progress(progress)
    {
    }
    bool ReadPayload(void* pBuf, std::size_t nCount) override
    {
        if (m_bStopped || m_ui.IsStopRequested()) {
            m_bStopped = true;
            return false;
        }
        const bool bRead = m_reader.ReadPayload(pBuf, nCount);
        m_progress.Advance();
        return bRead;
    }
    bool IsStopped() const { return m_bStopped; }

private:
    IUpdateUi& m_ui;
    CPatchReader& m_reader;
    CProgressReporter& m_progress;
    bool m_bStopped = false;
};

// Whether the user asked to stop; if so, says that the patch is being taken
// back (whatever it wrote so far is the transaction's to undo).
bool StopAsked(IUpdateUi& ui, const std::string& strPatchName)
{
    if (!ui.IsStopRequested())
        return false;
    ui.ShowPatchInfo(kUndoingPrefix + strPatchName);
    return true;
}

// Applies the records of an open patch one by one; false after the first
// failure has been shown, or when the user asked to stop.
// pWritten, when given, learns what the files written whole hold.
bool ApplyRecords(IUpdateUi& ui, CPatchReader& reader, const std::string& strPatchName, CGameDirectory& gameDir,
                  CPatchTransaction& tx, CWrittenFiles* pWritten)
{
    CProgressReporter progress(ui, reader, strPatchName);
    const unsigned char* pSec = reader.ReadUpdateSec();
    while (!reader.IsEnd()) {
        if (!pSec) {
            ShowError(ui, reader.GetUpdateError(MB_OK));
            return false;
        }
        // What the patch wrote so far is the transaction's to undo.
        if (StopAsked(ui, strPatchName))
            return false;
        progress.StartRecord(pSec);
        CSecOutcome outcome;
        CStreamedPayload payload(ui, reader, progress);
        if (reader.GetPayloadLeft() > 0)
            outcome = ApplyStreamedUpdateSec(strPatchName, gameDir, tx, pSec, payload, pWritten);
        else if (CUpdateResult error = ApplyUpdateSec(strPatchName, gameDir, tx, pSec, pWritten))
            outcome = CSecOutcome(SecResult::Refused, std::move(*error));
        if (outcome.result == SecResult::Refused)
            ShowError(ui, outcome.error);
        if (payload.IsStopped()) {
            ui.ShowPatchInfo(kUndoingPrefix + strPatchName);
            return false;
        }
        if (outcome.result == SecResult::PayloadFailed) {
            ShowError(ui, reader.GetUpdateError(MB_OK));
            return false;
        }
        if (outcome.result == SecResult::Refused) {
            ui.ShowMessage(kApplyFailed, MB_OK);
            return false;
        }
        pSec = reader.ReadUpdateSec();
    }
    progress.Finish();
    return true;
}

// Whether the files the patch wrote are what its manifest says, once what
// waits in the transaction's group is in place; false after the message.
bool CheckResult(IUpdateUi& ui, const std::string& strPatchName, CGameDirectory& gameDir, CPatchTransaction& tx,
                 const CManifest& manifest, const CWrittenFiles& written, unsigned nThreads)
{
    tx.Flush();
    const CUpdateResult error = CheckWrittenFiles(strPatchName, gameDir, manifest, written, nThreads,
                                                  [&ui] { return ui.IsStopRequested(); });
    if (StopAsked(ui, strPatchName))
        return false;
    if (error) {
        ShowError(ui, *error);
        return false;
    }
    return true;
}

// Takes back what the patch wrote, and tells how that went.
void RollBack(IUpdateUi& ui, CPatchTransaction& tx, const std::string& strPatchName)
{
    if (tx.Rollback()) {
        ui.OnPatchUndone(strPatchName);
        return;
    }
    ui.OnUndoFailed(strPatchName);
    ui.ShowMessage(kRecoveryFailedMessage, MB_OK | MB_ICONERROR);
}

} // namespace

bool ApplyPatchFile(IUpdateUi& ui, CGameDirectory& gameDir, const std::string& strPatchName, PackedVersion nVersion,
                    const CFileToRead& patchFile, const CApplyOptions& options)
{
    // Large files and edit lists go from the decompressor to the disk in
    // pieces: memory stays bounded, and the pieces stay in the cache.
    CPatchReader reader(nVersion, strPatchName, kRecordFirstStep, options, true);
    if (!reader.Open(patchFile)) {
        ShowError(ui, reader.GetUpdateError(MB_OK | MB_ICONERROR));
        return false;
    }

    // Nothing else changes the installation while a patch is applied, so
    // each directory is read at most once a patch for the case-blind name
    // lookup; what an earlier patch or its undo did is read afresh.
    gameDir.ForgetListings();
    // A patch without a manifest, or with one cut short, is applied as the
    // body alone says.
    const std::optional<CManifest> manifest = ReadPatchManifest(*options.pPosix, patchFile);
    // Its files are hashed on as many threads as the body is decoded on.
    const unsigned nHashThreads = options.nThreads ? options.nThreads : DefaultDecodeThreads();
    if (manifest) {
        // Hashing large files takes a while: a stop meanwhile ends the patch
        // as one before its first record does.
        const CUpdateResult error =
            CheckEditTargets(strPatchName, gameDir, *manifest, nHashThreads, [&ui] { return ui.IsStopRequested(); });
        if (StopAsked(ui, strPatchName))
            return false;
        if (error) {
            ShowError(ui, *error);
            return false;
        }
    }
    // The patch commits only once its body has ended normally, which is when
    // libbz2 has checked every block's CRC and the stream's; any other end
    // takes back what its records did.
    CPatchTransaction tx(*options.pPosix, gameDir.Fd(), gameDir.GetPath());
    // Only a patch whose results are checked hashes what it writes.
    CWrittenFiles written;
    try {
        if (ApplyRecords(ui, reader, strPatchName, gameDir, tx, manifest ? &written : nullptr) &&
            (!manifest || CheckResult(ui, strPatchName, gameDir, tx, *manifest, written, nHashThreads))) {
            tx.Commit();
            return true;
        }
    } catch (...) {
        RollBack(ui, tx, strPatchName);
        throw;
    }
    RollBack(ui, tx, strPatchName);
    return false;
}

} // namespace qd4
