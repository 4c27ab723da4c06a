// The subcommands of qd4tool. Each Add...Command declares its subcommand on
// app once (operands, options, help) and, when the command line chooses it,
// sets run to the command. run returns the process's exit status: 0 success,
// 1 failure. Usage errors never reach it.
#pragma once

#include <functional>

namespace CLI {
class App;
}

namespace qd4::tool {

using CommandRun = std::function<int()>;

void AddStatusCommand(CLI::App& app, CommandRun& run); // status GAME_DIR
void AddApplyCommand(CLI::App& app, CommandRun& run);  // apply GAME_DIR
void AddMakeCommand(CLI::App& app, CommandRun& run);   // make OLD_DIR NEW_DIR BUILD -o FILE [-1..-9]
void AddListCommand(CLI::App& app, CommandRun& run);   // list FILE [--json]
void AddVerifyCommand(CLI::App& app, CommandRun& run); // verify [--patches DIR] GAME_DIR [--json]
void AddSignCommand(CLI::App& app, CommandRun& run);   // sign --key SECRET PATCH

} // namespace qd4::tool
