#include "engine/format/BlockDecoder.h"

#include "engine/format/ByteBuffer.h"
#include "engine/format/Bz2Block.h"
#include "engine/format/Bz2Format.h"
#include "engine/format/SpareBlocks.h"
#include "platform/Posix.h"
#include "platform/WorkerThreads.h"

#include <algorithm>
#include <bzlib.h>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <future>
#include <mutex>
#include <new>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

// A bzip2 stream is "BZh" and a level digit, then blocks, each starting with a
// 48-bit magic and its CRC at any bit offset, then an end marker (another
// 48-bit magic) with the CRC of the whole stream. Blocks do not depend on each
// other, so the threads decode them side by side: with our own block decoder
// (bz2::CBlock), which checks a block whole before it puts out a byte, and
// for a block it doubts with libbz2, fed the block as a stream of its own:
// the header, the block's bits shifted to a byte boundary, and an end marker
// carrying the block's CRC.
//
// A block's end is known only by decoding it: the next magic found by
// scanning may lie inside the compressed data. A job therefore feeds libbz2
// the real bits up to just before the candidate, then the byte holding the
// candidate's first bit, then the magic itself and 8 bits more. The block's
// output can begin only once its last symbol has been read, so output that
// appears exactly after that byte places the block's end within 7 bits of the
// candidate, and a magic that libbz2 then accepts places it at the candidate
// (no two magics can start fewer than 45 bits apart). As every byte fed
// before the end is real, whatever a job puts out is what sequential decoding
// puts out. Anything else, be it damage or a magic inside compressed data,
// sends the decoder back to sequential decoding from the stream's start,
// which skips the bytes already delivered.
//
// libbz2 does not count the bytes of its last output call when it finds a
// damaged run at a block's end. Sequential decoding therefore fills windows
// that end at fixed multiples of kWindow, and the bytes of a block whose job
// has not succeeded are delivered only up to such a multiple: sequential
// decoding then always delivers at least as much.

namespace qd4 {

namespace {

constexpr std::size_t kWindow = std::size_t(64) << 10;
constexpr std::size_t kReadPiece = std::size_t(256) << 10;
constexpr std::size_t kInputPiece = std::size_t(512) << 10;
// A job puts out chunks of kChunk and waits while kQueueCap bytes of its
// output are not taken: a block of runs can expand to some 45 MB.
constexpr std::size_t kChunk = std::size_t(128) << 10;
constexpr std::size_t kLeastChunk = std::size_t(16) << 10;
constexpr std::size_t kQueueCap = std::size_t(256) << 10;
constexpr unsigned kMaxThreads = 8;
// No block of bzip2's own making comes near this many compressed bytes;
// anything longer is left to sequential decoding rather than held whole.
constexpr std::uint64_t kMaxBlockBytes = std::uint64_t(8) << 20;

using bz2::BitsAt;
using bz2::kBlockMagic;
using bz2::kCrcBits;
using bz2::kEndMagic;
using bz2::kMagicBits;
using bz2::kMagicMask;
// Bits fed past a candidate so that a magic up to 7 bits later is read whole.
constexpr std::uint64_t kPastCandidate = kMagicBits + 8;

std::uint64_t AlignDown(std::uint64_t n)
{
    return n - n % kWindow;
}

std::uint64_t TotalIn(const bz_stream& strm)
{
    return (std::uint64_t(strm.total_in_hi32) << 32) | strm.total_in_lo32;
}

std::uint64_t TotalOut(const bz_stream& strm)
{
    return (std::uint64_t(strm.total_out_hi32) << 32) | strm.total_out_lo32;
}

// The patch file as the decoder reads it: a descriptor the caller keeps open
// and the calls it is read through.
struct CSource {
    CPosixCalls* pCalls;
    int fd;
    std::uint64_t nSizeHint; // the file's size as the caller saw it

