// Renders the main dialog to a PNG for the documentation, with no display and
// no clicks: qd4_screenshot OUT.png [GAME_DIR]. With GAME_DIR the dialog
// first takes that directory as if it had been chosen with "...".
#include "ui/UpdateDlg.h"

#include <QApplication>
#include <QPushButton>

#include <cstdio>

namespace {

class CFixedFolderPicker : public qd4::IFolderPicker {
public:
    explicit CFixedFolderPicker(QString strDir) : m_strDir(std::move(strDir)) {}
    std::optional<QString> PickFolder(QWidget*, const QString&) override { return m_strDir; }

private:
    QString m_strDir;
};

class CPrintingMessageBox : public qd4::IMessageBox {
public:
    void ShowMessageBox(QWidget*, const QString&, const QString& strText, unsigned) override
    {
        std::fprintf(stderr, "%s\n", strText.toUtf8().constData());
    }
};

} // namespace

int main(int argc, char** argv)
{
    QApplication app(argc, argv);
    QApplication::setApplicationName(QStringLiteral("QD4Patch"));
    const QStringList args = QApplication::arguments();
    if (args.size() < 2 || args.size() > 3) {
        std::fputs("usage: qd4_screenshot OUT.png [GAME_DIR]\n", stderr);
        return 2;
    }
    CFixedFolderPicker picker(args.size() == 3 ? args[2] : QString());
    CPrintingMessageBox messageBox;
    qd4::CUpdateDlg dlg(picker, messageBox);
    dlg.show();
    if (args.size() == 3)
        dlg.findChild<QPushButton*>(QStringLiteral("browse"))->click();
    if (!dlg.grab().save(args[1], "PNG")) {
        std::fprintf(stderr, "qd4_screenshot: cannot write %s\n", args[1].toUtf8().constData());
        return 1;
    }
    return 0;
}
