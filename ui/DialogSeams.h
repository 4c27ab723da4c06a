// The two pieces of the outside world that the main dialog waits on: the
// folder picker and the message box. The program uses the Qt ones below;
// tests put their own in place so that nothing waits for a click.
#pragma once

#include <QFileDialog>
#include <QFileIconProvider>
#include <QString>

#include <optional>

class QWidget;

namespace qd4 {

class IFolderPicker {
public:
    virtual ~IFolderPicker() = default;
    // A modal directory chooser over pOwner, starting at strStartDir, that
    // offers and accepts only directories, hidden ones included.
    // std::nullopt when the user cancels; an empty path when the choice
    // names no directory of the file system.
    virtual std::optional<QString> PickFolder(QWidget* pOwner, const QString& strTitle,
                                              const QString& strStartDir) = 0;
};

class IMessageBox {
public:
    virtual ~IMessageBox() = default;
    // A box modal on pOwner with one OK button, the caption, the text as plain
    // text and the icon that MessageIconOf(nStyle) names; returns when it is
    // dismissed.
    virtual void ShowMessageBox(QWidget* pOwner, const QString& strCaption, const QString& strText,
                                unsigned nStyle) = 0;
};

// The type Qt's file list gives a folder, in the language of Qt's installed
// translations: their Chinese has the word for the file dialog but not for
// the icon provider, which would say "Folder".
class CFolderTypeProvider : public QFileIconProvider {
public:
    QString type(const QFileInfo& info) const override;
};

// Qt's own directory chooser, set up as the program shows it.
class CFolderPickerDialog : public QFileDialog {
public:
    CFolderPickerDialog(QWidget* pOwner, const QString& strTitle, const QString& strStartDir = QStringLiteral("/"));

private:
    CFolderTypeProvider m_typeProvider;
};

class CQtFolderPicker : public IFolderPicker {
public:
    std::optional<QString> PickFolder(QWidget* pOwner, const QString& strTitle, const QString& strStartDir) override;
};

class CQtMessageBox : public IMessageBox {
public:
    void ShowMessageBox(QWidget* pOwner, const QString& strCaption, const QString& strText,
                        unsigned nStyle) override;
};

} // namespace qd4
