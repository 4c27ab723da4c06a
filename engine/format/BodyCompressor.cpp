#include "engine/format/BodyCompressor.h"

#include "engine/format/Bz2Format.h"
#include "engine/format/SpareBlocks.h"
#include "platform/WorkerThreads.h"

#include <algorithm>
#include <bzlib.h>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <deque>
#include <future>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>

// libbz2 fills a block through a first run-length stage: a run of 4 to 255
// equal bytes becomes the 4 bytes and a count, shorter runs stay as they
// are. A run is added to the block only once it has ended, and before each
// input byte libbz2 checks whether the block holds at least
// 100 000 x level - 19 symbols; if so the block is compressed and the run
// in hand goes on in the next block. Blocks are compressed independently,
// so the parallel compressor repeats that stage to find the same block
// boundaries, compresses each block's input as a stream of its own with
// libbz2, and splices the block's bits out of those streams into one: the
// header, every block, the end marker with the combined CRC.
//
// A block on its way to a thread is held as libbz2's first stage leaves it,
// which bounds it to the block size even where long runs make its input 50
// times larger.

namespace qd4 {

namespace {

// libbz2 counts in int; it is fed in pieces well below that.
constexpr std::size_t kFeedPiece = std::size_t(64) << 10;

std::runtime_error Bz2Error(const char* pszWhat, int nCode)
{
    return std::runtime_error(std::string(pszWhat) + " (libbz2 code " + std::to_string(nCode) + ")");
}

// A libbz2 compression stream, ended on every way out.
class CBz2Stream {
public:
    // bSpare: libbz2's tables from and back to the spare blocks, for a
    // stream of one block among many.
    explicit CBz2Stream(int nBlockSize, bool bSpare = false)
    {
        if (bSpare)
            AttachSpareBlocks(m_stream);
        const int nCode = BZ2_bzCompressInit(&m_stream, nBlockSize, 0, 0);
        if (nCode != BZ_OK)
            throw Bz2Error("cannot start compression", nCode);
    }
    ~CBz2Stream() { BZ2_bzCompressEnd(&m_stream); }
    CBz2Stream(const CBz2Stream&) = delete;
    CBz2Stream& operator=(const CBz2Stream&) = delete;

    // Runs libbz2 on nSize bytes (BZ_RUN) or to the stream's end
    // (BZ_FINISH, nSize 0), appending its output to out.
    void Drive(const unsigned char* pData, std::size_t nSize, int nAction, std::vector<unsigned char>& out)
    {
        // BZ_RUN without input is an error to libbz2.
        if (nAction == BZ_RUN && nSize == 0)
            return;
        // libbz2 takes a non-const pointer but only reads through it.
        m_stream.next_in = reinterpret_cast<char*>(const_cast<unsigned char*>(pData));
        m_stream.avail_in = static_cast<unsigned>(nSize);
        for (;;) {
            const std::size_t nHave = out.size();
            const std::size_t nRoom = std::max<std::size_t>(kFeedPiece, nHave / 4);
            out.resize(nHave + nRoom);
            m_stream.next_out = reinterpret_cast<char*>(out.data() + nHave);
            m_stream.avail_out = static_cast<unsigned>(nRoom);
            const int nCode = BZ2_bzCompress(&m_stream, nAction);
            out.resize(nHave + nRoom - m_stream.avail_out);
            if (nCode != (nAction == BZ_RUN ? BZ_RUN_OK : BZ_FINISH_OK) && nCode != BZ_STREAM_END)
                throw Bz2Error("compression failed", nCode);
            if (nAction == BZ_RUN ? m_stream.avail_in == 0 : nCode == BZ_STREAM_END)
                return;
        }
    }

private:
    bz_stream m_stream{};
};

class CSequentialCompressor : public IBodyCompressor {
public:
    CSequentialCompressor(int nBlockSize, std::vector<unsigned char>& out) : m_stream(nBlockSize), m_out(out) {}

    void Write(const void* pData, std::size_t nSize) override
    {
        const auto* p = static_cast<const unsigned char*>(pData);
        while (nSize > 0) {
            const std::size_t nPiece = std::min(nSize, std::size_t(1) << 20);
            m_stream.Drive(p, nPiece, BZ_RUN, m_out);
            p += nPiece;
            nSize -= nPiece;
        }
    }

    void Finish() override { m_stream.Drive(nullptr, 0, BZ_FINISH, m_out); }

private:
    CBz2Stream m_stream;
    std::vector<unsigned char>& m_out;
};

// Appends bits, most significant first, to a byte vector.
class CBitWriter {
public:
    explicit CBitWriter(std::vector<unsigned char>& out) : m_out(out) {}

