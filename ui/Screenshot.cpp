// Renders the main dialog to a PNG for the documentation, with no display and
// no clicks: qd4_screenshot OUT.png [GAME_DIR]. With GAME_DIR the dialog
// first takes that directory as if it had been chosen with "...".
// The offscreen platform has no window manager, so a plain title bar with the
// icon, the caption and a close box is drawn above the dialog here.
#include "ui/UpdateDlg.h"

#include <QApplication>
#include <QEventLoop>
#include <QPainter>
#include <QPushButton>

#include <cstdio>

namespace {

class CFixedFolderPicker : public qd4::IFolderPicker {
public:
    explicit CFixedFolderPicker(QString strDir) : m_strDir(std::move(strDir)) {}
    std::optional<QString> PickFolder(QWidget*, const QString&, const QString&) override { return m_strDir; }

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

QImage WithTitleBar(const QWidget& dlg, const QPixmap& client)
{
    const QFontMetrics fm(dlg.font());
    const int nTitle = fm.height() + 12;
    const int nBorder = 1;
    QImage image(client.width() + 2 * nBorder, client.height() + nTitle + nBorder, QImage::Format_RGB32);
    image.fill(QColor(0x5A, 0x6E, 0x82));
    QPainter painter(&image);
    painter.setFont(dlg.font());
    painter.setPen(Qt::white);
    const int nIcon = 16;
    painter.drawPixmap(8, (nTitle - nIcon) / 2, dlg.windowIcon().pixmap(nIcon, nIcon));
    painter.drawText(QRect(8 + nIcon + 6, 0, image.width(), nTitle), Qt::AlignVCenter | Qt::AlignLeft,
                     dlg.windowTitle());
    painter.drawText(QRect(image.width() - nTitle, 0, nTitle, nTitle), Qt::AlignCenter, QStringLiteral("✕"));
    painter.drawPixmap(nBorder, nTitle, client);
    return image;
}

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
    if (args.size() == 3) {
        // The look at the directory works beside the window: wait for it.
        QEventLoop looked;
        QObject::connect(&dlg, &qd4::CUpdateDlg::ExamineEnded, &looked, &QEventLoop::quit);
        dlg.findChild<QPushButton*>(QStringLiteral("browse"))->click();
        if (dlg.IsExamining())
            looked.exec();
    }
    if (!WithTitleBar(dlg, dlg.grab()).save(args[1], "PNG")) {
        std::fprintf(stderr, "qd4_screenshot: cannot write %s\n", args[1].toUtf8().constData());
        return 1;
    }
    return 0;
}
