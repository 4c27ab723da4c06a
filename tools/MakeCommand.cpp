/*
 * Registers the "make" subcommand with CLI11 and runs it. Arguments are validated into one
 * CMakeOptions that the option handlers and the callback share, and the callback only stores a
 * closure in run, which later calls RunMake. RunMake calls MakePatch with a progress line on
 * standard error when that is a terminal, prints warnings and a summary, and turns a CMakeError
 * into exit status 1.
 */
#include "tools/Commands.h"

#include "engine/format/BodyCompressor.h"
#include "engine/run/Version.h"
#include "platform/HeapThresholds.h"
#include "tools/PatchMaker.h"
#include "tools/Printable.h"

#include <CLI/CLI.hpp>

#include <chrono>
#include <cstdio>
#include <memory>
#include <unistd.h>

namespace qd4::tool {
namespace {

// Shown as the footer of the subcommand's help. It states what MakePatch does, so it has to change
// when MakePatch does.
const char kAbout[] =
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
    "After the compressed stream comes a manifest: each record's target with\n"
    "the length and BLAKE2b hash an edited file must have before and every\n"
    "target after, every file of NEW_DIR, the bytes written and the peak extra\n"
    "space. The update program checks it; readers that stop at the stream's\n"
    "end never see it. --no-manifest leaves it out; the records are the same.\n"
    "\n"
    "A patch cannot delete: files only in OLD_DIR, and empty directories, are\n"
    "listed as warnings. A name that GBK cannot hold, a symbolic link, a file\n"
    "of 2 GiB or more, or a file where the other tree has a directory is an\n"
    "error, and no patch file is written.\n"
    "\n"
    "The body is compressed as one bzip2 stream whose blocks are compressed\n"
    "side by side on --threads N threads (default: one per core), while files\n"
    "are hashed and compared ahead on them. The patch is byte for byte the\n"
    "same for every N, and the same as bzip2 alone would write.\n"
    "\n"
    "Progress goes to standard error when it is a terminal; the summary goes\n"
    "to standard output.\n"
    "\n"
    "Exit status: 0 when the patch was written; 1 when it could not be; 2 for\n"
    "a usage error.";

// Digits only: "16" is a build, "+16", "1e3" and "16 " are not.
std::string CheckBuild(const std::string& str)
{
    // Zero gets through the parse but is refused here. An empty string returned tells CLI11 that
    // the value is valid.
    const std::optional<int> n = ParseBuildNumber(str);
    if (!n || *n < 1)
        return "must be a number from 1 to 65535, not '" + str + "'";
    return {};
}

// Digits only, as for the build.
std::string CheckThreads(const std::string& str)
{
    // Allowing at most three digits keeps std::stoul from overflowing. An empty or non-digit
    // string becomes 0, which then fails the range check; "016" is read as 16.
    const bool bDigits = !str.empty() && str.size() <= 3 && str.find_first_not_of("0123456789") == std::string::npos;
    const unsigned long n = bDigits ? std::stoul(str) : 0;
    if (n < 1 || n > kMaxCompressThreads)
        return "N must be a whole number from 1 to " + std::to_string(kMaxCompressThreads) + ", not '" + str + "'";
    return {};
}

// Bytes as mebibytes for display: 1572864 bytes gives 1.5.
double Mib(std::uint64_t n)
{
    return static_cast<double>(n) / (1024.0 * 1024.0);
}

// One line, rewritten in place, at most ten times a second.
class CProgressLine {
public:
    // An update within 100 ms of the last one shown is skipped, unless every file is done, so the
    // final count always reaches the screen.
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
    // Ends the progress line so that the text after it starts on a line of its own. It writes
    // nothing if no line was shown, which is the case when stderr is not a terminal.
    void End()
    {
        if (m_bShown)
            std::fputs("\n", stderr);
    }

private:
    std::chrono::steady_clock::time_point m_last{};
    bool m_bShown = false;
};

int RunMake(const CMakeOptions& options)
{
    // Every file is read, hashed and compared through buffers of up to a
    // megabyte on several threads, and every block compressed through a few;
    // an arena's free top given back after each would be faulted in again
    // for the next (a tenth of the CPU time on many small files). What is
    // kept stays below what the threads hold at their peak anyway.
    KeepFreedMemory(std::size_t(32) << 20);
    CProgressLine line;
    std::function<void(const CMakeProgress&)> onProgress;
    // When stderr is not a terminal, onProgress stays empty and MakePatch makes no progress calls.
    if (::isatty(STDERR_FILENO))
        onProgress = [&line](const CMakeProgress& p) { line.Show(p); };
    CMakeSummary summary;
    try {
        summary = MakePatch(options, onProgress);
    } catch (const CMakeError& e) {
        // The progress line is ended before the error is printed, so the message does not run on
        // after "\r" and the counts.
        line.End();
        std::fprintf(stderr, "qd4tool make: %s\n", Printable(e.what()).c_str());
        return 1;
    }
    line.End();
    for (const std::string& strWarning : summary.warnings)
        std::fprintf(stderr, "qd4tool make: warning: %s\n", Printable(strWarning).c_str());
    // The ADDF count is new plus replaced. "After" is nFileBytes, the written file's size read
    // back from disk, so the header and any manifest are counted in it.
    std::printf("%s: version 2.0.%d; %zu ADDF (%zu new, %zu replaced), %zu MODI, %zu unchanged left out; "
                "%llu bytes before compression, %llu after\n",
                Printable(options.strOutput).c_str(), options.nBuild, summary.nNew + summary.nReplaced, summary.nNew,
                summary.nReplaced, summary.nModified, summary.nUnchanged,
                static_cast<unsigned long long>(summary.nBodyBytes),
                static_cast<unsigned long long>(summary.nFileBytes));
    return 0;
}

} // namespace

void AddMakeCommand(CLI::App& app, CommandRun& run)
{
    CLI::App* sub = app.add_subcommand("make", "write the patch of BUILD that takes OLD_DIR to NEW_DIR");
    sub->footer(kAbout);
    // Held by shared_ptr because the flag handlers and the deferred run closure read the options
    // after AddMakeCommand has returned.
    auto options = std::make_shared<CMakeOptions>();
    sub->add_option("OLD_DIR", options->strOldDir, "the tree as the build before BUILD installed it")->required();
    sub->add_option("NEW_DIR", options->strNewDir, "the tree of build BUILD")->required();
    sub->add_option("BUILD", options->nBuild, "the build number N of version 2.0.N")
        ->required()
        ->check(CLI::Validator([](const std::string& str) { return CheckBuild(str); }, ""))
        ->type_name("");
    // The check refuses only an empty name. Where the file may go is checked later by MakePatch,
    // which refuses a file inside either tree.
    sub->add_option("-o", options->strOutput, "the patch file to write; it appears only when complete")
        ->required()
        ->type_name("FILE")
        ->check(CLI::Validator([](const std::string& str) { return str.empty() ? "must not be empty" : ""; }, ""));
    // The last of -1 .. -9 counts, as with bzip2.
    sub->add_flag_function(
           "-1{1},-2{2},-3{3},-4{4},-5{5},-6{6},-7{7},-8{8},-9{9}",
           [options](std::int64_t n) { options->nBlockSize = static_cast<int>(n); },
           "bzip2 block size, in units of 100 kB (default -9)")
        ->multi_option_policy(CLI::MultiOptionPolicy::TakeLast);
    // A value left at 0 means one thread per core, because MakePatch then calls
    // DefaultCompressThreads().
    sub->add_option("--threads", options->nThreads,
                    "compress, hash and compare with N threads (1 to " + std::to_string(kMaxCompressThreads) +
                        "); the patch is the same for every N; default: one per core")
        ->check(CLI::Validator([](const std::string& str) { return CheckThreads(str); }, ""))
        ->type_name("N");
    sub->add_flag_function(
        "--no-manifest", [options](std::int64_t) { options->bManifest = false; },
        "leave out the manifest that follows the compressed stream");
    // CLI11 calls this only when "make" was given, after parsing. It stores the work instead of
    // doing it, so run, captured by reference, must outlive parsing.
    sub->callback([&run, options] { run = [options] { return RunMake(*options); }; });
}

} // namespace qd4::tool
