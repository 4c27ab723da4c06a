/*
 * Decides whether a stored record can be carried out. ReadUpdateSecFields decodes the fixed fields
 * and the name at their offsets without judging them. CheckRecord then rejects, in order: an
 * unknown type, an unterminated name, a name that is not GBK or fails the level checks, an
 * update.ini MODI grown too far, and, when the payload is present, a bad edit list. RecordProblem
 * and RecordNameProblem run the same checks but keep only the problem text.
 */
#include "engine/format/Record.h"

#include "engine/format/EditList.h"
#include "engine/format/PatchFormat.h"
#include "platform/FileName.h"
#include "platform/AsciiCase.h"
#include "platform/GameDirectory.h"
#include "platform/Profile.h"

#include <cstring>

namespace qd4 {
namespace {

// The name's levels as Windows resolves them, or std::nullopt with
// pszProblem set. strUtf8 is the decoded name.
std::optional<std::vector<std::string>> CheckName(const std::string& strUtf8, const char*& pszProblem)
{
    // A name ending in a separator names a folder, never a file.
    if (!strUtf8.empty() && (strUtf8.back() == '/' || strUtf8.back() == '\\')) {
        pszProblem = "the name ends in a separator";
        return std::nullopt;
    }
    std::vector<std::string> levels = WindowsLevels(strUtf8);
    // Every level is checked in turn, and the first problem found is the one reported.
    for (const std::string& strLevel : levels) {
        // ".." could leave the game directory.
        if (strLevel == "..") {
            pszProblem = "the name leads out of the game directory";
            return std::nullopt;
        }
        // WindowsLevelProblem returns nullptr for an acceptable level; the assignment inside the
        // condition keeps its text otherwise.
        if ((pszProblem = WindowsLevelProblem(strLevel)))
            return std::nullopt;
        // The journal and the scratch files are the program's own.
        if (IsReservedLevel(strLevel)) {
            pszProblem = "the name is reserved for the program's own files";
            return std::nullopt;
        }
    }
    // Checked after the loop: a name that yields no level at all is refused even though no level
    // failed.
    if (levels.empty()) {
        pszProblem = "the name names no file";
        return std::nullopt;
    }
    return levels;
}

std::optional<std::vector<std::string>> CheckNameBytes(const std::string& strNameBytes, std::string& strUtf8,
                                                       const char*& pszProblem)
{
    // strUtf8 is set only when decoding succeeds; bytes that are not GBK leave it untouched.
    std::optional<std::string> decoded = GbkToUtf8(strNameBytes);
    if (!decoded) {
        pszProblem = "the name is not GBK";
        return std::nullopt;
    }
    strUtf8 = std::move(*decoded);
    return CheckName(strUtf8, pszProblem);
}

} // namespace

CUpdateSecFields ReadUpdateSecFields(const unsigned char* pSec)
{
    CUpdateSecFields fields;
    fields.dwType = DecodeFixed32(pSec + UpdateSec::kTypeOffset);
    fields.dwFinalLength = DecodeFixed32(pSec + UpdateSec::kFinalLengthOffset);
    // c is read first, because dwDataLength and the data sit after the name: with c = 6,
    // dwDataLength is at DataLengthOffset(6).
    const std::uint32_t c = DecodeFixed32(pSec + UpdateSec::kNameLengthOffset);
    const char* pName = reinterpret_cast<const char*>(pSec + UpdateSec::kNameOffset);
    // The search is bounded by c, so an unterminated name never reads past its field. The name
    // stops at the first zero, and bytes after an inner zero are dropped.
    const void* pZero = std::memchr(pName, 0, c);
    fields.bNameTerminated = pZero != nullptr;
    fields.strNameBytes.assign(pName, pZero ? static_cast<const char*>(pZero) - pName : c);
    fields.dwDataLength = DecodeFixed32(pSec + UpdateSec::DataLengthOffset(c));
    fields.pData = pSec + UpdateSec::DataOffset(c);
    return fields;
}

std::optional<CRecord> CheckRecord(const unsigned char* pSec, bool bPayload, const char*& pszProblem)
{
    // Reset first, so a valid record leaves pszProblem null.
    pszProblem = nullptr;
    const CUpdateSecFields fields = ReadUpdateSecFields(pSec);
    if (fields.dwType != ADDF && fields.dwType != MODI) {
        pszProblem = "unknown record type";
        return std::nullopt;
    }
    if (!fields.bNameTerminated) {
        pszProblem = "the name has no terminating zero";
        return std::nullopt;
    }
    CRecord rec;
    std::optional<std::vector<std::string>> levels = CheckNameBytes(fields.strNameBytes, rec.strName, pszProblem);
    if (!levels)
        return std::nullopt;
    rec.levels = std::move(*levels);
    rec.dwType = fields.dwType;
    rec.dwFinalLength = fields.dwFinalLength;
    rec.dwDataLength = fields.dwDataLength;
    rec.pData = fields.pData;
    // Only the head of update.ini is ever read: growing it past that could
    // only leave the directory without a version.
    if (rec.dwType == MODI && rec.levels.size() == 1 && EqualsIgnoringAsciiCase(rec.levels.front(), "update.ini") &&
        rec.dwFinalLength > kMaxProfileBytes) {
        pszProblem = "it grows update.ini past the part that is read";
        return std::nullopt;
    }
    // pData is read only with bPayload; otherwise it may point past the bytes in memory.
    if (rec.dwType == MODI && bPayload && (pszProblem = EditListProblem(rec.pData, rec.dwDataLength)))
        return std::nullopt;
    return rec;
}

const char* RecordProblem(const unsigned char* pSec)
{
    const char* pszProblem = nullptr;
    // bPayload is true, so the edit list is judged too; the record itself is discarded.
    CheckRecord(pSec, true, pszProblem);
    return pszProblem;
}

const char* RecordNameProblem(const std::string& strNameBytes)
{
    const char* pszProblem = nullptr;
    std::string strUtf8;
    // The decoded name is discarded; only the verdict is returned.
    CheckNameBytes(strNameBytes, strUtf8, pszProblem);
    return pszProblem;
}

} // namespace qd4
