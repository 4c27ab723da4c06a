#include "engine/format/BlockDecoder.h"
#include "platform/Posix.h"
#include "tests/TestSupport.h"

#include <fcntl.h>
#include <filesystem>
#include <gtest/gtest.h>
#include <stdexcept>
#include <unistd.h>

using namespace qd4;
using namespace qd4::test;

namespace {

// The stream starts behind a header, as in a patch file.
const std::string kPrefix = "HEADER-12345";

// Blocks of 100 kB (level 1) of every kind: incompressible ones, text, and a
// run that expands to more than a block's worth of output.
std::string MixedData()
{
    std::string text;
    for (int i = 0; text.size() < 200000; ++i)
        text += "record " + std::to_string(i * 7919 % 100003) + " of the patch body\n";
    return RandomBytes(150000, 1) + text + std::string(1500000, '\0') + RandomBytes(60000, 2) + "end";
}

struct CDecoded {
    std::string bytes;
    bool bEnded = false;
    std::uint64_t nEndPosition = 0; // CompressedPosition once no byte follows
};

// nSizeHint, the file's size by default, only sizes the decoder's buffers.
CDecoded Decode(const std::string& strPath, unsigned nThreads, std::size_t nPiece,
                std::uint64_t nSizeHint = std::uint64_t(-1))
{
    const int fd = ::open(strPath.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        throw std::runtime_error("cannot open " + strPath);
    CDecoded out;
    {
        if (nSizeHint == std::uint64_t(-1))
            nSizeHint = std::filesystem::file_size(strPath);
        const std::unique_ptr<IBodyDecoder> pDecoder =
            MakeBodyDecoder(RealPosixCalls(), fd, kPrefix.size(), nSizeHint, nThreads);
        std::string piece(nPiece, '\0');
        std::uint64_t nLastPosition = 0;
        for (;;) {
            const std::size_t n = pDecoder->Read(piece.data(), nPiece);
            out.bytes.append(piece, 0, n);
            EXPECT_GE(pDecoder->CompressedPosition(), nLastPosition);
            nLastPosition = pDecoder->CompressedPosition();
            if (n < nPiece)
                break;
        }
        EXPECT_FALSE(pDecoder->MoreFollows());
        EXPECT_EQ(pDecoder->Read(piece.data(), 1), 0u);
        out.bEnded = pDecoder->Ended();
        out.nEndPosition = pDecoder->CompressedPosition();
    }
    ::close(fd);
    return out;
}

class BlockDecoderTest : public testing::Test {
protected:
    std::string Write(const std::string& stream)
    {
        const std::string strPath = m_dir / "body.bin";
        WriteFile(strPath, kPrefix + stream);
        return strPath;
    }

    CScratchDir m_dir;
    const std::string m_data = MixedData();
    const std::string m_stream = Bz2Compress(m_data, 1);
};

TEST_F(BlockDecoderTest, EveryThreadCountGivesTheWholeStreamAndIgnoresWhatFollows)
{
    for (const std::string& after : {std::string(), std::string("BZh9") + RandomBytes(3000, 3)}) {
        const std::string strPath = Write(m_stream + after);
        for (unsigned nThreads : {1u, 2u, 3u, 8u}) {
            for (std::size_t nPiece : {std::size_t(13), std::size_t(65536 + 5), std::size_t(1) << 22}) {
                SCOPED_TRACE(std::to_string(nThreads) + " threads, pieces of " + std::to_string(nPiece) + ", " +
                             std::to_string(after.size()) + " bytes after");
                const CDecoded out = Decode(strPath, nThreads, nPiece);
                EXPECT_TRUE(out.bytes == m_data) << out.bytes.size() << " of " << m_data.size() << " bytes";
                EXPECT_TRUE(out.bEnded);
                // Where the stream ends, so that what follows it can be told apart.
                EXPECT_EQ(out.nEndPosition, kPrefix.size() + m_stream.size());
            }
        }
    }
    // The size the caller saw only sizes the buffers: a file that has grown
    // since is read to its end.
    const std::string strPath = Write(m_stream);
    for (unsigned nThreads : {1u, 3u}) {
        SCOPED_TRACE(std::to_string(nThreads) + " threads, a size of 100 bytes seen");
        const CDecoded out = Decode(strPath, nThreads, 65536 + 5, 100);
        EXPECT_TRUE(out.bytes == m_data) << out.bytes.size() << " of " << m_data.size() << " bytes";
        EXPECT_TRUE(out.bEnded);
    }
}

TEST_F(BlockDecoderTest, DamageStopsEveryThreadCountAtTheSameByte)
{
    const std::size_t n = m_stream.size();
    const auto flip = [&](std::size_t nAt, unsigned char cMask) {
        std::string s = m_stream;
        s[nAt] = static_cast<char>(s[nAt] ^ cMask);
        return s;
    };
    const auto plant = [&](std::size_t nAt, const std::string& magic) {
        std::string s = m_stream;
        s.replace(nAt, magic.size(), magic);
        return s;
    };
    // The magics at a byte boundary, planted into compressed data: a block
    // that seems to end early, and an end marker that is none.
    const std::string blockMagic("\x31\x41\x59\x26\x53\x59", 6);
    const std::string endMagic("\x17\x72\x45\x38\x50\x90", 6);
    std::vector<std::pair<std::string, std::string>> cases = {
        {"level digit", flip(3, 0x0F)},
        {"first block magic", flip(5, 0x10)},
        {"first block CRC", flip(10, 0x01)},
        {"stream CRC", flip(n - 2, 0x40)},
        {"end marker", flip(n - 8, 0x02)},
        {"block magic planted early", plant(n / 5, blockMagic)},
        {"block magic planted late", plant(n - n / 7, blockMagic)},
        {"end magic planted", plant(n / 2, endMagic)},
        {"cut before the stream CRC", m_stream.substr(0, n - 3)},
        {"cut within the end marker", m_stream.substr(0, n - 8)},
        {"nothing", std::string()},
        {"the header alone", m_stream.substr(0, 4)},
        // No next magic within any block's reach: nothing is held for it.
        {"a block start, then 9 MiB without a magic", m_stream.substr(0, 10) + RandomBytes(std::size_t(9) << 20, 5)},
    };
    for (std::size_t i = 1; i < 12; ++i) {
        cases.emplace_back("bit flipped at " + std::to_string(i) + "/12", flip(n * i / 12, 0x08));
        cases.emplace_back("cut at " + std::to_string(i) + "/12", m_stream.substr(0, n * i / 12));
    }
    for (const auto& [strLabel, stream] : cases) {
        SCOPED_TRACE(strLabel);
        const std::string strPath = Write(stream);
        const CDecoded sequential = Decode(strPath, 1, 65536 + 5);
        // A damaged block's bytes come out before its CRC is found wrong.
        EXPECT_FALSE(sequential.bEnded);
        for (unsigned nThreads : {2u, 3u, 8u}) {
            SCOPED_TRACE(std::to_string(nThreads) + " threads");
            const CDecoded parallel = Decode(strPath, nThreads, 13 * 1024 + 1);
            EXPECT_EQ(parallel.bytes.size(), sequential.bytes.size());
            EXPECT_TRUE(parallel.bytes == sequential.bytes);
            EXPECT_FALSE(parallel.bEnded);
        }
    }
}

} // namespace