    ssize_t ReadAt(unsigned char* pBuf, std::size_t nCount, std::uint64_t nOffset) const
    {
        return PReadAll(*pCalls, fd, pBuf, nCount, static_cast<off_t>(nOffset));
    }
    // How much to read at nOffset at a time, at most nMost: no more than the
    // file seemed to hold, so that a small patch gets small buffers. Reading
    // goes on to the real end whatever the hint said.
    std::size_t PieceAt(std::uint64_t nOffset, std::size_t nMost) const
    {
        constexpr std::size_t kLeast = 4096;
        const std::uint64_t nLeft = nSizeHint > nOffset ? nSizeHint - nOffset : 0;
        return static_cast<std::size_t>(std::clamp<std::uint64_t>(nLeft, kLeast, nMost));
    }
};

// Serves Read and MoreFollows from pieces that Refill points at.
class CBufferedDecoder : public IBodyDecoder {
public:
    std::size_t Read(void* pBuf, std::size_t nCount) override
    {
        auto* p = static_cast<unsigned char*>(pBuf);
        std::size_t nDone = 0;
        while (nDone < nCount) {
            if (m_nPos == m_nLen) {
                if (!Refill())
                    break;
                continue;
            }
            const std::size_t n = std::min(nCount - nDone, m_nLen - m_nPos);
            std::memcpy(p + nDone, m_pOut + m_nPos, n);
            m_nPos += n;
            nDone += n;
        }
        return nDone;
    }
    bool MoreFollows() override
    {
        while (m_nPos == m_nLen)
            if (!Refill())
                return false;
        return true;
    }
    bool Ended() const override { return m_bEnded; }

protected:
    // Points m_pOut and m_nLen at the next bytes (at least one) with m_nPos
    // 0; false when none follow.
    virtual bool Refill() = 0;

    const unsigned char* m_pOut = nullptr;
    std::size_t m_nPos = 0;
    std::size_t m_nLen = 0;
    bool m_bEnded = false;
};

// libbz2 over the whole stream, one window at a time.
class CSequentialDecoder final : public CBufferedDecoder {
public:
    // The first nSkip bytes of the stream are decoded but not delivered.
    CSequentialDecoder(CSource source, std::uint64_t nStart, std::uint64_t nSkip = 0)
        : m_source(source), m_nStart(nStart), m_nFileAt(nStart), m_nSkip(nSkip),
          m_in(source.PieceAt(nStart, kReadPiece)), m_out(kWindow)
    {
        AttachSpareBlocks(m_strm);
        m_bInit = BZ2_bzDecompressInit(&m_strm, 0, 0) == BZ_OK;
        m_bDone = !m_bInit;
    }
    ~CSequentialDecoder() override
    {
        if (m_bInit)
            BZ2_bzDecompressEnd(&m_strm);
    }
    CSequentialDecoder(const CSequentialDecoder&) = delete;
    CSequentialDecoder& operator=(const CSequentialDecoder&) = delete;

    std::uint64_t CompressedPosition() const override { return m_nStart + (m_bInit ? TotalIn(m_strm) : 0); }

    // The next decoded bytes; false when none follow.
    bool Next(const unsigned char*& p, std::size_t& n)
    {
        while (!m_bDone) {
            const std::uint64_t nFirst = m_nOut;
            const std::size_t nGot = DecodeWindow();
            if (m_nOut <= m_nSkip)
                continue;
            const std::size_t nDrop = m_nSkip > nFirst ? static_cast<std::size_t>(m_nSkip - nFirst) : 0;
            p = m_out.data() + nDrop;
            n = nGot - nDrop;
            return true;
        }
        return false;
    }

protected:
    bool Refill() override
    {
        m_nPos = 0;
        m_nLen = 0;
        return Next(m_pOut, m_nLen);
    }

private:
    // Fills the window up to the next multiple of kWindow, or less at the
    // stream's end; returns the bytes it got.
    std::size_t DecodeWindow()
    {
        const std::size_t nRoom = kWindow - static_cast<std::size_t>(m_nOut % kWindow);
        m_strm.next_out = reinterpret_cast<char*>(m_out.data());
        m_strm.avail_out = static_cast<unsigned>(nRoom);
        for (;;) {
            if (m_strm.avail_in == 0 && !m_bInputEnd) {
                // A read error ends the input as the file's end does.
                const ssize_t n = m_source.ReadAt(m_in.data(), m_in.size(), m_nFileAt);
                if (n <= 0) {
                    m_bInputEnd = true;
                } else {
                    m_nFileAt += static_cast<std::uint64_t>(n);
                    m_strm.next_in = reinterpret_cast<char*>(m_in.data());
                    m_strm.avail_in = static_cast<unsigned>(n);
                }
            }
            const unsigned nInBefore = m_strm.avail_in;
            const unsigned nOutBefore = m_strm.avail_out;
            const int nCode = BZ2_bzDecompress(&m_strm);
            if (nCode == BZ_STREAM_END) {
                m_bDone = m_bEnded = true;
                break;
            }
            if (nCode != BZ_OK) {
                m_bDone = true;
                break;
            }
            if (m_strm.avail_out == 0)
                break;
            // libbz2 wants more than the file holds, or went nowhere.
            if ((m_strm.avail_in == 0 && m_bInputEnd) ||
                (m_strm.avail_in == nInBefore && m_strm.avail_out == nOutBefore && nInBefore != 0)) {
                m_bDone = true;
                break;
            }
        }
        const std::size_t n = nRoom - m_strm.avail_out;
        m_nOut += n;
        return n;
    }

