// A file the program only reads, such as a patch or its signature. One that
// lies in the game directory held is reached beneath that directory's
// descriptor, so a directory swapped in under its path is never read; one
// anywhere else is reached by its path; one the program holds open (a
// private copy) is reached through that descriptor alone.
#pragma once

#include <string>
#include <utility>

namespace qd4 {

class CGameDirectory;
class CPosixCalls;

class CFileToRead {
public:
    // The file at strPath. Implicit: a path is the common case.
    CFileToRead(std::string strPath) : m_strPath(std::move(strPath)) {}
    CFileToRead(const char* pszPath) : m_strPath(pszPath) {}
    // The file strRelPath below gameDir, which outlives the object.
    CFileToRead(CGameDirectory& gameDir, std::string strRelPath)
        : m_strPath(std::move(strRelPath)), m_pGameDir(&gameDir)
    {
    }

    // The file open as fd, which outlives the object and every descriptor
    // Open gives.
    static CFileToRead Held(int fd)
    {
        CFileToRead file{std::string()};
        file.m_nHeldFd = fd;
        return file;
    }

    // Opens the file read-only and close-on-exec, without waiting for a
    // writer. Beneath the game directory its levels are resolved as the
    // resolver resolves a record's name, and the leaf is not followed as a
    // link. A held file gives a second descriptor of it, to be read with
    // PRead only. -1 with errno set when it cannot be opened.
    int Open(CPosixCalls& calls) const;

private:
    std::string m_strPath;
    CGameDirectory* m_pGameDir = nullptr;
    int m_nHeldFd = -1;
};

} // namespace qd4
