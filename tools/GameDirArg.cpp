#include "tools/GameDirArg.h"

#include <cstdio>

namespace qd4::tool {

std::optional<std::string> ParseGameDirArg(const Args& args, const char* pszCommand, const char* pszUsage,
                                           int& nExit, unsigned* pThreads)
{
    std::vector<std::string> operands;
    bool bOptionsEnd = false;
    for (std::size_t i = 0; i < args.size(); ++i) {
        const std::string& strArg = args[i];
        if (!bOptionsEnd && pThreads && strArg == "--threads") {
            const std::string strCount = i + 1 < args.size() ? args[++i] : "";
            if (strCount.size() != 1 || strCount[0] < '1' || strCount[0] > '8') {
                std::fprintf(stderr, "qd4tool %s: --threads takes a number from 1 to 8\n\n%s", pszCommand, pszUsage);
                nExit = 2;
                return std::nullopt;
            }
            *pThreads = static_cast<unsigned>(strCount[0] - '0');
            continue;
        }
        if (!bOptionsEnd && (strArg == "--help" || strArg == "-h")) {
            std::fputs(pszUsage, stdout);
            nExit = 0;
            return std::nullopt;
        }
        if (!bOptionsEnd && strArg == "--") {
            bOptionsEnd = true;
            continue;
        }
        if (!bOptionsEnd && strArg.size() > 1 && strArg[0] == '-') {
            std::fprintf(stderr, "qd4tool %s: unknown option '%s'\n\n%s", pszCommand, strArg.c_str(), pszUsage);
            nExit = 2;
            return std::nullopt;
        }
        operands.push_back(strArg);
    }
    if (operands.size() != 1 || operands[0].empty()) {
        std::fprintf(stderr, "qd4tool %s: expected one GAME_DIR\n\n%s", pszCommand, pszUsage);
        nExit = 2;
        return std::nullopt;
    }
    return operands[0];
}

} // namespace qd4::tool
