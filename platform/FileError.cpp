/*
 * Builds the text a user sees for a file error. The constructor stores the cause, file name and
 * errno, and fixes the message at once from a per-cause template, with the name put in place of
 * %1. what() then returns that stored text. OsErrorToException folds errno values onto causes, and
 * ThrowOsError pairs that cause with a name and throws. OsErrorCause and WithOsErrorCause
 * separately add a second line that explains some errno values.
 */
#include "platform/FileError.h"

#include <cerrno>
#include <utility>

namespace qd4 {
namespace {

// The framework's text for cause, with %1 where the file's name goes.
const char* FileErrorTemplate(CFileException::Cause cause)
{
    switch (cause) {
    case CFileException::diskFull: return "在存取 %1 时磁盘已满。";
    case CFileException::badSeek: return "对 %1 进行查找失败。";
    case CFileException::sharingViolation: return "在存取 %1 时发生共享违例。";
    case CFileException::lockViolation: return "在存取 %1 时发生锁违例。";
    case CFileException::accessDenied: return "对 %1 的存取被拒绝。";
    case CFileException::hardIO: return "在存取 %1 时一个硬件输入/输出错误被报告。";
    case CFileException::endOfFile: return "试图越过其尾端对 %1 进行读写。";
    case CFileException::fileNotFound: return "没有找到 %1。";
    case CFileException::badPath: return "%1 中包含无效的路径。";
    case CFileException::tooManyOpenFiles: return "无法打开 %1 因为太多文件已被打开。";
    case CFileException::invalidFile: return "一个无效的文件柄与 %1 相关联。";
    case CFileException::directoryFull: return "该目录已满，无法创建 %1。";
    case CFileException::removeCurrentDir: return "无法删除 %1 因为它是当前目录。";
    // none, genericException and any cause not listed all fall through to the generic text after
    // the switch.
    case CFileException::none:
    case CFileException::genericException:
        break;
    }
    return "在对 %1 进行访问时发生了一个不明错误。";
}

const char kUnnamedFile[] = "一未命名文件";

} // namespace

CFileException::CFileException(Cause cause, std::string strFileName, int nOsError)
    : m_cause(cause), m_strFileName(std::move(strFileName)), m_lOsError(nOsError)
{
    // Built once so that what() can return a pointer into a member that lives as long as the
    // exception; later changes to the public m_cause or m_strFileName do not alter what().
    m_strMessage = GetErrorMessage();
}

CFileException::Cause CFileException::OsErrorToException(int nOsError)
{
    switch (nOsError) {
    // A zero errno gives cause none, whose message is the generic template.
    case 0: return none;
    case ENOSPC:
    case EDQUOT:
    case EFBIG: return diskFull;
    case EACCES:
    case EPERM:
    case EROFS: return accessDenied;
    case EIO: return hardIO;
    case ENOENT:
    case EBADF: return fileNotFound;
    case ENAMETOOLONG: return badPath;
    case EMFILE:
    case ENFILE: return tooManyOpenFiles;
    default: return genericException;
    }
}

void CFileException::ThrowOsError(int nOsError, const std::string& strFileName)
{
    throw CFileException(OsErrorToException(nOsError), strFileName, nOsError);
}

std::string CFileException::GetErrorMessage() const
{
    const std::string strName = m_strFileName.empty() ? std::string(kUnnamedFile) : m_strFileName;
    std::string strText = FileErrorTemplate(m_cause);
    // Only the first %1 is replaced; each template holds exactly one.
    const std::string::size_type nAt = strText.find("%1");
    if (nAt != std::string::npos)
        strText.replace(nAt, 2, strName);
    return strText;
}

std::string OsErrorCause(int nOsError)
{
    switch (nOsError) {
    case EACCES:
    case EPERM: return "原因：没有权限。请以游戏目录所有者的身份运行本程序。";
    case ENOSPC:
    case EDQUOT: return "原因：磁盘空间不足。";
    case EFBIG: return "原因：文件超出了系统允许的大小。";
    case EROFS: return "原因：只读文件系统，无法写入。";
    case ETXTBSY:
    case EBUSY: return "原因：文件正被其他程序使用。";
    case EIO: return "原因：输入/输出错误，磁盘或存储设备可能有故障。";
    case ENOENT: return "原因：文件或目录不存在。";
    default: return std::string();
    }
}

std::string WithOsErrorCause(const std::string& strText, int nOsError)
{
    const std::string strCause = OsErrorCause(nOsError);
    // EROFS, for example, gives the text, a newline and the read-only line; an errno with no
    // cause, such as EEXIST, returns strText unchanged.
    return strCause.empty() ? strText : strText + "\n" + strCause;
}

const char* CFileException::what() const noexcept
{
    return m_strMessage.c_str();
}

} // namespace qd4
