// libFuzzer target: the input is a whole patch file (header and bzip2 body),
// applied with ApplyPatchFile to a fresh scratch game directory that holds a
// few files. Besides the sanitizers it stops on:
//   - any call that would change the file system outside the game directory
//     (checked at the system-call seam, before the call is made), and any
//     entry that appears beside the game directory;
//   - a file created new (the replacing write's temporary file) that is
//     still there at the end without having been renamed into place;
//   - a false result without a message, or a message with a true result;
//   - a failed patch that left the game directory different from before
//     (every patch is taken back whole when it does not complete);
//   - the journal's folder still there after the patch, which the next
//     start would have to recover;
//   - a journal that saved more old bytes than the game's files hold (each
//     old byte at most once), or framed them in more than exact stretches
//     and granules may cost;
//   - an exception other than a file error;
//   - the body decoded in one piece and block by block on threads giving
//     different bytes or stopping at a different one: for the input itself
//     when its body starts as the block decoder's own path needs (any other
//     goes to libbz2 whole either way), and for one input in 64 also for one
//     of a few streams of several blocks, damaged where the input says.
//
// Mutations mostly work on the decompressed body and compress it again, so
// the fuzzer explores records rather than bzip2's checksums; now and then the
// raw file is mutated instead, to reach the header and the decompressor.
#include "engine/format/BlockDecoder.h"
#include "engine/format/Manifest.h"
#include "engine/format/Minisign.h"
#include "engine/format/PatchFormat.h"
#include "engine/format/PatchReader.h"
#include "engine/format/Sodium.h"
#include "engine/format/SpareBlocks.h"
#include "engine/journal/PatchJournal.h"
#include "engine/journal/SavedRanges.h"
#include "engine/UpdateUi.h"
#include "platform/FileError.h"
#include "platform/Posix.h"
#include "tests/FaultyPosix.h"
#include "tests/SessionRun.h"

#include <bzlib.h>
#include <sodium.h>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <mutex>
#include <sys/stat.h>
#include <set>
#include <string>
#include <sys/mman.h>
#include <unistd.h>
#include <vector>

namespace fs = std::filesystem;
using namespace qd4;

extern "C" size_t LLVMFuzzerMutate(uint8_t* pData, size_t nSize, size_t nMaxSize);