    CSource m_source;
    std::uint64_t m_nStart;
    std::uint64_t m_nFileAt;
    std::uint64_t m_nSkip;
    CByteBuffer m_in;
    CByteBuffer m_out;
    bz_stream m_strm{};
    bool m_bInit = false;
    bool m_bDone = false;
    bool m_bInputEnd = false;
    std::uint64_t m_nOut = 0;
};

struct CMagic {
    std::uint64_t nBit = 0;
    bool bEnd = false; // the end marker's magic, not a block's
};

// The compressed stream as read so far, from the oldest byte still needed,
// and the magics found in it.
class CBodyInput {
public:
    CBodyInput(CSource source, std::uint64_t nStart) : m_source(source), m_nStart(nStart) {}

    // Reads until the bytes before nEnd are held or the file ends.
    void Fill(std::uint64_t nEnd)
    {
        while (End() < nEnd && !m_bEof) {
            const std::size_t nOld = m_data.size();
            const std::uint64_t nAt = m_nStart + End();
            const std::size_t nPiece = m_source.PieceAt(nAt, kInputPiece);
            m_data.resize(nOld + nPiece);
            const ssize_t n = m_source.ReadAt(m_data.data() + nOld, nPiece, nAt);
            m_data.resize(nOld + (n > 0 ? static_cast<std::size_t>(n) : 0));
            m_bEof = n <= 0;
            m_bReadError = n < 0;
        }
    }
    std::uint64_t End() const { return m_nBase + m_data.size(); }
    bool ReadError() const { return m_bReadError; }
    const unsigned char* At(std::uint64_t nByte) const { return m_data.data() + (nByte - m_nBase); }

    // The bytes before nByte are no longer needed.
    void Keep(std::uint64_t nByte)
    {
        nByte = std::min(nByte, m_nScanned);
        if (nByte >= m_nBase + kInputPiece) {
            m_data.EraseFront(static_cast<std::size_t>(nByte - m_nBase));
            m_nBase = nByte;
        }
    }

    // The first magic that starts after bit nBit; false when the file holds
    // none before byte nLimit.
    bool NextMagic(std::uint64_t nBit, std::uint64_t nLimit, CMagic& magic)
    {
        for (;;) {
            while (!m_magics.empty() && m_magics.front().nBit <= nBit)
                m_magics.pop_front();
            if (!m_magics.empty()) {
                magic = m_magics.front();
                return true;
            }
            if (m_nScanned == End()) {
                if (m_bEof || End() >= nLimit)
                    return false;
                Fill(End() + kInputPiece);
                continue;
            }
            Scan();
        }
    }

private:
    // Finds every magic that ends within the bytes not scanned yet. m_v holds
    // the last 8 bytes; a magic at shift s occupies its bits [s, s + 48), so
    // its byte at bits [8, 16) is known in advance, which rules out most
    // bytes with one look-up.
    void Scan()
    {
        static const auto s_table = [] {
            std::vector<std::uint16_t> table(256, 0);
            for (unsigned s = 0; s < 8; ++s) {
                table[((kBlockMagic << s) >> 8) & 0xFF] |= std::uint16_t(1u << s);
                table[((kEndMagic << s) >> 8) & 0xFF] |= std::uint16_t(1u << (8 + s));
            }
            return table;
        }();
        const std::uint64_t nEnd = End();
        for (std::uint64_t j = m_nScanned; j < nEnd; ++j) {
            m_v = (m_v << 8) | *At(j);
            if (++m_nShifted < 7)
                continue;
            const std::uint16_t nCand = s_table[(m_v >> 8) & 0xFF];
            if (nCand == 0)
                continue;
            for (int s = 7; s >= 0; --s) {
                const std::uint64_t w = (m_v >> s) & kMagicMask;
                const std::uint64_t nAt = 8 * (j + 1) - static_cast<std::uint64_t>(s) - kMagicBits;
                if ((nCand & (1u << s)) && w == kBlockMagic)
                    m_magics.push_back({nAt, false});
                else if ((nCand & (1u << (8 + s))) && w == kEndMagic)
                    m_magics.push_back({nAt, true});
            }
        }
        m_nScanned = nEnd;
    }

