// Carrying out one UpdateSec record on the game installation.
#pragma once

#include "engine/UpdateError.h"
#include "engine/format/Record.h"
#include "platform/File.h"

#include <cstddef>
#include <cstdint>
#include <string>
#include <utility>

namespace qd4 {

class CGameDirectory;
class CPatchTransaction;
class CWrittenFiles;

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
// The name's levels are taken as Windows resolves them (CheckRecord);
// existing levels are found whatever their ASCII case, and the name is
// resolved beneath the game directory: a link is followed only while it
// stays inside. Permissions, length and content change only through open
// descriptors.
// Returns nothing when applied; otherwise the one message to show (an invalid
// record, or a failed open: also a name leading outside the game directory,
// one too long to be made, a MODI of a file with more than one link, or a
// game directory that cannot hold the journal). A record that CheckRecord
// finds invalid is refused as such before anything is touched, and so is
// one whose name reaches a name of the program's own (kReservedPrefix: the
// journal's folder, the temporary and kept files) through a link. A failure
// once the file is open throws
// CFileException; what the record changed is then undone with the patch.
// With pWritten, a file written whole is noted there with the length and hash
// of the bytes written, and a file edited in place is forgotten there.
CUpdateResult ApplyUpdateSec(const std::string& strPatchName, CGameDirectory& gameDir, CPatchTransaction& tx,
                             const unsigned char* pSec, CWrittenFiles* pWritten = nullptr);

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