namespace {

const char kPatchName[] = "patch2.0.5.qd4";
constexpr PackedVersion kVersion = 0x02000005;

[[noreturn]] void Fail(const std::string& strWhat)
{
    std::fprintf(stderr, "qd4fuzz: %s\n", strWhat.c_str());
    std::abort();
}

// <root>/box/{game,patch,outside}: the root and the box must never gain an
// entry, and outside must never change.
struct CScratch {
    std::string strRoot, strBox, strGame, strPatchDir, strOutside;
};

CScratch& Scratch()
{
    // Never destroyed: the exit handler that removes the folder needs it.
    static CScratch* s_pScratch = [] {
        auto* pSc = new CScratch;
        CScratch& sc = *pSc;
        std::string strTemplate = (fs::temp_directory_path() / "qd4fuzz-XXXXXX").string();
        if (!mkdtemp(strTemplate.data()))
            Fail("mkdtemp failed");
        sc.strRoot = strTemplate;
        sc.strBox = sc.strRoot + "/box";
        sc.strGame = sc.strBox + "/game";
        sc.strPatchDir = sc.strBox + "/patch";
        sc.strOutside = sc.strBox + "/outside";
        fs::create_directories(sc.strPatchDir);
        fs::create_directories(sc.strOutside + "/sub");
        std::atexit([] { std::error_code ec; fs::remove_all(Scratch().strRoot, ec); });
        return pSc;
    }();
    return *s_pScratch;
}

bool IsInsideGame(const std::string& strPath)
{
    const std::string& strGame = Scratch().strGame;
    if (strPath.compare(0, strGame.size() + 1, strGame + "/") != 0)
        return false;
    std::size_t nAt = strGame.size();
    while (nAt < strPath.size()) {
        const std::size_t nNext = std::min(strPath.find('/', nAt + 1), strPath.size());
        if (strPath.compare(nAt + 1, nNext - nAt - 1, "..") == 0)
            return false;
        nAt = nNext;
    }
    return true;
}

// The oracles' own loops are not the code under test: no coverage
// counters in them, which would also slow them several times.
#define QD4_NO_COVERAGE __attribute__((no_sanitize("coverage")))

// Passes every call through, after checking that one which can change the
// file system names a path inside the game directory. Files created new
// (O_EXCL, as the replacing write creates its temporary file) and links made
// (the old file kept until the commit) are followed until they are renamed
// or removed. The path of each descriptor is kept from its opening: one
// opened by a single name without following a link is its directory's path
// and that name; only others ask the kernel.
class CGuardedCalls : public CPosixCalls {
public:
    int Open(const char* pszPath, int nFlags, mode_t nMode) override
    {
        if ((nFlags & (O_WRONLY | O_RDWR | O_CREAT | O_TRUNC)) != 0)
            Check("open", pszPath);
        const int fd = CPosixCalls::Open(pszPath, nFlags, nMode);
        if (fd >= 0 && (nFlags & O_EXCL))
            m_created.insert(pszPath);
        if (fd >= 0)
            m_paths[fd] = test::PathAt(fd, "");
        return fd;
    }
    int Close(int fd) override
    {
        m_paths.erase(fd);
        return CPosixCalls::Close(fd);
    }
    int CloseDir(DIR* pDir) override
    {
        m_paths.erase(::dirfd(pDir));
        return CPosixCalls::CloseDir(pDir);
    }
    int Chmod(const char* pszPath, mode_t nMode) override
    {
        Check("chmod", pszPath);
        return CPosixCalls::Chmod(pszPath, nMode);
    }
    int Mkdir(const char* pszPath, mode_t nMode) override
    {
        Check("mkdir", pszPath);
        return CPosixCalls::Mkdir(pszPath, nMode);
    }
    int Rename(const char* pszFrom, const char* pszTo) override
    {
        Check("rename", pszFrom);
        Check("rename", pszTo);
        const int nResult = CPosixCalls::Rename(pszFrom, pszTo);
        if (nResult == 0)
            m_created.erase(pszFrom);
        return nResult;
    }
    int Unlink(const char* pszPath) override
    {
        Check("unlink", pszPath);
        const int nResult = CPosixCalls::Unlink(pszPath);
        if (nResult == 0)
            m_created.erase(pszPath);
        return nResult;
    }
    int OpenAt(int dirFd, const char* pszName, int nFlags, mode_t nMode) override
    {
        const std::string strPath = PathOf(dirFd, pszName);
        if ((nFlags & (O_WRONLY | O_RDWR | O_CREAT | O_TRUNC)) != 0)
            Check("openat", strPath.c_str());
        const int fd = CPosixCalls::OpenAt(dirFd, pszName, nFlags, nMode);
        if (fd >= 0 && (nFlags & O_EXCL))
            m_created.insert(strPath);
        if (fd >= 0) {
            const bool bPlain = (nFlags & O_NOFOLLOW) && !std::strchr(pszName, '/') &&
                                std::strcmp(pszName, ".") != 0 && std::strcmp(pszName, "..") != 0;
            m_paths[fd] = bPlain ? strPath : test::PathAt(fd, "");
        }
        return fd;
    }
    int FChmod(int fd, mode_t nMode) override
    {
        Check("fchmod", PathOf(fd, "").c_str());
        return CPosixCalls::FChmod(fd, nMode);
    }
    int FChown(int fd, uid_t uid, gid_t gid) override
    {
        Check("fchown", test::PathAt(fd, "").c_str());
        return CPosixCalls::FChown(fd, uid, gid);
    }
    int FTruncate(int fd, off_t nLength) override
    {
        Check("ftruncate", PathOf(fd, "").c_str());
        return CPosixCalls::FTruncate(fd, nLength);
    }
    ssize_t PWrite(int fd, const void* pBuf, std::size_t nCount, off_t nOffset) override
    {
        const std::string strPath = PathOf(fd, "");
        Check("pwrite", strPath.c_str());
        const ssize_t n = CPosixCalls::PWrite(fd, pBuf, nCount, nOffset);
        if (n > 0 && IsJournal(strPath))
            CountSavedBytes(static_cast<const unsigned char*>(pBuf), static_cast<std::size_t>(n), nOffset);
        return n;
    }
    int LinkAt(int fromDirFd, const char* pszFrom, int toDirFd, const char* pszTo, int nFlags) override
    {
        const std::string strTo = PathOf(toDirFd, pszTo);
        Check("linkat", strTo.c_str());
        const int nResult = CPosixCalls::LinkAt(fromDirFd, pszFrom, toDirFd, pszTo, nFlags);
        if (nResult == 0)
            m_created.insert(strTo);
        return nResult;
    }
    int FChmodAt(int dirFd, const char* pszName, mode_t nMode) override
    {
        Check("fchmodat", PathOf(dirFd, pszName).c_str());
        return CPosixCalls::FChmodAt(dirFd, pszName, nMode);
    }
    int MkdirAt(int dirFd, const char* pszName, mode_t nMode) override
    {
        Check("mkdirat", PathOf(dirFd, pszName).c_str());
        return CPosixCalls::MkdirAt(dirFd, pszName, nMode);
    }
    int RenameAt(int fromDirFd, const char* pszFrom, int toDirFd, const char* pszTo) override
    {
        const std::string strFrom = PathOf(fromDirFd, pszFrom);
        Check("renameat", strFrom.c_str());
        Check("renameat", PathOf(toDirFd, pszTo).c_str());
        const int nResult = CPosixCalls::RenameAt(fromDirFd, pszFrom, toDirFd, pszTo);
        if (nResult == 0)
            m_created.erase(strFrom);
        return nResult;
    }
    // Removals may come from several threads at once.
    int UnlinkAt(int dirFd, const char* pszName, int nFlags) override
    {
        const std::lock_guard<std::mutex> lock(m_unlinkMutex);
        const std::string strPath = PathOf(dirFd, pszName);
        Check("unlinkat", strPath.c_str());
        const int nResult = CPosixCalls::UnlinkAt(dirFd, pszName, nFlags);
        if (nResult == 0)
            m_created.erase(strPath);
        return nResult;
    }

