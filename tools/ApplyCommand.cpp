#include "tools/Commands.h"

#include "engine/run/GameDir.h"
#include "engine/run/UpdateRun.h"
#include "platform/MessageStyle.h"
#include "tools/ConsoleUi.h"
#include "tools/GameDirArg.h"

#include <CLI/CLI.hpp>

#include <memory>

namespace qd4::tool {
namespace {

const char kAbout[] =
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
    "Each patch lands whole or not at all: a patch that fails is taken back,\n"
    "and the patches before it stay applied. An unfinished patch of an earlier\n"
    "run (a crash, a power cut) is taken back first. Running apply again starts\n"
    "from the version that update.ini then names. Only one program at a time\n"
    "works on a game directory; a second one is refused.\n"
    "\n"
    "When any public key is trusted (minisign .pub files in\n"
    "/etc/qd4patch/trusted-keys/ or $XDG_CONFIG_HOME/qd4patch/trusted-keys/,\n"
    "or named by --trusted-key), every patch of the chain must carry a good\n"
    "signature by one of them, patch2.0.N.qd4.minisig beside it; otherwise\n"
    "nothing is written.\n"
    "\n"
    "Exit status: 0 when every patch was applied; 1 when the directory holds no\n"
    "version, there is nothing to apply, another program is at work there, a\n"
    "patch failed or a file error ended the run; 2 for a usage error.";

// What the command line gives the command.
struct CApplyArgs {
    std::string strGameDir;
    CApplyOptions options;
};

int RunApply(const CApplyArgs& args)
{
    CConsoleUi ui;
    // The dialog forgets a directory without a version, so its Update
    // command then finds no directory; the same happens here. Another
    // program at work, or a patch that could not be taken back, ends the
    // command before anything is touched.
    CGameDirState state;
    GameDirRefusal refusal = GameDirRefusal::NoVersion;
    if (std::optional<CGameDirState> found = ExamineGameDir(ui, ".", args.strGameDir, &refusal))
        state = std::move(*found);
    else if (refusal != GameDirRefusal::NoVersion)
        return 1;
    return RunUpdate(ui, ".", state.strGameDir, state.nCurBuild, state.nLastPatch, args.options) ? 0 : 1;
}

} // namespace

void AddApplyCommand(CLI::App& app, CommandRun& run)
{
    CLI::App* sub = app.add_subcommand("apply", "apply every newer patch of the working directory");
    sub->footer(kAbout);
    auto args = std::make_shared<CApplyArgs>();
    AddGameDirOperand(*sub, args->strGameDir);
    sub->add_option("--threads", args->options.nThreads,
                    "decode each patch with N threads (1 to 8); 1 decodes it in one piece as bzip2 does; "
                    "default: one per core, at most 8")
        ->check(CLI::Range(1, 8).description(""))
        ->type_name("N");
    sub->add_option("--trusted-key", args->options.trustedKeyFiles,
                    "trust the minisign public key FILE as well (may be repeated)")
        ->type_name("FILE")
        ->allow_extra_args(false);
    sub->callback([&run, args] { run = [args] { return RunApply(*args); }; });
}

} // namespace qd4::tool