    CSource m_source;
    std::uint64_t m_nStart;
    std::uint64_t m_nBase = 0;
    CByteBuffer m_data;
    bool m_bEof = false;
    bool m_bReadError = false;
    std::uint64_t m_nScanned = 0;
    std::uint64_t m_v = 0;
    std::uint64_t m_nShifted = 0;
    std::deque<CMagic> m_magics;
};

// One block, from its magic at nStartBit to the candidate magic at nEndBit.
struct CJob {
    CByteBuffer raw;             // the stream's bytes from nStartBit / 8, until our decoder has read them
    std::size_t nCompressed = 0; // how many they were
    std::uint64_t nStartBit = 0;
    std::uint64_t nEndBit = 0;
    bool bEndIsEnd = false;         // the candidate is the end marker
    char cLevel = '9';
    bool bHaveStreamCrc = false;
    std::uint32_t dwStreamCrc = 0;  // stored after the end marker
    std::uint32_t dwBlockCrc = 0;

    // Under the decoder's mutex.
    enum EState { Waiting, Running, Succeeded, Failed };
    EState state = Waiting;
    bool bCancel = false;
    std::deque<CByteBuffer> chunks;
    std::size_t nQueued = 0;
    std::uint64_t nProduced = 0;
};

// Decodes a job's block as a stream of its own (see the top of this file).
class CBlockRun {
public:
    explicit CBlockRun(CJob& job) : m_job(job)
    {
        BuildInput();
        AttachSpareBlocks(m_strm);
        m_bInit = BZ2_bzDecompressInit(&m_strm, 0, 0) == BZ_OK;
        m_bDone = !m_bInit || m_input.size() <= m_nEndByte + 1;
        m_strm.next_in = reinterpret_cast<char*>(m_input.data());
        m_strm.avail_in = static_cast<unsigned>(m_nEndByte);
    }
    ~CBlockRun()
    {
        if (m_bInit)
            BZ2_bzDecompressEnd(&m_strm);
    }
    CBlockRun(const CBlockRun&) = delete;
    CBlockRun& operator=(const CBlockRun&) = delete;

    bool Done() const { return m_bDone; }
    bool Succeeded() const { return m_bSucceeded; }

    // Decodes up to nRoom bytes to pOut; fewer only when done.
    std::size_t Produce(unsigned char* pOut, std::size_t nRoom)
    {
        m_strm.next_out = reinterpret_cast<char*>(pOut);
        m_strm.avail_out = static_cast<unsigned>(nRoom);
        while (!m_bDone && m_strm.avail_out > 0) {
            const int nCode = BZ2_bzDecompress(&m_strm);
            if (nCode == BZ_STREAM_END) {
                Finish(m_ePhase == EPhase::Magic && m_job.bEndIsEnd);
            } else if (nCode != BZ_OK || (m_strm.avail_out > 0 && m_strm.avail_in != 0)) {
                Finish(false);
            } else if (m_strm.avail_out > 0) {
                // libbz2 wants input: what it has done so far tells where the
                // block ended.
                const bool bOutput = TotalOut(m_strm) > 0;
                switch (m_ePhase) {
                case EPhase::Before:
                    if (bOutput) {
                        Finish(false);
                    } else {
                        m_ePhase = EPhase::EndByte;
                        m_strm.avail_in = 1;
                    }
                    break;
                case EPhase::EndByte:
                    if (!bOutput) {
                        Finish(false);
                    } else {
                        m_ePhase = EPhase::Magic;
                        m_strm.avail_in = static_cast<unsigned>(m_input.size() - m_nEndByte - 1);
                    }
                    break;
                case EPhase::Magic:
                    // Waiting for the next block's CRC: the magic was good.
                    Finish(!m_job.bEndIsEnd);
                    break;
                }
            }
        }
        return nRoom - m_strm.avail_out;
    }

private:
    enum class EPhase { Before, EndByte, Magic };

    void Finish(bool bSucceeded)
    {
        m_bDone = true;
        m_bSucceeded = bSucceeded;
    }