    // Created files that neither took a target's place nor were removed.
    std::set<std::string> m_created;
    std::mutex m_unlinkMutex; // removals come from several threads at once
    // Calls made that can change the file system.
    std::size_t m_nChanging = 0;
    // The old bytes the journal saved, and the frames of their entries.
    std::uint64_t m_nSavedBytes = 0;
    std::uint64_t m_nSavedFrames = 0;

private:
    // The path pszName relative to dirFd stands for (dirFd's own for "").
    std::string PathOf(int dirFd, const char* pszName) const
    {
        if (pszName[0] == '/' || dirFd == AT_FDCWD)
            return pszName;
        const auto it = m_paths.find(dirFd);
        if (it == m_paths.end())
            return test::PathAt(dirFd, pszName);
        return pszName[0] ? it->second + "/" + pszName : it->second;
    }

    static bool IsJournal(const std::string& strPath)
    {
        static const std::string strJournal = "/.qd4patch-journal/journal";
        return strPath.size() > strJournal.size() &&
               strPath.compare(strPath.size() - strJournal.size(), strJournal.size(), strJournal) == 0;
    }

    // The journal is written in whole entries, the first write after its
    // head and identity.
    QD4_NO_COVERAGE void CountSavedBytes(const unsigned char* p, std::size_t n, off_t nOffset)
    {
        constexpr std::size_t kHeadAndIdentity = 8 + 16;
        constexpr std::size_t kEntryHead = 8;  // type, payload size
        constexpr std::size_t kEntryTail = 12; // check, payload size
        for (std::size_t i = nOffset == 0 ? kHeadAndIdentity : 0; i + kEntryHead + 4 <= n;) {
            const std::uint32_t nType = DecodeFixed32(p + i);
            const std::uint32_t nPayload = DecodeFixed32(p + i + 4);
            if (nType == static_cast<std::uint32_t>(JournalEntry::Bytes)) {
                // The path (its length, its bytes) and the offset come first.
                const std::uint64_t nFrame = kEntryHead + kEntryTail + 4 + DecodeFixed32(p + i + kEntryHead) + 8;
                m_nSavedBytes += kEntryHead + nPayload + kEntryTail - nFrame;
                m_nSavedFrames += nFrame;
            }
            i += kEntryHead + nPayload + kEntryTail;
        }
    }

