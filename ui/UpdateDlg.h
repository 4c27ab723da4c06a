// The main dialog: the whole user interface. It holds what its commands
// share (the game directory, the installed build, the last patch build and
// the two information texts) and routes its buttons: "..." to OnBrowse, the
// "..." beside the patch folder to OnBrowsePatchDir, "更新" to OnOK, "退出"
// to closing the dialog. A look at a directory and the update run work on a
// thread of their own (CUpdateWorker); the dialog holds the directory only
// while they do, so a second dialog may show it, and every run looks at it
// afresh before and after it runs. During a run, "退出", Escape and the close
// box ask it to stop, and the dialog closes once it has. A look may first
// take back a patch left unfinished: the buttons wait for it, and a close
// asked for meanwhile comes once it has ended. A patch file or folder dropped
// on the dialog chooses the folder of the patches.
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

    // What a run tells of itself: the dialog keeps its state by these alone.
    void OnPatchStarted(const std::string& strPatch) override;
    void OnUndoFailed(const std::string& strPatch) override;

    // True from the Update command until its run has ended.
    bool IsRunning() const { return m_work == Work::Run || m_work == Work::StopRun; }
    // True from choosing a directory until the dialog shows what it holds.
    bool IsExamining() const { return m_work == Work::Look || m_work == Work::LookThenClose; }

    // Before a run closes the dialog; during one, asks the run to stop,
    // shows "正在撤销 " and the patch under way with the bar busy, and
    // closes the dialog once the run has ended, however far it had come.
    void reject() override;

    // The folder to look for the patch files in; empty for the default (the
    // working directory, the game directory, then the download folder). A
    // chosen game directory is looked at again. Ignored during a run or a
    // look.
    void SetPatchDir(const QString& strPatchDir);
    // Where the last chosen game directory is remembered (a file "gamedir"
    // in it): the dialog looks at that directory when it opens and starts
    // the picker there. Empty (the default of the constructor with seams):
    // nothing is remembered.
    void SetConfigDir(const QString& strConfigDir);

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

protected:
    void dragEnterEvent(QDragEnterEvent* pEvent) override;
    void dropEvent(QDropEvent* pEvent) override;

protected slots:
    // The Update command: disables the buttons and runs the update from what
    // the directory holds then; afterwards "更新" is enabled when the look
    // after the run finds more to apply, or when no directory is chosen.
    void OnOK();
    // The "..." command: asks for the game directory and examines it.
    void OnBrowse();
    // The "..." beside the patch folder: asks for the folder of the patches.
    void OnBrowsePatchDir();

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
    // Shows what a look found: the installed build, the patches left to
    // apply, the folder they are in; "更新" is enabled when there are any.
    // bKeepPatchInfo keeps the patch information a run ended with.
    void ShowLook(const CGameDirState& state, bool bKeepPatchInfo);
    // Both "..." buttons and "更新" wait while the worker works.
    void DisableCommands();
    // After the work: the focus back where it was, if the user left it; to
    // "更新" after a folder chosen with the picker has patches to apply.
    void RestoreFocus();
    // The patch under way is being taken back, the bar busy.
    void ShowUndoing();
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

    // What the worker is doing; the worker is there exactly when not None.
    enum class Work {
        None,
        Look,          // looks at a chosen directory
        Run,           // the Update command's run
        LookThenClose, // a close was asked for during a look: it comes once the look has ended
        StopRun,       // a close was asked for during a run: it stops, then the dialog closes
    };
    Work m_work = Work::None;
    std::unique_ptr<CUpdateWorker> m_pWorker;
    QWidget* m_pFocusBeforeWork = nullptr; // a button the work disabled, to have the focus back
    QPushButton* m_pBrowsePatchDir = nullptr;

    QString m_strPatchDir;        // as the player gave it; empty: the default
    QString m_strPatchDirInfo;    // "补丁目录：…", under the bar between runs
    QString m_strConfigDir;       // empty: nothing is remembered
    std::string m_strRunPatch;    // the patch the run is at; empty before its first
    bool m_bUndoFailed = false;   // the run could not take its patch back
};

} // namespace qd4
