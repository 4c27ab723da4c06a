// qd4tool: the update engine on the command line.
#include "tools/Commands.h"

#include <cstdio>
#include <cstring>

namespace {

const char kUsage[] =
    "usage: qd4tool COMMAND ARGS...\n"
    "\n"
    "  status GAME_DIR        show the installed version and the patches found\n"
    "                         in the working directory\n"
    "  apply GAME_DIR         apply every newer patch of the working directory\n"
    "  make OLD NEW BUILD -o FILE [-1..-9]\n"
    "                         write the patch of BUILD that takes OLD to NEW\n"
    "  list FILE [--json]     show a patch file's header and records\n"
    "\n"
    "Run 'qd4tool COMMAND --help' for more about one command.\n";

} // namespace

int main(int argc, char** argv)
{
    using namespace qd4::tool;
    if (argc < 2) {
        std::fputs(kUsage, stderr);
        return 2;
    }
    if (!std::strcmp(argv[1], "--help") || !std::strcmp(argv[1], "-h") || !std::strcmp(argv[1], "help")) {
        std::fputs(kUsage, stdout);
        return 0;
    }
    Args args(argv + 2, argv + argc);
    if (!std::strcmp(argv[1], "status"))
        return RunStatus(args);
    if (!std::strcmp(argv[1], "apply"))
        return RunApply(args);
    if (!std::strcmp(argv[1], "make"))
        return RunMake(args);
    if (!std::strcmp(argv[1], "list"))
        return RunList(args);
    std::fprintf(stderr, "qd4tool: unknown command '%s'\n\n%s", argv[1], kUsage);
    return 2;
}
