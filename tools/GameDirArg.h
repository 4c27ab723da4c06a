// The operand and option that `status` and `apply` share.
#pragma once

#include <string>

namespace CLI {
class App;
}

namespace qd4::tool {

// Declares GAME_DIR, required and not empty, on sub, stored into strGameDir.
void AddGameDirOperand(CLI::App& sub, std::string& strGameDir);

// Declares --patches DIR on sub, stored into strPatchDir; left empty, the
// patches are looked for in the working directory, then in GAME_DIR, then in
// the desktop's download folder.
void AddPatchDirOption(CLI::App& sub, std::string& strPatchDir);

} // namespace qd4::tool
