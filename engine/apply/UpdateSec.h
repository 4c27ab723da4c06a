// Carrying out one UpdateSec record on the game installation.
#pragma once

#include "engine/ApplyOptions.h"
#include "engine/UpdateError.h"
#include "platform/File.h"

#include <cstddef>
#include <cstdint>
#include <string>
#include <utility>

namespace qd4 {

class CGameDirectory;
class CPatchTransaction;
class CWrittenFiles;
class IUpdateUi;

// Applies the record at pSec (the whole record, 16 + c + f bytes, laid out as
// in PatchFormat.h) to gameDir, as part of the patch's transaction tx: every
// change is in tx's journal before it is made, and the patch's end commits or
// undoes it.
// ADDF writes the data as the file's whole content to a temporary file beside
// the target, put in its place once complete with the old file's owner,
// group (as far as the process may give them) and permissions; where the
// folder refuses a new file but an existing target may be written, it is
// written in place instead, its old bytes kept in the journal. MODI edits an
// existing file through its edit list; both then set the length.
// Existing levels of the name are found whatever their ASCII case, and the
// name is resolved beneath the game directory: a link is followed only while
// it stays inside. Permissions, length and content change only through open
// descriptors.
// Returns nothing when applied; otherwise the one message to show (an invalid
// record, or a failed open: also a name leading outside the game directory,
// one ending in a separator, one too long to be made, a MODI of a file with
// more than one link, or a game directory that cannot hold the journal). A
// record is invalid, and nothing is touched, when its type is unknown, its
// name has no zero inside its field, is not GBK, names no file or has a ".."
// level, or a MODI edit list is not made of whole elements that fill it. A
// name that reaches, at any level and in any ASCII case, also through a link,
// a name of the program's own (kReservedPrefix: the journal's folder, the
// temporary and kept files) is invalid too. A failure once the file is open throws
// CFileException; what the record changed is then undone with the patch.
// With pWritten, a file written whole is noted there with the length and hash
// of the bytes written, and a file edited in place is forgotten there.
CUpdateResult ApplyUpdateSec(const std::string& strPatchName, CGameDirectory& gameDir, CPatchTransaction& tx,
                             const unsigned char* pSec, CWrittenFiles* pWritten = nullptr);
// The same for one record alone, as a transaction of its own under
// strGameDir: committed when applied, undone otherwise; false after the
// message has been shown through ui.
bool ApplyUpdateSec(IUpdateUi& ui, const std::string& strPatchName, const std::string& strGameDir,
                    const unsigned char* pSec, const CApplyOptions& options = CApplyOptions());

// A record's fields as stored, read without judging them (UpdateSecProblem
// does that). pSec holds the record at least up to and including
// dwDataLength; pData points at the payload, which is there only when the
// whole record is in memory.
struct CUpdateSecFields {
    std::uint32_t dwType = 0;
    std::uint32_t dwFinalLength = 0;
    std::string strNameBytes;     // szName up to its zero, or the whole field without one
    bool bNameTerminated = false; // the field holds a zero
    std::uint32_t dwDataLength = 0;
    const unsigned char* pData = nullptr;
};
CUpdateSecFields ReadUpdateSecFields(const unsigned char* pSec);

// Why ApplyUpdateSec would refuse the record at pSec as invalid (a short
// English text), or nullptr when it would try to carry it out.
const char* UpdateSecProblem(const unsigned char* pSec);

// The payload of a record that is too large to be held whole, read from the
// patch stream piece by piece.
class IPayloadSource {
public:
    virtual ~IPayloadSource() = default;
    // Reads the payload's next nCount bytes; false when the stream cannot
    // deliver them, or when the run is to stop there.
    virtual bool ReadPayload(void* pBuf, std::size_t nCount) = 0;
};

enum class SecResult {
    Applied,
    Refused,       // with the one message to show
    PayloadFailed, // the payload could not be read; the stream has the message
};

// How one record ended, with the message when it was refused.
struct CSecOutcome {
    // A bare SecResult is an outcome with no message.
    CSecOutcome(SecResult eResult = SecResult::Applied, CUpdateError refusal = {})
        : result(eResult), error(std::move(refusal))
    {
    }
    SecResult result;
    CUpdateError error;
};

// ApplyUpdateSec for a record whose payload is still in the patch stream:
// pSecHead holds the record up to and including dwDataLength, and payload
// yields the dwDataLength bytes that follow. An ADDF is written piece by
// piece; a MODI's edit list is applied as it arrives, and found invalid only
// where it stops being whole elements (what came before is then undone with
// the patch). A payload the record cannot use is consumed whole before the
// record is refused, so a stream that fails first is reported as such.
CSecOutcome ApplyStreamedUpdateSec(const std::string& strPatchName, CGameDirectory& gameDir, CPatchTransaction& tx,
                                   const unsigned char* pSecHead, IPayloadSource& payload,
                                   CWrittenFiles* pWritten = nullptr);

} // namespace qd4