    // "BZh" and the level, then the block's bits from its magic through the
    // candidate magic and 8 bits more; for the end marker, its magic and then
    // the block's CRC as the stream's.
    void BuildInput()
    {
        const CByteBuffer& raw = m_job.raw;
        const std::uint64_t nShift = m_job.nStartBit % 8;
        const std::uint64_t nRealBits = 8 * raw.size() - nShift;
        const std::uint64_t nEnd = 32 + (m_job.nEndBit - m_job.nStartBit); // the candidate, in m_input's bits
        m_nEndByte = static_cast<std::size_t>((nEnd - 1) / 8);
        m_job.dwBlockCrc = BitsAt(raw.data(), nShift + kMagicBits, 32);

        std::size_t nBytes;
        if (m_job.bEndIsEnd)
            nBytes = static_cast<std::size_t>((nEnd + kMagicBits + kCrcBits + 7) / 8 + 1);
        else
            nBytes = static_cast<std::size_t>(std::min((nEnd + kPastCandidate + 7) / 8, 4 + nRealBits / 8));
        m_input.resize(nBytes);
        m_input[0] = 'B';
        m_input[1] = 'Z';
        m_input[2] = 'h';
        m_input[3] = static_cast<unsigned char>(m_job.cLevel);
        // Bits from the real stream, as far as they go.
        const std::uint64_t nRealLimit = m_job.bEndIsEnd ? nEnd + kMagicBits : 32 + nRealBits;
        const std::size_t nWhole = static_cast<std::size_t>(std::min<std::uint64_t>(nBytes, nRealLimit / 8));
        const unsigned s = static_cast<unsigned>(nShift);
        for (std::size_t k = 4; k < nWhole; ++k) {
            const std::size_t i = k - 4;
            m_input[k] = s == 0 ? raw[i]
                                : static_cast<unsigned char>((raw[i] << s) | (raw[i + 1] >> (8 - s)));
        }
        // The bits below are ORed into zeros.
        const std::size_t nZeroFrom = std::max<std::size_t>(nWhole, 4);
        std::memset(m_input.data() + nZeroFrom, 0, nBytes - nZeroFrom);
        for (std::uint64_t b = 8 * std::uint64_t(nWhole); b < 8 * std::uint64_t(nBytes); ++b) {
            unsigned nBit = 0;
            if (b < nRealLimit)
                nBit = BitsAt(raw.data(), nShift + b - 32, 1);
            else if (m_job.bEndIsEnd && b < nRealLimit + kCrcBits)
                nBit = (m_job.dwBlockCrc >> (31 - (b - nRealLimit))) & 1u;
            m_input[b / 8] = static_cast<unsigned char>(m_input[b / 8] | (nBit << (7 - b % 8)));
        }
    }

    CJob& m_job;
    CByteBuffer m_input;
    std::size_t m_nEndByte = 0; // the byte of m_input that holds the bit before the candidate
    bz_stream m_strm{};
    bool m_bInit = false;
    bool m_bDone = false;
    bool m_bSucceeded = false;
    EPhase m_ePhase = EPhase::Before;
};

// A block our own decoder has decoded and checked: it succeeds once it has
// put out every byte.
struct CCheckedBlock {
    bz2::CBlock& block;
    std::size_t Produce(unsigned char* pOut, std::size_t nRoom) { return block.Produce(pOut, nRoom); }
    bool Done() const { return block.Done(); }
    bool Succeeded() const { return true; }
};

class CParallelDecoder final : public CBufferedDecoder {
public:
    CParallelDecoder(CSource source, std::uint64_t nStart, unsigned nThreads)
        : m_source(source), m_nStart(nStart), m_nThreads(nThreads), m_input(source, nStart)
    {
        // Anything but a stream that starts with a block goes the
        // sequential way: it fails there, or holds no block.
        m_input.Fill(16);
        const unsigned char* p = m_input.At(0);
        // A read error ends the stream where it happens, without a second
        // try that sequential decoding would not make.
        if (m_input.ReadError()) {
            m_bDone = true;
            return;
        }
        if (m_input.End() < 10 || std::memcmp(p, "BZh", 3) != 0 || p[3] < '1' || p[3] > '9' ||
            ((std::uint64_t(BitsAt(p, 32, 16)) << 32) | BitsAt(p, 48, 32)) != kBlockMagic) {
            m_pSequential = std::make_unique<CSequentialDecoder>(source, nStart);
            return;
        }
        m_cLevel = static_cast<char>(p[3]);
        m_nNextStart = 32;
        // One worker now, so that a thread that cannot start fails here;
        // the others as blocks come (a small body has one).
        m_workers.push_back(RunOnWorkerThread([this] { Work(); }));
    }
    ~CParallelDecoder() override
    {
        CancelJobs(true);
        for (std::future<void>& worker : m_workers)
            worker.wait();
    }
    CParallelDecoder(const CParallelDecoder&) = delete;
    CParallelDecoder& operator=(const CParallelDecoder&) = delete;

