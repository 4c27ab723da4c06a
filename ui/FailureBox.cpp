#include "ui/FailureBox.h"

#include "engine/Messages.h"

#include <cerrno>
#include <string>
#include <utility>

namespace qd4 {
namespace {

bool IsDiskFullErrno(int nErrno)
{
    return nErrno == ENOSPC || nErrno == EDQUOT;
}

// Whether a game that is running can have made a file call fail so: it may
// hold a file busy, or, under Wine, locked against sharing; it cannot make a
// disk read-only, full or a name missing.
bool GameCanCause(int nErrno)
{
    switch (nErrno) {
    case EROFS:
    case ENOSPC:
    case EDQUOT:
    case EFBIG:
    case ENOENT:
    case ENOTDIR:
    case EISDIR:
    case ENAMETOOLONG:
    case ELOOP:
    case EIO:
        return false;
    default:
        return true;
    }
}

} // namespace

void CFailureBox::Add(const CUpdateError& error)
{
    m_errors.push_back(error);
}

bool CFailureBox::IsDiskFull() const
{
    for (const CUpdateError& error : m_errors)
        if (IsDiskFullErrno(error.nErrno))
            return true;
    return false;
}

CUpdateError CFailureBox::Take(std::optional<std::uint64_t> nBytesNeeded)
{
    CUpdateError box;
    bool bWrongBuild = false;
    bool bBadSignature = false;
    bool bStyled = false;
    for (const CUpdateError& error : m_errors) {
        const std::string strText =
            GameCanCause(error.nErrno) ? error.strText : WithoutGameNotRunningLine(error.strText);
        box.strText += (box.strText.empty() ? "" : "\n") + strText;
        if (!bStyled && (error.nStyle & MB_ICONMASK) != 0) {
            box.nStyle = error.nStyle;
            bStyled = true;
        }
        bWrongBuild |= error.kind == ErrorKind::WrongBuild;
        bBadSignature |= error.kind == ErrorKind::BadSignature;
    }
    if (bWrongBuild)
        box.strText += std::string("\n\n") + kCheckTheBuild;
    if (bBadSignature)
        box.strText += std::string("\n\n") + kDownloadFromPublisher;
    if (IsDiskFull()) {
        constexpr std::uint64_t kMB = 1 << 20;
        box.strText += "\n\n" + (nBytesNeeded ? FreeDiskSpaceText(std::to_string((*nBytesNeeded + kMB - 1) / kMB))
                                              : std::string(kFreeDiskSpace));
    }
    m_errors.clear();
    return box;
}

} // namespace qd4
