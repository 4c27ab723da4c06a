#include "ui/UpdateDlg.h"

#include "engine/Messages.h"
#include "engine/run/CommandBoundary.h"
#include "engine/run/GameDir.h"
#include "engine/run/ProgressText.h"
#include "engine/run/Version.h"
#include "platform/MessageStyle.h"
#include "platform/UserDirs.h"
#include "ui/GameDirMemory.h"

#include <QCoreApplication>
#include <QDragEnterEvent>
#include <QDir>
#include <QDropEvent>
#include <QFile>
#include <QFileInfo>
#include <QFontMetrics>
#include <QLabel>
#include <QMimeData>
#include <QLineEdit>
#include <QProgressBar>
#include <QPushButton>

#include <algorithm>
#include <cstdint>
#include <utility>

namespace qd4 {
namespace {

// The template's size and its controls, in dialog units: a quarter of the
// font's average character width across, an eighth of its height down.
constexpr int kDialogWidth = 274;
constexpr int kDialogHeight = 154;
// The bar counts in ten-thousandths of the chain.
constexpr int kProgressRange = 10000;

struct CDialogUnits {
    int nBaseX;
    int nBaseY;

    explicit CDialogUnits(const QFont& font)
    {
        // The average width as the Windows dialog manager measures it.
        const QFontMetrics fm(font);
        const int cx = fm.horizontalAdvance(QStringLiteral("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz"));
        nBaseX = (cx / 26 + 1) / 2;
        nBaseY = fm.height();
    }
    int X(int n) const { return (n * nBaseX + 2) / 4; }
    int Y(int n) const { return (n * nBaseY + 4) / 8; }
    QRect Rect(int x, int y, int cx, int cy) const
    {
        return QRect(QPoint(X(x), Y(y)), QPoint(X(x + cx) - 1, Y(y + cy) - 1));
    }
};

QLabel* CreateStatic(QWidget* pParent, const QString& strText, const QRect& rect)
{
    auto* pLabel = new QLabel(strText, pParent);
    pLabel->setTextFormat(Qt::PlainText);
    pLabel->setAlignment(Qt::AlignLeft | Qt::AlignTop);
    pLabel->setGeometry(rect);
    return pLabel;
}

QPushButton* CreateButton(QWidget* pParent, const QString& strText, const QRect& rect)
{
    auto* pButton = new QPushButton(strText, pParent);
    pButton->setGeometry(rect);
    return pButton;
}

// Paths go to the engine as the file system's bytes.
std::string ToEnginePath(const QString& strPath)
{
    return QFile::encodeName(strPath).toStdString();
}

// The folder of a dropped patch file, or the dropped folder; empty when the
// drop holds anything else.
QString DroppedPatchDir(const QMimeData* pData)
{
    if (!pData || !pData->hasUrls() || pData->urls().size() != 1 || !pData->urls().first().isLocalFile())
        return QString();
    const QFileInfo info(pData->urls().first().toLocalFile());
    if (info.isDir())
        return info.absoluteFilePath();
    return info.isFile() ? info.absolutePath() : QString();
}

} // namespace

CUpdateDlg::CUpdateDlg(QWidget* pParent)
    : QDialog(pParent),
      m_pOwnFolderPicker(std::make_unique<CQtFolderPicker>()),
      m_pOwnMessageBox(std::make_unique<CQtMessageBox>()),
      m_pFolderPicker(m_pOwnFolderPicker.get()),
      m_pMessageBox(m_pOwnMessageBox.get())
{
    m_options.trustedKeyDirs = TrustedKeyDirsFor(UserConfigHome());
    m_options.strTempDir = UserTempDir();
    m_options.strDownloadDir = UserDownloadDir();
    CreateControls();
    OnInitDialog();
}

CUpdateDlg::CUpdateDlg(IFolderPicker& folderPicker, IMessageBox& messageBox, QWidget* pParent)
    : QDialog(pParent), m_pFolderPicker(&folderPicker), m_pMessageBox(&messageBox)
{
    CreateControls();
    OnInitDialog();
}

// A run still on is abandoned: its boxes are no longer shown, and it stops
// at the next record or piece of a large one.
CUpdateDlg::~CUpdateDlg() = default;

void CUpdateDlg::CreateControls()
{
    // A title bar with a close box, nothing to minimise or maximise, and a
    // size that the user cannot change.
    setWindowFlags(Qt::Dialog | Qt::CustomizeWindowHint | Qt::WindowTitleHint | Qt::WindowSystemMenuHint |
                   Qt::WindowCloseButtonHint);
    setWindowTitle(QStringLiteral("《Quellmar》 手动更新程序"));

    // SimSun where it is installed, else a CJK sans that Linux distributions ship.
    QFont font;
    font.setFamilies({QStringLiteral("SimSun"), QStringLiteral("WenQuanYi Micro Hei"),
                      QStringLiteral("Noto Sans CJK SC")});
    font.setPointSize(9);
    setFont(font);
    const CDialogUnits du(font);
    setFixedSize(du.X(kDialogWidth), du.Y(kDialogHeight));

    // Created in the template's order, which is also the tab order. The
    // buttons sit below the progress of a run.
    m_btnUpdate = CreateButton(this, QStringLiteral("更新"), du.Rect(63, 133, 50, 14));
    m_btnUpdate->setObjectName(QStringLiteral("update"));
    m_btnUpdate->setDefault(true);
    QPushButton* pExit = CreateButton(this, QStringLiteral("退出"), du.Rect(163, 133, 50, 14));
    pExit->setObjectName(QStringLiteral("exit"));
    CreateStatic(this, QStringLiteral("《Quellmar》 目录："), du.Rect(7, 13, 118, 9));
    m_pGameDirEdit = new QLineEdit(this);
    m_pGameDirEdit->setObjectName(QStringLiteral("gameDir"));
    m_pGameDirEdit->setReadOnly(true);
    m_pGameDirEdit->setGeometry(du.Rect(7, 29, 229, 14));
    QPushButton* pBrowse = CreateButton(this, QStringLiteral("..."), du.Rect(243, 29, 24, 16));
    pBrowse->setObjectName(QStringLiteral("browse"));
    m_pBrowse = pBrowse;
    CreateStatic(this, QStringLiteral("补丁信息："), du.Rect(7, 71, 46, 12));
    m_pPatchInfoLabel = CreateStatic(this, QStringLiteral("无"), du.Rect(58, 72, 209, 12));
    m_pPatchInfoLabel->setObjectName(QStringLiteral("patchInfo"));
    CreateStatic(this, QStringLiteral("游戏信息："), du.Rect(7, 53, 42, 13));
    m_pGameInfoLabel = CreateStatic(this, QStringLiteral("无"), du.Rect(58, 52, 209, 14));
    m_pGameInfoLabel->setObjectName(QStringLiteral("gameInfo"));
    m_pProgressBar = new QProgressBar(this);
    m_pProgressBar->setObjectName(QStringLiteral("progress"));
    m_pProgressBar->setRange(0, kProgressRange);
    // Empty, without "0%", until a run begins.
    m_pProgressBar->reset();
    m_pProgressBar->setGeometry(du.Rect(7, 88, 260, 10));
    // Two lines: the figures of the run, then the patch and the file; between
    // runs, the folder of the patches, with "..." beside it to choose another,
    // the trusted keys, and where none was found how to choose another: three.
    m_pProgressLabel = CreateStatic(this, QString(), du.Rect(7, 101, 229, 27));
    m_pProgressLabel->setObjectName(QStringLiteral("progressInfo"));
    m_pBrowsePatchDir = CreateButton(this, QStringLiteral("..."), du.Rect(243, 101, 24, 14));
    m_pBrowsePatchDir->setObjectName(QStringLiteral("browsePatchDir"));
    setAcceptDrops(true);

    setTabOrder(m_btnUpdate, pExit);
    setTabOrder(pExit, m_pGameDirEdit);
    setTabOrder(m_pGameDirEdit, pBrowse);
    setTabOrder(pBrowse, m_pBrowsePatchDir);

    connect(m_btnUpdate, &QPushButton::clicked, this, &CUpdateDlg::OnOK);
    connect(pExit, &QPushButton::clicked, this, &CUpdateDlg::reject);
    connect(pBrowse, &QPushButton::clicked, this, &CUpdateDlg::OnBrowse);
    connect(m_pBrowsePatchDir, &QPushButton::clicked, this, &CUpdateDlg::OnBrowsePatchDir);
}

bool CUpdateDlg::OnInitDialog()
{
    // The template's "无" is never seen: the empty members replace it.
    UpdateData(false);
    m_hIcon.addFile(QStringLiteral(":/qd4patch/icons/qd4patch-16.png"));
    m_hIcon.addFile(QStringLiteral(":/qd4patch/icons/qd4patch-32.png"));
    m_hIcon.addFile(QStringLiteral(":/qd4patch/icons/qd4patch-48.png"));
    m_hIcon.addFile(QStringLiteral(":/qd4patch/icons/qd4patch-128.png"));
    m_hIcon.addFile(QStringLiteral(":/qd4patch/icons/qd4patch-256.png"));
    setWindowIcon(m_hIcon);
    m_btnUpdate->setFocus();
    return true;
}

bool CUpdateDlg::UpdateData(bool bSaveAndValidate)
{
    if (bSaveAndValidate) {
        m_strGameDir = m_pGameDirEdit->text();
        m_strPatchInfo = m_pPatchInfoLabel->text();
        m_strGameInfo = m_pGameInfoLabel->text();
        return true;
    }
    if (m_pGameDirEdit->text() != m_strGameDir)
        m_pGameDirEdit->setText(m_strGameDir);
    if (m_pPatchInfoLabel->text() != m_strPatchInfo)
        m_pPatchInfoLabel->setText(m_strPatchInfo);
    if (m_pGameInfoLabel->text() != m_strGameInfo)
        m_pGameInfoLabel->setText(m_strGameInfo);
    return true;
}

void CUpdateDlg::ShowMessage(const std::string& strText, unsigned nStyle)
{
    m_pMessageBox->ShowMessageBox(this, QCoreApplication::applicationName(), QString::fromStdString(strText),
                                  nStyle);
}

void CUpdateDlg::OnPatchStarted(const std::string& strPatch)
{
    m_strRunPatch = strPatch;
    // A patch that begins after the stop was asked for is taken back at once.
    if (m_work == Work::StopRun)
        ShowUndoing();
}

void CUpdateDlg::OnUndoFailed(const std::string&)
{
    m_bUndoFailed = true;
}

void CUpdateDlg::ShowPatchInfo(const std::string& strText)
{
    // Once a stop is asked for, the undo is what the player sees.
    if (m_work == Work::StopRun)
        return;
    m_strPatchInfo = QString::fromStdString(strText);
    UpdateData(false);
    // The run does not return to the event loop between patches.
    m_pPatchInfoLabel->repaint();
}

void CUpdateDlg::ShowProgressInfo(const QString& strText)
{
    if (m_pProgressLabel->text() != strText)
        m_pProgressLabel->setText(strText);
}

void CUpdateDlg::ShowSignatureChecked(const std::string& strText)
{
    m_strSignatureNote = QString::fromStdString(strText);
    ShowProgressInfo(m_strSignatureNote);
}

void CUpdateDlg::ShowProgress(const CUpdateProgress& progress)
{
    // The bar stays busy while the patch is taken back.
    if (m_work == Work::StopRun)
        return;
    const std::uint64_t nTotal = std::max<std::uint64_t>(progress.nTotal, 1);
    m_pProgressBar->setValue(static_cast<int>(std::min(progress.nDone, nTotal) * kProgressRange / nTotal));
    QString strWhere = QString::fromStdString(progress.strPatch);
    if (!progress.strFile.empty())
        strWhere += QStringLiteral("  ") + QString::fromStdString(progress.strFile);
    strWhere = m_pProgressLabel->fontMetrics().elidedText(strWhere, Qt::ElideMiddle, m_pProgressLabel->width());
    ShowProgressInfo(QString::fromStdString(FormatProgressText(progress)) + QLatin1Char('\n') + strWhere);
}

void CUpdateDlg::OnOK()
{
    if (m_work != Work::None)
        return;
    DisableCommands();
    UpdateData(true);
    m_pProgressBar->setRange(0, kProgressRange);
    m_pProgressBar->setValue(0);
    m_pProgressLabel->clear();
    m_strSignatureNote.clear();
    m_strRunPatch.clear();
    m_bUndoFailed = false;
    m_work = Work::Run;
    MakeWorker();
    // The run takes the directory and looks at it again: what is installed
    // and what is there to apply may have changed since it was shown.
    m_pWorker->Start({ToEnginePath(m_strPatchDir), ToEnginePath(m_strGameDir), m_options});
}

void CUpdateDlg::DisableCommands()
{
    // Disabling the focused button would hand the focus, and with it the
    // default, to "退出"; the dialog keeps it instead, so that Enter does
    // nothing until "更新" is back.
    m_pFocusBeforeWork = nullptr;
    QWidget* pFocus = focusWidget();
    if (pFocus == m_btnUpdate || pFocus == m_pBrowse || pFocus == m_pBrowsePatchDir) {
        m_pFocusBeforeWork = pFocus;
        setFocus(Qt::OtherFocusReason);
    }
    m_btnUpdate->setEnabled(false);
    m_pBrowse->setEnabled(false);
    m_pBrowsePatchDir->setEnabled(false);
}

void CUpdateDlg::MakeWorker()
{
    m_pWorker = std::make_unique<CUpdateWorker>();
    connect(m_pWorker->Notifier(), &CWorkerNotifier::Posted, this, &CUpdateDlg::OnWorkerPosted, Qt::QueuedConnection);
}

void CUpdateDlg::OnWorkerPosted()
{
    if (!m_pWorker)
        return;
    if (const std::optional<CRunEnd> end = m_pWorker->Deliver(*this)) {
        if (IsExamining())
            OnExamineEnded(*end);
        else
            OnRunEnded(*end);
    }
}

void CUpdateDlg::OnRunEnded(const CRunEnd& end)
{
    const Work work = std::exchange(m_work, Work::None);
    m_pWorker.reset();
    // However far the run had come when the close was asked for.
    if (work == Work::StopRun) {
        QDialog::reject();
        emit RunEnded();
        return;
    }
    m_pBrowse->setEnabled(true);
    m_pBrowsePatchDir->setEnabled(true);
    const bool bSucceeded = end.outcome == RunOutcome::Succeeded;
    if (const std::optional<CGameDirState>& state = end.examined)
        ShowLook(*state, bSucceeded && state->nLastPatch == 0);
    else if (m_strGameDir.isEmpty())
        m_btnUpdate->setEnabled(true);
    if (bSucceeded) {
        m_pProgressBar->setValue(kProgressRange);
        // What the player may want to know of a good run: who vouched for it.
        if (!m_strSignatureNote.isEmpty())
            ShowProgressInfo(m_strSignatureNote);
    } else {
        m_pProgressBar->reset();
        if (!m_strRunPatch.empty() && !m_bUndoFailed && end.examined)
            // A failed patch has been taken back whole.
            ShowProgressInfo(QString::fromStdString(UndoneText(m_strRunPatch, FormatVersion(end.examined->nCurBuild))));
        else if (!m_strRunPatch.empty())
            m_pProgressLabel->clear();
    }
    RestoreFocus();
    emit RunEnded();
}

void CUpdateDlg::RestoreFocus()
{
    // Unless the user has moved it meanwhile, the focus goes back to the
    // button that had it, or else to "更新", which makes it the default again.
    QWidget* pFocus = std::exchange(m_pFocusBeforeWork, nullptr);
    if (focusWidget() != this && focusWidget())
        return;
    // A folder just chosen with the picker is chosen to be updated: Enter
    // then starts "更新" rather than opening the picker again.
    if (pFocus == m_pBrowse && m_btnUpdate->isEnabled())
        pFocus = m_btnUpdate;
    if (pFocus && pFocus->isEnabled())
        pFocus->setFocus(Qt::OtherFocusReason);
    else if (m_btnUpdate->isEnabled())
        m_btnUpdate->setFocus(Qt::OtherFocusReason);
}

void CUpdateDlg::ShowLook(const CGameDirState& state, bool bKeepPatchInfo)
{
    m_nCurBuild = state.nCurBuild;
    m_strGameInfo = QString::fromStdString(state.strGameInfo);
    m_nLastPatch = state.nLastPatch;
    if (!bKeepPatchInfo)
        m_strPatchInfo = QString::fromStdString(state.strPatchInfo);
    m_strPatchDirInfo = QString::fromStdString(FormatPatchDirInfo(state));
    if (!state.strTrustedKeys.empty())
        m_strPatchDirInfo += QLatin1Char('\n') + QString::fromStdString(state.strTrustedKeys);
    // Where a player who keeps the patches elsewhere finds what to do.
    if (state.nLastPatch == 0)
        m_strPatchDirInfo += QLatin1Char('\n') + QString::fromUtf8(kChoosePatchDirHint);
    ShowProgressInfo(m_strPatchDirInfo);
    UpdateData(false);
    m_btnUpdate->setEnabled(state.nLastPatch != 0);
}

void CUpdateDlg::ShowUndoing()
{
    // What the run wrote of its patch is taken back from now on; the engine
    // says the same once it gets there.
    const std::string strPatch = m_strRunPatch.empty() ? PatchFileName(m_nCurBuild + 1) : m_strRunPatch;
    m_strPatchInfo = QString::fromStdString(kUndoingPrefix + strPatch);
    UpdateData(false);
    m_pProgressBar->setRange(0, 0);
    ShowProgressInfo(QString::fromUtf8(kUndoingBeforeExit));
}

void CUpdateDlg::reject()
{
    switch (m_work) {
    case Work::None: QDialog::reject(); return;
    // A patch being taken back is finished first, as a run's undo is.
    case Work::Look: m_work = Work::LookThenClose; return;
    case Work::LookThenClose:
    case Work::StopRun: return;
    case Work::Run:
        m_pWorker->RequestStop();
        m_work = Work::StopRun;
        ShowUndoing();
        return;
    }
}

void CUpdateDlg::SetPatchDir(const QString& strPatchDir)
{
    if (m_work != Work::None)
        return;
    m_strPatchDir = strPatchDir;
    m_strPatchDirInfo = strPatchDir.isEmpty() ? QString() : QString::fromStdString(PatchDirText({strPatchDir.toStdString()}));
    ShowProgressInfo(m_strPatchDirInfo);
    if (!m_strGameDir.isEmpty())
        RunAtCommandBoundary(*this, [&] { ExamineChosenDir(); });
}

void CUpdateDlg::dragEnterEvent(QDragEnterEvent* pEvent)
{
    if (m_work == Work::None && !DroppedPatchDir(pEvent->mimeData()).isEmpty())
        pEvent->acceptProposedAction();
}

void CUpdateDlg::dropEvent(QDropEvent* pEvent)
{
    const QString strDir = DroppedPatchDir(pEvent->mimeData());
    if (m_work != Work::None || strDir.isEmpty())
        return;
    pEvent->acceptProposedAction();
    SetPatchDir(strDir);
}

void CUpdateDlg::ExamineChosenDir()
{
    // The look may first take back a patch left unfinished, which can take
    // long: it runs on the worker, and the buttons wait for it.
    DisableCommands();
    m_work = Work::Look;
    MakeWorker();
    m_pWorker->StartExamine({ToEnginePath(m_strPatchDir), ToEnginePath(m_strGameDir), m_options});
}

void CUpdateDlg::OnExamineEnded(const CRunEnd& end)
{
    const Work work = std::exchange(m_work, Work::None);
    m_pWorker.reset();
    m_pBrowse->setEnabled(true);
    m_pBrowsePatchDir->setEnabled(true);
    if (work == Work::LookThenClose) {
        QDialog::reject();
        emit ExamineEnded();
        return;
    }
    // The field kept showing the old directory while a box was up. An
    // exception has been shown, and leaves the dialog as it was.
    if (const std::optional<CGameDirState>& state = end.examined) {
        ShowLook(*state, false);
        SaveGameDir(m_strConfigDir, m_strGameDir);
    } else if (!end.bThrown) {
        m_strGameDir.clear();
        UpdateData(false);
    }
    if (m_strGameDir.isEmpty())
        m_btnUpdate->setEnabled(true);
    RestoreFocus();
    emit ExamineEnded();
}

void CUpdateDlg::SetConfigDir(const QString& strConfigDir)
{
    m_strConfigDir = strConfigDir;
    const QString strRemembered = LoadGameDir(strConfigDir);
    if (m_work != Work::None || strRemembered.isEmpty())
        return;
    m_strGameDir = strRemembered;
    UpdateData(false);
    RunAtCommandBoundary(*this, [&] { ExamineChosenDir(); });
}

void CUpdateDlg::OnBrowse()
{
    if (m_work != Work::None)
        return;
    RunAtCommandBoundary(*this, [&] {
        // The picker starts where the game was, or where Wine keeps games,
        // showing the hidden folders (~/.wine) that lead there.
        const QString strStart = !m_strGameDir.isEmpty() ? m_strGameDir : DefaultPickerStart();
        const std::optional<QString> strChosen =
            m_pFolderPicker->PickFolder(this, QStringLiteral("请选《Quellmar》所在的文件夹："), strStart);
        if (!strChosen)
            return;
        UpdateData(true);
        if (strChosen->isEmpty())
            return;
        m_strGameDir = *strChosen;
        ExamineChosenDir();
    });
}

void CUpdateDlg::OnBrowsePatchDir()
{
    if (m_work != Work::None)
        return;
    RunAtCommandBoundary(*this, [&] {
        const QString strStart = !m_strPatchDir.isEmpty() ? m_strPatchDir
                                 : !m_options.strDownloadDir.empty()
                                     ? QFile::decodeName(m_options.strDownloadDir.c_str())
                                     : QDir::homePath();
        const std::optional<QString> strChosen =
            m_pFolderPicker->PickFolder(this, QString::fromUtf8(kChoosePatchDirTitle), strStart);
        if (strChosen && !strChosen->isEmpty())
            SetPatchDir(*strChosen);
    });
}

} // namespace qd4
