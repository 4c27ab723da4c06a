#include "platform/ProductVersion.h"
#include "platform/Messages.h"
#include "ui/UpdateApp.h"

#include <QFile>
#include <QFileInfo>

#include <csignal>
#include <cstdio>
#include <cstring>

namespace {

const char kUsage[] =
    "usage: QD4Patch [PATCH_FILE_OR_FOLDER]\n"
    "\n"
    "Opens the dialog that applies the patch files of Quellmar (patch2.0.N.qd4)\n"
    "to a game installation. A patch file given names the folder of the\n"
    "patches, and so does a folder. Without one, the patches are looked for in\n"
    "the working directory and, when it holds no next patch, in the game\n"
    "directory chosen in the dialog.\n"
    "\n"
    "Options:\n"
    "  -h, --help     print this help and exit\n"
    "  --version      print the product name and version and exit\n";

} // namespace

int main(int argc, char** argv)
{
    // A write beyond the file-size limit fails with EFBIG, reported and taken
    // back like any other file error, instead of ending the program.
    std::signal(SIGXFSZ, SIG_IGN);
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
    qd4::CUpdateApp app(argc, argv);
    // What Qt left of the command line is ours.
    QString strPatchDir;
    if (argc > 2 || (argc == 2 && argv[1][0] == '-')) {
        std::fprintf(stderr, "QD4Patch: unexpected argument '%s'\n\n%s", argv[argc - 1], kUsage);
        return 2;
    }
    if (argc == 2) {
        const QFileInfo given(QFile::decodeName(argv[1]));
        if (!given.exists()) {
            std::fprintf(stderr, "QD4Patch: %s: %s\n", argv[1], qd4::kNoSuchFileOrDir);
            return 2;
        }
        strPatchDir = given.isDir() ? given.absoluteFilePath() : given.absolutePath();
    }
    app.InitInstance(strPatchDir);
    return 0;
}
