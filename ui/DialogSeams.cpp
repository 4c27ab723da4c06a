#include "ui/DialogSeams.h"

#include "platform/MessageStyle.h"

#include <QCoreApplication>
#include <QFileInfo>
#include <QFontMetrics>
#include <QGridLayout>
#include <QMessageBox>
#include <QSpacerItem>

namespace qd4 {

QString CFolderTypeProvider::type(const QFileInfo& info) const
{
    return info.isDir() ? QCoreApplication::translate("QFileDialog", "Folder") : QFileIconProvider::type(info);
}

CFolderPickerDialog::CFolderPickerDialog(QWidget* pOwner, const QString& strTitle, const QString& strStartDir)
    : QFileDialog(pOwner, strTitle, strStartDir)
{
    setFileMode(QFileDialog::Directory);
    setOption(QFileDialog::ShowDirsOnly, true);
    // Wine keeps its games below ~/.wine.
    setFilter(filter() | QDir::Hidden);
    setAcceptMode(QFileDialog::AcceptOpen);
    setIconProvider(&m_typeProvider);
}

std::optional<QString> CQtFolderPicker::PickFolder(QWidget* pOwner, const QString& strTitle,
                                                   const QString& strStartDir)
{
    CFolderPickerDialog dialog(pOwner, strTitle, strStartDir);
    if (dialog.exec() != QDialog::Accepted)
        return std::nullopt;
    const QStringList chosen = dialog.selectedFiles();
    return chosen.isEmpty() ? QString() : chosen.first();
}

namespace {

QMessageBox::Icon QtIconOf(unsigned nStyle)
{
    switch (MessageIconOf(nStyle)) {
    case MessageIcon::Stop: return QMessageBox::Critical;
    case MessageIcon::Question: return QMessageBox::Question;
    case MessageIcon::Exclamation: return QMessageBox::Warning;
    case MessageIcon::Information: return QMessageBox::Information;
    case MessageIcon::None: break;
    }
    return QMessageBox::NoIcon;
}

} // namespace

void CQtMessageBox::ShowMessageBox(QWidget* pOwner, const QString& strCaption, const QString& strText,
                                   unsigned nStyle)
{
    QMessageBox box(QtIconOf(nStyle), strCaption, strText, QMessageBox::Ok, pOwner);
    // Names of files and directories must never be read as markup.
    box.setTextFormat(Qt::PlainText);
    box.setWindowModality((nStyle & MB_SYSTEMMODAL) ? Qt::ApplicationModal : Qt::WindowModal);
    // A short text ("更新成功!") makes a box so narrow that the window
    // manager cuts its title to "…": keep room for the title and the title
    // bar's buttons.
    if (auto* pGrid = qobject_cast<QGridLayout*>(box.layout())) {
        const int nTitleWidth = QFontMetrics(box.font()).horizontalAdvance(strCaption) + 160;
        pGrid->addItem(new QSpacerItem(nTitleWidth, 0, QSizePolicy::Minimum, QSizePolicy::Expanding),
                       pGrid->rowCount(), 0, 1, pGrid->columnCount());
    }
    box.exec();
}

} // namespace qd4