    std::uint64_t CompressedPosition() const override
    {
        return m_pSequential ? m_pSequential->CompressedPosition() : m_nStart + m_nPosition;
    }

protected:
    bool Refill() override
    {
        if (m_pSequential) {
            m_nPos = m_nLen = 0;
            const bool bMore = m_pSequential->Next(m_pOut, m_nLen);
            m_bEnded = m_pSequential->Ended();
            return bMore;
        }
        while (!m_bDone) {
            Dispatch();
            if (m_inFlight.empty())
                break;
            CJob& job = *m_inFlight.front();
            std::unique_lock<std::mutex> lock(m_mutex);
            // The piece handed out last is taken whole.
            m_nChunkPos += m_nLen;
            m_nTaken += m_nLen;
            m_nPos = m_nLen = 0;
            if (!job.chunks.empty() && m_nChunkPos == job.chunks.front().size()) {
                job.nQueued -= job.chunks.front().size();
                m_spareChunks.push_back(std::move(job.chunks.front()));
                job.chunks.pop_front();
                m_nChunkPos = 0;
                m_cvRoom.notify_all();
            }
            for (;;) {
                std::uint64_t nLimit = job.nProduced;
                if (job.state != CJob::Succeeded)
                    nLimit = std::max(AlignDown(m_nJobOut + job.nProduced), m_nJobOut) - m_nJobOut;
                if (!job.chunks.empty() && m_nTaken < nLimit) {
                    const CByteBuffer& chunk = job.chunks.front();
                    m_pOut = chunk.data() + m_nChunkPos;
                    m_nLen = static_cast<std::size_t>(
                        std::min<std::uint64_t>(chunk.size() - m_nChunkPos, nLimit - m_nTaken));
                    return true;
                }
                if (job.state == CJob::Succeeded && job.chunks.empty())
                    break;
                if (job.state == CJob::Failed) {
                    lock.unlock();
                    return GoSequential();
                }
                m_cvProgress.wait(lock);
            }
            // The block is delivered whole.
            m_dwCombinedCrc = bz2::CombineCrc(m_dwCombinedCrc, job.dwBlockCrc);
            m_nJobOut += job.nProduced;
            m_nTaken = 0;
            m_nChunkPos = 0;
            const bool bLast = job.bEndIsEnd;
            // The last block's end is the end marker: the stream ends with
            // the marker, its checksum and the padding to a byte.
            m_nPosition = bLast ? (job.nEndBit + bz2::kMagicBits + bz2::kCrcBits + 7) / 8 : job.nEndBit / 8;
            const bool bCrcRight = job.bHaveStreamCrc && job.dwStreamCrc == m_dwCombinedCrc;
            lock.unlock();
            m_inFlight.pop_front();
            if (bLast) {
                m_bDone = true;
                m_bEnded = bCrcRight;
            }
        }
        return false;
    }

private:
    // Whether a thread hides one block's walk behind the next one's symbols.
    // That holds a second block's text a thread: within the memory bound of
    // two threads, not within what each further thread may add.
    bool HidesWalks() const { return m_nThreads <= 2; }

    // Keeps blocks on their way: with hidden walks two a thread (one whose
    // walk hides behind the reading of the other) and one more, which a
    // thread finds waiting as it hands a block to the reader; else two more
    // than the threads. A third a thread measured no faster and held 1.8 MB
    // more.
    void Dispatch()
    {
        const std::size_t nMost = HidesWalks() ? 2 * std::size_t(m_nThreads) + 1 : m_nThreads + 2;
        while (!m_bDispatched && m_inFlight.size() < nMost) {
            auto pJob = std::make_shared<CJob>();
            CJob& job = *pJob;
            job.nStartBit = m_nNextStart;
            job.cLevel = m_cLevel;
            CMagic end;
            if (!m_input.NextMagic(m_nNextStart, m_nNextStart / 8 + kMaxBlockBytes, end) ||
                end.nBit / 8 >= m_nNextStart / 8 + kMaxBlockBytes) {
                // No block ends here: the sequential way finds out how.
                job.state = CJob::Failed;
                m_inFlight.push_back(pJob);
                m_bDispatched = true;
                break;
            }
            job.nEndBit = end.nBit;
            job.bEndIsEnd = end.bEnd;
            const std::uint64_t nUpTo = end.nBit + (end.bEnd ? kMagicBits + kCrcBits : kPastCandidate);
            m_input.Fill((nUpTo + 7) / 8);
            const std::uint64_t nTo = std::min((nUpTo + 7) / 8, m_input.End());
            const unsigned char* pFrom = m_input.At(job.nStartBit / 8);
            job.raw.resize(static_cast<std::size_t>(m_input.At(nTo) - pFrom));
            std::memcpy(job.raw.data(), pFrom, job.raw.size());
            job.nCompressed = job.raw.size();
            if (end.bEnd && 8 * nTo >= nUpTo) {
                job.bHaveStreamCrc = true;
                job.dwStreamCrc = BitsAt(m_input.At(end.nBit / 8), end.nBit % 8 + kMagicBits, 32);
            }
            m_inFlight.push_back(pJob);
            {
                std::lock_guard<std::mutex> lock(m_mutex);
                m_queue.push_back(pJob);
            }
            m_cvWork.notify_one();
            ++m_nJobs;
            AddWorkerIfNeeded();
            m_bDispatched = end.bEnd;
            m_nNextStart = end.nBit;
            m_input.Keep(end.nBit / 8);
        }
    }

