/*
 * Checks the file-error layer three ways: how CFileException::OsErrorToException sorts errno
 * values into causes, the Chinese message each cause builds with or without a file name, and the
 * cause line that OsErrorCause and WithOsErrorCause add for errno values a player is likely to
 * meet. Each check runs a table of cases through one loop, so a new case is one new row.
 */
#include "platform/FileError.h"

#include <gtest/gtest.h>

#include <cerrno>

using namespace qd4;

TEST(FileError, MapsErrnoOntoKinds)
{
    // Several errno values share a cause. ENOSPC, EDQUOT and EFBIG all give diskFull, and EACCES,
    // EPERM and EROFS give accessDenied. 0 maps to none, and any value not listed, such as 12345,
    // falls to genericException.
    const struct {
        int nErrno;
        CFileException::Cause cause;
    } cases[] = {
        {0, CFileException::none},
        {ENOSPC, CFileException::diskFull},
        {EDQUOT, CFileException::diskFull},
        {EFBIG, CFileException::diskFull},
        {EACCES, CFileException::accessDenied},
        {EPERM, CFileException::accessDenied},
        {EROFS, CFileException::accessDenied},
        {EIO, CFileException::hardIO},
        {ENOENT, CFileException::fileNotFound},
        {EBADF, CFileException::fileNotFound},
        {ENAMETOOLONG, CFileException::badPath},
        {EMFILE, CFileException::tooManyOpenFiles},
        {ENFILE, CFileException::tooManyOpenFiles},
        {EINVAL, CFileException::genericException},
        {EISDIR, CFileException::genericException},
        {12345, CFileException::genericException},
    };
    for (const auto& c : cases)
        EXPECT_EQ(CFileException::OsErrorToException(c.nErrno), c.cause) << "errno " << c.nErrno;
}

TEST(FileError, TextsNameTheFileOrAnUnnamedFile)
{
    const struct {
        CFileException::Cause cause;
        const char* pszText; // with the name /g/a.dat
    } cases[] = {
        {CFileException::none, "在对 /g/a.dat 进行访问时发生了一个不明错误。"},
        {CFileException::genericException, "在对 /g/a.dat 进行访问时发生了一个不明错误。"},
        {CFileException::fileNotFound, "没有找到 /g/a.dat。"},
        {CFileException::badPath, "/g/a.dat 中包含无效的路径。"},
        {CFileException::tooManyOpenFiles, "无法打开 /g/a.dat 因为太多文件已被打开。"},
        {CFileException::accessDenied, "对 /g/a.dat 的存取被拒绝。"},
        {CFileException::invalidFile, "一个无效的文件柄与 /g/a.dat 相关联。"},
        {CFileException::removeCurrentDir, "无法删除 /g/a.dat 因为它是当前目录。"},
        {CFileException::directoryFull, "该目录已满，无法创建 /g/a.dat。"},
        {CFileException::badSeek, "对 /g/a.dat 进行查找失败。"},
        {CFileException::hardIO, "在存取 /g/a.dat 时一个硬件输入/输出错误被报告。"},
        {CFileException::sharingViolation, "在存取 /g/a.dat 时发生共享违例。"},
        {CFileException::lockViolation, "在存取 /g/a.dat 时发生锁违例。"},
        {CFileException::diskFull, "在存取 /g/a.dat 时磁盘已满。"},
        {CFileException::endOfFile, "试图越过其尾端对 /g/a.dat 进行读写。"},
    };
    // Every cause is built with the same path and OS error 0. GetErrorMessage and what() must
    // return the same text, so the stored message and the C string cannot drift apart.
    for (const auto& c : cases) {
        const CFileException e(c.cause, "/g/a.dat", 0);
        EXPECT_EQ(e.GetErrorMessage(), c.pszText);
        EXPECT_STREQ(e.what(), c.pszText);
    }

    // Built from a cause alone, the exception has no name. The text puts a fixed phrase where the
    // name would go, and the OS error defaults to 0.
    const CFileException unnamed(CFileException::badSeek);
    EXPECT_STREQ(unnamed.what(), "对 一未命名文件 进行查找失败。");
    EXPECT_EQ(unnamed.m_lOsError, 0);

    // A name that itself holds "%1" is shown as it is.
    EXPECT_STREQ(CFileException(CFileException::diskFull, "/g/%1.dat").what(), "在存取 /g/%1.dat 时磁盘已满。");
}

// The errno values a player meets get a cause in Chinese, and permission a
// hint; others get no line at all rather than a vague one.
TEST(FileError, CausesForTheErrorsAPlayerMeets)
{
    const std::string kPermission = "原因：没有权限。请以游戏目录所有者的身份运行本程序。";
    const struct {
        int nErrno;
        std::string strCause;
    } cases[] = {
        {EACCES, kPermission},
        {EPERM, kPermission},
        {ENOSPC, "原因：磁盘空间不足。"},
        {EDQUOT, "原因：磁盘空间不足。"},
        {EFBIG, "原因：文件超出了系统允许的大小。"},
        {EROFS, "原因：只读文件系统，无法写入。"},
        {ETXTBSY, "原因：文件正被其他程序使用。"},
        {EBUSY, "原因：文件正被其他程序使用。"},
        {EIO, "原因：输入/输出错误，磁盘或存储设备可能有故障。"},
        {ENOENT, "原因：文件或目录不存在。"},
        {0, ""},
        {EXDEV, ""},
        {EISDIR, ""},
    };
    // WithOsErrorCause returns the text unchanged when OsErrorCause gives an empty string.
    // Otherwise it returns the text, a newline and the cause, so EXDEV yields plain "text" and
    // ENOSPC yields "text" with the disk-space line below it.
    for (const auto& c : cases) {
        EXPECT_EQ(OsErrorCause(c.nErrno), c.strCause) << "errno " << c.nErrno;
        EXPECT_EQ(WithOsErrorCause("text", c.nErrno), c.strCause.empty() ? "text" : "text\n" + c.strCause)
            << "errno " << c.nErrno;
    }
}
