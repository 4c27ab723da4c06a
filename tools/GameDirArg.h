// The argument handling that `status` and `apply` share: exactly one
// GAME_DIR, or --help.
#pragma once

#include "tools/Commands.h"

#include <optional>

namespace qd4::tool {

// The game directory of args. Otherwise prints pszUsage (to stdout for
// --help, to stderr with the complaint for anything else) and gives the exit
// status through nExit: 0 after --help, 2 for a usage error.
// With pThreads, "--threads N" (N from 1 to 8) is taken too and N stored
// there; without it stays 0.
std::optional<std::string> ParseGameDirArg(const Args& args, const char* pszCommand, const char* pszUsage,
                                           int& nExit, unsigned* pThreads = nullptr);

} // namespace qd4::tool
