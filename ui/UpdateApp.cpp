#include "ui/UpdateApp.h"

#include "platform/UserDirs.h"
#include "ui/UpdateDlg.h"

#include <QFileInfo>
#include <QLibraryInfo>
#include <QLocale>
#include <QSettings>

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
    // The program keeps one file of its own (the game directory chosen
    // last), but Qt's folder picker would keep its history in
    // ~/.config/QtProject.conf: Qt's user settings go below /dev/null, where
    // nothing can be made.
    for (const QSettings::Format format : {QSettings::NativeFormat, QSettings::IniFormat})
        QSettings::setPath(format, QSettings::UserScope, QStringLiteral("/dev/null"));
    if (m_qtTranslator.load(QStringLiteral("qtbase_zh_CN"), QLibraryInfo::path(QLibraryInfo::TranslationsPath)))
        installTranslator(&m_qtTranslator);
}

CUpdateApp::~CUpdateApp() = default;

bool CUpdateApp::InitInstance(const QString& strPatchDir)
{
    CUpdateDlg dlg;
    if (!strPatchDir.isEmpty())
        dlg.SetPatchDir(strPatchDir);
    // The game directory chosen last time is looked at on the way in.
    const std::string strConfigHome = UserConfigHome();
    if (!strConfigHome.empty())
        dlg.SetConfigDir(QFile::decodeName(strConfigHome.c_str()) + QStringLiteral("/qd4patch"));
    dlg.exec();
    return false;
}

} // namespace qd4
