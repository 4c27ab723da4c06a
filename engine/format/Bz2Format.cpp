/*
 * Computes bzip2 CRCs most significant bit first, with the CRC-32 polynomial 0x04C11DB7. The table
 * is built once at start-up and holds the remainder for each top byte, so Update and UpdateRun
 * fold in one byte per lookup.
 */
#include "engine/format/Bz2Format.h"

#include <array>

namespace qd4::bz2 {
namespace {

std::array<std::uint32_t, 256> MakeCrcTable()
{
    std::array<std::uint32_t, 256> table{};
    for (std::uint32_t i = 0; i < 256; ++i) {
        std::uint32_t c = i << 24;
        for (int k = 0; k < 8; ++k)
            c = (c & 0x80000000u) ? (c << 1) ^ 0x04C11DB7u : c << 1;
        table[i] = c;
    }
    return table;
}

const std::array<std::uint32_t, 256> kCrcTable = MakeCrcTable();

} // namespace

void CBlockCrc::Update(const unsigned char* p, std::size_t n)
{
    std::uint32_t c = m_dwCrc;
    for (std::size_t i = 0; i < n; ++i)
        c = (c << 8) ^ kCrcTable[(c >> 24) ^ p[i]];
    m_dwCrc = c;
}

// Feeds ch in nCount times, so the CRC can cover a run without the run being built in memory; an
// nCount of zero leaves the CRC as it was.
void CBlockCrc::UpdateRun(unsigned char ch, std::size_t nCount)
{
    std::uint32_t c = m_dwCrc;
    for (std::size_t i = 0; i < nCount; ++i)
        c = (c << 8) ^ kCrcTable[(c >> 24) ^ ch];
    m_dwCrc = c;
}

} // namespace qd4::bz2
