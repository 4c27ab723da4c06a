// Writes patch files: a header, records, a trailer, through libbz2.
#pragma once

#include "engine/PatchFormat.h"

#include <cstdint>
#include <string>
#include <vector>

namespace qd4 {

struct CModiElement {
    std::int32_t nSeek = 0;
    std::string data;
};

struct CPatchRecord {
    std::uint32_t dwType = ADDF;
    std::uint32_t dwFinalLength = 0;
    std::string strName;        // the bytes of szName without its zero (GBK)
    std::string data;           // the payload as stored (for MODI: the edit list)

    static CPatchRecord Add(std::string strName, std::string data);
    static CPatchRecord Modify(std::string strName, std::uint32_t dwFinalLength,
                               const std::vector<CModiElement>& elements);
};

// The bytes of one record as stored in the body.
std::string EncodeUpdateSec(const CPatchRecord& rec);

// Writes a whole patch file at strPath. The body is the encoded records
// followed by strTrailer, compressed at nBlockSize (1..9). Throws
// std::runtime_error when the file cannot be written.
void WritePatchFile(const std::string& strPath, const PatchHeader& header,
                    const std::vector<CPatchRecord>& records, const std::string& strTrailer = std::string(4, '\0'),
                    int nBlockSize = 9);

// The same with a raw body, for fixtures that need bytes no record gives.
void WriteRawPatchFile(const std::string& strPath, const PatchHeader& header, const std::string& strBody,
                       int nBlockSize = 9);

} // namespace qd4
