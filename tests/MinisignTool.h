// Running the minisign tool from the tests: keys made and patches signed by
// the program that publishers use.
#pragma once

#include "tests/TestSupport.h"

#include <cstdlib>
#include <sstream>
#include <string>
#include <unistd.h>
#include <vector>

namespace qd4::test {

// The minisign program on PATH, or empty.
inline std::string FindMinisign()
{
    const char* pszPath = std::getenv("PATH");
    std::istringstream dirs(pszPath ? pszPath : "/usr/bin");
    for (std::string strDir; std::getline(dirs, strDir, ':');)
        if (!strDir.empty() && ::access((strDir + "/minisign").c_str(), X_OK) == 0)
            return strDir + "/minisign";
    return {};
}

// Runs minisign with args in strDir; true when it exits with 0.
inline bool RunMinisign(const std::string& strDir, const std::vector<std::string>& args)
{
    return WaitForExit(StartProgram(FindMinisign(), args, strDir)) == 0;
}

// Makes the key pair strName.pub and strName.key, without a password, in strDir.
inline bool MakeMinisignKey(const std::string& strDir, const std::string& strName)
{
    return RunMinisign(strDir, {"-G", "-W", "-p", strName + ".pub", "-s", strName + ".key"});
}

// Signs strFile of strDir with the secret key file strKey, prehashed or in
// the legacy form, into strFile.minisig.
inline bool SignWithMinisign(const std::string& strDir, const std::string& strKey, const std::string& strFile,
                             bool bLegacy = false)
{
    std::vector<std::string> args{"-S", "-s", strKey, "-m", strFile, "-t", "test build"};
    if (bLegacy)
        args.push_back("-l");
    return RunMinisign(strDir, args);
}

} // namespace qd4::test
