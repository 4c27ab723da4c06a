#include "platform/FileToRead.h"

#include "platform/FileName.h"
#include "platform/GameDirectory.h"
#include "platform/Posix.h"

#include <fcntl.h>
#include <optional>

namespace qd4 {

int CFileToRead::Open(CPosixCalls& calls) const
{
    // Without O_NONBLOCK a FIFO would wait for a writer.
    const int nFlags = O_RDONLY | O_NONBLOCK | O_CLOEXEC;
    if (m_nHeldFd >= 0)
        return calls.Dup(m_nHeldFd);
    if (!m_pGameDir)
        return calls.Open(m_strPath.c_str(), nFlags, 0);
    const std::optional<CResolvedName> name = m_pGameDir->Resolve(SplitPathComponents(m_strPath), false);
    if (!name)
        return -1;
    // The leaf resolved is no link; one swapped in since is not followed.
    return calls.OpenAt(name->dirFd.Get(), name->strLeaf.c_str(), nFlags | O_NOFOLLOW, 0);
}

} // namespace qd4