    // A worker for each job so far, up to the thread count. One that cannot
    // start leaves the work to those there are.
    void AddWorkerIfNeeded()
    {
        if (m_workers.size() >= std::min<std::size_t>(m_nThreads, m_nJobs))
            return;
        try {
            m_workers.push_back(RunOnWorkerThread([this] { Work(); }));
        } catch (const std::system_error&) {
        }
    }

    // Every job in flight stops at its next chunk and none waiting starts;
    // with bStop the workers end too.
    void CancelJobs(bool bStop)
    {
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            m_bStop = m_bStop || bStop;
            for (const auto& pJob : m_inFlight)
                pJob->bCancel = true;
            m_queue.clear();
        }
        m_cvWork.notify_all();
        m_cvRoom.notify_all();
    }

    bool GoSequential()
    {
        if (m_input.ReadError()) {
            m_bDone = true;
            return false;
        }
        CancelJobs(false);
        m_inFlight.clear();
        m_input = CBodyInput(m_source, m_nStart);
        m_pSequential = std::make_unique<CSequentialDecoder>(m_source, m_nStart, m_nJobOut + m_nTaken);
        return Refill();
    }

    // Each thread decodes its blocks in turn with two bz2::CBlock and one
    // table for their walks: while one block's walk waits on memory, the
    // next block's symbols are read. A block read and linked is held until
    // the next one is read, or until there is none waiting.
    void Work()
    {
        CByteBuffer entries;
        bz2::CBlock blocks[2];
        std::shared_ptr<CJob> pHeld; // its block linked, its walk not finished
        bz2::CBlock* pHeldBlock = nullptr;
        std::unique_lock<std::mutex> lock(m_mutex);
        for (;;) {
            if (!pHeld)
                m_cvWork.wait(lock, [this] { return m_bStop || !m_queue.empty(); });
            if (m_bStop)
                return;
            std::shared_ptr<CJob> pNext;
            if (!m_queue.empty()) {
                pNext = m_queue.front();
                m_queue.pop_front();
                pNext->state = CJob::Running;
            }
            lock.unlock();
            try {
                bz2::CBlock& next = pHeldBlock == &blocks[0] ? blocks[1] : blocks[0];
                const bool bNextRead = pNext && ReadBlock(*pNext, next, pHeldBlock);
                if (pHeld) {
                    FinishBlock(*pHeld, *pHeldBlock);
                    pHeld.reset();
                    pHeldBlock = nullptr;
                }
                if (bNextRead) {
                    const std::size_t nEntries = bz2::CBlock::EntryBytes(static_cast<unsigned>(pNext->cLevel - '0'));
                    if (entries.size() < nEntries)
                        entries.resize(nEntries);
                    next.Link(entries.data());
                    if (HidesWalks()) {
                        pHeld = std::move(pNext);
                        pHeldBlock = &next;
                    } else {
                        FinishBlock(*pNext, next);
                    }
                } else if (pNext) {
                    // libbz2 decides on a block our decoder doubts.
                    CBlockRun run(*pNext);
                    Deliver(*pNext, run);
                }
            } catch (const std::bad_alloc&) {
                // The sequential way takes over, in the reader's thread.
                const std::lock_guard<std::mutex> failed(m_mutex);
                for (CJob* pJob : {pHeld.get(), pNext.get()})
                    if (pJob)
                        pJob->state = CJob::Failed;
                pHeld.reset();
                pHeldBlock = nullptr;
                m_cvProgress.notify_all();
            }
            lock.lock();
        }
    }

