// The folders of the user's environment that the engine's options carry.
#pragma once

#include "engine/ApplyOptions.h"

namespace qd4::tool {

// Puts into options what the environment of the user running the command
// tells: the trusted keys' folder in the configuration folder, the folder for
// temporary files and the download folder.
void FillUserFolders(CApplyOptions& options);

} // namespace qd4::tool
