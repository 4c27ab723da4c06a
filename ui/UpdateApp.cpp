#include "ui/UpdateApp.h"

#include "ui/UpdateDlg.h"

#include <QFileInfo>

namespace qd4 {

QString AppNameFromProgram(const QString& strProgram)
{
    return QFileInfo(strProgram).completeBaseName();
}

CUpdateApp::CUpdateApp(int& argc, char** argv) : QApplication(argc, argv)
{
    // Qt's own default follows symbolic links and cuts at the first dot.
    if (argc > 0)
        setApplicationName(AppNameFromProgram(QFile::decodeName(argv[0])));
    setApplicationVersion(QStringLiteral(QD4_APP_VERSION));
    setDesktopFileName(QStringLiteral("qd4patch"));
}

CUpdateApp::~CUpdateApp() = default;

bool CUpdateApp::InitInstance()
{
    CUpdateDlg dlg;
    dlg.exec();
    return false;
}

} // namespace qd4
