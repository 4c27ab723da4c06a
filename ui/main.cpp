#include "ui/UpdateApp.h"

int main(int argc, char** argv)
{
    qd4::CUpdateApp app(argc, argv);
    app.InitInstance();
    return 0;
}
