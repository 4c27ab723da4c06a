// qd4tool: the update engine on the command line.
#include "tools/CommandLine.h"

int main(int argc, char** argv)
{
    return qd4::tool::RunCommandLine(qd4::tool::Args(argv + 1, argv + argc));
}
