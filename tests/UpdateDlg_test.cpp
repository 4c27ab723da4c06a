// The main dialog on Qt's offscreen platform, with the folder picker and the
// message box replaced so that nothing waits for a click.
#include "ui/UpdateApp.h"
#include "ui/UpdateDlg.h"

#include "engine/GameDir.h"
#include "platform/MessageStyle.h"
#include "platform/Posix.h"
#include "tests/FaultyPosix.h"
#include "tests/PatchChain.h"
#include "tests/TestSupport.h"

#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QTest>

#include <gtest/gtest.h>

#include <cerrno>
#include <deque>
#include <memory>

namespace qd4::test {
namespace {

class CScriptedPicker : public IFolderPicker {
public:
    std::optional<QString> PickFolder(QWidget* pOwner, const QString& strTitle) override
    {
        m_owners.push_back(pOwner);
        m_titles.push_back(strTitle);
        std::optional<QString> answer = m_answers.front();
        m_answers.pop_front();
        return answer;
    }

    std::deque<std::optional<QString>> m_answers;
    std::vector<QWidget*> m_owners;
    std::vector<QString> m_titles;
};

// What a box showed, and what the dialog showed behind it at that moment.
struct CShownBox {
    QWidget* pOwner;
    QString strCaption;
    QString strText;
    unsigned nStyle;
    QString strFieldBehind;
    QString strPatchInfoBehind;
    bool bUpdateEnabledBehind;
};

class CRecordingBoxes : public IMessageBox {
public:
    void ShowMessageBox(QWidget* pOwner, const QString& strCaption, const QString& strText, unsigned nStyle) override
    {
        m_boxes.push_back({pOwner, strCaption, strText, nStyle, pOwner->findChild<QLineEdit*>("gameDir")->text(),
                           pOwner->findChild<QLabel*>("patchInfo")->text(),
                           pOwner->findChild<QPushButton*>("update")->isEnabled()});
    }

    std::vector<QString> Texts() const
    {
        std::vector<QString> texts;
        for (const CShownBox& box : m_boxes)
            texts.push_back(box.strText);
        return texts;
    }

    std::vector<CShownBox> m_boxes;
};

// One application object for all tests, made only when tests run (listing
// them needs no display) and gone before the process ends.
class CAppEnvironment : public ::testing::Environment {
public:
    void SetUp() override
    {
        // Started under another name, the program captions its boxes with it.
        static int argc = 1;
        static char szProgram[] = "/opt/quellmar/update.exe";
        static char* argv[] = {szProgram, nullptr};
        m_pApp = std::make_unique<CUpdateApp>(argc, argv);
    }
    void TearDown() override { m_pApp.reset(); }

private:
    std::unique_ptr<CUpdateApp> m_pApp;
};

[[maybe_unused]] ::testing::Environment* const g_pAppEnvironment =
    ::testing::AddGlobalTestEnvironment(new CAppEnvironment);

class UpdateDlgTest : public ::testing::Test {
protected:
    UpdateDlgTest() : m_cwd(m_patches.Path()), m_dlg(m_picker, m_boxes)
    {
        WriteUpdateIni(m_game.Path(), "2.0.15");
        m_dlg.show();
    }

    QLineEdit* Field() { return m_dlg.findChild<QLineEdit*>("gameDir"); }
    QString Text(const char* pszName) { return m_dlg.findChild<QLabel*>(pszName)->text(); }
    QPushButton* Button(const char* pszName) { return m_dlg.findChild<QPushButton*>(pszName); }

    void Choose(const std::optional<QString>& dir)
    {
        m_picker.m_answers.push_back(dir);
        Button("browse")->click();
    }

    QString GameDir() const { return QString::fromStdString(m_game.Path()); }