    // The low nCount bits of v, nCount <= 32.
    void Put(std::uint32_t v, unsigned nCount)
    {
        m_acc = (m_acc << nCount) | (v & ((std::uint64_t(1) << nCount) - 1));
        m_nBits += nCount;
        while (m_nBits >= 8) {
            m_nBits -= 8;
            m_out.push_back(static_cast<unsigned char>(m_acc >> m_nBits));
        }
    }

    // The bits [nFrom, nTo) of p, nFrom a multiple of 8.
    void PutBits(const unsigned char* p, std::uint64_t nFrom, std::uint64_t nTo)
    {
        const std::size_t nFirst = static_cast<std::size_t>(nFrom / 8);
        const std::size_t nLast = static_cast<std::size_t>(nTo / 8);
        if (m_nBits == 0) {
            m_out.insert(m_out.end(), p + nFirst, p + nLast);
        } else {
            // Every byte in ends a byte out; the m_nBits pending stay pending.
            const std::size_t nHave = m_out.size();
            m_out.resize(nHave + (nLast - nFirst));
            unsigned char* pOut = m_out.data() + nHave;
            std::uint64_t acc = m_acc;
            for (std::size_t i = nFirst; i < nLast; ++i) {
                acc = (acc << 8) | p[i];
                *pOut++ = static_cast<unsigned char>(acc >> m_nBits);
            }
            m_acc = acc;
        }
        if (const unsigned nRest = static_cast<unsigned>(nTo % 8))
            Put(p[nLast] >> (8 - nRest), nRest);
    }

    // Zero bits up to the next byte.
    void Pad()
    {
        if (m_nBits)
            Put(0, 8 - m_nBits);
    }

private:
    std::vector<unsigned char>& m_out;
    std::uint64_t m_acc = 0;
    unsigned m_nBits = 0;
};

struct CBlockJob {
    // The block after the first run-length stage: its first nSymbols bytes.
    std::vector<unsigned char> symbols;
    std::size_t nSymbols = 0;
    std::vector<unsigned char> stream; // the block's input compressed as a stream of its own
    std::uint32_t dwCrc = 0;           // the block's CRC, as libbz2 wrote it
    std::uint64_t nEndBit = 0;         // where the block's bits end in stream
    std::future<void> done;
};

// Takes the CRC from the head of the one block of job.stream, and finds
// where its bits end: right before the end marker, which carries the same
// CRC as a one-block stream's combined CRC, followed by zero bits to the
// stream's last byte. Anything else means that libbz2 did not take the
// input as one block (two blocks would all but certainly end with another
// CRC than the first one's), so the boundaries were not its own.
void FindBlockBits(CBlockJob& job)
{
    const std::vector<unsigned char>& s = job.stream;
    const std::uint64_t nHeadBits = bz2::kHeaderBytes * 8 + bz2::kMagicBits + bz2::kCrcBits;
    const std::uint64_t nTailBits = bz2::kMagicBits + bz2::kCrcBits;
    const std::uint64_t nStreamBits = std::uint64_t(s.size()) * 8;
    const auto magicAt = [&](std::uint64_t nBit) {
        return (std::uint64_t(bz2::BitsAt(s.data(), nBit, 16)) << 32) | bz2::BitsAt(s.data(), nBit + 16, 32);
    };
    const std::uint64_t nMagic = bz2::kHeaderBytes * 8;
    if (nStreamBits < nHeadBits || magicAt(nMagic) != bz2::kBlockMagic)
        throw std::runtime_error("a block compressed on its own did not come out as one block");
    job.dwCrc = bz2::BitsAt(s.data(), nMagic + bz2::kMagicBits, 32);
    std::uint64_t nEnd = 0;
    int nFound = 0;
    for (unsigned nPad = 0; nPad < 8 && nStreamBits >= nHeadBits + nTailBits + nPad; ++nPad) {
        const std::uint64_t nBit = nStreamBits - nTailBits - nPad;
        if (magicAt(nBit) == bz2::kEndMagic && bz2::BitsAt(s.data(), nBit + bz2::kMagicBits, 32) == job.dwCrc &&
            bz2::BitsAt(s.data(), nBit + nTailBits, nPad) == 0) {
            nEnd = nBit;
            ++nFound;
        }
    }
    if (nFound != 1)
        throw std::runtime_error("a block compressed on its own did not come out as one block");
    job.nEndBit = nEnd;
}

// On a worker thread: the block's input, unfolded from its symbols, through
// libbz2 as a stream of its own.
void CompressBlock(CBlockJob& job, int nBlockSize)
{
    CBz2Stream stream(nBlockSize, true);
    job.stream.clear();
    job.stream.reserve(job.nSymbols + job.nSymbols / 64 + 1024);
    // A count unfolds to at most 255 bytes past a full piece.
    std::vector<unsigned char> piece(kFeedPiece + 255);
    std::size_t nPiece = 0;
    int nLast = -1;
    unsigned nSame = 0;
    const unsigned char* const pSymbols = job.symbols.data();
    for (std::size_t i = 0; i < job.nSymbols; ++i) {
        const unsigned char ch = pSymbols[i];
        if (nSame == 4) {
            // The count after four equal bytes.
            std::memset(piece.data() + nPiece, nLast, ch);
            nPiece += ch;
            nLast = -1;
            nSame = 0;
        } else {
            piece[nPiece++] = ch;
            nSame = ch == nLast ? nSame + 1 : 1;
            nLast = ch;
        }
        if (nPiece >= kFeedPiece) {
            stream.Drive(piece.data(), nPiece, BZ_RUN, job.stream);
            nPiece = 0;
        }
    }
    stream.Drive(piece.data(), nPiece, BZ_RUN, job.stream);
    stream.Drive(nullptr, 0, BZ_FINISH, job.stream);
    FindBlockBits(job);
}

class CParallelCompressor : public IBodyCompressor {
public:
    CParallelCompressor(int nBlockSize, unsigned nThreads, std::vector<unsigned char>& out)
        : m_nBlockSize(nBlockSize),
          m_nThreads(nThreads),
          m_nBlockLimit(std::size_t(100000) * static_cast<std::size_t>(nBlockSize) - 19),
          m_bits(out)
    {
        // Checked here so that a bad level fails at once, not on a thread.
        if (nBlockSize < 1 || nBlockSize > 9)
            throw Bz2Error("cannot start compression", BZ_PARAM_ERROR);
        // The symbol buffers never outnumber the blocks being compressed and
        // the one being filled, so giving one back never allocates.
        m_spareSymbols.reserve(std::size_t(nThreads) + 1);
        for (const char ch : {'B', 'Z', 'h'})
            m_bits.Put(static_cast<unsigned char>(ch), 8);
        m_bits.Put(static_cast<std::uint32_t>('0' + nBlockSize), 8);
        StartBlock();
    }

