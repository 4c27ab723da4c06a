/*
 * Implements the verify subcommand: AddVerifyCommand registers its options with CLI11, and once
 * they are parsed it stores in run a closure that calls VerifyInstallation with standard output
 * and error. VerifyInstallation builds one CVerification, whose Run reads the installed version,
 * looks for the patch's manifest, checks the listed files through FindBuildFiles while Progress
 * redraws a line on standard error, and then reports the problems. m_doc collects the JSON fields
 * as Run learns them, so Fail can print a partial document with its error, and the final report
 * dumps the same fields as a head before it streams the problem list. Run returns 0 when every
 * file matches and 1 on any problem or failure.
 */
#include "tools/Commands.h"
#include "tools/Verify.h"

#include "engine/apply/ManifestCheck.h"
#include "engine/format/BlockDecoder.h"
#include "engine/Messages.h"
#include "engine/run/GameDir.h"
#include "engine/run/Version.h"
#include "platform/FileName.h"
#include "platform/GameDirectory.h"
#include "platform/Posix.h"
#include "tools/GameDirArg.h"
#include "tools/Printable.h"

#include <CLI/CLI.hpp>
#include <nlohmann/json.hpp>

#include <cstdint>
#include <cstdio>
#include <iostream>
#include <memory>
#include <unistd.h>
#include <vector>

namespace qd4::tool {
namespace {

// The help footer; the exit statuses it lists must stay in step with what Run returns.
const char kAbout[] =
    "Checks the installation in GAME_DIR against the build it claims: reads\n"
    "the installed version 2.0.N from GAME_DIR/update.ini and compares every\n"
    "file that the manifest of patch2.0.N.qd4 lists (the whole build N) with\n"
    "GAME_DIR, by length and BLAKE2b hash. Names are found as the update\n"
    "program finds them, whatever their ASCII case. Files that the build does\n"
    "not list are not looked at.\n"
    "\n"
    "Output: one line for each file that is missing or differs, with the\n"
    "expected and the found length, and a summary; with --json one JSON\n"
    "document instead. A progress line shows on standard error when it is a\n"
    "terminal. The files are hashed on one thread a core.\n"
    "\n"
    "Exit status: 0 when every file matches; 1 when some are missing or differ,\n"
    "or when GAME_DIR names no version or the patch or its manifest is\n"
    "missing; 2 for a usage error.";

using CJson = nlohmann::ordered_json;

// strText with nSpaces before each of its lines.
std::string IndentLines(const std::string& strText, std::size_t nSpaces)
{
    // The text starts with the indent and gains one after every line break, so "{\n}" with 2
    // spaces becomes "  {\n  }"; a trailing line break would leave a last line holding only the
    // indent.
    const std::string strIndent(nSpaces, ' ');
    std::string strOut = strIndent;
    for (const char c : strText) {
        strOut += c;
        if (c == '\n')
            strOut += strIndent;
    }
    return strOut;
}

// Heap-held and captured by the callback, so the members the options are bound to stay valid after
// AddVerifyCommand returns.
struct CVerifyArgs {
    CVerifyRequest request;
};

// One verification; it keeps references to the request and the streams, so it must not outlive the
// call that made it.
class CVerification {
public:
    CVerification(const CVerifyRequest& request, std::ostream& out, std::ostream& err)
        : m_request(request), m_out(out), m_err(err)
    {
    }

    int Run();

private:
    int Fail(const std::string& strText);
    // nDone of nTotal bytes hashed, the last of them strName's.
    void Progress(std::uint64_t nDone, std::uint64_t nTotal, const std::string& strName);

