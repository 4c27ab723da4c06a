/*
 * Implements the `status` subcommand, which prints what the dialog would show for a game
 * directory. The CLI fills a shared CStatusArgs, and its callback stores a run that calls
 * RunStatus. RunStatus fills the user folders into default apply options and examines GAME_DIR
 * with a console UI. It then prints the game and patch lines on stdout, and the patch folder and
 * trusted keys on stderr, each passed through Printable.
 */
#include "tools/Commands.h"

#include "engine/run/GameDir.h"
#include "platform/MessageStyle.h"
#include "tools/ConsoleUi.h"
#include "tools/GameDirArg.h"
#include "tools/Printable.h"
#include "tools/UserFolders.h"

#include <CLI/CLI.hpp>

#include <cstdio>
#include <memory>

namespace qd4::tool {
namespace {

const char kAbout[] =
    "Shows what the dialog shows after choosing GAME_DIR: the installed version\n"
    "from GAME_DIR/update.ini (key Version of section Setting) and the patches\n"
    "found after it. Patch files are looked for in the folder that --patches\n"
    "names; without it, in the working directory, and when that holds no next\n"
    "patch, in GAME_DIR.\n"
    "\n"
    "Output: the game information on the first line and the patch information\n"
    "on the second, on standard output; the folder the patches were looked for\n"
    "in (\"补丁目录：DIR\") and the keys a run would trust (\"受信任的公钥：…\",\n"
    "or that none is) on standard error.\n"
    "\n"
    "Exit status: 0 when a version was found; 1 when GAME_DIR holds no version\n"
    "(the message goes to standard error); 2 for a usage error.";

// What the command line gives the command.
struct CStatusArgs {
    std::string strGameDir;
    std::string strPatchDir;
};

int RunStatus(const CStatusArgs& args)
{
    CConsoleUi ui;
    CApplyOptions options;
    FillUserFolders(options);
    const std::optional<CGameDirState> state = ExamineGameDir(ui, args.strPatchDir, args.strGameDir, nullptr, options);
    // When no version is found, the message reaches stderr through ui, and the command exits with
    // 1.
    if (!state)
        return 1;
    std::printf("%s\n%s\n", Printable(state->strGameInfo).c_str(), Printable(state->strPatchInfo).c_str());
    // Flushing stdout before writing to stderr keeps the four lines in order when both streams
    // share a terminal.
    std::fflush(stdout);
    std::fprintf(stderr, "%s\n%s\n", Printable(FormatPatchDirInfo(*state)).c_str(),
                 Printable(state->strTrustedKeys, true).c_str());
    return 0;
}

} // namespace

void AddStatusCommand(CLI::App& app, CommandRun& run)
{
    CLI::App* sub = app.add_subcommand("status", "show the installed version and the patches found in the "
                                                 "patch folder");
    sub->footer(kAbout);
    auto args = std::make_shared<CStatusArgs>();
    AddGameDirOperand(*sub, args->strGameDir);
    AddPatchDirOption(*sub, args->strPatchDir);
    // Same deferred pattern as the other commands: parsing only stores the run.
    sub->callback([&run, args] { run = [args] { return RunStatus(*args); }; });
}

} // namespace qd4::tool
