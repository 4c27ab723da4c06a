#include "platform/ProductVersion.h"
#include "ui/UpdateApp.h"

#include <csignal>
#include <cstdio>
#include <cstring>

int main(int argc, char** argv)
{
    // A write beyond the file-size limit fails with EFBIG, reported and taken
    // back like any other file error, instead of ending the program.
    std::signal(SIGXFSZ, SIG_IGN);
    // Before Qt starts, so that it works without a display.
    if (argc == 2 && !std::strcmp(argv[1], "--version")) {
        std::puts(qd4::kVersionLine);
        return 0;
    }
    qd4::CUpdateApp app(argc, argv);
    app.InitInstance();
    return 0;
}
