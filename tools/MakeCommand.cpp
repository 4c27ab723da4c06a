#include "tools/Commands.h"

#include "tools/PatchMaker.h"

#include "engine/Version.h"

#include <chrono>
#include <cstdio>
#include <unistd.h>

namespace qd4::tool {
namespace {

const char kUsage[] =
    "usage: qd4tool make OLD_DIR NEW_DIR BUILD -o FILE [-1..-9]\n"
    "\n"
    "Writes FILE, the patch of build BUILD (1 to 65535): applied to a game\n"
    "directory equal to OLD_DIR, it makes the directory equal to NEW_DIR and\n"
    "brings it to version 2.0.BUILD. Name FILE patch2.0.BUILD.qd4 so that the\n"
    "update program finds it, and put an update.ini with Version=2.0.BUILD in\n"
    "section [Setting] into NEW_DIR: the program itself never writes the new\n"
    "version.\n"
    "\n"
    "A new file is carried whole. A changed file is carried as the byte runs\n"
    "that changed when that is at most half its size, and whole otherwise.\n"
    "Unchanged files are left out. Names are stored in GBK with '/' between\n"
    "levels; records are sorted by name, so equal trees give equal files.\n"
    "\n"
    "  -o FILE   the patch file to write; it appears only when complete\n"
    "  -1..-9    bzip2 block size, in units of 100 kB (default -9)\n"
    "\n"
    "A patch cannot delete: files only in OLD_DIR, and empty directories, are\n"
    "listed as warnings. A name that GBK cannot hold, a symbolic link, a file\n"
    "of 2 GiB or more, or a file where the other tree has a directory is an\n"
    "error, and no patch file is written.\n"
    "\n"
    "Progress goes to standard error when it is a terminal; the summary goes\n"
    "to standard output.\n"
    "\n"
    "Exit status: 0 when the patch was written; 1 when it could not be; 2 for\n"
    "a usage error.\n";

int UsageError(const std::string& strWhat)
{
    std::fprintf(stderr, "qd4tool make: %s\n\n%s", strWhat.c_str(), kUsage);
    return 2;
}

// Digits only: "16" is a build, "+16", "1e3" and "16 " are not.
bool ParseBuild(const std::string& str, int& nBuild)
{
    const std::optional<int> n = ParseBuildNumber(str);
    if (!n || *n < 1)
        return false;
    nBuild = *n;
    return true;
}

double Mib(std::uint64_t n)
{
    return static_cast<double>(n) / (1024.0 * 1024.0);
}

// One line, rewritten in place, at most ten times a second.
class CProgressLine {
public:
    void Show(const CMakeProgress& p)
    {
        auto now = std::chrono::steady_clock::now();
        if (p.nFilesDone != p.nFiles && now - m_last < std::chrono::milliseconds(100))
            return;
        m_last = now;
        std::fprintf(stderr, "\rqd4tool make: %zu of %zu files, %.1f of %.1f MiB ", p.nFilesDone, p.nFiles,
                     Mib(p.nBytesDone), Mib(p.nBytes));
        std::fflush(stderr);
        m_bShown = true;
    }
    void End()
    {
        if (m_bShown)
            std::fputs("\n", stderr);
    }

private:
    std::chrono::steady_clock::time_point m_last{};
    bool m_bShown = false;
};

} // namespace

int RunMake(const Args& args)
{
    CMakeOptions options;
    std::vector<std::string> positional;
    bool bOutput = false;
    for (std::size_t i = 0; i < args.size(); ++i) {
        const std::string& arg = args[i];
        if (arg == "--help" || arg == "-h") {
            std::fputs(kUsage, stdout);
            return 0;
        }
        if (arg == "-o") {
            if (i + 1 == args.size())
                return UsageError("-o needs a file name");
            options.strOutput = args[++i];
            bOutput = true;
        } else if (arg.size() == 2 && arg[0] == '-' && arg[1] >= '1' && arg[1] <= '9') {
            options.nBlockSize = arg[1] - '0';
        } else if (arg.size() > 1 && arg[0] == '-') {
            return UsageError("unknown option '" + arg + "'");
        } else {
            positional.push_back(arg);
        }
    }
    if (positional.size() != 3)
        return UsageError("expected OLD_DIR NEW_DIR BUILD");
    if (!bOutput || options.strOutput.empty())
        return UsageError("-o FILE is missing");
    if (!ParseBuild(positional[2], options.nBuild))
        return UsageError("BUILD must be a number from 1 to 65535, not '" + positional[2] + "'");
    options.strOldDir = positional[0];
    options.strNewDir = positional[1];

    CProgressLine line;
    std::function<void(const CMakeProgress&)> onProgress;
    if (::isatty(STDERR_FILENO))
        onProgress = [&line](const CMakeProgress& p) { line.Show(p); };
    CMakeSummary summary;
    try {
        summary = MakePatch(options, onProgress);
    } catch (const CMakeError& e) {
        line.End();
        std::fprintf(stderr, "qd4tool make: %s\n", e.what());
        return 1;
    }
    line.End();
    for (const std::string& strWarning : summary.warnings)
        std::fprintf(stderr, "qd4tool make: warning: %s\n", strWarning.c_str());
    std::printf("%s: version 2.0.%d; %zu ADDF (%zu new, %zu replaced), %zu MODI, %zu unchanged left out; "
                "%llu bytes before compression, %llu after\n",
                options.strOutput.c_str(), options.nBuild, summary.nNew + summary.nReplaced, summary.nNew,
                summary.nReplaced, summary.nModified, summary.nUnchanged,
                static_cast<unsigned long long>(summary.nBodyBytes),
                static_cast<unsigned long long>(summary.nFileBytes));
    return 0;
}

} // namespace qd4::tool