    ~CParallelCompressor() override
    {
        for (const std::unique_ptr<CBlockJob>& pJob : m_inFlight)
            if (pJob->done.valid())
                pJob->done.wait();
    }

    void Write(const void* pData, std::size_t nSize) override
    {
        const auto* p = static_cast<const unsigned char*>(pData);
        const auto* pEnd = p + nSize;
        while (p < pEnd) {
            if (m_nSymbols >= m_nBlockLimit)
                CloseBlock();
            // Until the block is full, no check is needed before each byte.
            // A byte adds at most five symbols, by ending the run in hand.
            const unsigned char* pStop =
                p + std::min<std::size_t>(pEnd - p, (m_nBlockLimit - m_nSymbols + 4) / 5);
            for (; p < pStop; ++p) {
                if (unsigned(*p) != m_nRunByte || m_nRunLength == 255) {
                    AddRun();
                    m_nRunByte = *p;
                    m_nRunLength = 1;
                } else {
                    ++m_nRunLength;
                }
            }
        }
    }

    void Finish() override
    {
        if (m_nSymbols >= m_nBlockLimit)
            CloseBlock();
        AddRun();
        m_nRunLength = 0;
        if (m_nSymbols > 0)
            CloseBlock();
        while (!m_inFlight.empty())
            SpliceFirst();
        m_bits.Put(static_cast<std::uint32_t>(bz2::kEndMagic >> 24), 24);
        m_bits.Put(static_cast<std::uint32_t>(bz2::kEndMagic & 0xFFFFFF), 24);
        m_bits.Put(m_dwStreamCrc, 32);
        m_bits.Pad();
    }

private:
    // The run in hand, into the block, as libbz2's first stage writes it.
    void AddRun()
    {
        if (m_nRunLength == 0)
            return;
        unsigned char* p = m_pFilling->symbols.data() + m_nSymbols;
        const auto ch = static_cast<unsigned char>(m_nRunByte);
        if (m_nRunLength < 4) {
            for (unsigned i = 0; i < m_nRunLength; ++i)
                p[i] = ch;
            m_nSymbols += m_nRunLength;
        } else {
            p[0] = p[1] = p[2] = p[3] = ch;
            p[4] = static_cast<unsigned char>(m_nRunLength - 4);
            m_nSymbols += 5;
        }
    }

