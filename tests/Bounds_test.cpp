// Small or hostile inputs cost no more than the patch's own work: the
// journal holds each old byte at most once, update.ini is read only as far
// as a version can lie, verify reads no file it can tell differs, whatever
// the patch, the manifest or the file claims.
#include "engine/apply/ManifestCheck.h"
#include "engine/format/Manifest.h"
#include "engine/format/PatchFormat.h"
#include "engine/format/PatchWriter.h"
#include "engine/journal/PatchJournal.h"
#include "engine/journal/SavedRanges.h"
#include "engine/Messages.h"
#include "engine/run/Version.h"
#include "platform/FileError.h"
#include "platform/GameDirectory.h"
#include "platform/MessageStyle.h"
#include "platform/Profile.h"
#include "tests/FaultyPosix.h"
#include "tests/SessionRun.h"
#include "tests/TestSupport.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <fcntl.h>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

using namespace qd4;
using namespace qd4::test;

namespace {

constexpr PackedVersion kVersion = 0x02000010;
const char kPatch[] = "patch2.0.16.qd4";
constexpr std::uint32_t k16MiB = 16u << 20;

// The most a journal may hold for a patch of nRecords records that touch
// files of the given names and old lengths: each file's old bytes once; the
// frames of its exact stretches, within an eighth of its length and one
// frame more; the frames of its granules, and one more for each exact
// stretch that splits one; and a few small entries for each record.
std::uint64_t JournalBound(const std::vector<std::pair<std::string, std::uint64_t>>& files, std::size_t nRecords)
{
    constexpr std::uint64_t kEntryFrame = 36; // type, size, name length, offset, check, size
    constexpr std::uint64_t kPerRecord = 256;
    std::uint64_t nBound = 64; // head, identity, the closing entry
    for (const auto& [strRel, nLength] : files) {
        const std::uint64_t nGranules = (nLength + CSavedRanges::kGranule - 1) / CSavedRanges::kGranule;
        nBound += nLength + nLength / 4 + (nGranules + 2) * (kEntryFrame + strRel.size());
    }
    return nBound + nRecords * kPerRecord;
}

struct CJournalShape {
    const char* pszWhat;
    std::uint32_t nFileLength;
    std::function<std::vector<CPatchRecord>()> records;
};

// Each shape edits big.bin over and over; the patch ends in an invalid
// record, so the undo must also bring back every old byte from a journal
// that holds each only once.
TEST(JournalBound, EditsCutsAndRegrowthsSaveEachOldByteOnce)
{
    const CJournalShape shapes[] = {
        {"cut to nothing and grown back, 100 times", k16MiB,
         [] {
             std::vector<CPatchRecord> records;
             for (int i = 0; i < 100; ++i) {
                 records.push_back(CPatchRecord::Modify("big.bin", 0, {}));
                 records.push_back(CPatchRecord::Modify("big.bin", k16MiB, {}));
             }
             return records;
         }},
        {"one-byte edits of every other byte", 1u << 20,
         [] {
             std::vector<CModiElement> elements(1u << 19, CModiElement{1, "e"});
             return std::vector<CPatchRecord>{CPatchRecord::Modify("big.bin", 1u << 20, elements)};
         }},
        {"the whole file written over, 8 times", k16MiB,
         [] {
             std::vector<CPatchRecord> records;
             for (int i = 0; i < 8; ++i)
                 records.push_back(CPatchRecord::Modify("big.bin", k16MiB, {{0, std::string(k16MiB, char('a' + i))}}));
             return records;
         }},
    };
    for (const auto& shape : shapes) {
        SCOPED_TRACE(shape.pszWhat);
        CScratchDir work;
        CScratchDir game;
        const std::string old = RandomBytes(shape.nFileLength, 3);
        WriteFile(game / "big.bin", old);
        std::vector<CPatchRecord> records = shape.records();
        const std::size_t nRecords = records.size() + 1;
        records.push_back(InvalidRecord());
        WritePatchFile(work / kPatch, PatchHeader{QDBZ, kVersion, 0}, records);

        CFaultyPosix posix;
        std::uint64_t nJournal = 0;
        WatchJournalLength(posix, nJournal, std::uint64_t(256) << 20);
        CRecordingUi ui;
        try {
            EXPECT_FALSE(ApplyPatchInSession(ui, kPatch, kVersion, work.Path(), game.Path() + "/", posix.Options()));
        } catch (const CFileException& e) {
            ADD_FAILURE() << e.what();
        }
        EXPECT_LE(nJournal, JournalBound({{"big.bin", old.size()}}, nRecords));
        EXPECT_TRUE(ReadFile(game / "big.bin") == old);
    }
}

// This process's resident size now.
long ResidentKiB()
{
    long nPages = 0, nResident = 0;
    std::FILE* pFile = std::fopen("/proc/self/statm", "r");
    const bool bRead = pFile && std::fscanf(pFile, "%ld %ld", &nPages, &nResident) == 2;
    if (pFile)
        std::fclose(pFile);
    return bRead ? nResident * (sysconf(_SC_PAGESIZE) >> 10) : -1;
}

// Runs qd4tool in strCwd with at most 512 MiB of address space: reading a
// file of gigabytes whole would not fit.
struct CToolRun {
    int nExit;
    std::string strOut;
};
// AddressSanitizer reserves terabytes of address space and keeps freed
// memory in quarantine: a limit on a child's memory would then measure the
// sanitizer, not the program.
#if defined(__SANITIZE_ADDRESS__)
constexpr bool kMemoryIsMeasured = false;
#else
constexpr bool kMemoryIsMeasured = true;
#endif

CToolRun RunToolBounded(const std::string& strCwd, const std::vector<std::string>& args)
{
    const CScratchDir output;
    const int fdOut = open((output / "out").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    const pid_t pid = StartProgram(QD4TOOL_PATH, args, strCwd, fdOut, fdOut, [] {
        const rlimit limit{rlim_t(512) << 20, rlim_t(512) << 20};
        return !kMemoryIsMeasured || setrlimit(RLIMIT_AS, &limit) == 0;
    });
    close(fdOut);
    const int nExit = WaitForExit(pid);
    return {nExit, ReadFile(output / "out")};
}

// A planted update.ini of 2 GiB, holes only: status and apply read its
// first 64 KiB, find no version there, and say so.
TEST(UpdateIniBound, AHugeFileIsReadNoFurtherThanTheBound)
{
    CScratchDir work;
    CScratchDir game;
    WriteFile(game / "update.ini", "[Setting]\n");
    ASSERT_EQ(::truncate((game / "update.ini").c_str(), off_t(2) << 30), 0);
    WritePatchFile(work / kPatch, PatchHeader{QDBZ, kVersion, 0}, {CPatchRecord::Add("a.txt", "a")});
    for (const char* pszCommand : {"status", "apply"}) {
        SCOPED_TRACE(pszCommand);
        const CToolRun run = RunToolBounded(work.Path(), {pszCommand, game.Path()});
        EXPECT_NE(run.nExit, 0);
        EXPECT_NE(run.strOut.find(kNoVersionMessage), std::string::npos) << run.strOut;
        EXPECT_FALSE(Exists(game / "a.txt"));
    }
}

// Growing update.ini past what is read of it could only leave a directory
// without a version: the record is invalid, and the patch is undone.
TEST(UpdateIniBound, AnEditThatGrowsItPastTheBoundIsAnInvalidRecord)
{
    CScratchDir work;
    CScratchDir game;
    const std::string strIni = "[Setting]\nVersion=2.0.15\n";
    WriteFile(game / "update.ini", strIni);
    for (const std::uint32_t nLength : {std::uint32_t(kMaxProfileBytes) + 1, std::uint32_t(2) << 30}) {
        SCOPED_TRACE(nLength);
        WritePatchFile(work / kPatch, PatchHeader{QDBZ, kVersion, 0},
                       {CPatchRecord::Add("a.txt", "a"), CPatchRecord::Modify("Update.INI", nLength, {})});
        CRecordingUi ui;
        EXPECT_FALSE(ApplyPatchInSession(ui, kPatch, kVersion, work.Path(), game.Path() + "/", TestOptions()));
        EXPECT_EQ(ui.m_messages, (std::vector<CShownMessage>{{InvalidSectionText(kPatch), MB_ICONERROR},
                                                             {kApplyFailed, MB_OK}}));
        EXPECT_EQ(ReadFile(game / "update.ini"), strIni);
        EXPECT_FALSE(Exists(game / "a.txt"));
        EXPECT_EQ(ReadInstalledVersion(RealPosixCalls(), game.Path()), "2.0.15");
    }
    // Up to the bound it is an edit like any other.
    WritePatchFile(work / kPatch, PatchHeader{QDBZ, kVersion, 0},
                   {CPatchRecord::Modify("update.ini", std::uint32_t(kMaxProfileBytes), {})});
    CRecordingUi ui;
    EXPECT_TRUE(ApplyPatchInSession(ui, kPatch, kVersion, work.Path(), game.Path() + "/", TestOptions()));
    EXPECT_EQ(ReadInstalledVersion(RealPosixCalls(), game.Path()), "2.0.15");
}

// A file of another length than the manifest's differs whatever it holds:
// verify and the checks find it without reading a byte of its 10 GiB.
TEST(ManifestBound, AFileOfTheWrongLengthIsNotRead)
{
    CScratchDir game;
    WriteFile(game / "data/big.bin", "");
    ASSERT_EQ(::truncate((game / "data/big.bin").c_str(), off_t(10) << 30), 0);
    const std::vector<CManifestFile> files{{"data/big.bin", CFileState{1u << 20, {}}}};
    CFaultyPosix posix;
    CGameDirectory gameDir(posix, game.Path());
    const std::vector<CFoundFile> found = FindBuildFiles(gameDir, files, 2);
    ASSERT_EQ(found.size(), 1u);
    EXPECT_TRUE(found[0].bExists);
    EXPECT_TRUE(found[0].bReadable);
    EXPECT_EQ(found[0].state.nLength, std::uint64_t(10) << 30);
    EXPECT_EQ(posix.m_calls["PRead"], 0);
}

// One file under many spellings: a build that lists it twice is a damaged
// manifest, taken as none; the records that name it, as they may, have it
// hashed once.
TEST(ManifestBound, AFileNamedInManySpellingsIsHashedOnce)
{
    const std::vector<std::string> spellings{"data/big.bin", "DATA\\big.bin", "data//big.bin", "./data/big.bin",
                                             "data/./BIG.bin"};
    CScratchDir game;
    const std::string content = RandomBytes(1 << 20, 5);
    WriteFile(game / "data/big.bin", content);
    CContentHasher hasher;
    hasher.Update(content.data(), content.size());
    const CFileState state{content.size(), hasher.Final()};

    CManifest manifest;
    for (std::size_t i = 0; i < 300; ++i)
        manifest.records.push_back({MODI, spellings[i % spellings.size()], state, state});
    manifest.files.push_back({"data/big.bin", state});
    manifest.files.push_back({"data/other.bin", state});
    const std::string strGood = EncodeManifest(manifest);
    EXPECT_TRUE(DecodeManifest(reinterpret_cast<const unsigned char*>(strGood.data()), strGood.size()));
    for (const std::string& strSpelling : spellings) {
        SCOPED_TRACE(strSpelling);
        CManifest twice = manifest;
        twice.files[1].strName = strSpelling;
        const std::string strBlock = EncodeManifest(twice);
        EXPECT_FALSE(DecodeManifest(reinterpret_cast<const unsigned char*>(strBlock.data()), strBlock.size()));
    }

    CFaultyPosix posix;
    CGameDirectory gameDir(posix, game.Path());
    EXPECT_FALSE(CheckEditTargets(kPatch, gameDir, manifest, 2));
    // One read of the whole megabyte.
    EXPECT_EQ(posix.m_calls["PRead"], 1);
}

// Counts in a payload are held against the bytes that follow them before
// anything is made for them: a count of four billion records or files in a
// payload of a few bytes is a damaged manifest, not an allocation of
// hundreds of gigabytes.
TEST(ManifestBound, CountsTheBytesCannotHoldAreRefused)
{
    const std::string strNone(4, '\0'), strAll(4, '\xff'), strTotals(16, '\0');
    for (const std::string& strPayload : {strTotals + strAll, strTotals + strNone + strAll}) {
        const std::string strBlock = FrameManifestPayload(strPayload);
        const CManifestRead read =
            DecodeManifestBlock(reinterpret_cast<const unsigned char*>(strBlock.data()), strBlock.size());
        EXPECT_FALSE(read.manifest);
        EXPECT_EQ(read.strDamage, "its content does not parse");
    }
}

// A manifest of 64 MiB, the most a reader takes, listing 1.2 million files:
// read in pieces and checked for repeated files by digest, it costs what it
// parses to, within twice its size (read whole beside a key kept for each
// file, list took 240 MB).
TEST(ManifestBound, A64MiBManifestIsListedWithinTwiceItsSize)
{
    if (!kMemoryIsMeasured)
        GTEST_SKIP() << "AddressSanitizer's own memory would be measured";
    constexpr std::size_t kFileBytes = 4 + 12 + 8 + 32;
    const std::size_t nFiles = (kMaxManifestPayload - 32) / kFileBytes;
    CScratchDir work;
    // Written by a child: a program started from this process inherits its
    // resident size at the start as a floor of its peak.
    const pid_t pidWriter = fork();
    if (pidWriter == 0) try {
        CManifest manifest;
        manifest.files.reserve(nFiles);
        char szName[16];
        for (std::size_t i = 0; i < nFiles; ++i) {
            std::snprintf(szName, sizeof szName, "x/%010zu", i);
            manifest.files.push_back({szName, CFileState{1, {}}});
        }
        WritePatchFile(work / kPatch, PatchHeader{QDBZ, kVersion, 0}, {CPatchRecord::Add("a.txt", "a")});
        std::ofstream out(work / kPatch, std::ios::binary | std::ios::app);
        out << EncodeManifest(manifest);
        _exit(out.flush() ? 0 : 1);
    } catch (...) {
        _exit(1);
    }
    ASSERT_EQ(WaitForExit(pidWriter), 0);
    ASSERT_GT(std::filesystem::file_size(work / kPatch), std::uint64_t(kMaxManifestPayload) - kFileBytes);

    constexpr long kBoundKiB = 2 * (kMaxManifestPayload >> 10);
    ASSERT_LT(ResidentKiB(), kBoundKiB / 2) << "this process is too large to start the tool from";
    const CScratchDir output;
    const int fdOut = open((output / "out").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    const pid_t pid = StartProgram(QD4TOOL_PATH, {"list", kPatch}, work.Path(), fdOut, fdOut);
    close(fdOut);
    int nStatus = 0;
    rusage usage{};
    ASSERT_EQ(wait4(pid, &nStatus, 0, &usage), pid);
    const std::string strOut = ReadFile(output / "out");
    EXPECT_TRUE(WIFEXITED(nStatus) && WEXITSTATUS(nStatus) == 0) << strOut;
    EXPECT_NE(strOut.find("manifest: 0 records, " + std::to_string(nFiles) + " files in the build"), std::string::npos)
        << strOut;
    EXPECT_LE(usage.ru_maxrss, kBoundKiB);
}

} // namespace
