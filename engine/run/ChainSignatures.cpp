/*
 * Checks the detached minisign signatures of a patch chain before anything is written.
 * CheckChainSignatures loads the trusted keys and warns once for each stray key file. For each
 * patch in chain order, it takes a copy through copies and finds the signature beside the patch as
 * it was found. CheckPatchSignature then matches the signature's key id against the trusted keys
 * and verifies the copy through VerifyPatchFile. The first refusal stops the run; otherwise the
 * signers' comments are reported once.
 */
#include "engine/run/ChainSignatures.h"

#include "engine/Messages.h"
#include "engine/run/GameDirSession.h"
#include "engine/run/PatchChain.h"
#include "engine/run/PatchCopy.h"
#include "engine/run/TrustedKeys.h"
#include "engine/UpdateUi.h"
#include "platform/FileName.h"
#include "platform/GameDirectory.h"
#include "platform/MessageStyle.h"
#include "platform/Posix.h"

#include <fcntl.h>
#include <sys/stat.h>

namespace qd4 {
namespace {

bool VerifyPatchFile(CPosixCalls& calls, const CFileToRead& patchFile, const CMinisignKey& key,
                     const CMinisignSignature& sig)
{
    // The size that is verified comes from fstat on the same descriptor that is read, so both
    // describe one open file. A failed open, a directory or any other non-regular file counts as
    // not verified.
    CFile fd(calls, patchFile.Open(calls));
    struct stat st;
    if (!fd.IsOpen() || calls.FStat(fd.Get(), &st) != 0 || !S_ISREG(st.st_mode))
        return false;
    return VerifyMinisignFile(calls, fd.Get(), static_cast<std::uint64_t>(st.st_size), key, sig);
}

} // namespace

std::string SignaturePathOf(CPosixCalls& calls, const std::string& strDir, const std::string& strFileName)
{
    return ResolveEntry(calls, strDir, strFileName + ".minisig");
}

CPatchSignature CheckPatchSignature(CPosixCalls& calls, const CFileToRead& patchFile, const CFileToRead& sigFile,
                                    const std::vector<CMinisignKey>& keys)
{
    CPatchSignature result;
    std::string strText;
    // A missing signature file leaves the default state, Unsigned. A signature file that is too
    // large or cannot be read is Bad.
    switch (ReadMinisignText(calls, sigFile, strText)) {
    case MinisignRead::Read: break;
    case MinisignRead::Missing: return result;
    case MinisignRead::TooLarge:
    case MinisignRead::Failed: result.state = SignatureState::Bad; return result;
    }
    result.sig = ParseMinisignSignature(strText);
    if (!result.sig) {
        result.state = SignatureState::Bad;
        return result;
    }
    // Key ids only pick which keys to try, so UnknownKey survives only when no trusted key has the
    // signature's id. A key with that id that fails verification sets Bad, but the loop goes on.
    // With keys A and B both of id 1, A failing and then B passing ends Good with key B.
    result.state = SignatureState::UnknownKey;
    for (const CMinisignKey& key : keys) {
        if (key.keyId != result.sig->keyId)
            continue;
        if (VerifyPatchFile(calls, patchFile, key, *result.sig)) {
            result.state = SignatureState::Good;
            result.key = key;
            return result;
        }
        result.state = SignatureState::Bad;
    }
    return result;
}

CUpdateResult CheckChainSignatures(IUpdateUi& ui, CGameDirSession& session, const std::vector<CPatchFile>& patches,
                                   CChainCopies& copies)
{
    CPosixCalls& calls = *session.Options().pPosix;
    // An unreadable key folder or file stops the run before any patch is copied. An empty key set
    // means signing is not required, and the chain goes on unchecked.
    const CTrustedKeys trusted = LoadTrustedKeys(session.Options());
    for (const std::string& strStray : trusted.strayFiles)
        ui.ShowMessage(StrayKeyFileText(strStray), MB_OK | MB_ICONEXCLAMATION);
    if (!trusted.strBadFile.empty())
        return CUpdateError{TrustedKeyBadText(trusted.strBadFile, trusted.nBadErrno), MB_OK | MB_ICONERROR, 0};
    if (trusted.keys.empty())
        return std::nullopt;

    // Holds one key per patch, in chain order with repeats kept, for the closing message.
    std::vector<CMinisignKey> signers;
    for (std::size_t i = 0; i < patches.size(); ++i) {
        const CPatchFile& patch = patches[i];
        const std::string& strPatchName = patch.strName;
        // Copying and hashing a long chain takes a while, and nothing has
        // been written yet.
        if (ui.IsStopRequested())
            return StoppedError();
        // The copy is taken before the check because the signature is verified over
        // copies.File(i), the bytes later applied, not over the original path.
        if (CUpdateResult error = copies.Take(i))
            return error;
        // The signature lies beside the patch as it was found.
        const CFileToRead sigFile = patch.strRelPath.empty()
                                        ? CFileToRead(SignaturePathOf(calls, patch.strDir, strPatchName))
                                        : CFileToRead(session.GameDir(), strPatchName + ".minisig");
        const CPatchSignature sig = CheckPatchSignature(calls, copies.File(i), sigFile, trusted.keys);
        std::string strRefusal;
        switch (sig.state) {
        case SignatureState::Good: break;
        case SignatureState::Unsigned: strRefusal = SignatureMissingText(strPatchName); break;
        case SignatureState::Bad: strRefusal = SignatureBadText(strPatchName); break;
        case SignatureState::UnknownKey: strRefusal = SignatureUnknownKeyText(strPatchName); break;
        }
        if (!strRefusal.empty())
            return CUpdateError{strRefusal, MB_OK | MB_ICONERROR, 0, ErrorKind::BadSignature};
        // Only Good reaches this line, and Good always sets key.
        signers.push_back(*sig.key);
    }
    // Reached only when every patch passed; with no patches, signers is empty.
    ui.ShowSignatureChecked(SignatureCheckedText(KeyComments(signers)));
    return std::nullopt;
}

} // namespace qd4
