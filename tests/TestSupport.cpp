/*
 * Helpers shared by the tests. Scratch directories and working-directory switches undo themselves
 * in their destructors. The recording UI stores each message both in its own list and in one
 * interleaved event list. Small file helpers read, write and test paths, make seeded random bytes
 * and bzip2 data, and list or describe a tree; DescribeTree builds on ListTree. StartProgram forks
 * and execs a child, and WaitForExit then collects its exit status.
 */
#include "tests/TestSupport.h"

#include "engine/run/SessionFolder.h"

#include <algorithm>
#include <bzlib.h>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <stdexcept>
#include <cstdio>
#include <functional>
#include <sys/stat.h>
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

namespace fs = std::filesystem;

namespace qd4::test {

CScratchDir::CScratchDir(const std::string& strUnder)
{
    // mkdtemp replaces the trailing XXXXXX in the string's own buffer, so the template afterwards
    // holds the created directory's path.
    std::string strTemplate = ((strUnder.empty() ? fs::temp_directory_path() : fs::path(strUnder)) / "qd4test-XXXXXX").string();
    if (!mkdtemp(strTemplate.data()))
        throw std::runtime_error("mkdtemp failed");
    m_strPath = strTemplate;
}

CScratchDir::~CScratchDir()
{
    std::error_code ec;
    // Tests may leave read-only entries behind; make them removable first.
    for (auto it = fs::recursive_directory_iterator(m_strPath, ec); !ec && it != fs::recursive_directory_iterator();
         it.increment(ec))
        fs::permissions(it->path(), fs::perms::owner_all, fs::perm_options::add, ec);
    // Failures only set ec, so the destructor never throws.
    fs::remove_all(m_strPath, ec);
}

std::string CScratchDir::operator/(const std::string& strRelative) const
{
    // Plain concatenation with no normalising: "../x" stays as written.
    return m_strPath + "/" + strRelative;
}

CWorkingDir::CWorkingDir(const std::string& strDir) : m_strPrevious(fs::current_path().string())
{
    // The overload without an error code throws when the directory cannot be entered; the
    // destructor's restore only records errors in ec.
    fs::current_path(strDir);
}

CWorkingDir::~CWorkingDir()
{
    std::error_code ec;
    fs::current_path(m_strPrevious, ec);
}

void CRecordingUi::ShowMessage(const std::string& strText, unsigned nStyle)
{
    m_messages.push_back({strText, nStyle});
    m_events.push_back("box: " + strText);
}

void CRecordingUi::ShowPatchInfo(const std::string& strText)
{
    m_patchInfos.push_back(strText);
    m_events.push_back("info: " + strText);
}

void WriteFile(const std::string& strPath, const std::string& strContent)
{
    fs::path path(strPath);
    // A bare file name has no parent path, so no directories are created for it.
    if (path.has_parent_path())
        fs::create_directories(path.parent_path());
    std::ofstream out(strPath, std::ios::binary | std::ios::trunc);
    out.write(strContent.data(), static_cast<std::streamsize>(strContent.size()));
    // The stream's state is checked after the write, so a failed open is reported here as well.
    if (!out)
        throw std::runtime_error("cannot write " + strPath);
}

CApplyOptions TestOptions()
{
    CApplyOptions options;
    // Only a single digit from 1 to 8 is taken; "0", "9" or "12" leave the default thread count.
    if (const char* psz = std::getenv("QD4_TEST_DECODE_THREADS"); psz && *psz >= '1' && *psz <= '8' && !psz[1])
        options.nThreads = static_cast<unsigned>(*psz - '0');
    return options;
}

std::string ReadFile(const std::string& strPath)
{
    std::ifstream in(strPath, std::ios::binary);
    if (!in)
        throw std::runtime_error("cannot read " + strPath);
    std::ostringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

bool Exists(const std::string& strPath)
{
    std::error_code ec;
    // symlink_status does not follow links, so a dangling symlink counts as existing; any error
    // gives false.
    return fs::symlink_status(strPath, ec).type() != fs::file_type::not_found && !ec;
}

std::string RandomBytes(std::size_t nSize, unsigned nSeed)
{
    std::mt19937 rng(nSeed);
    std::string str(nSize, '\0');
    for (char& ch : str)
        ch = static_cast<char>(rng());
    return str;
}

CPatchRecord InvalidRecord()
{
    CPatchRecord invalid = CPatchRecord::Add("after.txt", "x");
    invalid.dwType = 0x21444142;
    return invalid;
}

std::string Bz2Compress(const std::string& data, int nLevel)
{
    // The output buffer is the input size plus 1% plus 1000 bytes; for 300000 bytes that is
    // 304000.
    std::string out(data.size() + data.size() / 100 + 1000, '\0');
    unsigned nOut = static_cast<unsigned>(out.size());
    // nOut carries the capacity in and the compressed length out; verbosity 0 and work factor 0
    // are libbz2's defaults.
    if (BZ2_bzBuffToBuffCompress(out.data(), &nOut, const_cast<char*>(data.data()), static_cast<unsigned>(data.size()),
                                 nLevel, 0, 0) != BZ_OK)
        throw std::runtime_error("BZ2_bzBuffToBuffCompress failed");
    out.resize(nOut);
    return out;
}

std::vector<std::string> ListTree(const std::string& strRoot)
{
    std::vector<std::string> entries;
    for (auto it = fs::recursive_directory_iterator(strRoot); it != fs::recursive_directory_iterator(); ++it) {
        const fs::directory_entry& entry = *it;
        std::string strRel = fs::relative(entry.path(), strRoot).string();
        // The private folder of a session still open is the program's, not
        // the installation's; SessionLock_test sees that it goes with the
        // session.
        if (strRel == kSessionDir) {
            // The session folder is listed neither by name nor by anything inside it.
            it.disable_recursion_pending();
            continue;
        }
        // A symlink to a directory gets no '/', and the iterator does not descend into it.
        if (entry.is_directory() && !entry.is_symlink())
            strRel += '/';
        entries.push_back(strRel);
    }
    std::sort(entries.begin(), entries.end());
    return entries;
}

} // namespace qd4::test

namespace qd4::test {

std::vector<std::string> DescribeTree(const std::string& strRoot)
{
    std::vector<std::string> lines;
    for (const std::string& strRel : ListTree(strRoot)) {
        const std::string strPath = strRoot + "/" + strRel;
        struct stat st {};
        ::lstat(strPath.c_str(), &st);
        char szMode[16];
        // The low twelve mode bits as four octal digits, for example " 0644 ".
        std::snprintf(szMode, sizeof szMode, " %04o ", static_cast<unsigned>(st.st_mode & 07777));
        std::string strLine = strRel + szMode;
        if (S_ISREG(st.st_mode)) {
            const std::string content = ReadFile(strPath);
            // A hash keeps the lines short; a difference still shows which file.
            strLine += std::to_string(content.size()) + " bytes #" + std::to_string(std::hash<std::string>()(content));
        } else if (S_ISLNK(st.st_mode)) {
            strLine += "-> " + fs::read_symlink(strPath).string();
        }
        lines.push_back(std::move(strLine));
    }
    return lines;
}

} // namespace qd4::test

namespace qd4::test {

pid_t StartProgram(const std::string& strProgram, const std::vector<std::string>& args, const std::string& strCwd,
                   int fdOut, int fdErr, const std::function<bool()>& prepare)
{
    // The parent gets the child's pid, or -1 if fork failed; only the child goes past this line.
    const pid_t pid = fork();
    if (pid != 0)
        return pid;
    std::vector<char*> argv{const_cast<char*>(strProgram.c_str())};
    for (const std::string& strArg : args)
        argv.push_back(const_cast<char*>(strArg.c_str()));
    argv.push_back(nullptr);
    const int fdNull = open("/dev/null", O_WRONLY);
    // The order is redirect, then chdir, then prepare, so prepare sees the new directory and
    // descriptors; a failed step exits with 126, and a failed execv exits with 127.
    if (fdNull < 0 || dup2(fdOut >= 0 ? fdOut : fdNull, 1) < 0 || dup2(fdErr >= 0 ? fdErr : fdNull, 2) < 0 ||
        chdir(strCwd.c_str()) != 0 || (prepare && !prepare()))
        _exit(126);
    execv(argv[0], argv.data());
    _exit(127);
}

int WaitForExit(pid_t pid)
{
    int nStatus = 0;
    // Gives -1 for a pid that is not positive, a failed wait, or a child that did not exit by
    // itself.
    if (pid <= 0 || waitpid(pid, &nStatus, 0) != pid || !WIFEXITED(nStatus))
        return -1;
    return WEXITSTATUS(nStatus);
}

} // namespace qd4::test
