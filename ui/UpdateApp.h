// The application: starts Qt, shows the main dialog modally and ends the
// program when the dialog closes.
#pragma once

#include <QApplication>
#include <QString>
#include <QTranslator>

namespace qd4 {

class CUpdateApp : public QApplication {
    Q_OBJECT

public:
    // Qt takes its own options out of the command line. The application's
    // name, the caption of every message box, becomes the base name of the
    // executable as started (argv[0]).
    CUpdateApp(int& argc, char** argv);
    ~CUpdateApp() override;

    // Runs the main dialog until it is closed, looking for the patch files
    // in strPatchDir (empty: the default). Returns false: there is no
    // further event loop to run.
    bool InitInstance(const QString& strPatchDir = QString());

private:
    // Qt's own texts (box buttons, the folder picker) in Simplified Chinese,
    // like the program's; English when Qt's translations are not installed.
    QTranslator m_qtTranslator;
};

// The file name of strProgram without its directory and its last extension.
QString AppNameFromProgram(const QString& strProgram);

} // namespace qd4
