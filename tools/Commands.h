// The subcommands of qd4tool. Each takes the arguments after its own name and
// returns the process's exit status: 0 success, 1 failure, 2 usage error.
#pragma once

#include <string>
#include <vector>

namespace qd4::tool {

using Args = std::vector<std::string>;

int RunStatus(const Args& args); // status GAME_DIR
int RunApply(const Args& args);  // apply GAME_DIR
int RunMake(const Args& args);   // make OLD_DIR NEW_DIR BUILD -o FILE [-1..-9]
int RunList(const Args& args);   // list FILE [--json]

} // namespace qd4::tool
