#include "ui/UpdateApp.h"

#include "ui/UpdateDlg.h"

#include <QFileInfo>
#include <QLibraryInfo>
#include <QLocale>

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
    QLocale::setDefault(QLocale(QLocale::Chinese, QLocale::China));
    if (m_qtTranslator.load(QStringLiteral("qtbase_zh_CN"), QLibraryInfo::path(QLibraryInfo::TranslationsPath)))
        installTranslator(&m_qtTranslator);
}

CUpdateApp::~CUpdateApp() = default;

bool CUpdateApp::InitInstance()
{
    CUpdateDlg dlg;
    dlg.exec();
    return false;
}

} // namespace qd4
