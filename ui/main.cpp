#include "engine/Messages.h"
#include "platform/HeapThresholds.h"
#include "platform/ProductVersion.h"
#include "ui/UpdateApp.h"

#include <QFile>
#include <QFileInfo>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

const char kUsage[] =
    "usage: QD4Patch [PATCH_FILE_OR_FOLDER...]\n"
    "\n"
    "Opens the dialog that applies the patch files of Quellmar (patch2.0.N.qd4)\n"
    "to a game installation. A patch file given names the folder of the\n"
    "patches, and so does a folder; of several, the first names it. Without\n"
    "one, the patches are looked for in the working directory, then in the\n"
    "game directory chosen in the dialog, then in the desktop's download\n"
    "folder. The game directory chosen last is kept in\n"
    "$XDG_CONFIG_HOME/qd4patch/gamedir and looked at on the next start.\n"
    "\n"
    "Options:\n"
    "  -h, --help     print this help and exit\n"
    "  --version      print the product name and version and exit\n";

// Whether Qt has somewhere to show the dialog: a platform named outright
// (offscreen, xcb, wayland), or a display of X or Wayland.
bool HasDisplay()
{
    for (const char* pszName : {"QT_QPA_PLATFORM", "DISPLAY", "WAYLAND_DISPLAY"}) {
        const char* pszValue = std::getenv(pszName);
        if (pszValue && *pszValue)
            return true;
    }
    return false;
}

} // namespace

int main(int argc, char** argv)
{
    // A write beyond the file-size limit fails with EFBIG, reported and taken
    // back like any other file error, instead of ending the program.
    std::signal(SIGXFSZ, SIG_IGN);
    qd4::UseFixedHeapThresholds();
    // Before Qt starts, so that these work without a display.
    for (int i = 1; i < argc; ++i) {
        if (!std::strcmp(argv[i], "--version")) {
            std::puts(qd4::kVersionLine);
            return std::fflush(stdout) == 0 ? 0 : 1;
        }
        if (!std::strcmp(argv[i], "--help") || !std::strcmp(argv[i], "-h")) {
            std::fputs(kUsage, stdout);
            return std::fflush(stdout) == 0 ? 0 : 1;
        }
    }
    // Qt would abort with its own English text and a core dump.
    if (!HasDisplay()) {
        std::fputs("QD4Patch: no display to open the dialog on (DISPLAY and WAYLAND_DISPLAY are not set); "
                   "use qd4tool on a terminal\n",
                   stderr);
        return 1;
    }
    qd4::CUpdateApp app(argc, argv);
    // What Qt left of the command line is ours. A file manager opening
    // several patches at once (the .desktop file's %F) hands them all here,
    // and they make one dialog.
    QString strPatchDir;
    for (int i = 1; i < argc; ++i) {
        if (argv[i][0] == '-') {
            std::fprintf(stderr, "QD4Patch: unexpected argument '%s'\n\n%s", argv[i], kUsage);
            return 2;
        }
        const QFileInfo given(QFile::decodeName(argv[i]));
        if (!given.exists()) {
            std::fprintf(stderr, "QD4Patch: %s: %s\n", argv[i], qd4::kNoSuchFileOrDir);
            return 2;
        }
        if (strPatchDir.isEmpty())
            strPatchDir = given.isDir() ? given.absoluteFilePath() : given.absolutePath();
    }
    app.InitInstance(strPatchDir);
    return 0;
}
