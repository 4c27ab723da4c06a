#include "platform/ProductVersion.h"
#include "ui/UpdateApp.h"

#include <cstdio>
#include <cstring>

int main(int argc, char** argv)
{
    // Before Qt starts, so that it works without a display.
    if (argc == 2 && !std::strcmp(argv[1], "--version")) {
        std::puts(qd4::kVersionLine);
        return 0;
    }
    qd4::CUpdateApp app(argc, argv);
    app.InitInstance();
    return 0;
}
