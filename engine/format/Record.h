// Whether an UpdateSec record can be carried out at all, judged from its
// bytes alone: the one rule that applying, listing, the dry run and making a
// patch share, so that they give one verdict on every record.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace qd4 {

// A record's fields as stored, read without judging them. pSec holds the
// record at least up to and including dwDataLength; pData points at the
// payload, which is there only when the whole record is in memory.
struct CUpdateSecFields {
    std::uint32_t dwType = 0;
    std::uint32_t dwFinalLength = 0;
    std::string strNameBytes;     // szName up to its zero, or the whole field without one
    bool bNameTerminated = false; // the field holds a zero
    std::uint32_t dwDataLength = 0;
    const unsigned char* pData = nullptr;
};
CUpdateSecFields ReadUpdateSecFields(const unsigned char* pSec);

// A record that passed the rule, taken apart.
struct CRecord {
    std::uint32_t dwType = 0;
    std::uint32_t dwFinalLength = 0;
    std::string strName;             // UTF-8, separators as the patch wrote them
    std::vector<std::string> levels; // the name's levels as Windows resolves them, outermost first
    const unsigned char* pData = nullptr;
    std::uint32_t dwDataLength = 0;
};

// The record at pSec, or std::nullopt with pszProblem set to why it is
// invalid (a short English text). Invalid: a type other than ADDF and MODI;
// a name without a zero inside its field, not GBK, ending in a separator,
// naming no file, with a ".." level, with a level that Windows cannot hold
// (WindowsLevelProblem), or reaching a name of the program's own
// (IsReservedLevel) at any level and in any case; a MODI of update.ini
// whose final length passes kMaxProfileBytes; with bPayload (the payload
// is in memory), a MODI whose edit list is not made of whole elements that
// fill it. Without bPayload the edit list is left to whoever reads it.
std::optional<CRecord> CheckRecord(const unsigned char* pSec, bool bPayload, const char*& pszProblem);

// CheckRecord's verdict alone, for a record whole in memory: why it is
// invalid, or nullptr.
const char* RecordProblem(const unsigned char* pSec);

// The same rule for a name alone, as stored (GBK, without its zero): why a
// record could not carry it, or nullptr.
const char* RecordNameProblem(const std::string& strNameBytes);

} // namespace qd4
