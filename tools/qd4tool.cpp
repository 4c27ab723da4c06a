// qd4tool: the update engine on the command line.
#include "platform/HeapThresholds.h"
#include "tools/CommandLine.h"

#include <csignal>

int main(int argc, char** argv)
{
    // A write beyond the file-size limit fails with EFBIG, reported and taken
    // back like any other file error, instead of ending the program.
    std::signal(SIGXFSZ, SIG_IGN);
    qd4::UseFixedHeapThresholds();
    return qd4::tool::RunCommandLine(qd4::tool::Args(argv + 1, argv + argc));
}