    std::map<int, std::string> m_paths; // of each descriptor opened here
    void Check(const char* pszCall, const char* pszPath)
    {
        ++m_nChanging;
        if (!IsInsideGame(pszPath))
            Fail(std::string(pszCall) + " outside the game directory: " + pszPath);
    }
};

class CCountingUi : public IUpdateUi {
public:
    void ShowMessage(const std::string&, unsigned) override { ++m_nMessages; }
    void ShowPatchInfo(const std::string&) override {}
    int m_nMessages = 0;
};

void Put(const std::string& strPath, const std::string& strContent)
{
    std::ofstream out(strPath, std::ios::binary | std::ios::trunc);
    out.write(strContent.data(), static_cast<std::streamsize>(strContent.size()));
    if (!out.flush())
        Fail("cannot write " + strPath);
}

// A small installation: nested files, a read-only one, one whose case differs
// from what patches say, a directory where a file might be expected, a GBK
// name, links to a directory and a file outside it, and links that stay inside.
void ResetGame()
{
    const CScratch& s = Scratch();
    std::error_code ec;
    fs::remove_all(s.strGame, ec);
    fs::remove_all(s.strOutside, ec);
    fs::create_directories(s.strOutside + "/sub");
    Put(s.strOutside + "/cfg.ini", "outside");
    ::chmod((s.strOutside + "/cfg.ini").c_str(), 0400);
    Put(s.strOutside + "/sub/x.dat", "outside too");
    fs::create_directories(s.strGame + "/data/sub");
    fs::create_directories(s.strGame + "/dir.dat");
    fs::create_directories(s.strGame + "/数据");
    Put(s.strGame + "/a.dat", std::string(300, 'a'));
    Put(s.strGame + "/data/b.dat", "0123456789abcdef");
    Put(s.strGame + "/data/sub/c.txt", "hello\r\n");
    Put(s.strGame + "/Mixed.DAT", std::string(64, 'M'));
    Put(s.strGame + "/数据/表.txt", "table");
    Put(s.strGame + "/ro.dat", "read only");
    ::chmod((s.strGame + "/ro.dat").c_str(), 0444);
    fs::create_directory_symlink("../outside", s.strGame + "/out", ec);
    fs::create_symlink(s.strOutside + "/cfg.ini", s.strGame + "/cfg.ini", ec);
    fs::create_directory_symlink("../data/../outside/sub", s.strGame + "/data/up", ec);
    fs::create_directory_symlink("data/sub", s.strGame + "/in", ec);
    fs::create_symlink(s.strGame + "/a.dat", s.strGame + "/abs.dat", ec);
}


// A running hash (BLAKE2b) of a tree's paths, modes, contents and link
// targets, in name order: a snapshot without a copy.
class CTreeHash {
public:
    CTreeHash()
    {
        if (!SodiumReady() || crypto_generichash_init(&m_state, nullptr, 0, sizeof(std::uint64_t)) != 0)
            Fail("cannot start a hash");
    }
    void Add(const void* p, std::size_t n)
    {
        // The length first, so that "ab","c" and "a","bc" differ.
        const std::uint64_t nLength = n;
        crypto_generichash_update(&m_state, reinterpret_cast<const unsigned char*>(&nLength), sizeof nLength);
        crypto_generichash_update(&m_state, static_cast<const unsigned char*>(p), n);
    }
    void Add(const std::string& str) { Add(str.data(), str.size()); }
    std::uint64_t Get()
    {
        std::uint64_t h = 0;
        crypto_generichash_final(&m_state, reinterpret_cast<unsigned char*>(&h), sizeof h);
        return h;
    }

private:
    crypto_generichash_state m_state;
};

// The names in strDir but "." and "..".
QD4_NO_COVERAGE std::set<std::string> Entries(const std::string& strDir)
{
    std::set<std::string> names;
    if (DIR* pDir = ::opendir(strDir.c_str())) {
        while (const dirent* pEntry = ::readdir(pDir)) {
            if (std::strcmp(pEntry->d_name, ".") != 0 && std::strcmp(pEntry->d_name, "..") != 0)
                names.insert(pEntry->d_name);
        }
        ::closedir(pDir);
    }
    return names;
}

// Every path below strDir, without following links.
QD4_NO_COVERAGE void AddPaths(const std::string& strDir, std::set<std::string>& paths)
{
    for (const std::string& strName : Entries(strDir)) {
        std::string strPath = strDir + "/" + strName;
        struct stat st {};
        if (::lstat(strPath.c_str(), &st) == 0 && S_ISDIR(st.st_mode))
            AddPaths(strPath, paths);
        paths.insert(std::move(strPath));
    }
}

// The bytes of the regular files below strRoot (no link followed), and the
// most the journal's frames of their old bytes may take: for each file, its
// exact stretches' within a quarter of its length and two frames, and a
// frame for each of its granules.
QD4_NO_COVERAGE std::pair<std::uint64_t, std::uint64_t> OldBytesAndFrames(const std::string& strRoot)
{
    std::set<std::string> paths;
    AddPaths(strRoot, paths);
    std::uint64_t nBytes = 0;
    std::uint64_t nFrames = 0;
    for (const std::string& strPath : paths) {
        struct stat st {};
        if (::lstat(strPath.c_str(), &st) == 0 && S_ISREG(st.st_mode)) {
            const auto nLength = static_cast<std::uint64_t>(st.st_size);
            const std::uint64_t nGranules = (nLength + CSavedRanges::kGranule - 1) / CSavedRanges::kGranule;
            const std::uint64_t nFrame = CJournalWriter::BytesFrame(strPath.substr(strRoot.size() + 1));
            nBytes += nLength;
            nFrames += nLength / 4 + (nGranules + 2) * nFrame;
        }
    }
    return {nBytes, nFrames};
}

QD4_NO_COVERAGE std::uint64_t TreeState(const std::string& strRoot)
{
    std::set<std::string> paths;
    AddPaths(strRoot, paths);
    CTreeHash hash;
    static char buffer[1 << 20];
    for (const std::string& strPath : paths) {
        struct stat st {};
        ::lstat(strPath.c_str(), &st);
        hash.Add(strPath);
        hash.Add(&st.st_mode, sizeof st.st_mode);
        if (S_ISREG(st.st_mode)) {
            const int fd = ::open(strPath.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
            for (ssize_t n; fd >= 0 && (n = ::read(fd, buffer, sizeof buffer)) > 0;)
                hash.Add(buffer, static_cast<std::size_t>(n));
            if (fd >= 0)
                ::close(fd);
        } else if (S_ISLNK(st.st_mode)) {
            const ssize_t n = ::readlink(strPath.c_str(), buffer, sizeof buffer);
            hash.Add(buffer, n > 0 ? static_cast<std::size_t>(n) : 0);
        }
    }
    return hash.Get();
}

std::uint64_t OutsideState()
{
    return TreeState(Scratch().strOutside);
}

CGuardedCalls& Calls()
{
    static CGuardedCalls s_calls;
    return s_calls;
}

void CheckNoTemporaryLeft()
{
    for (const std::string& strPath : Calls().m_created) {
        std::error_code ec;
        if (fs::exists(fs::symlink_status(strPath, ec)))
            Fail("temporary file left behind: " + strPath);
    }
    Calls().m_created.clear();
}

// nSize bytes at p compressed at level 1 to pOut (room for nRoom bytes);
// the compressed length, or 0 when they do not fit.
unsigned Compress(const char* p, std::size_t nSize, char* pOut, unsigned nRoom)
{
    bz_stream strm{};
    // libbz2's tables, mapped anew for each mutation, cost as much as the
    // rest of it.
    AttachSpareBlocks(strm);
    if (BZ2_bzCompressInit(&strm, 1, 0, 30) != BZ_OK)
        return 0;
    strm.next_in = const_cast<char*>(p);
    strm.avail_in = static_cast<unsigned>(nSize);
    strm.next_out = pOut;
    strm.avail_out = nRoom;
    const int nCode = BZ2_bzCompress(&strm, BZ_FINISH);
    const unsigned nOut = nRoom - strm.avail_out;
    BZ2_bzCompressEnd(&strm);
    return nCode == BZ_STREAM_END ? nOut : 0;
}

// The body of a patch file in data, or false when it does not decompress.
bool Decompress(const uint8_t* pData, size_t nSize, std::string& body, size_t nLimit)
{
    if (nSize < PatchHeader::kSize)
        return false;
    bz_stream strm{};
    AttachSpareBlocks(strm);
    if (BZ2_bzDecompressInit(&strm, 0, 0) != BZ_OK)
        return false;
    strm.next_in = const_cast<char*>(reinterpret_cast<const char*>(pData + PatchHeader::kSize));
    strm.avail_in = static_cast<unsigned>(nSize - PatchHeader::kSize);
    char out[4096];
    int nCode = BZ_OK;
    while (nCode == BZ_OK && body.size() < nLimit) {
        strm.next_out = out;
        strm.avail_out = sizeof out;
        nCode = BZ2_bzDecompress(&strm);
        body.append(out, sizeof out - strm.avail_out);
        if (nCode == BZ_OK && strm.avail_in == 0 && strm.avail_out != 0)
            break;
    }
    BZ2_bzDecompressEnd(&strm);
    return nCode == BZ_STREAM_END;
}

struct CDecoded {
    std::string bytes;
    bool bEnded = false;
};

CDecoded DecodeBody(int fd, std::uint64_t nStart, std::uint64_t nSize, unsigned nThreads, std::uint64_t nPieceSeed)
{
    CDecoded out;
    const std::unique_ptr<IBodyDecoder> pDecoder = MakeBodyDecoder(Calls(), fd, nStart, nSize, nThreads);
    std::string piece;
    for (std::uint64_t k = 1;; ++k) {
        // Pieces of many sizes, as the record reader asks for them.
        piece.resize(1 + (nPieceSeed * k * 2654435761u) % 70000);
        const std::size_t n = pDecoder->Read(piece.data(), piece.size());
        out.bytes.append(piece, 0, n);
        if (n < piece.size())
            break;
    }
    if (pDecoder->MoreFollows())
        Fail("a decoder delivers bytes after a short read");
    out.bEnded = pDecoder->Ended();
    return out;
}

// The stream at nStart of content, decoded in one piece and by 3 threads.
void CheckDecodersAgree(const std::string& content, std::uint64_t nStart, std::uint64_t nSeed)
{
    const int fd = ::memfd_create("qd4fuzz-body", MFD_CLOEXEC);
    if (fd < 0 || ::write(fd, content.data(), content.size()) != static_cast<ssize_t>(content.size()))
        Fail("cannot write the body to a memory file");
    const CDecoded sequential = DecodeBody(fd, nStart, content.size(), 1, nSeed);
    const CDecoded parallel = DecodeBody(fd, nStart, content.size(), 3, nSeed / 3 + 1);
    ::close(fd);
    if (sequential.bytes.size() != parallel.bytes.size() || sequential.bytes != parallel.bytes ||
        sequential.bEnded != parallel.bEnded)
        Fail("the decoders differ: " + std::to_string(sequential.bytes.size()) + " bytes, ended " +
             std::to_string(sequential.bEnded) + " in one piece; " + std::to_string(parallel.bytes.size()) +
             " bytes, ended " + std::to_string(parallel.bEnded) + " by blocks");
}

QD4_NO_COVERAGE std::uint64_t Hash(const uint8_t* pData, size_t nSize)
{
    std::uint64_t h = 1469598103934665603ull;
    for (size_t i = 0; i < nSize; ++i)
        h = (h ^ pData[i]) * 1099511628211ull;
    return h;
}

// Streams of three or four blocks at level 1 (about 240 kB each), made once:
// compressing that much for each input cost more than everything else the
// fuzzer does. Their data mixes runs, text-like and random stretches, so
// that block ends fall at different bit offsets.
const std::vector<std::string>& BlockStreams()
{
    static const std::vector<std::string> s_streams = [] {
        std::vector<std::string> streams;
        std::uint64_t x = 0x9E3779B97F4A7C15ull;
        auto next = [&x] {
            x ^= x << 13;
            x ^= x >> 7;
            x ^= x << 17;
            return x;
        };
        for (int k = 0; k < 8; ++k) {
            std::string data;
            while (data.size() < 240000 + 9000u * static_cast<unsigned>(k)) {
                const std::uint64_t r = next();
                const std::size_t n = 1 + r % 3000;
                switch ((r >> 32) % 3) {
                case 0: data.append(n, static_cast<char>(r >> 40)); break;
                case 1:
                    for (std::size_t i = 0; i < n; ++i)
                        data.push_back(static_cast<char>('a' + next() % (4 + k)));
                    break;
                default:
                    for (std::size_t i = 0; i < n; ++i)
                        data.push_back(static_cast<char>(next()));
                    break;
                }
            }
            std::string stream(data.size() + data.size() / 100 + 1000, '\0');
            const unsigned nStream =
                Compress(data.data(), data.size(), stream.data(), static_cast<unsigned>(stream.size()));
            if (nStream == 0)
                Fail("cannot compress the block test's data");
            stream.resize(nStream);
            streams.push_back(std::move(stream));
        }
        return streams;
    }();
    return s_streams;
}

// One of the block streams, cut, a bit flipped or a magic planted where the
// input's hash says.
void CheckDecodersAgreeOnBlocks(std::uint64_t h)
{
    const std::vector<std::string>& streams = BlockStreams();
    std::string stream = streams[(h >> 56) % streams.size()];
    const std::size_t nAt = static_cast<std::size_t>((h >> 8) % stream.size());
    switch ((h >> 4) % 4) {
    case 0: break;
    case 1: stream[nAt] = static_cast<char>(stream[nAt] ^ (1 << ((h >> 40) % 8))); break;
    case 2: stream.resize(nAt); break;
    default: {
        // A block magic at any bit offset, over whatever was there.
        const std::uint64_t nMagic = (h >> 44) % 2 ? 0x314159265359ull : 0x177245385090ull;
        const unsigned nShift = static_cast<unsigned>((h >> 50) % 8);
        for (unsigned b = 0; b < 48 && nAt + (nShift + b) / 8 < stream.size(); ++b) {
            const std::size_t nByte = nAt + (nShift + b) / 8;
            const unsigned char cMask = static_cast<unsigned char>(0x80 >> ((nShift + b) % 8));
            const bool bSet = (nMagic >> (47 - b)) & 1;
            stream[nByte] = static_cast<char>(bSet ? (stream[nByte] | cMask) : (stream[nByte] & ~cMask));
        }
        break;
    }
    }
    CheckDecodersAgree(stream, 0, h);
}

} // namespace

// A quarantine of freed memory smaller than the sanitizer's 256 MB: an
// input frees far less than 32 MB before any use after free it could have,
// and with the default every allocation touched fresh pages, which cost a
// fifth of the time.
extern "C" const char* __asan_default_options()
{
    return "quarantine_size_mb=32";
}

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    Scratch();
    BlockStreams();
    return 0;
}

