#include "tools/Commands.h"

#include "engine/CommandBoundary.h"
#include "engine/GameDir.h"
#include "engine/UpdateRun.h"
#include "platform/MessageStyle.h"
#include "tools/ConsoleUi.h"
#include "tools/GameDirArg.h"

namespace qd4::tool {
namespace {

const char kUsage[] =
    "usage: qd4tool apply GAME_DIR\n"
    "\n"
    "Does what choosing GAME_DIR in the dialog and pressing Update does: reads\n"
    "the installed version from GAME_DIR/update.ini, then applies every patch\n"
    "file of the working directory that follows it (patch2.0.N.qd4), in rising\n"
    "order, stopping at the first one that fails.\n"
    "\n"
    "Each message the dialog would show in a box goes to standard error, one\n"
    "line each; the request to make sure that the game is not running is\n"
    "printed and the run goes on without waiting. Each patch information text\n"
    "(the patch being applied, the version reached) goes to standard output.\n"
    "\n"
    "Nothing is rolled back: after a failure the patches before the failed one\n"
    "stay applied. Running apply again starts from the version that update.ini\n"
    "then names, so the earlier patches are applied once more before the failed\n"
    "one is retried, unless they carried a new update.ini.\n"
    "\n"
    "Options:\n"
    "  --threads N  decode each patch with N threads (1 to 8); 1 decodes it in\n"
    "               one piece as bzip2 does. Default: one per core, at most 8.\n"
    "\n"
    "Exit status: 0 when every patch was applied; 1 when the directory holds no\n"
    "version, there is nothing to apply, a patch failed or a file error ended\n"
    "the run; 2 for a usage error.\n";

} // namespace

int RunApply(const Args& args)
{
    int nExit = 0;
    CApplyOptions options;
    const std::optional<std::string> strGameDir = ParseGameDirArg(args, "apply", kUsage, nExit, &options.nThreads);
    if (!strGameDir)
        return nExit;

    CConsoleUi ui;
    bool bApplied = false;
    const bool bThrown = RunAtCommandBoundary(ui, [&] {
        // The dialog forgets a directory without a version, so its Update
        // command then finds no directory; the same happens here.
        CGameDirState state;
        if (std::optional<CGameDirState> found = ExamineGameDir(*strGameDir))
            state = std::move(*found);
        else
            ui.ShowMessage(kNoVersionMessage, MB_OK);
        bApplied = RunUpdate(ui, state.strGameDir, state.nCurBuild, state.nLastPatch, options);
    });
    return !bThrown && bApplied ? 0 : 1;
}

} // namespace qd4::tool
