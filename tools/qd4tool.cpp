#include <cstdio>

int main()
{
    std::fputs("qd4tool: not built yet\n", stderr);
    return 2;
}
