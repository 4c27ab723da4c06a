#include "tools/Commands.h"

#include <cstdio>

namespace qd4::tool {

int RunApply(const Args&)
{
    std::fputs("qd4tool: this command is not built yet\n", stderr);
    return 2;
}

} // namespace qd4::tool