    // The buffers of earlier blocks are used again: fresh ones would cost
    // page faults, which on this much memory add up.
    void StartBlock()
    {
        m_pFilling = std::make_unique<CBlockJob>();
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            if (!m_spareSymbols.empty()) {
                m_pFilling->symbols = std::move(m_spareSymbols.back());
                m_spareSymbols.pop_back();
            }
        }
        // A run ended just below the limit adds at most five symbols.
        m_pFilling->symbols.resize(m_nBlockLimit + 4);
        if (!m_spareStreams.empty()) {
            m_pFilling->stream = std::move(m_spareStreams.back());
            m_spareStreams.pop_back();
        }
        m_nSymbols = 0;
    }

    // Hands the full block to a thread as soon as one is free; the run in
    // hand stays for the next block. Blocks take unequal times (runs make
    // libbz2's sorting slow), so a thread does not wait for an older block
    // to be spliced before it takes the next; only the compressed blocks
    // waiting for their turn are bounded.
    void CloseBlock()
    {
        while (m_inFlight.size() >= 2 * std::size_t(m_nThreads))
            SpliceFirst();
        {
            std::unique_lock<std::mutex> lock(m_mutex);
            m_cvFree.wait(lock, [this] { return m_nRunning < m_nThreads; });
            ++m_nRunning;
        }
        std::unique_ptr<CBlockJob> pJob = std::move(m_pFilling);
        pJob->nSymbols = m_nSymbols;
        CBlockJob* pRaw = pJob.get();
        try {
            pJob->done = RunOnWorkerThread([this, pRaw] {
                try {
                    CompressBlock(*pRaw, m_nBlockSize);
                } catch (...) {
                    Finished(*pRaw);
                    throw;
                }
                Finished(*pRaw);
            });
        } catch (...) {
            Finished(*pJob);
            throw;
        }
        m_inFlight.push_back(std::move(pJob));
        StartBlock();
        while (!m_inFlight.empty() &&
               m_inFlight.front()->done.wait_for(std::chrono::seconds(0)) == std::future_status::ready)
            SpliceFirst();
    }

    // A thread is free again, whether its block succeeded or threw; the
    // block's symbols are no longer needed.
    void Finished(CBlockJob& job) noexcept
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_spareSymbols.push_back(std::move(job.symbols));
        --m_nRunning;
        m_cvFree.notify_one();
    }

    // Waits for the oldest block and appends its bits to the stream.
    void SpliceFirst()
    {
        std::unique_ptr<CBlockJob> pJob = std::move(m_inFlight.front());
        m_inFlight.pop_front();
        pJob->done.get();
        m_bits.PutBits(pJob->stream.data(), bz2::kHeaderBytes * 8, pJob->nEndBit);
        m_dwStreamCrc = bz2::CombineCrc(m_dwStreamCrc, pJob->dwCrc);
        m_spareStreams.push_back(std::move(pJob->stream));
    }

    const int m_nBlockSize;
    const unsigned m_nThreads;
    const std::size_t m_nBlockLimit;
    CBitWriter m_bits;
    std::unique_ptr<CBlockJob> m_pFilling;
    std::size_t m_nSymbols = 0;
    unsigned m_nRunByte = 256; // none yet
    unsigned m_nRunLength = 0;
    std::deque<std::unique_ptr<CBlockJob>> m_inFlight; // compressing or waiting to be spliced
    std::uint32_t m_dwStreamCrc = 0;
    std::vector<std::vector<unsigned char>> m_spareStreams; // of spliced blocks
    std::mutex m_mutex;
    std::condition_variable m_cvFree;
    unsigned m_nRunning = 0; // blocks being compressed
    std::vector<std::vector<unsigned char>> m_spareSymbols; // of compressed blocks; under m_mutex
};

} // namespace

unsigned DefaultCompressThreads()
{
    return std::clamp(std::thread::hardware_concurrency(), 1u, kMaxCompressThreads);
}

std::unique_ptr<IBodyCompressor> MakeBodyCompressor(int nBlockSize, unsigned nThreads, std::vector<unsigned char>& out)
{
    if (nThreads == 0)
        nThreads = DefaultCompressThreads();
    if (nThreads == 1)
        return std::make_unique<CSequentialCompressor>(nBlockSize, out);
    return std::make_unique<CParallelCompressor>(nBlockSize, std::min(nThreads, kMaxCompressThreads), out);
}

} // namespace qd4
