/*
 * Checks the patch file writer against an independent reading of its output: a 12-byte header of
 * little-endian 32-bit values, followed by a bzip2 stream whose body holds each record and then
 * the trailer. Decompress unpacks that stream straight through libbzip2, so the expectations do
 * not rest on the patch reader. Records go in either whole, through WritePatchFile, or streamed,
 * through CPatchWriter as a record head, WriteData pieces and Finish, and both routes must give
 * the same body. A writer that is destroyed early, misused or fails must leave the named file as
 * it was.
 */
#include "engine/format/PatchWriter.h"
#include "tests/TestSupport.h"

#include <bzlib.h>
#include <functional>
#include <gtest/gtest.h>
#include <stdexcept>
#include <sys/stat.h>

using namespace qd4;
using namespace qd4::test;

namespace {

template <std::size_t N>
std::string Bytes(const char (&sz)[N])
{
    // Drops the terminating NUL the literal carries but keeps embedded zero bytes, which a const
    // char* constructor would cut at the first one.
    return std::string(sz, N - 1);
}

// The body of a patch file, decompressed without the patch reader.
std::string Decompress(const std::string& strStream)
{
    // The loop doubles before each try, so the first attempt gets 128 KiB; each BZ_OUTBUFF_FULL
    // discards that output and retries with twice the room.
    std::string body(1 << 16, '\0');
    unsigned nSize = 0;
    int nCode = BZ_OUTBUFF_FULL;
    while (nCode == BZ_OUTBUFF_FULL) {
        body.resize(2 * body.size());
        // nSize goes in as the room available and comes back as the bytes produced, so it must be
        // reset before every attempt.
        nSize = static_cast<unsigned>(body.size());
        nCode = BZ2_bzBuffToBuffDecompress(body.data(), &nSize, const_cast<char*>(strStream.data()),
                                           static_cast<unsigned>(strStream.size()), 0, 0);
    }
    if (nCode != BZ_OK)
        throw std::runtime_error("not a bzip2 stream: " + std::to_string(nCode));
    body.resize(nSize);
    return body;
}

TEST(PatchWriter, StoresHeaderAndRecordsAsLittleEndianBytes)
{
    CScratchDir dir;
    const std::string strPath = dir / "patch2.0.5.qd4";
    WritePatchFile(strPath, PatchHeader{QDBZ, 0x02000005, 0x11223344},
                   {CPatchRecord::Add("a/b", "xy"), CPatchRecord::Modify("c", 0x0102, {{-2, "Q"}, {3, ""}})},
                   std::string("TR", 2));

    const std::string file = ReadFile(strPath);
    ASSERT_GT(file.size(), 12u);
    // Each header value appears byte-reversed: 0x02000005 is stored as 05 00 00 02 and 0x11223344
    // as 44 33 22 11.
    EXPECT_EQ(file.substr(0, 12), Bytes("ZBDQ" "\x05\x00\x00\x02" "\x44\x33\x22\x11"));
    // Each record is a four-byte tag, a 32-bit value from the record (the data size 2 for the Add,
    // 0x0102 for the Modify), the name's length counting its NUL, the name, the data length, then
    // the data. The Modify's 17 data bytes are two edits of offset, length and text: 4+4+1 for
    // (-2, "Q") and 4+4+0 for (3, ""). The trailer "TR" ends the compressed body.
    const std::string expected = Bytes("FDDA" "\x02\x00\x00\x00" "\x04\x00\x00\x00" "a/b\0" "\x02\x00\x00\x00" "xy"
                                             "IDOM" "\x02\x01\x00\x00" "\x02\x00\x00\x00" "c\0" "\x11\x00\x00\x00"
                                             "\xFE\xFF\xFF\xFF" "\x01\x00\x00\x00" "Q"
                                             "\x03\x00\x00\x00" "\x00\x00\x00\x00"
                                             "TR");
    EXPECT_EQ(Decompress(file.substr(12)), expected);
}

TEST(PatchWriter, StreamedPayloadInPiecesMatchesTheWholeRecord)
{
    CScratchDir dir;
    std::string payload(300000, '\0');
    for (std::size_t i = 0; i < payload.size(); ++i)
        payload[i] = static_cast<char>(i * 7 + i / 251);
    WritePatchFile(dir / "whole.qd4", PatchHeader{QDBZ, 1, 0}, {CPatchRecord::Add("f", payload)});

    CPatchWriter writer(dir / "streamed.qd4", PatchHeader{QDBZ, 1, 0});
    writer.WriteRecordHead(ADDF, static_cast<std::uint32_t>(payload.size()), "f",
                           static_cast<std::uint32_t>(payload.size()));
    // 65537-byte pieces do not divide 300000: four full pieces cover 262148 bytes and a fifth
    // carries the remaining 37852.
    for (std::size_t nAt = 0; nAt < payload.size(); nAt += 65537)
        writer.WriteData(payload.data() + nAt, std::min<std::size_t>(65537, payload.size() - nAt));
    // The test expects this four-zero-byte trailer to give the same body as WritePatchFile called
    // without a trailer argument.
    writer.Finish(std::string(4, '\0'));

    EXPECT_EQ(Decompress(ReadFile(dir / "streamed.qd4").substr(12)),
              Decompress(ReadFile(dir / "whole.qd4").substr(12)));
}

// Whatever goes wrong, the file of that name stays as it was and no partial
// output is left beside it.
TEST(PatchWriter, FailureOrAbandonLeavesTheOldFileAlone)
{
    const struct {
        const char* pszLabel;
        std::function<void(CPatchWriter&)> misuse;
        bool bThrows;
    } cases[] = {
        {"abandoned", [](CPatchWriter& w) { w.WriteRecordHead(ADDF, 0, "f", 0); }, false},
        {"abandoned with blocks on their way",
         [](CPatchWriter& w) {
             const std::string data = RandomBytes(3000000, 1);
             w.WriteRecordHead(ADDF, 0, "f", static_cast<std::uint32_t>(data.size()));
             w.WriteData(data.data(), data.size());
         },
         false},
        {"more data than declared",
         [](CPatchWriter& w) { w.WriteRecordHead(ADDF, 0, "f", 2); w.WriteData("abc", 3); }, true},
        {"less data than declared",
         [](CPatchWriter& w) { w.WriteRecordHead(ADDF, 0, "f", 2); w.WriteData("a", 1); w.Finish(""); }, true},
        {"next record while data is owed",
         [](CPatchWriter& w) { w.WriteRecordHead(ADDF, 0, "f", 2); w.WriteRecordHead(ADDF, 0, "g", 0); }, true},
        {"record larger than a reader holds",
         [](CPatchWriter& w) { w.WriteRecordHead(ADDF, 0, "f", 0x7FFFFFEE); }, true},
        {"use after a failure",
         [](CPatchWriter& w) {
             // The declared length 0xFFFFFFFF is refused here, and the Finish after it must throw
             // too: once failed, the writer stays unusable.
             EXPECT_THROW(w.WriteRecordHead(ADDF, 0, "f", 0xFFFFFFFF), std::runtime_error);
             w.Finish("");
         },
         true},
    };
    // Each case runs with one thread and with three, so the outcome must not depend on work still
    // in flight when the writer goes away.
    for (const unsigned nThreads : {1u, 3u}) {
        for (const auto& tc : cases) {
            SCOPED_TRACE(std::string(tc.pszLabel) + ", " + std::to_string(nThreads) + " threads");
            CScratchDir dir;
            const std::string strPath = dir / "out.qd4";
            WriteFile(strPath, "the old patch");
            {
                // The third argument is the one whose values 0 and 10 are rejected in the last
                // test; 9 is accepted.
                CPatchWriter writer(strPath, PatchHeader{QDBZ, 1, 0}, 9, nThreads);
                if (tc.bThrows)
                    EXPECT_THROW(tc.misuse(writer), std::runtime_error);
                else
                    tc.misuse(writer);
            }
            EXPECT_EQ(ReadFile(strPath), "the old patch");
            // Only the original file may remain: any temporary output must be gone once the
            // writer's scope ends, whether it threw or was abandoned.
            EXPECT_EQ(ListTree(dir.Path()), std::vector<std::string>{"out.qd4"});
        }
    }
}

TEST(PatchWriter, UnwritablePlacesAndBadBlockSizesAreErrors)
{
    CScratchDir dir;
    EXPECT_THROW(CPatchWriter(dir / "missing/out.qd4", PatchHeader{}), std::runtime_error);
    EXPECT_THROW(CPatchWriter(dir / "out.qd4", PatchHeader{}, 0), std::runtime_error);
    EXPECT_THROW(CPatchWriter(dir / "out.qd4", PatchHeader{}, 10), std::runtime_error);

    // A directory where the file should go: the rename at the end fails.
    WriteFile(dir / "taken/inside", "");
    EXPECT_THROW(WritePatchFile(dir / "taken", PatchHeader{}, {}), std::runtime_error);
    // The failed rename leaves no temporary file beside the directory.
    EXPECT_EQ(ListTree(dir.Path()), (std::vector<std::string>{"taken/", "taken/inside"}));
}

} // namespace
