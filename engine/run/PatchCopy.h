// A patch file taken into the program's own hands: read once, through one
// descriptor, into a private file of the session's folder that no one else
// can open or change. Its signature, its manifest and its body are all read
// from that copy, so the bytes checked are the bytes applied, whatever
// happens to the file it came from (a rename, a link swapped in, a rewrite
// in place, a file system that serves other bytes on a second read).
#pragma once

#include "engine/run/PatchChain.h"
#include "engine/UpdateError.h"
#include "platform/File.h"
#include "platform/FileToRead.h"

#include <cstdint>
#include <functional>
#include <optional>
#include <vector>

namespace qd4 {

class CGameDirSession;
class CPosixCalls;
class IUpdateUi;

enum class PatchCopyResult {
    Copied,
    Unreadable, // the patch could not be opened or read, or is no regular file
    Changed,    // the patch changed while it was read
    NotSaved,   // the copy could not be made or written
    Stopped,    // the user asked to stop while it was made
};

class CPatchCopy {
public:
    // Every call goes through calls, which outlives the object.
    explicit CPatchCopy(CPosixCalls& calls) : m_calls(calls) {}
    CPatchCopy(CPatchCopy&&) = default;

    // Opens source once and copies it into a new file of the folder
    // nFolderFd that has no name (or loses it at once: see kCopyPrefix),
    // mode 0600. Changed when, once copied, the source is no longer the
    // file it was when opened, its length or times have moved, or it gave
    // more or fewer bytes than its length. errno is kept in Errno for
    // Unreadable and NotSaved. stopRequested, when given, is asked between
    // pieces of a megabyte: a large patch on a slow disk takes a while.
    PatchCopyResult Make(int nFolderFd, const CFileToRead& source,
                         const std::function<bool()>& stopRequested = {});

    // The copy, to be read as the patch. REQUIRES: Make gave Copied.
    CFileToRead File() const { return CFileToRead::Held(m_fd.Get()); }
    std::uint64_t Size() const { return m_nSize; }
    int Errno() const { return m_nErrno; }

private:
    PatchCopyResult Fail(PatchCopyResult result);
    int CreatePrivateFile(int nFolderFd);

    CPosixCalls& m_calls;
    CFile m_fd;
    std::uint64_t m_nSize = 0;
    int m_nErrno = 0;
};

// The copies of the patches of one run, each made when first needed and
// kept until released, or until the object goes.
class CChainCopies {
public:
    // pSession and patches outlive the object; so does ui, whose stop
    // request ends a copy under way.
    CChainCopies(CGameDirSession& session, const std::vector<CPatchFile>& patches, IUpdateUi& ui)
        : m_session(session), m_patches(patches), m_ui(ui), m_copies(patches.size())
    {
    }

    // Copies patches[i] (found as FileToReadOf finds it) into the session's
    // private folder, or where that cannot hold it into the system's folder
    // for temporary files (the options' strTempDir), unless that is done; the
    // message that stops the run when it cannot be copied, or an error of
    // kind ErrorKind::Stopped, with no text, when the user asked to stop.
    CUpdateResult Take(std::size_t i);
    // REQUIRES: Take(i) gave nothing.
    CFileToRead File(std::size_t i) const { return m_copies[i]->File(); }
    // The copy goes, and its space with it.
    void Release(std::size_t i) { m_copies[i].reset(); }

private:
    CGameDirSession& m_session;
    const std::vector<CPatchFile>& m_patches;
    IUpdateUi& m_ui;
    std::vector<std::optional<CPatchCopy>> m_copies;
};

} // namespace qd4
