#include "platform/File.h"
#include "platform/FileError.h"
#include "tests/FaultyPosix.h"
#include "tests/TestSupport.h"

#include <gtest/gtest.h>

#include <cstring>
#include <limits>
#include <unistd.h>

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

} // namespace

TEST(File, OpenNeedsAnExistingFileUnlessCreating)
{
    CScratchDir dir;
    CFile file(RealPosixCalls());
    int nError = 0;
    EXPECT_FALSE(file.Open(dir / "missing", CFile::modeWrite, &nError));
    EXPECT_EQ(nError, ENOENT);
    EXPECT_FALSE(file.IsOpen());
    EXPECT_FALSE(Exists(dir / "missing"));

    WriteFile(dir / "a", "old content");
    ASSERT_TRUE(file.Open(dir / "a", CFile::modeCreate | CFile::modeWrite));
    file.Write("new", 3);
    file.Close();
    EXPECT_EQ(ReadFile(dir / "a"), "new");
}

TEST(File, WriteCarriesOnThroughShortWritesAndInterruptions)
{
    CScratchDir dir;
    CFaultyPosix posix;
    int nCall = 0;
    posix.m_pwrite = [&](int fd, const void* p, std::size_t n, off_t off) -> ssize_t {
        if (++nCall % 2 == 0) {
            errno = EINTR;
            return -1;
        }
        return ::pwrite(fd, p, n < 3 ? n : 3, off);
    };
    CFile file(posix);
    ASSERT_TRUE(file.Open(dir / "a", CFile::modeCreate | CFile::modeWrite));
    file.Write("0123456789", 10);
    file.Write("", 0);
    EXPECT_EQ(file.GetPosition(), 10u);
    file.WriteAt("ab", 2, 4);
    EXPECT_EQ(file.GetPosition(), 10u);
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
        posix.m_pwrite = [&](int fd, const void* p, std::size_t, off_t off) -> ssize_t {
            if (off == 0)
                return ::pwrite(fd, p, 1, off);
            errno = c.nErrno;
            return c.nErrno ? -1 : 0;
        };
        CFile file(posix);
        ASSERT_TRUE(file.Open("rel.dat", CFile::modeCreate | CFile::modeWrite));
        const CFileException e = Thrown([&] { file.Write("abc", 3); });
        EXPECT_EQ(e.m_cause, c.cause) << "errno " << c.nErrno;
        EXPECT_EQ(e.m_strFileName, dir / "rel.dat");
        EXPECT_NE(std::string(e.what()).find(dir / "rel.dat"), std::string::npos) << e.what();
    }
}

TEST(File, SeekStaysWithinThirtyTwoBits)
{
    CScratchDir dir;
    WriteFile(dir / "a", "0123456789");
    CFile file(RealPosixCalls());
    ASSERT_TRUE(file.Open(dir / "a", CFile::modeWrite));
    EXPECT_EQ(file.Seek(-2, CFile::end), 8u);
    EXPECT_EQ(file.Seek(-8, CFile::current), 0u);
    EXPECT_EQ(file.Seek(0xFFFFFFFF, CFile::begin), 0xFFFFFFFFu);
    file.Seek(5, CFile::begin);

    const struct {
        std::int64_t lOff;
        CFile::SeekPosition nFrom;
    } bad[] = {
        {-6, CFile::current},
        {-11, CFile::end},
        {-1, CFile::begin},
        {0x100000000, CFile::begin},
        {0xFFFFFFFB, CFile::current},
        {std::numeric_limits<std::int64_t>::min(), CFile::current},
        {std::numeric_limits<std::int64_t>::max(), CFile::current},
    };
    for (const auto& b : bad) {
        const CFileException e = Thrown([&] { file.Seek(b.lOff, b.nFrom); });
        EXPECT_EQ(e.m_cause, CFileException::badSeek) << b.lOff;
        EXPECT_STREQ(e.what(), "对 一未命名文件 进行查找失败。");
        EXPECT_EQ(file.GetPosition(), 5u) << "a refused seek leaves the position";
    }
}

TEST(File, SetLengthCutsExtendsAndRefusesTwoGigabytes)
{
    CScratchDir dir;
    WriteFile(dir / "a", "0123456789");
    CFaultyPosix posix;
    CFile file(posix);
    ASSERT_TRUE(file.Open(dir / "a", CFile::modeWrite));
    file.SetLength(4);
    EXPECT_EQ(file.GetPosition(), 4u);
    file.SetLength(6);
    const CFileException e = Thrown([&] { file.SetLength(0x80000000u); });
    EXPECT_EQ(e.m_cause, CFileException::badSeek);
    EXPECT_TRUE(e.m_strFileName.empty());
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
        CFile file(posix);
        ASSERT_TRUE(file.Open(dir / "a", CFile::modeCreate | CFile::modeWrite));
        const CFileException e = Thrown([&] { file.Close(); });
        EXPECT_EQ(e.m_cause, CFileException::hardIO);
        EXPECT_FALSE(file.IsOpen());
        file.Close(); // already released: nothing more to report
    }
    {
        CFile file(posix);
        ASSERT_TRUE(file.Open(dir / "b", CFile::modeCreate | CFile::modeWrite));
    } // the destructor swallows the failure
    EXPECT_EQ(posix.m_calls["Close"], 2);

    // EINTR from close means the descriptor is gone, not that it failed.
    posix.Fail("Close", EINTR);
    CFile file(posix);
    ASSERT_TRUE(file.Open(dir / "c", CFile::modeCreate | CFile::modeWrite));
    EXPECT_NO_THROW(file.Close());
}
