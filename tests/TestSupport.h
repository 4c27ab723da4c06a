// Fixtures shared by the tests: scratch directories, a recording user
// interface, and small file helpers.
#pragma once

#include "engine/ApplyOptions.h"
#include "engine/UpdateUi.h"
#include "engine/format/PatchWriter.h"

#include <functional>
#include <string>
#include <sys/types.h>
#include <vector>

namespace qd4::test {

// A fresh directory under the system's temporary directory (or strUnder),
// removed with everything in it when the object goes.
class CScratchDir {
public:
    explicit CScratchDir(const std::string& strUnder = {});
    ~CScratchDir();
    CScratchDir(const CScratchDir&) = delete;
    CScratchDir& operator=(const CScratchDir&) = delete;

    const std::string& Path() const { return m_strPath; }
    // Path() + "/" + strRelative.
    std::string operator/(const std::string& strRelative) const;

private:
    std::string m_strPath;
};

// Changes the working directory for the object's lifetime.
class CWorkingDir {
public:
    explicit CWorkingDir(const std::string& strDir);
    ~CWorkingDir();
    CWorkingDir(const CWorkingDir&) = delete;
    CWorkingDir& operator=(const CWorkingDir&) = delete;

private:
    std::string m_strPrevious;
};

struct CShownMessage {
    std::string strText;
    unsigned nStyle;
    bool operator==(const CShownMessage& o) const { return strText == o.strText && nStyle == o.nStyle; }
};

// Records what the engine shows, in order.
class CRecordingUi : public IUpdateUi {
public:
    void ShowMessage(const std::string& strText, unsigned nStyle) override;
    void ShowPatchInfo(const std::string& strText) override;

    std::vector<CShownMessage> m_messages;
    std::vector<std::string> m_patchInfos;
    // Messages and patch information texts interleaved, as "box: ..." and "info: ...".
    std::vector<std::string> m_events;
};

// The engine's default options, except that the test run may choose the
// decoding threads: QD4_TEST_DECODE_THREADS, a count from 1 to 8 (the
// "sequential." runs set 1). Only the tests read it; the program takes the
// count from its options alone.
CApplyOptions TestOptions();

// Writes strContent to strPath, creating missing parent directories.
void WriteFile(const std::string& strPath, const std::string& strContent);
// The whole content of strPath; throws std::runtime_error when unreadable.
std::string ReadFile(const std::string& strPath);
bool Exists(const std::string& strPath);

// nSize bytes that do not compress, the same for the same seed.
std::string RandomBytes(std::size_t nSize, unsigned nSeed);

// A record no reader knows: a patch is undone when it comes to it.
CPatchRecord InvalidRecord();

// data as one bzip2 stream at nLevel (1 to 9), as libbz2 makes it.
std::string Bz2Compress(const std::string& data, int nLevel);

// Every entry below strRoot as relative paths, sorted; directories end in '/'.
std::vector<std::string> ListTree(const std::string& strRoot);

// Starts strProgram with args in strCwd, its standard output and error
// going to fdOut and fdErr (-1: /dev/null). prepare runs in the child just
// before the program starts (limits, another user); when it says false, or
// the program cannot be started, the child exits with 126 or 127.
pid_t StartProgram(const std::string& strProgram, const std::vector<std::string>& args, const std::string& strCwd,
                   int fdOut = -1, int fdErr = -1, const std::function<bool()>& prepare = {});

// The exit status of pid, or -1 when it did not exit by itself.
int WaitForExit(pid_t pid);

// Every entry below strRoot with its permission bits, and a file's length and
// content hash: equal descriptions mean byte-identical trees.
std::vector<std::string> DescribeTree(const std::string& strRoot);

} // namespace qd4::test
