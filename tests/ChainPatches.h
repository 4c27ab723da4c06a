// A chain of small patch files for the tests of the update run and its two
// front ends. Patch b adds "build<b>.txt" and rewrites "version.txt", so what
// a run applied can be read back from the game directory.
#pragma once

#include "engine/format/PatchFormat.h"
#include "engine/format/PatchWriter.h"
#include "engine/run/Version.h"
#include "tests/TestSupport.h"

#include <string>

namespace qd4::test {

// The version a patch of build b must carry: 2.0 and b's low 16 bits.
inline PackedVersion ChainVersion(int nBuild)
{
    return PackBuild(nBuild);
}

inline std::string ChainPatchPath(const std::string& strDir, int nBuild)
{
    return strDir + "/" + PatchFileName(nBuild);
}

// Writes the good patch of nBuild into strDir, carrying nVersion.
inline void WriteChainPatch(const std::string& strDir, int nBuild, PackedVersion nVersion)
{
    const std::string strBuild = std::to_string(nBuild);
    WritePatchFile(ChainPatchPath(strDir, nBuild), PatchHeader{QDBZ, nVersion, 0},
                   {CPatchRecord::Add("build" + strBuild + ".txt", "build " + strBuild),
                    CPatchRecord::Add("version.txt", FormatVersion(nBuild))});
}

// Good patches for every build from nFirst to nLast into strDir.
inline void WriteChain(const std::string& strDir, int nFirst, int nLast)
{
    for (int b = nFirst; b <= nLast; ++b)
        WriteChainPatch(strDir, b, ChainVersion(b));
}

inline void WriteUpdateIni(const std::string& strGameDir, const std::string& strVersion)
{
    WriteFile(strGameDir + "/update.ini", "[Setting]\nVersion=" + strVersion + "\n");
}

} // namespace qd4::test
