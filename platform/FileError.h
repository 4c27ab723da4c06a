// File errors: the exception that a failing operation on an open file throws,
// its kinds, the mapping of errno onto them, and the texts shown for them.
#pragma once

#include <exception>
#include <string>

namespace qd4 {

class CFileException : public std::exception {
public:
    enum Cause {
        none,
        genericException,
        fileNotFound,
        badPath,
        tooManyOpenFiles,
        accessDenied,
        invalidFile,
        removeCurrentDir,
        directoryFull,
        badSeek,
        hardIO,
        sharingViolation,
        lockViolation,
        diskFull,
        endOfFile,
    };

    // strFileName is the file's absolute path for a failed write, and empty
    // for operations that carry no name (seek, set length, close).
    CFileException(Cause cause, std::string strFileName = {}, int nOsError = 0);

    // The kind that an errno value stands for; unknown values are generic.
    static Cause OsErrorToException(int nOsError);

    // Throws the file error that nOsError stands for, naming strFileName.
    [[noreturn]] static void ThrowOsError(int nOsError, const std::string& strFileName = {});

    // The text shown to the user, with the file name (or "一未命名文件" when the
    // error carries none) in place of %1.
    std::string GetErrorMessage() const;

    const char* what() const noexcept override;

    Cause m_cause;
    std::string m_strFileName;
    int m_lOsError;

private:
    std::string m_strMessage;
};

// The line that tells a player why a file operation failed, for the errno
// values a player meets ("原因：没有权限。…"), with what to do where that is
// plain; empty for any other value.
std::string OsErrorCause(int nOsError);

// strText, then the cause of nOsError on a line of its own when there is one.
std::string WithOsErrorCause(const std::string& strText, int nOsError);

} // namespace qd4