    // Reads the symbols of job's block into block, walking pWalking meanwhile
    // when given. Once they are read, the compressed bytes go back for the
    // next blocks.
    static bool ReadBlock(CJob& job, bz2::CBlock& block, bz2::CBlock* pWalking)
    {
        const std::uint64_t nShift = job.nStartBit % 8;
        if (!block.Read(job.raw.data(), job.raw.size(), nShift, job.nEndBit - job.nStartBit + nShift,
                        static_cast<unsigned>(job.cLevel - '0'), pWalking))
            return false;
        job.raw = CByteBuffer();
        return true;
    }

    // Finishes the walk of job's block and hands its bytes to the reader. A
    // block whose walks do not meet or whose CRC is wrong is damaged, or
    // stranger than any compressor makes: the sequential way decides.
    void FinishBlock(CJob& job, bz2::CBlock& block)
    {
        if (block.Finish()) {
            job.dwBlockCrc = block.Crc();
            CCheckedBlock checked{block};
            Deliver(job, checked);
            return;
        }
        const std::lock_guard<std::mutex> failed(m_mutex);
        job.state = CJob::Failed;
        m_cvProgress.notify_all();
    }

    // Hands what run puts out to the reader, chunk by chunk.
    template <class TRun> void Deliver(CJob& job, TRun& run)
    {
        for (;;) {
            CByteBuffer chunk = TakeChunk(job);
            chunk.resize(run.Produce(chunk.data(), chunk.size()));
            std::unique_lock<std::mutex> lock(m_mutex);
            if (!chunk.empty()) {
                job.nProduced += chunk.size();
                job.nQueued += chunk.size();
                job.chunks.push_back(std::move(chunk));
            }
            if (run.Done())
                job.state = run.Succeeded() ? CJob::Succeeded : CJob::Failed;
            m_cvProgress.notify_all();
            if (run.Done())
                return;
            m_cvRoom.wait(lock, [&] { return job.bCancel || m_bStop || job.nQueued < kQueueCap; });
            if (job.bCancel || m_bStop) {
                job.state = CJob::Failed;
                return;
            }
        }
    }

    // A chunk for job's output, used before if one is spare: kChunk bytes,
    // or less for a small block, which puts out more chunks if it must.
    CByteBuffer TakeChunk(const CJob& job)
    {
        CByteBuffer chunk;
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            if (!m_spareChunks.empty()) {
                chunk = std::move(m_spareChunks.back());
                m_spareChunks.pop_back();
            }
        }
        chunk.resize(std::clamp<std::size_t>(4 * job.nCompressed, kLeastChunk, kChunk));
        return chunk;
    }

    CSource m_source;
    std::uint64_t m_nStart;
    unsigned m_nThreads;
    CBodyInput m_input;
    std::unique_ptr<CSequentialDecoder> m_pSequential;
    char m_cLevel = '9';
    std::uint64_t m_nNextStart = 0;
    bool m_bDispatched = false;
    bool m_bDone = false;
    std::size_t m_nJobs = 0; // dispatched to the workers so far
    std::deque<std::shared_ptr<CJob>> m_inFlight; // in stream order, the one being read first
    std::uint64_t m_nJobOut = 0;                  // bytes of the blocks before the first in flight
    std::uint64_t m_nTaken = 0;                   // bytes of the first in flight handed out
    std::size_t m_nChunkPos = 0;                  // of them, in its first chunk
    std::uint64_t m_nPosition = 4;
    std::uint32_t m_dwCombinedCrc = 0;

    std::mutex m_mutex;
    std::condition_variable m_cvWork;
    std::condition_variable m_cvProgress;
    std::condition_variable m_cvRoom;
    std::deque<std::shared_ptr<CJob>> m_queue;
    std::vector<CByteBuffer> m_spareChunks;
    bool m_bStop = false;
    std::vector<std::future<void>> m_workers;
};

} // namespace

unsigned DefaultDecodeThreads()
{
    const unsigned n = std::thread::hardware_concurrency();
    return std::clamp(n, 1u, kMaxThreads);
}

std::unique_ptr<IBodyDecoder> MakeBodyDecoder(CPosixCalls& calls, int fd, std::uint64_t nStart, std::uint64_t nSizeHint,
                                              unsigned nThreads)
{
    const CSource source{&calls, fd, nSizeHint};
    if (nThreads == 0)
        nThreads = DefaultDecodeThreads();
    if (nThreads == 1)
        return std::make_unique<CSequentialDecoder>(source, nStart);
    return std::make_unique<CParallelDecoder>(source, nStart, std::min(nThreads, kMaxThreads));
}

} // namespace qd4
