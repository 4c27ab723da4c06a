// The main dialog: the whole user interface. It holds what its commands
// share (the game directory, the installed build, the last patch build and
// the two information texts) and routes its three buttons: "..." to
// OnBrowse, "更新" to OnOK, "退出" to closing the dialog. The update run
// works on a thread of its own (CUpdateWorker); during it, "退出", Escape and
// the close box ask it to stop, and the dialog closes once it has. So does
// the look at a chosen directory, which may first take back a patch left
// unfinished: "更新" and "..." wait for it, and a close asked for meanwhile
// comes once it has ended. A patch file or folder dropped on the dialog
// chooses the folder of the patches.
#pragma once

#include "engine/UpdateUi.h"
#include "engine/run/GameDirSession.h"
#include "engine/run/Version.h"
#include "ui/DialogSeams.h"
#include "ui/UpdateWorker.h"

#include <QDialog>
#include <QIcon>
#include <QString>

#include <memory>
#include <vector>

class QDragEnterEvent;
class QDropEvent;
class QLabel;
class QLineEdit;
class QProgressBar;
class QPushButton;

namespace qd4 {

class CUpdateWorker;

class CUpdateDlg : public QDialog, public IUpdateUi {
    Q_OBJECT

public:
    // Uses the Qt folder picker and message box.
    explicit CUpdateDlg(QWidget* pParent = nullptr);
    // Uses the given seams, which must outlive the dialog.
    CUpdateDlg(IFolderPicker& folderPicker, IMessageBox& messageBox, QWidget* pParent = nullptr);
    ~CUpdateDlg() override;

    // true copies the controls' texts into the members; false copies the
    // members into the controls, touching only those whose text differs.
    // Always returns true: nothing is validated.
    bool UpdateData(bool bSaveAndValidate = true);

    // A box modal on the dialog, captioned with the application's name.
    void ShowMessage(const std::string& strText, unsigned nStyle) override;
    // Sets m_strPatchInfo and repaints its control before returning.
    void ShowPatchInfo(const std::string& strText) override;
    // Moves the bar and names the patch and the file being written.
    void ShowProgress(const CUpdateProgress& progress) override;
    // Under the bar before the first record and again when the run ends.
    void ShowSignatureChecked(const std::string& strText) override;

    // True from the Update command until its run has ended.
    bool IsRunning() const { return m_pWorker != nullptr && !m_bExamining; }
    // True from choosing a directory until the dialog shows what it holds.
    bool IsExamining() const { return m_bExamining; }

    // Before a run closes the dialog; during one, asks the run to stop,
    // shows "正在撤销 " and the patch under way with the bar busy, and
    // closes the dialog once the run has ended, however far it had come.
    void reject() override;

    // The folder to look for the patch files in; empty for the default (the
    // working directory, then the game directory). A chosen game directory
    // is looked at again. Ignored during a run or a look.
    void SetPatchDir(const QString& strPatchDir);

    QPushButton* m_btnUpdate = nullptr;
    QString m_strGameDir;
    QString m_strPatchInfo;
    QString m_strGameInfo;
    QIcon m_hIcon;
    int m_nCurBuild = 0;
    int m_nLastPatch = 0;
    // What the engine works with when a directory is chosen and for each
    // run, which gets a copy when it starts: the program's defaults.
    CApplyOptions m_options;
    // The chosen directory, held (and locked) while the dialog shows it,
    // and the patch files found for it.
    std::shared_ptr<CGameDirSession> m_pSession;
    std::vector<CPatchFile> m_chain;

protected:
    void dragEnterEvent(QDragEnterEvent* pEvent) override;
    void dropEvent(QDropEvent* pEvent) override;

protected slots:
    // The Update command: disables the button, runs the update, and enables
    // it again only when the run refused to start or a patch failed.
    void OnOK();
    // The "..." command: asks for the game directory and examines it.
    void OnBrowse();

signals:
    // The run that OnOK started has ended and the dialog shows its outcome.
    void RunEnded();
    // The look at a chosen directory has ended and the dialog shows what
    // it found.
    void ExamineEnded();

private slots:
    void OnWorkerPosted();

private:
    // A worker whose posts reach OnWorkerPosted, queued.
    void MakeWorker();
    void OnRunEnded(const CRunEnd& end);
    void OnExamineEnded(const CRunEnd& end);
    void CreateControls();
    bool OnInitDialog();
    // Starts the look at the game directory m_strGameDir; OnExamineEnded
    // shows what it holds.
    void ExamineChosenDir();
    // The line under the bar.
    void ShowProgressInfo(const QString& strText);

    std::unique_ptr<IFolderPicker> m_pOwnFolderPicker;
    std::unique_ptr<IMessageBox> m_pOwnMessageBox;
    IFolderPicker* m_pFolderPicker;
    IMessageBox* m_pMessageBox;

    QLineEdit* m_pGameDirEdit = nullptr;
    QLabel* m_pPatchInfoLabel = nullptr;
    QLabel* m_pGameInfoLabel = nullptr;
    QPushButton* m_pBrowse = nullptr;
    QProgressBar* m_pProgressBar = nullptr;
    QLabel* m_pProgressLabel = nullptr;
    QString m_strSignatureNote; // of the run under way or the last one

    std::unique_ptr<CUpdateWorker> m_pWorker;
    bool m_bCloseWhenRunEnds = false;
    bool m_bExamining = false;            // m_pWorker looks at a directory instead of running
    bool m_bUpdateEnabledBeforeLook = false;
    QWidget* m_pFocusBeforeLook = nullptr; // a button the look disabled, to have the focus back

    QString m_strPatchDir;        // as the player gave it; empty: the default
    QString m_strPatchDirInfo;    // "补丁目录：…", under the bar between runs
    std::string m_strRunPatch;    // the patch the run is at; empty before its first
    bool m_bUndoFailed = false;   // the run could not take its patch back
};

} // namespace qd4
