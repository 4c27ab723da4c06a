/*
 * Implements the `sign` subcommand, which writes a minisign signature beside a patch. The CLI
 * binds --key and PATCH into a shared CSignRequest, and its callback only stores a run that calls
 * SignPatch. SignPatch then drives CSigning::Run through a fixed order: read and parse the secret
 * key, wipe its text, open and stat the patch, ask for a password only if the key is encrypted,
 * open the key, sign through the already open descriptor, and write PATCH.minisig via WriteWhole.
 * Every failure goes through Fail, which prints one escaped line on err and returns 1.
 * ReadPasswordFromInput supplies the password.
 */
#include "tools/Commands.h"
#include "tools/Sign.h"

#include "engine/format/Minisign.h"
#include "platform/File.h"
#include "platform/FileError.h"
#include "platform/Posix.h"
#include "tools/Printable.h"

#include <CLI/CLI.hpp>
#include <sodium.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <ctime>
#include <fcntl.h>
#include <iostream>
#include <memory>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

namespace qd4::tool {
namespace {

const char kAbout[] =
    "Signs PATCH with the minisign secret key file SECRET (made by\n"
    "'minisign -G'), as 'minisign -S -s SECRET -m PATCH' does: writes\n"
    "PATCH.minisig, a prehashed Ed25519 signature of the whole file with a\n"
    "trusted comment giving the time and the file's name. It appears only\n"
    "when whole, replacing an earlier one. 'minisign -V' and the update\n"
    "program accept it from a player who trusts the key's public half.\n"
    "\n"
    "A key with a password asks for it on the terminal; when standard input\n"
    "is not a terminal, its first line is the password. A wrong password is\n"
    "refused, and nothing is written.\n"
    "\n"
    "Exit status: 0 when the signature was written; 1 when the key cannot be\n"
    "read or opened, or PATCH cannot be read or its signature written; 2 for\n"
    "a usage error.";

// Goes into the signature as its untrusted comment line, next to the trusted comment built in Run.
const char kUntrustedComment[] = "signature from qd4tool secret key";

std::string BaseName(const std::string& strPath)
{
    // Only '/' counts as a separator. "dist/p.pak" gives "p.pak", a name without a slash is
    // returned whole, and a path ending in '/' gives "".
    const std::size_t nSlash = strPath.find_last_of('/');
    return nSlash == std::string::npos ? strPath : strPath.substr(nSlash + 1);
}

// Writes strText as strPath through a name of our own beside it, synced and
// renamed into place; false with errno set.
bool WriteWhole(CPosixCalls& calls, const std::string& strPath, const std::string& strText)
{
    // Shared by every call and thread in the process. With the pid it makes names like
    // "P.minisig.part-1234-0", so two writers never pick the same temporary.
    static std::atomic<unsigned> s_nSerial{0};
    std::string strTemp;
    int fd = -1;
    // O_EXCL refuses a name that already exists; only EEXIST moves on to the next serial. After
    // 100 taken names the function fails with EEXIST left in errno.
    for (int nTry = 0; fd < 0 && nTry < 100; ++nTry) {
        strTemp = strPath + ".part-" + std::to_string(getpid()) + "-" + std::to_string(s_nSerial++);
        fd = calls.Open(strTemp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
        if (fd < 0 && errno != EEXIST)
            return false;
    }
    if (fd < 0)
        return false;
    // The data is synced before the rename, so the signature is complete once it shows up under
    // its real name. errno is kept because Close may change it.
    bool bDone = PWriteAll(calls, fd, strText.data(), strText.size(), 0) && calls.FSync(fd) == 0;
    int nError = errno;
    // A failing Close counts only when everything before it succeeded, so the first error is the
    // one reported.
    if (calls.Close(fd) != 0 && bDone) {
        bDone = false;
        nError = errno;
    }
    if (bDone && calls.Rename(strTemp.c_str(), strPath.c_str()) == 0)
        return true;
    // When the rename fails, its errno is the cause. errno is restored after Unlink so the caller
    // sees the original failure, not the cleanup's.
    if (bDone)
        nError = errno;
    calls.Unlink(strTemp.c_str());
    errno = nError;
    return false;
}

// Holds references to the request and the error stream, so it must not outlive them; SignPatch
// makes it a temporary for one Run.
class CSigning {
public:
    CSigning(const CSignRequest& request, std::ostream& err) : m_request(request), m_err(err) {}
    int Run(const PasswordSource& readPassword, std::ostream& out);

private:
    int Fail(const std::string& strText)
    {
        // Paths can hold control bytes; Printable escapes them so a file name cannot alter the
        // terminal.
        m_err << "qd4tool sign: " << Printable(strText) << "\n";
        return 1;
    }

    const CSignRequest& m_request;
    std::ostream& m_err;
};

int CSigning::Run(const PasswordSource& readPassword, std::ostream& out)
{
    CPosixCalls& calls = RealPosixCalls();
    const std::string& strKeyPath = m_request.strKeyPath;
    std::string strText;
    switch (ReadMinisignText(calls, strKeyPath, strText)) {
    case MinisignRead::Read: break;
    case MinisignRead::Missing: return Fail(strKeyPath + ": no such file");
    case MinisignRead::TooLarge: return Fail(strKeyPath + ": too large to be a minisign secret key");
    case MinisignRead::Failed: return Fail(strKeyPath + ": cannot be read");
    }
    const std::optional<CMinisignSecretKeyFile> keyFile = ParseMinisignSecretKey(strText);
    // The raw key file text is wiped as soon as it has been parsed, whether or not the parse
    // succeeded.
    sodium_memzero(strText.data(), strText.size());
    if (!keyFile)
        return Fail(strKeyPath + ": not a minisign secret key");

    // The file to sign is opened first, so that a password is not asked for
    // in vain.
    const std::string& strPatchPath = m_request.strPatchPath;
    // O_NONBLOCK keeps opening a FIFO from waiting for a writer, so the S_ISREG check can refuse
    // it.
    CFile fd(calls, calls.Open(strPatchPath.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC, 0));
    struct stat st;
    if (!fd.IsOpen() || calls.FStat(fd.Get(), &st) != 0)
        return Fail(WithOsErrorCause(strPatchPath + ": cannot be read", errno));
    if (!S_ISREG(st.st_mode))
        return Fail(strPatchPath + ": not a regular file");

    std::string strPassword;
    // An unencrypted key is opened with an empty password, and readPassword is never called.
    if (keyFile->bEncrypted) {
        std::optional<std::string> password = readPassword();
        if (!password)
            return Fail(strKeyPath + ": the key has a password, and none was given");
        strPassword = std::move(*password);
    }
    CMinisignSecretKey key;
    const SecretKeyOpen opened = OpenMinisignSecretKey(*keyFile, strPassword, key);
    sodium_memzero(strPassword.data(), strPassword.size());
    // The same outcome on a key without a password cannot be a mistyped password, so it is
    // reported as damage.
    if (opened == SecretKeyOpen::WrongPassword)
        return Fail(strKeyPath + (keyFile->bEncrypted ? ": wrong password; nothing was written"
                                                      : ": the key is damaged; nothing was written"));
    if (opened == SecretKeyOpen::NoMemory)
        return Fail(strKeyPath + ": not enough memory to derive the key from the password; nothing was written");

    // For example "timestamp:100\tfile:p.pak\thashed". Only the base name is included, not the
    // directory.
    const std::string strTrusted = "timestamp:" + std::to_string(static_cast<long long>(std::time(nullptr))) +
                                   "\tfile:" + BaseName(strPatchPath) + "\thashed";
    const std::optional<std::string> signature =
        SignMinisignFile(calls, fd.Get(), static_cast<std::uint64_t>(st.st_size), key, kUntrustedComment, strTrusted);
    if (!signature)
        return Fail(WithOsErrorCause(strPatchPath + ": cannot be read", errno));
    const std::string strSigPath = strPatchPath + ".minisig";
    if (!WriteWhole(calls, strSigPath, *signature))
        return Fail(WithOsErrorCause(strSigPath + ": cannot be written", errno));
    out << Printable(strSigPath) << ": signed by key " << MinisignKeyIdText(key.keyId) << "\n";
    return 0;
}

} // namespace

int SignPatch(const CSignRequest& request, const PasswordSource& readPassword, std::ostream& out, std::ostream& err)
{
    return CSigning(request, err).Run(readPassword, out);
}

std::optional<std::string> ReadPasswordFromInput()
{
    const bool bTerminal = ::isatty(STDIN_FILENO) == 1;
    struct termios saved {};
    if (bTerminal) {
        std::fputs("Password: ", stderr);
        std::fflush(stderr);
        // Echo is disabled only if the current settings could be saved. TCSAFLUSH discards input
        // typed before the prompt.
        if (tcgetattr(STDIN_FILENO, &saved) == 0) {
            struct termios quiet = saved;
            quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
            tcsetattr(STDIN_FILENO, TCSAFLUSH, &quiet);
        }
    }
    std::string strPassword;
    // std::nullopt only when standard input yields no line at all. An empty line gives an empty
    // password, which is returned.
    const bool bRead = static_cast<bool>(std::getline(std::cin, strPassword)) || !strPassword.empty();
    if (bTerminal) {
        tcsetattr(STDIN_FILENO, TCSAFLUSH, &saved);
        std::fputs("\n", stderr);
    }
    // Drops the CR of a CRLF line, for example a password piped from a file with Windows line
    // ends.
    if (!strPassword.empty() && strPassword.back() == '\r')
        strPassword.pop_back();
    if (!bRead)
        return std::nullopt;
    return strPassword;
}

void AddSignCommand(CLI::App& app, CommandRun& run)
{
    CLI::App* sub = app.add_subcommand("sign", "write PATCH.minisig, a minisign signature of PATCH");
    sub->footer(kAbout);
    // A shared_ptr keeps the option storage alive after this function returns. The callback only
    // sets run, so signing starts after all parsing has finished.
    auto request = std::make_shared<CSignRequest>();
    sub->add_option("--key", request->strKeyPath, "the minisign secret key file")->required()->type_name("SECRET");
    sub->add_option("PATCH", request->strPatchPath, "the file to sign")->required();
    sub->callback([&run, request] {
        run = [request] { return SignPatch(*request, ReadPasswordFromInput, std::cout, std::cerr); };
    });
}

} // namespace qd4::tool
