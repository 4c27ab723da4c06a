#include "tools/Commands.h"

#include "engine/run/GameDir.h"
#include "engine/run/UpdateRun.h"
#include "platform/MessageStyle.h"
#include "tools/ConsoleUi.h"
#include "tools/DryRun.h"
#include "tools/GameDirArg.h"
#include "tools/Printable.h"
#include "tools/StopSignals.h"
#include "tools/UserFolders.h"

#include <CLI/CLI.hpp>

#include <cstdio>
#include <memory>

namespace qd4::tool {
namespace {

const char kAbout[] =
    "Does what choosing GAME_DIR in the dialog and pressing Update does: reads\n"
    "the installed version from GAME_DIR/update.ini, then applies every patch\n"
    "file that follows it (patch2.0.N.qd4), in rising order, stopping at the\n"
    "first one that fails. The patch files are looked for in the folder that\n"
    "--patches names; without it, in the working directory, and when that\n"
    "holds no next patch, in GAME_DIR.\n"
    "\n"
    "Each message the dialog would show in a box goes to standard error, one\n"
    "line each; the request to make sure that the game is not running is\n"
    "printed and the run goes on without waiting. Each patch information text\n"
    "(the patch being applied, the version reached) goes to standard output.\n"
    "\n"
    "Each patch lands whole or not at all: a patch that fails is taken back,\n"
    "and the patches before it stay applied. An unfinished patch of an earlier\n"
    "run (a crash, a power cut) is taken back first. Running apply again starts\n"
    "from the version that update.ini then names. Only one program at a time\n"
    "works on a game directory; a second one is refused.\n"
    "\n"
    "--dry-run decodes every patch without writing anything and prints, per\n"
    "patch, the files it would add, replace and edit, the folders it would\n"
    "make, the bytes it would write and the extra space it needs at most while\n"
    "it is applied; then the peak over the chain against the free space of\n"
    "GAME_DIR's file system. It exits with 1 and \"磁盘空间不足\" when that does\n"
    "not fit. An unfinished patch of an earlier run is still taken back first.\n"
    "\n"
    "Ctrl-C (SIGINT), SIGTERM and SIGHUP stop the run at once, even inside a\n"
    "large file: the patch under way is taken back (\"正在撤销 patch2.0.N.qd4\"),\n"
    "then apply exits with 128 + the signal's number (130 for Ctrl-C, 143 for\n"
    "SIGTERM). A second Ctrl-C does not cut the undo short.\n"
    "\n"
    "When any public key is trusted (minisign .pub files in\n"
    "/etc/qd4patch/trusted-keys/ or $XDG_CONFIG_HOME/qd4patch/trusted-keys/,\n"
    "or named by --trusted-key), every patch of the chain must carry a good\n"
    "signature by one of them, patch2.0.N.qd4.minisig beside it; otherwise\n"
    "nothing is written.\n"
    "\n"
    "Exit status: 0 when every patch was applied, or when there is nothing to\n"
    "apply; 1 when the directory holds no version, another program is at work\n"
    "there, a patch failed or a file error ended the run; 2 for a usage error;\n"
    "128 + the signal's number after a stop.";

// What the command line gives the command.
struct CApplyArgs {
    std::string strGameDir;
    std::string strPatchDir;
    bool bDryRun = false;
    CApplyOptions options;
};

int RunApply(const CApplyArgs& args)
{
    const CStopSignals stopSignals;
    CConsoleUi ui;
    // The dialog forgets a directory without a version, so its Update
    // command then finds no directory; the same happens here. Another
    // program at work, or a patch that could not be taken back, ends the
    // command before anything is touched.
    CGameDirState state;
    GameDirRefusal refusal = GameDirRefusal::NoVersion;
    CApplyOptions options = args.options;
    FillUserFolders(options);
    // One session, and so one lock, from the first look to the end of the run.
    if (std::optional<CGameDirState> found =
            ExamineGameDir(ui, args.strPatchDir, args.strGameDir, &refusal, options))
        state = std::move(*found);
    else if (refusal != GameDirRefusal::NoVersion)
        return 1;
    if (args.bDryRun) {
        if (state.strGameDir.empty())
            return 1;
        std::printf("%s\n", Printable(state.strPatchInfo).c_str());
        return RunDryRun(*state.pSession, state.chain);
    }
    if (RunUpdate(ui, state.pSession.get(), state.chain, state.nCurBuild, state.nLastPatch))
        return 0;
    // Up to date is no failure, as with apt: a directory with a version and
    // nothing to apply says so and ends well.
    if (state.pSession && ui.Outcome() == RunOutcome::Refused)
        return 0;
    // A stop has taken the patch under way back: the status a shell expects
    // of a program its signal ended.
    return CStopSignals::Caught() ? 128 + CStopSignals::Caught() : 1;
}

} // namespace

void AddApplyCommand(CLI::App& app, CommandRun& run)
{
    CLI::App* sub = app.add_subcommand("apply", "apply every newer patch found");
    sub->footer(kAbout);
    auto args = std::make_shared<CApplyArgs>();
    AddGameDirOperand(*sub, args->strGameDir);
    AddPatchDirOption(*sub, args->strPatchDir);
    sub->add_flag("--dry-run", args->bDryRun,
                  "change nothing: decode the patches and show what they would add, replace and edit, and the "
                  "space they need against the free space");
    sub->add_option("--threads", args->options.nThreads,
                    "decode each patch with N threads (1 to 8); 1 decodes it in one piece as bzip2 does; "
                    "default: one per core, at most 8")
        ->check(CLI::Validator(
            [](const std::string& str) {
                return str.size() == 1 && str[0] >= '1' && str[0] <= '8'
                           ? std::string()
                           : "N must be a whole number from 1 to 8, not '" + str + "'";
            },
            ""))
        ->type_name("N");
    sub->add_option("--trusted-key", args->options.trustedKeyFiles,
                    "trust the minisign public key FILE as well (may be repeated)")
        ->type_name("FILE")
        ->allow_extra_args(false);
    sub->callback([&run, args] { run = [args] { return RunApply(*args); }; });
}

} // namespace qd4::tool