    const CVerifyRequest& m_request;
    std::ostream& m_out;
    std::ostream& m_err;
    // Being ordered_json, the document writes its keys in the order Run sets them: gameDir,
    // version, patch, files, then problems, ok and error.
    CJson m_doc;
    // Lets the final call erase the line only when one was drawn.
    bool m_bProgressShown = false;
};

int CVerification::Fail(const std::string& strText)
{
    // The reason always goes to err; with bJson it also closes a document holding whatever fields
    // Run had set before the failure.
    m_err << "qd4tool verify: " << Printable(strText, true) << "\n";
    if (m_request.bJson) {
        m_doc["ok"] = false;
        m_doc["error"] = strText;
        // error_handler_t::replace substitutes invalid UTF-8 in names instead of throwing from
        // dump.
        m_out << m_doc.dump(2, ' ', false, CJson::error_handler_t::replace) << "\n";
    }
    return 1;
}

void CVerification::Progress(std::uint64_t nDone, std::uint64_t nTotal, const std::string& strName)
{
    if (!m_request.bProgress)
        return;
    // Reaching the total erases the line with carriage return and erase-to-end-of-line; this also
    // keeps nTotal 0 out of the division below.
    if (nDone >= nTotal) {
        if (m_bProgressShown)
            std::fputs("\r\033[K", stderr);
        return;
    }
    // Each redraw returns to the start of the line and clears it; the percentage truncates, so 999
    // of 1000 bytes shows 99%.
    std::fprintf(stderr, "\r\033[K[%3u%%] %s", static_cast<unsigned>(nDone * 100 / nTotal),
                 FitToColumns(Printable(strName), 70).c_str());
    std::fflush(stderr);
    m_bProgressShown = true;
}

int CVerification::Run()
{
    CPosixCalls& calls = RealPosixCalls();
    std::string strGameDir = m_request.strGameDir;
    if (strGameDir.back() != '/')
        strGameDir += '/';
    // The JSON keeps the directory as given, without the '/' added above.
    m_doc["gameDir"] = m_request.strGameDir;
    const std::string strVersion = ReadInstalledVersion(calls, strGameDir);
    if (strVersion.empty())
        return Fail(kNoVersionMessage);
    // The version text is formatted again from the build number rather than copied from
    // update.ini.
    const int nBuild = BuildOf(ParseVersion(strVersion));
    const std::string strPatchName = PatchFileName(nBuild);
    m_doc["version"] = FormatVersion(nBuild);
    m_doc["patch"] = strPatchName;
    // As status and apply do: the working directory, then the game's own.
    std::vector<std::string> patchDirs = {m_request.strPatchDir};
    // An explicit --patches directory is the only one searched; otherwise the working directory
    // comes before the game directory.
    if (m_request.strPatchDir.empty())
        patchDirs = {".", m_request.strGameDir};
    std::optional<CManifest> manifest;
    for (const std::string& strPatchDir : patchDirs) {
        // A directory whose patch gives no manifest falls through to the next one.
        manifest = ReadPatchManifest(calls, ResolveEntry(calls, strPatchDir, strPatchName));
        if (manifest)
            break;
    }
    if (!manifest)
        return Fail(JoinPath(patchDirs.back(), strPatchName) + ": no patch file with a manifest");

    CGameDirectory gameDir(calls, strGameDir);
    std::uint64_t nTotal = 0;
    for (const CManifestFile& file : manifest->files)
        nTotal += file.state.nLength;
    std::uint64_t nDone = 0;
    // The files are hashed on one thread a core, the longest first: the
    // progress counts bytes.
    const std::vector<CFoundFile> found =
        FindBuildFiles(gameDir, manifest->files, DefaultDecodeThreads(), [&](std::size_t i) {
            // i indexes manifest->files; with files of 3 and 1 bytes, the first one finished shows
            // 3 * 100 / 4 = 75%.
            const CManifestFile& file = manifest->files[i];
            nDone += file.state.nLength;
            // Manifest names are GBK; when conversion fails the raw bytes are shown instead.
            Progress(nDone, nTotal, GbkToUtf8(file.strName).value_or(file.strName));
        });
    // Forces the final state so that the line is cleared even when no callback reached the total,
    // as with an empty listing.
    Progress(nTotal, nTotal, {});

    // One small entry a problem: a build may list a million files, all missing.
    struct CProblem {
        std::size_t nIndex;   // in the manifest's files
        const char* pszState; // "missing", "unreadable" or "differs"
    };
    std::vector<CProblem> problems;
    for (std::size_t i = 0; i < found.size(); ++i) {
        // found runs parallel to manifest->files; a file passes only when it was readable and its
        // found state equals the listed one.
        if (found[i].bReadable && found[i].state == manifest->files[i].state)
            continue;
        // A readable file with the wrong state differs; one that exists but could not be read is
        // unreadable; anything else is missing.
        problems.push_back({i, found[i].bReadable ? "differs" : found[i].bExists ? "unreadable" : "missing"});
    }

    const bool bOk = problems.empty();
    if (m_request.bJson) {
        // Written entry by entry: a build may list a million files, all
        // missing, and the document whole would take hundreds of bytes a file.
        m_doc["files"] = manifest->files.size();
        std::string strHead = m_doc.dump(2, ' ', false, CJson::error_handler_t::replace);
        // Dropping the closing newline and brace leaves the indented head open, so the problems,
        // ok and error members follow in the same layout.
        strHead.erase(strHead.size() - 2); // "\n}"
        m_out << strHead << ",\n  \"problems\": [";
        const char* pszSeparator = "\n";
        for (const CProblem& problem : problems) {
            const CManifestFile& file = manifest->files[problem.nIndex];
            // foundLength stays null unless the file was read, so missing and unreadable entries
            // carry null.
            CJson entry = {{"name", GbkToUtf8(file.strName).value_or(file.strName)},
                           {"state", problem.pszState},
                           {"expectedLength", file.state.nLength},
                           {"foundLength", nullptr}};
            if (found[problem.nIndex].bReadable)
                entry["foundLength"] = found[problem.nIndex].state.nLength;
            // Each entry is dumped on its own and indented by 4 to sit inside the array; the
            // separator puts the first entry on a new line and a comma before each later one.
            m_out << pszSeparator << IndentLines(entry.dump(2, ' ', false, CJson::error_handler_t::replace), 4);
            pszSeparator = ",\n";
        }
        // An empty list closes as "[]" on its own line; error is always null here, because
        // failures leave through Fail.
        m_out << (problems.empty() ? "]" : "\n  ]") << ",\n  \"ok\": " << (bOk ? "true" : "false")
              << ",\n  \"error\": null\n}\n";
        return bOk ? 0 : 1;
    }
    for (const CProblem& problem : problems) {
        const CManifestFile& file = manifest->files[problem.nIndex];
        char sz[96];
        // %-10s pads the state to the width of "unreadable", so the columns line up; 96 bytes hold
        // that with the longest 64-bit length.
        std::snprintf(sz, sizeof sz, "%-10s  expected %llu bytes", problem.pszState,
                      static_cast<unsigned long long>(file.state.nLength));
        m_out << sz;
        if (found[problem.nIndex].bReadable)
            m_out << ", found " << found[problem.nIndex].state.nLength << " bytes";
        m_out << "  " << Printable(GbkToUtf8(file.strName).value_or(file.strName)) << "\n";
    }
    // The summary counts every listed file, then says either that all match or how many do not.
    m_out << Printable(m_request.strGameDir) << ": version " << FormatVersion(nBuild) << ", " << manifest->files.size()
          << " files of " << strPatchName << "; ";
    if (bOk)
        m_out << "all match\n";
    else
        m_out << problems.size() << " missing or different\n";
    return bOk ? 0 : 1;
}

} // namespace

int VerifyInstallation(const CVerifyRequest& request, std::ostream& out, std::ostream& err)
{
    // A fresh CVerification for each call, so the document and the progress flag start empty.
    return CVerification(request, out, err).Run();
}

void AddVerifyCommand(CLI::App& app, CommandRun& run)
{
    CLI::App* sub = app.add_subcommand("verify", "check the installed files against the manifest of the "
                                                 "installed build's patch");
    sub->footer(kAbout);
    // Shared between the option bindings' owner and the callback so that the parsed values survive
    // parsing.
    auto args = std::make_shared<CVerifyArgs>();
    AddGameDirOperand(*sub, args->request.strGameDir);
    sub->add_option("--patches", args->request.strPatchDir,
                    "look for patch2.0.N.qd4 in DIR (default: the working directory, then GAME_DIR)")
        ->type_name("DIR");
    sub->add_flag("--json", args->request.bJson, "one JSON document on standard output instead");
    sub->callback([&run, args] {
        // The work is stored in run rather than done while parsing.
        run = [args] {
            // Progress is drawn only when standard error is a terminal, decided when the command
            // runs.
            args->request.bProgress = ::isatty(STDERR_FILENO) == 1;
            return VerifyInstallation(args->request, std::cout, std::cerr);
        };
    });
}

} // namespace qd4::tool
