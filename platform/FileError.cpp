#include "platform/FileError.h"

#include "platform/Messages.h"

#include <cerrno>
#include <utility>

namespace qd4 {

CFileException::CFileException(Cause cause, std::string strFileName, int nOsError)
    : m_cause(cause), m_strFileName(std::move(strFileName)), m_lOsError(nOsError)
{
    m_strMessage = GetErrorMessage();
}

CFileException::Cause CFileException::OsErrorToException(int nOsError)
{
    switch (nOsError) {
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
    const std::string::size_type nAt = strText.find("%1");
    if (nAt != std::string::npos)
        strText.replace(nAt, 2, strName);
    return strText;
}

std::string OsErrorCause(int nOsError)
{
    return OsErrorCauseText(nOsError);
}

std::string WithOsErrorCause(const std::string& strText, int nOsError)
{
    const std::string strCause = OsErrorCause(nOsError);
    return strCause.empty() ? strText : strText + "\n" + strCause;
}

const char* CFileException::what() const noexcept
{
    return m_strMessage.c_str();
}

} // namespace qd4
