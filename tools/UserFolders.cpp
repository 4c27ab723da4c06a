/*
 * Fills the engine's apply options with the running user's trusted-key, temporary and download
 * folders.
 */
#include "tools/UserFolders.h"

#include "platform/UserDirs.h"

namespace qd4::tool {

void FillUserFolders(CApplyOptions& options)
{
    options.trustedKeyDirs = TrustedKeyDirsFor(UserConfigHome());
    options.strTempDir = UserTempDir();
    options.strDownloadDir = UserDownloadDir();
}

} // namespace qd4::tool
