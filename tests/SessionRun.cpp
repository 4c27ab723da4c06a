/*
 * Test helpers that reach the engine through a game-directory session. Each one enters a
 * CGameDirSession and returns false when entering fails; otherwise it runs an update over a chain,
 * one patch file, or one record under that session. The session is a local, so it lasts only for
 * the call. RunUpdateInSession reads the installed build again after a recovery.
 * ApplyPatchInSession checks signatures and takes a private copy before applying.
 * ApplyRecordInSession commits its transaction only on success.
 */
#include "tests/SessionRun.h"

#include "engine/UpdateUi.h"
#include "engine/apply/ApplyPatch.h"
#include "engine/apply/UpdateSec.h"
#include "engine/journal/PatchTransaction.h"
#include "engine/run/ChainSignatures.h"
#include "engine/run/GameDirSession.h"
#include "engine/run/PatchChain.h"
#include "engine/run/PatchCopy.h"
#include "engine/run/UpdateRun.h"
#include "engine/run/Version.h"
#include "platform/FileName.h"

#include <vector>

namespace qd4::test {

bool RunUpdateInSession(IUpdateUi& ui, const std::string& strPatchDir, const std::string& strGameDir, int nCurBuild,
                        int nLastPatch, const CApplyOptions& options)
{
    // The front ends run with no session when no directory was chosen.
    if (strGameDir.empty())
        return RunUpdate(ui, nullptr, {}, nCurBuild, nLastPatch);
    // Entering may take back an unfinished patch, which is why the build can change below.
    CGameDirSession session(ui, strGameDir, options);
    if (!session.IsEntered())
        return false;
    // As the front ends do, the installed build is read again once entering
    // has taken an unfinished patch back.
    if (session.Recovered()) {
        const std::string strVersion = session.ReadInstalledVersion();
        // An empty version leaves nCurBuild as the caller passed it.
        if (!strVersion.empty())
            nCurBuild = BuildOf(ParseVersion(strVersion));
    }
    // The chain is found from the build possibly read again, so a recovery changes which patches
    // run.
    return RunUpdate(ui, &session, FindPatchChain(*options.pPosix, strPatchDir, nCurBuild), nCurBuild, nLastPatch);
}

bool ApplyPatchInSession(IUpdateUi& ui, const std::string& strPatchName, PackedVersion nVersion,
                         const std::string& strPatchDir, const std::string& strGameDir, const CApplyOptions& options)
{
    CGameDirSession session(ui, strGameDir, options);
    if (!session.IsEntered())
        return false;
    // Messages keep the name asked for.
    CPatchFile patch;
    patch.strName = strPatchName;
    patch.strDir = strPatchDir;
    patch.strPath = ResolveEntry(*options.pPosix, strPatchDir, strPatchName);
    const std::vector<CPatchFile> patches{patch};
    CChainCopies copies(session, patches, ui);
    // The copy of patch 0 is taken only when the signatures pass; either error is shown once.
    CUpdateResult error = CheckChainSignatures(ui, session, patches, copies);
    if (!error)
        error = copies.Take(0);
    if (error) {
        ShowError(ui, *error);
        return false;
    }
    // Applies from the private copy, not the resolved path, while messages use the asked-for name.
    return ApplyPatchFile(ui, session.GameDir(), strPatchName, nVersion, copies.File(0), options);
}

bool ApplyRecordInSession(IUpdateUi& ui, const std::string& strPatchName, const std::string& strGameDir,
                          const unsigned char* pSec, const CApplyOptions& options)
{
    CGameDirSession session(ui, strGameDir, options);
    // The record is applied only when entering succeeded.
    return session.IsEntered() && ApplyRecordInSession(ui, session, strPatchName, pSec);
}

bool ApplyRecordInSession(IUpdateUi& ui, CGameDirSession& session, const std::string& strPatchName,
                          const unsigned char* pSec)
{
    CPatchTransaction tx(*session.Options().pPosix, session.GameDir().Fd(), session.GetPath());
    if (const CUpdateResult error = ApplyUpdateSec(strPatchName, session.GameDir(), tx, pSec)) {
        ShowError(ui, *error);
        return false;
    }
    // Reached only when the record applied; on error the transaction is left uncommitted.
    tx.Commit();
    return true;
}

} // namespace qd4::test
