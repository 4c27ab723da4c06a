#include "tools/Commands.h"

#include "engine/CommandBoundary.h"
#include "engine/GameDir.h"
#include "platform/MessageStyle.h"
#include "tools/ConsoleUi.h"
#include "tools/GameDirArg.h"

#include <cstdio>

namespace qd4::tool {
namespace {

const char kUsage[] =
    "usage: qd4tool status GAME_DIR\n"
    "\n"
    "Shows what the dialog shows after choosing GAME_DIR: the installed version\n"
    "from GAME_DIR/update.ini (key Version of section Setting) and the patches\n"
    "found after it. Patch files are looked for in the working directory, not\n"
    "in GAME_DIR.\n"
    "\n"
    "Output: the game information on the first line and the patch information\n"
    "on the second, on standard output.\n"
    "\n"
    "Exit status: 0 when a version was found; 1 when GAME_DIR holds no version\n"
    "(the message goes to standard error); 2 for a usage error.\n";

} // namespace

int RunStatus(const Args& args)
{
    int nExit = 0;
    const std::optional<std::string> strGameDir = ParseGameDirArg(args, "status", kUsage, nExit);
    if (!strGameDir)
        return nExit;

    CConsoleUi ui;
    std::optional<CGameDirState> state;
    if (RunAtCommandBoundary(ui, [&] { state = ExamineGameDir(ui, *strGameDir); }) || !state)
        return 1;
    std::printf("%s\n%s\n", state->strGameInfo.c_str(), state->strPatchInfo.c_str());
    return 0;
}

} // namespace qd4::tool
