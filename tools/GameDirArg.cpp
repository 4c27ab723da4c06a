#include "tools/GameDirArg.h"

#include <CLI/CLI.hpp>

namespace qd4::tool {

void AddGameDirOperand(CLI::App& sub, std::string& strGameDir)
{
    sub.add_option("GAME_DIR", strGameDir, "the game's installation directory, the one that holds update.ini")
        ->required()
        ->check(CLI::Validator([](const std::string& str) { return str.empty() ? "must not be empty" : ""; }, ""));
}

} // namespace qd4::tool