    CScratchDir m_patches;
    CScratchDir m_game;
    CWorkingDir m_cwd;
    CScriptedPicker m_picker;
    CRecordingBoxes m_boxes;
    CUpdateDlg m_dlg;
};

TEST_F(UpdateDlgTest, OpensEmptyWithUpdateFocusedAndDefault)
{
    EXPECT_EQ(m_dlg.windowTitle(), QStringLiteral("《Quellmar》 手动更新程序"));
    EXPECT_EQ(Field()->text(), "");
    EXPECT_TRUE(Field()->isReadOnly());
    EXPECT_EQ(Text("gameInfo"), "");
    EXPECT_EQ(Text("patchInfo"), "");
    EXPECT_EQ(m_dlg.m_nLastPatch, 0);
    EXPECT_TRUE(m_dlg.m_btnUpdate->isEnabled());
    EXPECT_TRUE(m_dlg.m_btnUpdate->isDefault());
    EXPECT_EQ(m_dlg.focusWidget(), m_dlg.m_btnUpdate);
    EXPECT_FALSE(m_dlg.windowIcon().isNull());

    EXPECT_EQ(m_dlg.minimumSize(), m_dlg.maximumSize());
    EXPECT_FALSE(m_dlg.windowFlags() & (Qt::WindowMinimizeButtonHint | Qt::WindowMaximizeButtonHint));

    std::vector<QWidget*> tabOrder;
    for (QWidget* w = m_dlg.m_btnUpdate; tabOrder.empty() || w != m_dlg.m_btnUpdate; w = w->nextInFocusChain())
        if (w->focusPolicy() & Qt::TabFocus)
            tabOrder.push_back(w);
    EXPECT_EQ(tabOrder, (std::vector<QWidget*>{Button("update"), Button("exit"), Field(), Button("browse")}));

    // From the top: the directory field with "..." beside it, the game
    // information, the patch information, the two buttons side by side.
    const auto top = [](QWidget* w) { return w->geometry().top(); };
    EXPECT_EQ(top(Field()), top(Button("browse")));
    EXPECT_LT(Field()->geometry().right(), Button("browse")->geometry().left());
    EXPECT_LT(Field()->geometry().bottom(), top(m_dlg.findChild<QLabel*>("gameInfo")));
    EXPECT_LT(top(m_dlg.findChild<QLabel*>("gameInfo")), top(m_dlg.findChild<QLabel*>("patchInfo")));
    EXPECT_LT(m_dlg.findChild<QLabel*>("patchInfo")->geometry().bottom(), top(Button("update")));
    EXPECT_EQ(top(Button("update")), top(Button("exit")));
    EXPECT_LT(Button("update")->geometry().right(), Button("exit")->geometry().left());
    EXPECT_LE(Button("exit")->geometry().bottom(), m_dlg.height());
}

TEST_F(UpdateDlgTest, ChoosingADirectorySetsTheFiveMembers)
{
    WriteChain(m_patches.Path(), 16, 17);
    WriteChain(m_game.Path(), 18, 18); // patches beside the game are not looked at

    Choose(GameDir());

    EXPECT_EQ(m_picker.m_titles, std::vector<QString>{QStringLiteral("请选《Quellmar》所在的文件夹：")});
    EXPECT_EQ(m_picker.m_owners, std::vector<QWidget*>{&m_dlg});
    EXPECT_TRUE(m_boxes.m_boxes.empty());
    EXPECT_EQ(m_dlg.m_strGameDir, GameDir());
    EXPECT_EQ(m_dlg.m_nCurBuild, 15);
    EXPECT_EQ(m_dlg.m_nLastPatch, 17);
    EXPECT_EQ(Field()->text(), GameDir());
    EXPECT_EQ(Text("gameInfo"), QStringLiteral("你当前版本是 2.0.15"));
    EXPECT_EQ(Text("patchInfo"), QStringLiteral("发现补丁 2.0.16 到 2.0.17 "));

    // A later choice without patches forgets the earlier ones.
    const CScratchDir newer;
    WriteUpdateIni(newer.Path(), "2.0.17");
    Choose(QString::fromStdString(newer.Path()));
    EXPECT_EQ(m_dlg.m_nCurBuild, 17);
    EXPECT_EQ(m_dlg.m_nLastPatch, 0);
    EXPECT_EQ(Text("patchInfo"), QStringLiteral("当前目录没有发现新补丁"));
}

TEST_F(UpdateDlgTest, CancellingOrChoosingNoVersionKeepsTheEarlierInformation)
{
    WriteChain(m_patches.Path(), 16, 17);
    Choose(GameDir());

    Choose(std::nullopt);
    EXPECT_TRUE(m_boxes.m_boxes.empty());
    EXPECT_EQ(Field()->text(), GameDir());
    EXPECT_EQ(m_dlg.m_strGameDir, GameDir());
    EXPECT_EQ(m_dlg.m_nLastPatch, 17);

    const CScratchDir noVersion;
    Choose(QString::fromStdString(noVersion.Path()));
    ASSERT_EQ(m_boxes.m_boxes.size(), 1u);
    const CShownBox& box = m_boxes.m_boxes[0];
    EXPECT_EQ(box.strText, QString::fromUtf8(kNoVersionMessage));
    EXPECT_EQ(MessageIconOf(box.nStyle), MessageIcon::Exclamation);
    EXPECT_EQ(box.strCaption, "update");
    EXPECT_EQ(box.pOwner, &m_dlg);
    // The field empties only once the box is gone.
    EXPECT_EQ(box.strFieldBehind, GameDir());
    EXPECT_EQ(Field()->text(), "");
    EXPECT_EQ(m_dlg.m_strGameDir, "");
    EXPECT_EQ(m_dlg.m_nCurBuild, 15);
    EXPECT_EQ(m_dlg.m_nLastPatch, 17);
    EXPECT_EQ(Text("gameInfo"), QStringLiteral("你当前版本是 2.0.15"));
    EXPECT_EQ(Text("patchInfo"), QStringLiteral("发现补丁 2.0.16 到 2.0.17 "));
}

TEST_F(UpdateDlgTest, UpdateKeepsTheButtonDisabledAfterSuccess)
{
    WriteChain(m_patches.Path(), 16, 18);
    Choose(GameDir());

    m_dlg.m_btnUpdate->click();

    EXPECT_EQ(m_boxes.Texts(), (std::vector<QString>{"请确认游戏不在运行!", "更新成功!"}));
    for (const CShownBox& box : m_boxes.m_boxes)
        EXPECT_FALSE(box.bUpdateEnabledBehind) << box.strText.toStdString();
    EXPECT_EQ(m_boxes.m_boxes[1].strPatchInfoBehind, QStringLiteral("更新成功到 2.0.18"));
    EXPECT_FALSE(m_dlg.m_btnUpdate->isEnabled());
    EXPECT_EQ(ReadFile(m_game / "version.txt"), "2.0.18");
    // The run reads the members but leaves them, and the game information, alone.
    EXPECT_EQ(m_dlg.m_nCurBuild, 15);
    EXPECT_EQ(m_dlg.m_nLastPatch, 18);
    EXPECT_EQ(Text("gameInfo"), QStringLiteral("你当前版本是 2.0.15"));

    Choose(GameDir());
    EXPECT_FALSE(m_dlg.m_btnUpdate->isEnabled());
}

TEST_F(UpdateDlgTest, UpdateEnablesTheButtonAgainAfterARefusalOrAFailedPatch)
{
    m_dlg.m_btnUpdate->click();
    ASSERT_EQ(m_boxes.Texts(), std::vector<QString>{"请先选择游戏目录"});
    EXPECT_FALSE(m_boxes.m_boxes[0].bUpdateEnabledBehind);
    EXPECT_TRUE(m_dlg.m_btnUpdate->isEnabled());

    WriteChain(m_patches.Path(), 16, 18);
    WriteChainPatch(m_patches.Path(), 17, ChainVersion(99));
    Choose(GameDir());
    m_boxes.m_boxes.clear();
    m_dlg.m_btnUpdate->click();

    EXPECT_EQ(m_boxes.Texts(),
              (std::vector<QString>{"请确认游戏不在运行!", "patch2.0.17.qd4 版本号不正确!", "更新失败!"}));
    EXPECT_EQ(m_boxes.m_boxes[1].strPatchInfoBehind, QStringLiteral("正在更新 patch2.0.17.qd4"));
    EXPECT_FALSE(m_boxes.m_boxes[2].bUpdateEnabledBehind);
    EXPECT_TRUE(m_dlg.m_btnUpdate->isEnabled());
    EXPECT_EQ(Text("patchInfo"), QStringLiteral("正在更新 patch2.0.17.qd4"));
}

TEST_F(UpdateDlgTest, AFileErrorShowsOneStopBoxAndLeavesTheButtonDisabled)
{
    WriteChain(m_patches.Path(), 16, 17);
    Choose(GameDir());
    {
        // Every write fails as on a full disk.
        CFaultyPosix fullDisk;
        fullDisk.Fail("PWrite", ENOSPC);
        m_dlg.m_btnUpdate->click();
    }

    ASSERT_EQ(m_boxes.m_boxes.size(), 2u);
    EXPECT_EQ(m_boxes.m_boxes[0].strText, "请确认游戏不在运行!");
    EXPECT_EQ(MessageIconOf(m_boxes.m_boxes[1].nStyle), MessageIcon::Stop);
    EXPECT_TRUE(m_boxes.m_boxes[1].strText.contains(QString::fromStdString(m_game / "build16.txt")))
        << m_boxes.m_boxes[1].strText.toStdString();
    EXPECT_FALSE(m_dlg.m_btnUpdate->isEnabled());
    EXPECT_EQ(Text("patchInfo"), QStringLiteral("正在更新 patch2.0.16.qd4"));
    EXPECT_FALSE(Exists(m_game / "build16.txt"));
}

TEST_F(UpdateDlgTest, EnterUpdatesOnlyWhileEnabledAndEscapeOrExitCloses)
{
    // The read-only field passes Enter on to the dialog's default button.
    Field()->setFocus();
    QTest::keyClick(Field(), Qt::Key_Return);
    EXPECT_EQ(m_boxes.Texts(), std::vector<QString>{"请先选择游戏目录"});

    m_dlg.m_btnUpdate->setEnabled(false);
    QTest::keyClick(&m_dlg, Qt::Key_Return);
    EXPECT_EQ(m_boxes.m_boxes.size(), 1u);
    EXPECT_TRUE(m_dlg.isVisible());

    QTest::keyClick(&m_dlg, Qt::Key_Escape);
    EXPECT_FALSE(m_dlg.isVisible());
    EXPECT_EQ(m_dlg.result(), QDialog::Rejected);

    m_dlg.show();
    Button("exit")->click();
    EXPECT_FALSE(m_dlg.isVisible());
    EXPECT_EQ(m_dlg.result(), QDialog::Rejected);
    EXPECT_EQ(m_boxes.m_boxes.size(), 1u);
}

TEST(UpdateAppTest, NamesItselfAfterTheProgramFile)
{
    const std::pair<const char*, const char*> cases[] = {
        {"/usr/bin/QD4Patch", "QD4Patch"},
        {"update.exe", "update"},
        {"./tools/qd4.patch.bin", "qd4.patch"},
    };
    for (const auto& [pszProgram, pszName] : cases)
        EXPECT_EQ(AppNameFromProgram(pszProgram), pszName) << pszProgram;
}

} // namespace
} // namespace qd4::test