extern "C" size_t LLVMFuzzerCustomMutator(uint8_t* pData, size_t nSize, size_t nMaxSize, unsigned nSeed)
{
    std::string body;
    if (nSeed % 8 == 0 || nMaxSize <= PatchHeader::kSize || !Decompress(pData, nSize, body, 64 * 1024))
        return LLVMFuzzerMutate(pData, nSize, nMaxSize);

    const size_t nUsed = body.size();
    body.resize(std::max<size_t>(2 * nUsed, 256));
    body.resize(LLVMFuzzerMutate(reinterpret_cast<uint8_t*>(body.data()), nUsed, body.size()));
    std::vector<char> stream(nMaxSize - PatchHeader::kSize);
    const unsigned nStream = Compress(body.data(), body.size(), stream.data(), static_cast<unsigned>(stream.size()));
    if (nStream == 0)
        return LLVMFuzzerMutate(pData, nSize, nMaxSize);
    // The input's own header stays, right or wrong.
    std::memcpy(pData + PatchHeader::kSize, stream.data(), nStream);
    return PatchHeader::kSize + nStream;
}

// Whether the body reaches the block decoder's own path: a stream that does
// not start with a bzip2 head and a block is handed to libbz2 whole.
bool ReachesBlocks(const uint8_t* pData, size_t nSize)
{
    if (nSize < PatchHeader::kSize + 10)
        return false;
    const uint8_t* p = pData + PatchHeader::kSize;
    return std::memcmp(p, "BZh", 3) == 0 && p[3] >= '1' && p[3] <= '9' &&
           std::memcmp(p + 4, "\x31\x41\x59\x26\x53\x59", 6) == 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* pData, size_t nSize)
{
    const std::uint64_t h = Hash(pData, nSize);
    const bool bBlocks = ReachesBlocks(pData, nSize);
    if (bBlocks)
        CheckDecodersAgree(std::string(reinterpret_cast<const char*>(pData), nSize), PatchHeader::kSize, h);
    if (h % 64 == 0)
        CheckDecodersAgreeOnBlocks(h);

    // The parsers of what may lie beside and behind a patch: signature and
    // key files, and a manifest block with a good frame around any payload.
    const std::string strInput(reinterpret_cast<const char*>(pData), nSize);
    ParseMinisignSignature(strInput);
    ParseMinisignKey(strInput);
    const std::string strFramed = FrameManifestPayload(strInput.substr(0, 1 << 16));
    DecodeManifest(reinterpret_cast<const unsigned char*>(strFramed.data()), strFramed.size());

    const CScratch& s = Scratch();
    // A game directory that the last input's failed patch left as it was
    // (its hash says so) is used again as it is.
    static bool s_bDirty = true;
    if (s_bDirty)
        ResetGame();
    s_bDirty = true;
    // One input in four carries its own tail as a manifest, so that applying
    // with one is explored too.
    std::string strPatch = strInput;
    if (h % 4 == 1)
        strPatch += FrameManifestPayload(strInput.substr(nSize - std::min<size_t>(nSize, 1024)));
    Put(s.strPatchDir + "/" + kPatchName, strPatch);

    // A patch that fails is taken back whole: the game directory must then
    // be what it was, byte for byte, whatever the patch wrote on its way.
    static const std::uint64_t s_nGameBefore = TreeState(s.strGame);
    static const std::pair<std::uint64_t, std::uint64_t> s_oldFiles = OldBytesAndFrames(s.strGame);
    CCountingUi ui;
    bool bThrown = false;
    bool bApplied = false;
    Calls().m_nChanging = 0;
    Calls().m_nSavedBytes = 0;
    Calls().m_nSavedFrames = 0;
    try {
        CApplyOptions options;
        options.pPosix = &Calls();
        // Both decoders were just found to give this body's bytes and end
        // alike; the threads' part of the apply is tested on every other
        // input.
        options.nThreads = bBlocks && h % 2 == 0 ? 1 : 0;
        bApplied = test::ApplyPatchInSession(ui, kPatchName, kVersion, s.strPatchDir, s.strGame + "/", options);
    } catch (const CFileException&) {
        bThrown = true;
    }
    if (!bThrown && bApplied != (ui.m_nMessages == 0))
        Fail(bApplied ? "a message with a true result" : "a false result without a message");
    if (bThrown && ui.m_nMessages != 0)
        Fail("a message before a file error");
    CheckNoTemporaryLeft();
    // The journal saves each old byte at most once: never more than the
    // game's files held, in frames within their budget.
    if (Calls().m_nSavedBytes > s_oldFiles.first || Calls().m_nSavedFrames > s_oldFiles.second)
        Fail("the journal saved more than the files' old bytes, once each, in their frames");
    // Committed or taken back, a patch leaves nothing for the next start to
    // recover: no record reaches the journal's folder.
    std::error_code error;
    if (fs::exists(fs::symlink_status(s.strGame + "/.qd4patch-journal", error)))
        Fail("the journal's folder was left behind");
    // A patch that applied is not compared: the tree is made again. One that
    // made no call that can change a file left it as it was.
    const bool bSame =
        (bThrown || !bApplied) && (Calls().m_nChanging == 0 || TreeState(s.strGame) == s_nGameBefore);
    if ((bThrown || !bApplied) && !bSame)
        Fail("a failed patch was not taken back whole");
    if (Entries(s.strRoot) != std::set<std::string>{"box"} ||
        Entries(s.strBox) != std::set<std::string>{"game", "outside", "patch"} ||
        Entries(s.strPatchDir) != std::set<std::string>{kPatchName})
        Fail("an entry appeared outside the game directory");
    static const std::uint64_t s_nOutside = OutsideState();
    if (OutsideState() != s_nOutside)
        Fail("something outside the game directory changed");
    s_bDirty = !bSame;
    return 0;
}
