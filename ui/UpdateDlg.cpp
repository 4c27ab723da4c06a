#include "ui/UpdateDlg.h"

#include "engine/CommandBoundary.h"
#include "engine/GameDir.h"
#include "engine/UpdateRun.h"
#include "platform/MessageStyle.h"

#include <QCoreApplication>
#include <QFile>
#include <QFontMetrics>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>

namespace qd4 {
namespace {

// The template's size and its controls, in dialog units: a quarter of the
// font's average character width across, an eighth of its height down.
constexpr int kDialogWidth = 274;
constexpr int kDialogHeight = 115;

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

} // namespace

CUpdateDlg::CUpdateDlg(QWidget* pParent)
    : QDialog(pParent),
      m_pOwnFolderPicker(std::make_unique<CQtFolderPicker>()),
      m_pOwnMessageBox(std::make_unique<CQtMessageBox>()),
      m_pFolderPicker(m_pOwnFolderPicker.get()),
      m_pMessageBox(m_pOwnMessageBox.get())
{
    CreateControls();
    OnInitDialog();
}

CUpdateDlg::CUpdateDlg(IFolderPicker& folderPicker, IMessageBox& messageBox, QWidget* pParent)
    : QDialog(pParent), m_pFolderPicker(&folderPicker), m_pMessageBox(&messageBox)
{
    CreateControls();
    OnInitDialog();
}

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

    // Created in the template's order, which is also the tab order.
    m_btnUpdate = CreateButton(this, QStringLiteral("更新"), du.Rect(63, 94, 50, 14));
    m_btnUpdate->setObjectName(QStringLiteral("update"));
    m_btnUpdate->setDefault(true);
    QPushButton* pExit = CreateButton(this, QStringLiteral("退出"), du.Rect(163, 94, 50, 14));
    pExit->setObjectName(QStringLiteral("exit"));
    CreateStatic(this, QStringLiteral("《Quellmar》 目录："), du.Rect(7, 13, 118, 9));
    m_pGameDirEdit = new QLineEdit(this);
    m_pGameDirEdit->setObjectName(QStringLiteral("gameDir"));
    m_pGameDirEdit->setReadOnly(true);
    m_pGameDirEdit->setGeometry(du.Rect(7, 29, 229, 14));
    QPushButton* pBrowse = CreateButton(this, QStringLiteral("..."), du.Rect(243, 29, 24, 16));
    pBrowse->setObjectName(QStringLiteral("browse"));
    CreateStatic(this, QStringLiteral("补丁信息："), du.Rect(7, 71, 46, 12));
    m_pPatchInfoLabel = CreateStatic(this, QStringLiteral("无"), du.Rect(58, 72, 209, 12));
    m_pPatchInfoLabel->setObjectName(QStringLiteral("patchInfo"));
    CreateStatic(this, QStringLiteral("游戏信息："), du.Rect(7, 53, 42, 13));
    m_pGameInfoLabel = CreateStatic(this, QStringLiteral("无"), du.Rect(58, 52, 209, 14));
    m_pGameInfoLabel->setObjectName(QStringLiteral("gameInfo"));

    setTabOrder(m_btnUpdate, pExit);
    setTabOrder(pExit, m_pGameDirEdit);
    setTabOrder(m_pGameDirEdit, pBrowse);

    connect(m_btnUpdate, &QPushButton::clicked, this, &CUpdateDlg::OnOK);
    connect(pExit, &QPushButton::clicked, this, &QDialog::reject);
    connect(pBrowse, &QPushButton::clicked, this, &CUpdateDlg::OnBrowse);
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

void CUpdateDlg::ShowPatchInfo(const std::string& strText)
{
    m_strPatchInfo = QString::fromStdString(strText);
    UpdateData(false);
    // The run does not return to the event loop between patches.
    m_pPatchInfoLabel->repaint();
}

void CUpdateDlg::OnOK()
{
    m_btnUpdate->setEnabled(false);
    UpdateData(true);
    bool bApplied = false;
    const bool bThrown = RunAtCommandBoundary(*this, [&] {
        bApplied = RunUpdate(*this, ToEnginePath(m_strGameDir), m_nCurBuild, m_nLastPatch);
    });
    // After a file error the run is left where it broke off; only a refusal
    // or a failed patch invites another try.
    if (!bThrown && !bApplied)
        m_btnUpdate->setEnabled(true);
}

void CUpdateDlg::OnBrowse()
{
    RunAtCommandBoundary(*this, [&] {
        const std::optional<QString> strChosen =
            m_pFolderPicker->PickFolder(this, QStringLiteral("请选《Quellmar》所在的文件夹："));
        if (!strChosen)
            return;
        UpdateData(true);
        if (strChosen->isEmpty())
            return;
        m_strGameDir = *strChosen;
        // The field keeps showing the old directory while a box is up.
        if (const std::optional<CGameDirState> state = ExamineGameDir(*this, ToEnginePath(m_strGameDir))) {
            m_nCurBuild = state->nCurBuild;
            m_strGameInfo = QString::fromStdString(state->strGameInfo);
            m_nLastPatch = state->nLastPatch;
            m_strPatchInfo = QString::fromStdString(state->strPatchInfo);
        } else {
            m_strGameDir.clear();
        }
        UpdateData(false);
    });
}

} // namespace qd4
