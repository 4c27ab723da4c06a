/*
 * Declares the GAME_DIR operand and the --patches option on a CLI11 subcommand, each bound to the
 * caller's string. One validator rejects empty text for both: CLI11 accepts a value when the
 * validator returns an empty string and otherwise reports the returned text.
 */
#include "tools/GameDirArg.h"

#include <CLI/CLI.hpp>

namespace qd4::tool {

void AddGameDirOperand(CLI::App& sub, std::string& strGameDir)
{
    sub.add_option("GAME_DIR", strGameDir, "the game's installation directory, the one that holds update.ini")
        ->required()
        ->check(CLI::Validator([](const std::string& str) { return str.empty() ? "must not be empty" : ""; }, ""));
}

void AddPatchDirOption(CLI::App& sub, std::string& strPatchDir)
{
    sub.add_option("--patches", strPatchDir,
                   "look for the patch files in DIR; default: the working directory, then GAME_DIR, then "
                   "the desktop's download folder (XDG_DOWNLOAD_DIR), the first that holds the next patch")
        ->type_name("DIR")
        ->check(CLI::Validator([](const std::string& str) { return str.empty() ? "must not be empty" : ""; }, ""));
}

} // namespace qd4::tool
