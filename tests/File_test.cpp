/*
 * Exercises CFile over a CFaultyPosix, whose per-call hooks and Fail switch make chosen system
 * calls misbehave while the others reach the real file system. Thrown runs a lambda and returns
 * the CFileException it raised. CreateFile opens a file for writing and wraps the descriptor
 * together with the name that errors report. The checks cover short and interrupted writes, the
 * cause and path carried by write errors, length changes, and closing a descriptor exactly once.
 */
#include "platform/File.h"
#include "platform/FileError.h"
#include "tests/FaultyPosix.h"
#include "tests/TestSupport.h"

#include <gtest/gtest.h>

#include <cstring>
#include <fcntl.h>
#include <unistd.h>
#include <utility>

using namespace qd4;
using namespace qd4::test;

namespace {

// Runs f, which must throw a CFileException, and returns it.
template <class F> CFileException Thrown(F f)
{
    try {
        f();
    } catch (const CFileException& e) {
        return e;
    }
    ADD_FAILURE() << "no CFileException";
    return CFileException(CFileException::none);
}

// strPath created (or cut to nothing) for writing, named by strPath in errors.
CFile CreateFile(CPosixCalls& posix, const std::string& strPath)
{
    return CFile(posix, posix.Open(strPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666), strPath);
}

} // namespace

TEST(File, WriteAtCarriesOnThroughShortWritesAndInterruptions)
{
    CScratchDir dir;
    CFaultyPosix posix;
    int nCall = 0;
    // Every second call fails with EINTR and the others write at most 3 bytes. The 10-byte write
    // therefore goes 3, EINTR, 3, EINTR, 3, EINTR, 1, so WriteAt must retry on EINTR and move the
    // offset past each short write.
    posix.m_pwrite = [&](int fd, const void* p, std::size_t n, off_t off) -> ssize_t {
        if (++nCall % 2 == 0) {
            errno = EINTR;
            return -1;
        }
        return ::pwrite(fd, p, n < 3 ? n : 3, off);
    };
    CFile file = CreateFile(posix, dir / "a");
    ASSERT_TRUE(file.IsOpen());
    file.WriteAt("0123456789", 10, 0);
    file.WriteAt("", 0, 10);
    file.WriteAt("ab", 2, 4);
    file.Close();
    EXPECT_EQ(ReadFile(dir / "a"), "0123ab6789");
}

TEST(File, WriteErrorsNameTheAbsolutePath)
{
    CScratchDir dir;
    CWorkingDir cwd(dir.Path());
    const struct {
        int nErrno; // 0: the write makes no progress without an error
        CFileException::Cause cause;
    } cases[] = {
        {0, CFileException::diskFull},
        {ENOSPC, CFileException::diskFull},
        {EFBIG, CFileException::diskFull},
        {EIO, CFileException::hardIO},
        {EPERM, CFileException::accessDenied},
    };
    for (const auto& c : cases) {
        CFaultyPosix posix;
        // The first byte, at offset 0, is written for real. Every later call fails with the row's
        // errno, or returns 0 when that errno is 0, and that zero-progress case must be reported
        // as diskFull rather than looping.
        posix.m_pwrite = [&](int fd, const void* p, std::size_t, off_t off) -> ssize_t {
            if (off == 0)
                return ::pwrite(fd, p, 1, off);
            errno = c.nErrno;
            return c.nErrno ? -1 : 0;
        };
        CFile file = CreateFile(posix, "rel.dat");
        ASSERT_TRUE(file.IsOpen());
        const CFileException e = Thrown([&] { file.WriteAt("abc", 3, 0); });
        EXPECT_EQ(e.m_cause, c.cause) << "errno " << c.nErrno;
        EXPECT_EQ(e.m_strFileName, dir / "rel.dat");
        EXPECT_NE(std::string(e.what()).find(dir / "rel.dat"), std::string::npos) << e.what();
    }
}

TEST(File, SetLengthCutsExtendsAndRefusesTwoGigabytes)
{
    CScratchDir dir;
    WriteFile(dir / "a", "0123456789");
    CFaultyPosix posix;
    CFile file(posix, posix.Open((dir / "a").c_str(), O_WRONLY | O_CLOEXEC, 0), dir / "a");
    ASSERT_TRUE(file.IsOpen());
    file.SetLength(4);
    file.SetLength(6);
    // 0x80000000 is 2^31 bytes, one past the largest signed 32-bit length, and SetLength refuses
    // it with badSeek.
    const CFileException e = Thrown([&] { file.SetLength(0x80000000u); });
    EXPECT_EQ(e.m_cause, CFileException::badSeek);
    EXPECT_TRUE(e.m_strFileName.empty());
    EXPECT_STREQ(e.what(), "对 一未命名文件 进行查找失败。");
    posix.Fail("FTruncate", EIO);
    const CFileException eIo = Thrown([&] { file.SetLength(1); });
    EXPECT_EQ(eIo.m_cause, CFileException::hardIO);
    EXPECT_TRUE(eIo.m_strFileName.empty());
    file.Close();
    EXPECT_EQ(ReadFile(dir / "a"), std::string("0123\0\0", 6));
}

TEST(File, CloseReportsFailureOnceAndTheDestructorNever)
{
    CScratchDir dir;
    CFaultyPosix posix;
    posix.Fail("Close", EIO);
    {
        CFile file = CreateFile(posix, dir / "a");
        ASSERT_TRUE(file.IsOpen());
        const CFileException e = Thrown([&] { file.Close(); });
        EXPECT_EQ(e.m_cause, CFileException::hardIO);
        // Even a failed Close releases the descriptor, so IsOpen turns false and the second Close
        // has nothing to report.
        EXPECT_FALSE(file.IsOpen());
        file.Close(); // already released: nothing more to report
    }
    {
        CFile file = CreateFile(posix, dir / "b");
        ASSERT_TRUE(file.IsOpen());
        // Handed on, it is closed once, by its last holder.
        CFile moved(std::move(file));
        file = std::move(moved);
    } // the destructor swallows the failure
    // Two opens give two closes: the explicit Close of a and the destructor's close of b. The
    // repeated Close and the moved-from objects add none.
    EXPECT_EQ(posix.m_calls["Close"], 2);

    // EINTR from close means the descriptor is gone, not that it failed.
    posix.Fail("Close", EINTR);
    CFile file = CreateFile(posix, dir / "c");
    ASSERT_TRUE(file.IsOpen());
    EXPECT_NO_THROW(file.Close());
}
