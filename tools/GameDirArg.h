// The operand that `status` and `apply` share.
#pragma once

#include <string>

namespace CLI {
class App;
}

namespace qd4::tool {

// Declares GAME_DIR, required and not empty, on sub, stored into strGameDir.
void AddGameDirOperand(CLI::App& sub, std::string& strGameDir);

} // namespace qd4::tool
