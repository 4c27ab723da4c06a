// The main dialog on Qt's offscreen platform, with the folder picker and the
// message box replaced so that nothing waits for a click.
#include "ui/UpdateApp.h"
#include "ui/UpdateDlg.h"

#include "engine/journal/PatchJournal.h"
#include "engine/Messages.h"
#include "engine/run/GameDir.h"
#include "platform/FileError.h"
#include "platform/MessageStyle.h"
#include "platform/Posix.h"
#include "tests/ChainPatches.h"
#include "tests/FaultyPosix.h"
#include "tests/MinisignTool.h"
#include "tests/SessionRun.h"
#include "tests/TestSupport.h"

#include <QDir>
#include <QDragEnterEvent>
#include <QDropEvent>
#include <QEventLoop>
#include <QFileDialog>
#include <QFileInfo>
#include <QLabel>
#include <QLibraryInfo>
#include <QLineEdit>
#include <QMimeData>
#include <QUrl>
#include <QMessageBox>
#include <QProgressBar>
#include <QPushButton>
#include <QSettings>
#include <QTest>
#include <QThread>
#include <QTimer>

#include <gtest/gtest.h>

#include <filesystem>

#include <cerrno>
#include <fcntl.h>
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>

// Failures show texts as text.
QT_BEGIN_NAMESPACE
inline void PrintTo(const QString& str, std::ostream* pOut)
{
    *pOut << '"' << str.toStdString() << '"';
}
QT_END_NAMESPACE

namespace qd4::test {
namespace {

class CScriptedPicker : public IFolderPicker {
public:
    std::optional<QString> PickFolder(QWidget* pOwner, const QString& strTitle, const QString& strStartDir) override
    {
        m_owners.push_back(pOwner);
        m_titles.push_back(strTitle);
        m_starts.push_back(strStartDir);
        std::optional<QString> answer = m_answers.front();
        m_answers.pop_front();
        return answer;
    }

    std::deque<std::optional<QString>> m_answers;
    std::vector<QWidget*> m_owners;
    std::vector<QString> m_titles;
    std::vector<QString> m_starts;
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
    QThread* pThread;
};

class CRecordingBoxes : public IMessageBox {
public:
    void ShowMessageBox(QWidget* pOwner, const QString& strCaption, const QString& strText, unsigned nStyle) override
    {
        m_boxes.push_back({pOwner, strCaption, strText, nStyle, pOwner->findChild<QLineEdit*>("gameDir")->text(),
                           pOwner->findChild<QLabel*>("patchInfo")->text(),
                           pOwner->findChild<QPushButton*>("update")->isEnabled(), QThread::currentThread()});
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

// The real file calls, counting those made on the GUI thread. Writes can be
// held: the N-th at a gate until the test opens it, or every one until the
// GUI thread has handled one more timer event; so can the open of a chosen
// file.
class CWatchedPosix : public CPosixCalls {
public:
    CWatchedPosix()
    {
        m_gatePoll.setInterval(1);
        QObject::connect(&m_gatePoll, &QTimer::timeout, [this] { PollGate(); });
    }

    int Open(const char* p, int n, mode_t m) override
    {
        Note();
        HoldOpen(p);
        return CPosixCalls::Open(p, n, m);
    }
    int OpenAt(int dirFd, const char* p, int n, mode_t m) override
    {
        Note();
        HoldOpen(std::string("/") + p);
        return CPosixCalls::OpenAt(dirFd, p, n, m);
    }
    int Close(int fd) override { return Note(), CPosixCalls::Close(fd); }
    ssize_t PWrite(int fd, const void* p, std::size_t n, off_t o) override
    {
        Note();
        // The undo journal's writes come and go with the records' own; the
        // patch's private copy is made before its records.
        const std::string strPath = PathAt(fd, "");
        if (strPath.find(".qd4patch-journal") == std::string::npos &&
            strPath.find(".qd4patch-session") == std::string::npos && strPath.find("/tmp/#") == std::string::npos)
            HoldWrite();
        return CPosixCalls::PWrite(fd, p, n, o);
    }
    ssize_t PRead(int fd, void* p, std::size_t n, off_t o) override { return Note(), CPosixCalls::PRead(fd, p, n, o); }
    int FTruncate(int fd, off_t n) override { return Note(), CPosixCalls::FTruncate(fd, n); }
    int FStat(int fd, struct stat* p) override { return Note(), CPosixCalls::FStat(fd, p); }
    int Stat(const char* s, struct stat* p) override { return Note(), CPosixCalls::Stat(s, p); }
    int LStat(const char* s, struct stat* p) override { return Note(), CPosixCalls::LStat(s, p); }
    int Chmod(const char* s, mode_t m) override { return Note(), CPosixCalls::Chmod(s, m); }
    int FChmod(int fd, mode_t m) override { return Note(), CPosixCalls::FChmod(fd, m); }
    int Mkdir(const char* s, mode_t m) override { return Note(), CPosixCalls::Mkdir(s, m); }
    int Rename(const char* a, const char* b) override { return Note(), CPosixCalls::Rename(a, b); }
    int Unlink(const char* s) override { return Note(), CPosixCalls::Unlink(s); }

    // The nWrite-th write (from 1) waits; pAtGate quits once it does. GUI
    // thread.
    void ArmGate(int nWrite, QEventLoop* pAtGate)
    {
        const std::lock_guard<std::mutex> lock(m_mutex);
        m_nGateAt = nWrite;
        m_pAtGate = pAtGate;
        m_bAtGate = false;
        m_gatePoll.start();
    }
    // The nth open (from 1) of a path ending in strSuffix (of a name, for an
    // open relative to a directory) waits at the gate instead.
    void ArmOpenGate(const std::string& strSuffix, QEventLoop* pAtGate, int nth = 1)
    {
        const std::lock_guard<std::mutex> lock(m_mutex);
        m_strOpenGate = strSuffix;
        m_nOpenGateSkips = nth - 1;
        m_pAtGate = pAtGate;
        m_bAtGate = false;
        m_gatePoll.start();
    }
    void OpenGate()
    {
        const std::lock_guard<std::mutex> lock(m_mutex);
        m_bGateOpen = true;
        m_cv.notify_all();
    }
    // GUI thread: one more event handled.
    void Tick()
    {
        const std::lock_guard<std::mutex> lock(m_mutex);
        ++m_nTicks;
        m_cv.notify_all();
    }

    int Calls()
    {
        const std::lock_guard<std::mutex> lock(m_mutex);
        return m_nCalls;
    }
    int CallsOnGuiThread()
    {
        const std::lock_guard<std::mutex> lock(m_mutex);
        return m_nOnGuiThread;
    }
    int HeldWrites()
    {
        const std::lock_guard<std::mutex> lock(m_mutex);
        return m_nHeldWrites;
    }

    bool m_bLockstep = false;

private:
    void Note()
    {
        const std::lock_guard<std::mutex> lock(m_mutex);
        ++m_nCalls;
        if (QThread::currentThread() == qApp->thread())
            ++m_nOnGuiThread;
    }
    void HoldOpen(const std::string& strPath)
    {
        std::unique_lock<std::mutex> lock(m_mutex);
        if (m_strOpenGate.empty() || strPath.size() < m_strOpenGate.size() ||
            strPath.compare(strPath.size() - m_strOpenGate.size(), std::string::npos, m_strOpenGate) != 0)
            return;
        if (m_nOpenGateSkips-- > 0)
            return;
        m_strOpenGate.clear();
        NoteAtGate();
        m_cv.wait(lock, [this] { return m_bGateOpen; });
    }
    // Tells the test's wait at the gate that a call is held there; the
    // caller holds m_mutex. The held thread makes no Qt call: the GUI
    // thread's own timer (PollGate) sees the flag under m_mutex and ends the
    // wait, so every hand-over between the threads goes through the mutex,
    // where the thread sanitizer sees it.
    void NoteAtGate() { m_bAtGate = true; }
    // GUI thread, while a gate is armed.
    void PollGate()
    {
        const std::lock_guard<std::mutex> lock(m_mutex);
        if (!m_bAtGate)
            return;
        m_gatePoll.stop();
        m_pAtGate->quit();
    }
    void HoldWrite()
    {
        std::unique_lock<std::mutex> lock(m_mutex);
        if (++m_nWrites == m_nGateAt) {
            NoteAtGate();
            m_cv.wait(lock, [this] { return m_bGateOpen; });
        }
        // A write on the GUI thread itself would wait for ever; it is counted
        // against the run instead.
        if (m_bLockstep && QThread::currentThread() != qApp->thread()) {
            const int nSeen = m_nTicks;
            m_cv.wait(lock, [&] { return m_nTicks > nSeen; });
            ++m_nHeldWrites;
        }
    }

    std::mutex m_mutex;
    std::condition_variable m_cv;
    int m_nCalls = 0;
    int m_nOnGuiThread = 0;
    int m_nWrites = 0;
    int m_nGateAt = 0;
    std::string m_strOpenGate;
    int m_nOpenGateSkips = 0;
    QEventLoop* m_pAtGate = nullptr;
    bool m_bAtGate = false; // a call is held at the armed gate
    QTimer m_gatePoll;      // GUI thread: looks for m_bAtGate
    bool m_bGateOpen = false;
    int m_nTicks = 0;
    int m_nHeldWrites = 0;
};

// A timer on the GUI thread whose every tick lets one more held write of a
// lockstep seam go on, counting the ticks until Stop.
class CLockstepTicker {
public:
    explicit CLockstepTicker(CWatchedPosix& posix)
    {
        QObject::connect(&m_timer, &QTimer::timeout, [this, &posix] {
            ++m_nTicks;
            posix.Tick();
        });
        m_timer.start(0);
    }
    // The ticks so far.
    int Stop()
    {
        m_timer.stop();
        return m_nTicks;
    }

private:
    QTimer m_timer;
    int m_nTicks = 0;
};

// Hands a dialog's runs a seam for one test and the real calls back after it.
class CPosixScope {
public:
    CPosixScope(CUpdateDlg& dlg, CPosixCalls& calls) : m_dlg(dlg), m_pBefore(dlg.m_options.pPosix)
    {
        dlg.m_options.pPosix = &calls;
    }
    ~CPosixScope() { m_dlg.m_options.pPosix = m_pBefore; }

private:
    CUpdateDlg& m_dlg;
    CPosixCalls* m_pBefore;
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

// Returns once the look at a chosen directory has ended and dlg shows it.
void WaitForExamineEnd(CUpdateDlg& dlg)
{
    if (!dlg.IsExamining())
        return;
    QEventLoop loop;
    QObject::connect(&dlg, &CUpdateDlg::ExamineEnded, &loop, &QEventLoop::quit);
    loop.exec();
}

class UpdateDlgTest : public ::testing::Test {
protected:
    UpdateDlgTest() : m_cwd(m_patches.Path()), m_dlg(m_picker, m_boxes)
    {
        WriteUpdateIni(m_game.Path(), "2.0.15");
        m_dlg.show();
        // Keys go where the focus is, as on a screen.
        m_dlg.activateWindow();
        EXPECT_TRUE(QTest::qWaitForWindowActive(&m_dlg));
    }

    // Returns once the run that the Update command started has ended.
    void WaitForRunEnd()
    {
        if (!m_dlg.IsRunning())
            return;
        QEventLoop loop;
        QObject::connect(&m_dlg, &CUpdateDlg::RunEnded, &loop, &QEventLoop::quit);
        loop.exec();
    }
    void Update()
    {
        m_dlg.m_btnUpdate->click();
        WaitForRunEnd();
    }
    // A key to whatever widget has the focus.
    void Press(Qt::Key key)
    {
        QWidget* pFocus = QApplication::focusWidget();
        ASSERT_NE(pFocus, nullptr);
        QTest::keyClick(pFocus, key);
    }

    QLineEdit* Field() { return m_dlg.findChild<QLineEdit*>("gameDir"); }
    QString Text(const char* pszName) { return m_dlg.findChild<QLabel*>(pszName)->text(); }
    QPushButton* Button(const char* pszName) { return m_dlg.findChild<QPushButton*>(pszName); }

    void Choose(const std::optional<QString>& dir)
    {
        m_picker.m_answers.push_back(dir);
        Button("browse")->click();
        WaitForExamineEnd(m_dlg);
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
    // The bar shows nothing, not even "0%", before a run.
    EXPECT_EQ(m_dlg.findChild<QProgressBar*>("progress")->text(), "");
    EXPECT_EQ(Text("progressInfo"), "");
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
    EXPECT_EQ(tabOrder, (std::vector<QWidget*>{Button("update"), Button("exit"), Field(), Button("browse"),
                                               Button("browsePatchDir")}));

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
    // The patch folder's "..." beside the line that names it.
    QLabel* pPatchDirLine = m_dlg.findChild<QLabel*>("progressInfo");
    EXPECT_EQ(top(Button("browsePatchDir")), top(pPatchDirLine));
    EXPECT_LT(pPatchDirLine->geometry().right(), Button("browsePatchDir")->geometry().left());
    EXPECT_LE(pPatchDirLine->geometry().bottom(), top(Button("update")));

    // Its longest text, where no patch was found, is seen whole.
    Choose(GameDir());
    ASSERT_EQ(pPatchDirLine->text().count(QLatin1Char('\n')), 2) << pPatchDirLine->text().toStdString();
    EXPECT_LE(pPatchDirLine->sizeHint().height(), pPatchDirLine->height());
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
    // The last patch brings a new update.ini with it.
    WritePatchFile(ChainPatchPath(m_patches.Path(), 18), PatchHeader{QDBZ, ChainVersion(18), 0},
                   {CPatchRecord::Add("version.txt", "2.0.18"),
                    CPatchRecord::Add("update.ini", "[Setting]\nVersion=2.0.18\n")});
    Choose(GameDir());

    Update();

    EXPECT_EQ(m_boxes.Texts(), (std::vector<QString>{"请确认游戏不在运行!", "更新成功!"}));
    for (const CShownBox& box : m_boxes.m_boxes)
        EXPECT_FALSE(box.bUpdateEnabledBehind) << box.strText.toStdString();
    EXPECT_EQ(m_boxes.m_boxes[1].strPatchInfoBehind, QStringLiteral("更新成功到 2.0.18"));
    EXPECT_FALSE(m_dlg.m_btnUpdate->isEnabled());
    EXPECT_EQ(ReadFile(m_game / "version.txt"), "2.0.18");
    // The run leaves the members alone; the game information shows what is
    // installed now, the patch information how the run ended.
    // The dialog looked again: 18 is installed and nothing is left; the
    // patch information keeps how the run ended.
    EXPECT_EQ(m_dlg.m_nCurBuild, 18);
    EXPECT_EQ(m_dlg.m_nLastPatch, 0);
    EXPECT_EQ(Text("gameInfo"), QStringLiteral("你当前版本是 2.0.18"));
    EXPECT_EQ(Text("patchInfo"), QStringLiteral("更新成功到 2.0.18"));
    const QProgressBar* pBar = m_dlg.findChild<QProgressBar*>("progress");
    EXPECT_EQ(pBar->value(), pBar->maximum());
    EXPECT_TRUE(Button("browse")->isEnabled());

    Choose(GameDir());
    EXPECT_FALSE(m_dlg.m_btnUpdate->isEnabled());
    Press(Qt::Key_Escape);
    EXPECT_FALSE(m_dlg.isVisible());
}

TEST_F(UpdateDlgTest, UpdateEnablesTheButtonAgainAfterARefusalOrAFailedPatch)
{
    Update();
    ASSERT_EQ(m_boxes.Texts(), std::vector<QString>{"请先选择游戏目录"});
    EXPECT_FALSE(m_boxes.m_boxes[0].bUpdateEnabledBehind);
    EXPECT_TRUE(m_dlg.m_btnUpdate->isEnabled());

    WriteChain(m_patches.Path(), 16, 18);
    WriteChainPatch(m_patches.Path(), 17, ChainVersion(99));
    Choose(GameDir());
    m_boxes.m_boxes.clear();
    Update();

    // One box for the failure.
    EXPECT_EQ(m_boxes.Texts(),
              (std::vector<QString>{"请确认游戏不在运行!", "patch2.0.17.qd4 版本号不正确!\n更新失败!"}));
    EXPECT_EQ(m_boxes.m_boxes[1].strPatchInfoBehind, QStringLiteral("正在更新 patch2.0.17.qd4"));
    EXPECT_FALSE(m_boxes.m_boxes[1].bUpdateEnabledBehind);
    EXPECT_TRUE(m_dlg.m_btnUpdate->isEnabled());
    // These patches leave update.ini alone: what is installed is still 15,
    // and the whole chain is left to apply.
    EXPECT_EQ(Text("patchInfo"), QStringLiteral("发现补丁 2.0.16 到 2.0.18 "));
    EXPECT_EQ(Text("gameInfo"), QStringLiteral("你当前版本是 2.0.15"));
    // Under the bar: the failed patch was taken back, and where the game stands.
    EXPECT_EQ(Text("progressInfo"), QStringLiteral("已撤销 patch2.0.17.qd4，游戏现在的版本是 2.0.15"));
    EXPECT_EQ(m_dlg.findChild<QProgressBar*>("progress")->text(), "");
}

TEST_F(UpdateDlgTest, ASignedChainSaysSoUnderTheBarAndARefusedOneInABox)
{
    if (FindMinisign().empty())
        GTEST_SKIP() << "minisign is not installed (scripts/setup.sh installs it)";
    CScratchDir keys;
    ASSERT_TRUE(MakeMinisignKey(keys.Path(), "publisher"));
    std::filesystem::create_directory(keys / "trusted");
    std::filesystem::copy_file(keys / "publisher.pub", keys / "trusted/publisher.pub");
    m_dlg.m_options.trustedKeyDirs = {keys / "trusted"};
    WriteChain(m_patches.Path(), 16, 17);
    ASSERT_TRUE(SignWithMinisign(m_patches.Path(), keys / "publisher.key", "patch2.0.16.qd4"));
    Choose(GameDir());

    // The second patch unsigned: the box comes before anything is written.
    Update();
    EXPECT_EQ(m_boxes.Texts(), (std::vector<QString>{"patch2.0.17.qd4 没有签名文件，不能更新。\n更新失败!\n\n" +
                                                     QString::fromUtf8(kDownloadFromPublisher)}));
    EXPECT_EQ(m_boxes.m_boxes[0].nStyle, MB_OK | MB_ICONERROR);
    EXPECT_FALSE(Exists(m_game / "version.txt"));
    EXPECT_TRUE(m_dlg.m_btnUpdate->isEnabled());

    ASSERT_TRUE(SignWithMinisign(m_patches.Path(), keys / "publisher.key", "patch2.0.17.qd4"));
    m_boxes.m_boxes.clear();
    Update();
    EXPECT_EQ(m_boxes.Texts(), (std::vector<QString>{"请确认游戏不在运行!", "更新成功!"}));
    EXPECT_EQ(ReadFile(m_game / "version.txt"), "2.0.17");
    // minisign writes the key id without leading zeros, so the comment's
    // length varies: take the first line after its prefix.
    const std::string strPub = ReadFile(keys / "publisher.pub");
    const std::string strComment = strPub.substr(19, strPub.find('\n') - 19);
    EXPECT_EQ(Text("progressInfo"), QString::fromStdString("签名已验证：" + strComment));
}

// A full disk: one box with the cause and what to do, no word of a running
// game, which cannot fill a disk; "更新" stays, and once there is room it
// goes on without the directory chosen again.
TEST_F(UpdateDlgTest, AfterAFullDiskUpdateWorksOnceThereIsRoom)
{
    WriteChain(m_patches.Path(), 16, 17);
    {
        // Every write fails as on a full disk.
        CFaultyPosix fullDisk;
        // The patch's private copy was made before the disk filled.
        fullDisk.m_pwrite = [](int fd, const void* p, std::size_t n, off_t off) -> ssize_t {
            if (PathAt(fd, "").find(".qd4patch-session") != std::string::npos)
                return ::pwrite(fd, p, n, off);
            errno = ENOSPC;
            return -1;
        };
        const CPosixScope scope(m_dlg, fullDisk);
        Choose(GameDir());
        Update();
    }

    ASSERT_EQ(m_boxes.m_boxes.size(), 2u);
    EXPECT_EQ(m_boxes.m_boxes[0].strText, "请确认游戏不在运行!");
    const QString strBox = m_boxes.m_boxes[1].strText;
    EXPECT_EQ(MessageIconOf(m_boxes.m_boxes[1].nStyle), MessageIcon::Stop);
    // The first write of the patch fails: that of its undo journal.
    EXPECT_TRUE(strBox.contains(QString::fromStdString(m_game.Path()))) << strBox.toStdString();
    EXPECT_TRUE(strBox.endsWith(QString::fromUtf8(kFreeDiskSpace))) << strBox.toStdString();
    EXPECT_FALSE(strBox.contains(QString::fromUtf8(kGameNotRunningLine + 1))) << strBox.toStdString();
    EXPECT_FALSE(Exists(m_game / "build16.txt"));
    EXPECT_TRUE(m_dlg.m_btnUpdate->isEnabled());
    EXPECT_EQ(Text("patchInfo"), QStringLiteral("发现补丁 2.0.16 到 2.0.17 "));

    m_boxes.m_boxes.clear();
    Update();
    EXPECT_EQ(m_boxes.Texts(), (std::vector<QString>{"请确认游戏不在运行!", "更新成功!"}));
    EXPECT_EQ(ReadFile(m_game / "version.txt"), "2.0.17");
}

// Patches that bring their update.ini, as the publisher's do: patch b makes
// the game report 2.0.b.
void WriteVersionedChainPatch(const std::string& strDir, int nBuild, PackedVersion nVersion)
{
    const std::string strBuild = std::to_string(nBuild);
    WritePatchFile(ChainPatchPath(strDir, nBuild), PatchHeader{QDBZ, nVersion, 0},
                   {CPatchRecord::Add("build" + strBuild + ".txt", "build " + strBuild),
                    CPatchRecord::Add("update.ini", "[Setting]\nVersion=" + FormatVersion(nBuild) + "\n")});
}

TEST_F(UpdateDlgTest, ARetryAfterAFailedPatchGoesOnFromTheInstalledBuild)
{
    WriteVersionedChainPatch(m_patches.Path(), 16, ChainVersion(16));
    WriteVersionedChainPatch(m_patches.Path(), 17, ChainVersion(99));
    WriteVersionedChainPatch(m_patches.Path(), 18, ChainVersion(18));
    Choose(GameDir());
    Update();

    // 16 is in, 17 was taken back, and the dialog says so.
    EXPECT_EQ(m_boxes.Texts(),
              (std::vector<QString>{"请确认游戏不在运行!", "patch2.0.17.qd4 版本号不正确!\n更新失败!"}));
    EXPECT_EQ(Text("gameInfo"), QStringLiteral("你当前版本是 2.0.16"));
    EXPECT_EQ(Text("patchInfo"), QStringLiteral("发现补丁 2.0.17 到 2.0.18 "));
    EXPECT_EQ(Text("progressInfo"), QStringLiteral("已撤销 patch2.0.17.qd4，游戏现在的版本是 2.0.16"));
    EXPECT_TRUE(m_dlg.m_btnUpdate->isEnabled());
    EXPECT_EQ(m_dlg.focusWidget(), m_dlg.m_btnUpdate);

    // A fresh download of 17; 16's mark goes, to show that 16 is not
    // applied again.
    WriteVersionedChainPatch(m_patches.Path(), 17, ChainVersion(17));
    std::filesystem::remove(m_game / "build16.txt");
    m_boxes.m_boxes.clear();
    Update();

    EXPECT_EQ(m_boxes.Texts(), (std::vector<QString>{"请确认游戏不在运行!", "更新成功!"}));
    EXPECT_FALSE(Exists(m_game / "build16.txt"));
    EXPECT_TRUE(Exists(m_game / "build18.txt"));
    EXPECT_EQ(Text("gameInfo"), QStringLiteral("你当前版本是 2.0.18"));
    EXPECT_FALSE(m_dlg.m_btnUpdate->isEnabled());
}

// Each failure is one box: the engine's texts in order, "更新失败!" last,
// then the advice; the hint about a running game only where one can be the
// cause.
TEST_F(UpdateDlgTest, AFailureIsOneBoxWithItsCauseAndAdvice)
{
    // The new files that patch 16 adds cannot be made.
    class CNoNewFiles : public CPosixCalls {
    public:
        explicit CNoNewFiles(int nErrno) : m_nErrno(nErrno) {}
        int OpenAt(int dirFd, const char* pszName, int nFlags, mode_t nMode) override
        {
            if ((nFlags & O_CREAT) && std::string(pszName).find(".tmp") != std::string::npos) {
                errno = m_nErrno;
                return -1;
            }
            return CPosixCalls::OpenAt(dirFd, pszName, nFlags, nMode);
        }

    private:
        const int m_nErrno;
    };
    struct CCase {
        const char* pszName;
        int nErrno;
        bool bGameHint; // the running-game hint stays
    };
    const CCase cases[] = {
        {"read-only mount", EROFS, false},
        {"no room for names", ENOSPC, false},
        {"access refused", EACCES, true},
    };
    WriteChain(m_patches.Path(), 16, 16);
    for (const CCase& c : cases) {
        CNoNewFiles faulty(c.nErrno);
        const CPosixScope scope(m_dlg, faulty);
        m_boxes.m_boxes.clear();
        Choose(GameDir());
        Update();

        ASSERT_EQ(m_boxes.m_boxes.size(), 2u) << c.pszName;
        const QString strBox = m_boxes.m_boxes[1].strText;
        EXPECT_TRUE(strBox.startsWith(QStringLiteral("增添文件["))) << strBox.toStdString();
        EXPECT_TRUE(strBox.contains(QStringLiteral("\n更新中发生错误!\n更新失败!"))) << strBox.toStdString();
        EXPECT_EQ(strBox.contains(QString::fromUtf8(kGameNotRunningLine + 1)), c.bGameHint) << strBox.toStdString();
        EXPECT_TRUE(m_dlg.m_btnUpdate->isEnabled()) << c.pszName;
    }
}

TEST_F(UpdateDlgTest, EnterActsAsUpdateAgainAfterARefusal)
{
    ASSERT_EQ(QApplication::focusWidget(), m_dlg.m_btnUpdate);
    Press(Qt::Key_Return);
    WaitForRunEnd();
    ASSERT_EQ(m_boxes.Texts(), std::vector<QString>{"请先选择游戏目录"});
    EXPECT_FALSE(m_boxes.m_boxes[0].bUpdateEnabledBehind);

    // Once the box is closed, "更新" has the focus and is the default.
    EXPECT_EQ(QApplication::focusWidget(), m_dlg.m_btnUpdate);
    EXPECT_TRUE(m_dlg.m_btnUpdate->isDefault());
    EXPECT_FALSE(Button("exit")->isDefault());
    Press(Qt::Key_Return);
    WaitForRunEnd();
    Press(Qt::Key_Enter);
    WaitForRunEnd();
    // The read-only field passes Enter on to the default button.
    Field()->setFocus();
    Press(Qt::Key_Return);
    WaitForRunEnd();
    EXPECT_EQ(m_boxes.Texts(), std::vector<QString>(4, "请先选择游戏目录"));
    EXPECT_TRUE(m_dlg.isVisible());
}

// The picker's button has the focus once clicked; what the player wants next
// is the update of the folder chosen, if it has one, else another folder.
TEST_F(UpdateDlgTest, AfterTheFolderIsChosenEnterUpdatesIt)
{
    Button("browse")->setFocus();
    Choose(GameDir()); // no patch to apply yet
    EXPECT_EQ(QApplication::focusWidget(), Button("browse"));

    WriteChain(m_patches.Path(), 16, 17);
    Choose(GameDir());
    EXPECT_EQ(QApplication::focusWidget(), m_dlg.m_btnUpdate);
    m_picker.m_answers.push_back(std::nullopt); // should the picker open again
    Press(Qt::Key_Return);
    WaitForRunEnd();
    EXPECT_EQ(m_picker.m_titles.size(), 2u);
    ASSERT_FALSE(m_boxes.Texts().empty());
    EXPECT_EQ(m_boxes.Texts().front(), "请确认游戏不在运行!");
}

// A run started with Enter on a chain whose patch 17 carries the wrong
// version, held at its first write until the test opens the gate.
class UpdateDlgHeldRunTest : public UpdateDlgTest {
protected:
    void StartHeldRun()
    {
        WriteChain(m_patches.Path(), 16, 18);
        WriteChainPatch(m_patches.Path(), 17, ChainVersion(99));
        Choose(GameDir());
        m_posix.ArmGate(1, &m_atGate);
        Press(Qt::Key_Return);
        m_atGate.exec();
    }

    CWatchedPosix m_posix;
    const CPosixScope m_scope{m_dlg, m_posix};
    QEventLoop m_atGate;
};

TEST_F(UpdateDlgHeldRunTest, EnterDoesNothingWhileTheRunIsOn)
{
    StartHeldRun();
    EXPECT_FALSE(m_dlg.m_btnUpdate->isEnabled());
    EXPECT_FALSE(Button("browse")->isEnabled());
    EXPECT_NE(QApplication::focusWidget(), Button("exit"));
    EXPECT_FALSE(Button("exit")->isDefault());
    Press(Qt::Key_Return);
    Press(Qt::Key_Enter);
    EXPECT_TRUE(m_dlg.IsRunning());
    EXPECT_TRUE(m_dlg.isVisible());

    m_posix.OpenGate();
    WaitForRunEnd();
    // Not a stop: the run went on to its failure.
    EXPECT_EQ(m_boxes.Texts(),
              (std::vector<QString>{"请确认游戏不在运行!", "patch2.0.17.qd4 版本号不正确!\n更新失败!"}));
    EXPECT_TRUE(m_dlg.m_btnUpdate->isEnabled());
    EXPECT_EQ(QApplication::focusWidget(), m_dlg.m_btnUpdate);
    EXPECT_TRUE(m_dlg.m_btnUpdate->isDefault());

    Press(Qt::Key_Return);
    WaitForRunEnd();
    EXPECT_EQ(m_boxes.m_boxes.size(), 4u);
    EXPECT_EQ(m_boxes.m_boxes[2].strText, "请确认游戏不在运行!");
}

TEST_F(UpdateDlgHeldRunTest, AFocusThatTheUserMovedStaysWhereTheyPutIt)
{
    StartHeldRun();
    Press(Qt::Key_Tab);
    EXPECT_EQ(QApplication::focusWidget(), Button("exit"));
    m_posix.OpenGate();
    WaitForRunEnd();

    EXPECT_TRUE(m_dlg.m_btnUpdate->isEnabled());
    EXPECT_EQ(QApplication::focusWidget(), Button("exit"));
    // Enter now acts on the button the user chose.
    Press(Qt::Key_Return);
    EXPECT_FALSE(m_dlg.isVisible());
    EXPECT_EQ(m_dlg.result(), QDialog::Rejected);
    EXPECT_EQ(m_boxes.m_boxes.size(), 2u);
}

TEST_F(UpdateDlgTest, EscapeExitAndTheCloseBoxEndTheProgramAtOnceBeforeARun)
{
    const std::function<void()> ways[] = {
        [&] { Press(Qt::Key_Escape); },
        [&] { Button("exit")->click(); },
        [&] { m_dlg.close(); },
    };
    for (const auto& fnClose : ways) {
        m_dlg.show();
        m_dlg.activateWindow();
        ASSERT_TRUE(QTest::qWaitForWindowActive(&m_dlg));
        fnClose();
        EXPECT_FALSE(m_dlg.isVisible());
        EXPECT_EQ(m_dlg.result(), QDialog::Rejected);
    }
    EXPECT_TRUE(m_boxes.m_boxes.empty());
}

TEST_F(UpdateDlgTest, EscapeExitAndTheCloseBoxDuringARunStopItAtTheNextRecordThenEndTheProgram)
{
    const std::function<void(CUpdateDlg&)> ways[] = {
        [&](CUpdateDlg&) { Press(Qt::Key_Escape); },
        [&](CUpdateDlg& dlg) { dlg.findChild<QPushButton*>("exit")->click(); },
        [&](CUpdateDlg& dlg) { dlg.close(); },
    };
    WriteChain(m_patches.Path(), 16, 18);
    for (const auto& fnStop : ways) {
        const CScratchDir game;
        WriteUpdateIni(game.Path(), "2.0.15");
        CRecordingBoxes boxes;
        CScriptedPicker picker;
        picker.m_answers.push_back(QString::fromStdString(game.Path()));
        CUpdateDlg dlg(picker, boxes);
        dlg.show();
        dlg.activateWindow();
        ASSERT_TRUE(QTest::qWaitForWindowActive(&dlg));
        CWatchedPosix posix;
        const CPosixScope scope(dlg, posix);
        dlg.findChild<QPushButton*>("browse")->click();
        WaitForExamineEnd(dlg);
        QEventLoop atGate;
        // The first record of patch 17.
        posix.ArmGate(3, &atGate);
        QEventLoop ended;
        QObject::connect(&dlg, &CUpdateDlg::RunEnded, &ended, &QEventLoop::quit);

        dlg.m_btnUpdate->click();
        atGate.exec();
        QCoreApplication::processEvents();
        fnStop(dlg);
        // The undo is shown at once, with the bar busy, while the run is
        // still held in its record.
        EXPECT_TRUE(dlg.isVisible());
        EXPECT_TRUE(dlg.IsRunning());
        EXPECT_EQ(dlg.findChild<QLabel*>("patchInfo")->text(), QStringLiteral("正在撤销 patch2.0.17.qd4"));
        EXPECT_EQ(dlg.findChild<QProgressBar*>("progress")->maximum(), 0);
        posix.OpenGate();
        ended.exec();

        EXPECT_FALSE(dlg.isVisible());
        EXPECT_EQ(dlg.result(), QDialog::Rejected);
        EXPECT_EQ(boxes.Texts(), std::vector<QString>{"请确认游戏不在运行!"});
        EXPECT_EQ(dlg.findChild<QLabel*>("patchInfo")->text(), QStringLiteral("正在撤销 patch2.0.17.qd4"));
        // Patch 17 was taken back whole; patch 16 stays.
        EXPECT_EQ(ListTree(game.Path()), (std::vector<std::string>{"build16.txt", "update.ini", "version.txt"}));
        EXPECT_EQ(ReadFile(game / "version.txt"), "2.0.16");
    }
}

// Without a folder given, patches that lie only in the game directory are
// found there; a folder given, or dropped on the dialog, is searched alone.
TEST_F(UpdateDlgTest, FindsThePatchesWhereThePlayerPutThem)
{
    WriteChain(m_game.Path(), 16, 17);
    Choose(GameDir());
    EXPECT_EQ(Text("patchInfo"), QStringLiteral("发现补丁 2.0.16 到 2.0.17 "));
    EXPECT_EQ(Text("progressInfo"), QStringLiteral("补丁目录：") + GameDir() + QStringLiteral("\n未设置受信任的公钥：补丁不检查签名。"));

    // A patch file dropped from another folder chooses that folder.
    const CScratchDir downloads;
    WriteChain(downloads.Path(), 16, 16);
    QMimeData data;
    data.setUrls({QUrl::fromLocalFile(QString::fromStdString(downloads / "patch2.0.16.qd4"))});
    QDragEnterEvent enter(QPoint(5, 5), Qt::CopyAction, &data, Qt::LeftButton, Qt::NoModifier);
    QCoreApplication::sendEvent(&m_dlg, &enter);
    EXPECT_TRUE(enter.isAccepted());
    QDropEvent drop(QPointF(5, 5), Qt::CopyAction, &data, Qt::LeftButton, Qt::NoModifier);
    QCoreApplication::sendEvent(&m_dlg, &drop);
    WaitForExamineEnd(m_dlg);
    EXPECT_EQ(Text("patchInfo"), QStringLiteral("发现补丁 2.0.16"));
    EXPECT_EQ(Text("progressInfo"), QStringLiteral("补丁目录：") + QString::fromStdString(downloads.Path()) +
                                        QStringLiteral("\n未设置受信任的公钥：补丁不检查签名。"));

    Update();
    EXPECT_EQ(m_boxes.Texts(), (std::vector<QString>{"请确认游戏不在运行!", "更新成功!"}));
    EXPECT_EQ(ReadFile(m_game / "version.txt"), "2.0.16");

    // Anything but one local file or folder is refused.
    QMimeData text;
    text.setText("patch2.0.16.qd4");
    QDragEnterEvent refused(QPoint(5, 5), Qt::CopyAction, &text, Qt::LeftButton, Qt::NoModifier);
    QCoreApplication::sendEvent(&m_dlg, &refused);
    EXPECT_FALSE(refused.isAccepted());
}

TEST_F(UpdateDlgTest, EscapeWhileTheRunIsEndingStillEndsTheProgram)
{
    WriteChain(m_patches.Path(), 16, 16);
    CWatchedPosix posix;
    const CPosixScope scope(m_dlg, posix);
    Choose(GameDir());
    QEventLoop atGate;
    // After its last patch the run looks at the directory again, past its
    // last look for a stop (the first open of update.ini is its look before).
    posix.ArmOpenGate("/update.ini", &atGate, 2);

    m_dlg.m_btnUpdate->click();
    atGate.exec();
    EXPECT_EQ(ReadFile(m_game / "version.txt"), "2.0.16");
    Press(Qt::Key_Escape);
    EXPECT_TRUE(m_dlg.isVisible());
    posix.OpenGate();
    WaitForRunEnd();

    EXPECT_FALSE(m_dlg.isVisible());
    EXPECT_EQ(m_dlg.result(), QDialog::Rejected);
}

TEST_F(UpdateDlgTest, TheGuiThreadKeepsHandlingEventsWhileALargePatchIsApplied)
{
    // Patch 16 carries a file large enough to be written in many pieces.
    WritePatchFile(ChainPatchPath(m_patches.Path(), 16), PatchHeader{QDBZ, ChainVersion(16), 0},
                   {CPatchRecord::Add("big.bin", RandomBytes(6 << 20, 16)), CPatchRecord::Add("version.txt", "2.0.16")});
    WriteChain(m_patches.Path(), 17, 17);

    // Every write of the run waits for one more tick of a timer on the GUI
    // thread: the run can only end if the GUI thread kept handling events
    // all through it.
    CWatchedPosix posix;
    posix.m_bLockstep = true;
    const CPosixScope scope(m_dlg, posix);
    Choose(GameDir());
    const int nChoosingOnGuiThread = posix.CallsOnGuiThread();
    const int nChoosing = posix.Calls();
    CLockstepTicker ticker(posix);
    std::vector<int> barValues;
    QProgressBar* pBar = m_dlg.findChild<QProgressBar*>("progress");
    QObject::connect(pBar, &QProgressBar::valueChanged, [&](int n) { barValues.push_back(n); });

    Update();
    const int nTicks = ticker.Stop();

    EXPECT_EQ(m_boxes.Texts(), (std::vector<QString>{"请确认游戏不在运行!", "更新成功!"}));
    EXPECT_EQ(ReadFile(m_game / "big.bin"), RandomBytes(6 << 20, 16));
    EXPECT_GE(posix.HeldWrites(), 20);
    EXPECT_GE(nTicks, posix.HeldWrites());
    // No file call of the run was made on the GUI thread; every box was shown there.
    EXPECT_GT(posix.Calls(), nChoosing);
    EXPECT_EQ(posix.CallsOnGuiThread(), nChoosingOnGuiThread);
    for (const CShownBox& box : m_boxes.m_boxes)
        EXPECT_EQ(box.pThread, qApp->thread()) << box.strText.toStdString();
    // The bar moved while the large file was written, and ended full.
    EXPECT_GT(barValues.size(), 5u);
    EXPECT_TRUE(std::is_sorted(barValues.begin(), barValues.end()));
    EXPECT_EQ(pBar->value(), pBar->maximum());
}

TEST_F(UpdateDlgTest, TheGuiThreadKeepsHandlingEventsWhileChoosingADirectoryTakesAPatchBack)
{
    // A patch that rewrites many scattered pieces of a large file, cut off
    // as by a crash right after its first write to the file: choosing the
    // directory takes every piece back.
    const std::string strOld = RandomBytes(4 << 20, 7);
    WriteFile(m_game / "big.pak", strOld);
    std::vector<CModiElement> edits;
    for (int i = 0; i < 64; ++i)
        edits.push_back({i == 0 ? 0 : 60000, RandomBytes(100, 100 + i)});
    const CScratchDir work;
    WritePatchFile(ChainPatchPath(work.Path(), 16), PatchHeader{QDBZ, ChainVersion(16), 0},
                   {CPatchRecord::Modify("big.pak", static_cast<std::uint32_t>(strOld.size()), edits),
                    CPatchRecord::Add("version.txt", "2.0.16")});
    {
        CFaultyPosix crash;
        crash.m_pwrite = [&](int fd, const void* p, std::size_t n, off_t off) -> ssize_t {
            if (PathAt(fd, "") == m_game / "big.pak")
                crash.CrashAt(crash.m_nAllCalls + 1);
            return ::pwrite(fd, p, n, off);
        };
        CRecordingUi ui;
        try {
            ApplyPatchInSession(ui, PatchFileName(16), ChainVersion(16), work.Path(), m_game.Path() + "/",
                                crash.Options());
        } catch (const CFileException&) {
        }
        ASSERT_TRUE(crash.Crashed());
    }
    ASSERT_FALSE(ReadFile(m_game / "big.pak") == strOld);

    // Every write of the recovery waits for one more tick of a timer on the
    // GUI thread.
    CWatchedPosix posix;
    posix.m_bLockstep = true;
    const CPosixScope scope(m_dlg, posix);
    CLockstepTicker ticker(posix);
    m_picker.m_answers.push_back(GameDir());
    Button("browse")->click();
    // The buttons wait for the look.
    EXPECT_FALSE(m_dlg.m_btnUpdate->isEnabled());
    EXPECT_FALSE(Button("browse")->isEnabled());
    WaitForExamineEnd(m_dlg);
    const int nTicks = ticker.Stop();

    EXPECT_EQ(m_boxes.Texts(), std::vector<QString>{QString::fromUtf8(kRecoveredMessage)});
    EXPECT_EQ(m_boxes.m_boxes[0].pThread, qApp->thread());
    EXPECT_TRUE(ReadFile(m_game / "big.pak") == strOld);
    EXPECT_FALSE(Exists(m_game / kJournalDir));
    EXPECT_GT(posix.HeldWrites(), 0);
    EXPECT_GE(nTicks, posix.HeldWrites());
    EXPECT_EQ(posix.CallsOnGuiThread(), 0);
    EXPECT_EQ(Text("gameInfo"), QStringLiteral("你当前版本是 2.0.15"));
    // No patch lies where they are looked for: nothing to apply.
    EXPECT_FALSE(m_dlg.m_btnUpdate->isEnabled());
    EXPECT_TRUE(Button("browse")->isEnabled());
}

TEST_F(UpdateDlgTest, EscapeDuringTheLookAtADirectoryEndsTheProgramOnceTheLookHasEnded)
{
    CWatchedPosix posix;
    const CPosixScope scope(m_dlg, posix);
    QEventLoop atGate;
    posix.ArmOpenGate("/update.ini", &atGate);
    m_picker.m_answers.push_back(GameDir());
    Button("browse")->click();
    atGate.exec();

    EXPECT_TRUE(m_dlg.IsExamining());
    EXPECT_FALSE(m_dlg.IsRunning());
    // Enter finds no default button to press meanwhile.
    EXPECT_NE(QApplication::focusWidget(), Button("exit"));
    Press(Qt::Key_Return);
    Press(Qt::Key_Escape);
    EXPECT_TRUE(m_dlg.isVisible());
    posix.OpenGate();
    WaitForExamineEnd(m_dlg);

    EXPECT_FALSE(m_dlg.isVisible());
    EXPECT_EQ(m_dlg.result(), QDialog::Rejected);
    EXPECT_TRUE(m_boxes.m_boxes.empty());
}

// The dialog keeps its state by the run's events: every text that reaches
// it reworded, it ends a run with the same outcome line.
class CRewordingDlg : public CUpdateDlg {
public:
    using CUpdateDlg::CUpdateDlg;
    void ShowMessage(const std::string& strText, unsigned nStyle) override
    {
        CUpdateDlg::ShowMessage("Reworded: " + strText, nStyle);
    }
    void ShowPatchInfo(const std::string& strText) override { CUpdateDlg::ShowPatchInfo("Reworded: " + strText); }
};

TEST(UpdateDlgEventsTest, ARewordedMessageLeavesTheOutcomeLineAsItWas)
{
    const struct {
        const char* pszWhat;
        std::function<void(CFaultyPosix&)> fnFault; // what goes wrong in the run
        QString strOutcome;                          // the line under the bar after it
    } cases[] = {
        // Patch 17 carries the wrong version: it is taken back.
        {"a failed patch", [](CFaultyPosix&) {}, QStringLiteral("已撤销 patch2.0.17.qd4，游戏现在的版本是 2.0.15")},
        // Nothing can be renamed or removed: patch 16 cannot put its files
        // in place, nor its undo take them away.
        {"a failed undo",
         [](CFaultyPosix& faulty) {
             faulty.Fail("Rename", EIO);
             faulty.Fail("Unlink", EIO);
             faulty.Fail("UnlinkAt", EIO);
             faulty.Fail("RenameAt", EIO);
         },
         // Nothing is said to be taken back.
         QString()},
    };
    for (const auto& c : cases) {
        for (const bool bReworded : {false, true}) {
            SCOPED_TRACE(std::string(c.pszWhat) + (bReworded ? ", reworded" : ""));
            const CScratchDir patches;
            const CScratchDir game;
            WriteUpdateIni(game.Path(), "2.0.15");
            WriteChain(patches.Path(), 16, 18);
            WriteChainPatch(patches.Path(), 17, ChainVersion(99));
            CScriptedPicker picker;
            picker.m_answers.push_back(QString::fromStdString(game.Path()));
            CRecordingBoxes boxes;
            std::unique_ptr<CUpdateDlg> pDlg = bReworded ? std::make_unique<CRewordingDlg>(picker, boxes)
                                                         : std::make_unique<CUpdateDlg>(picker, boxes);
            pDlg->SetPatchDir(QString::fromStdString(patches.Path()));
            pDlg->findChild<QPushButton*>("browse")->click();
            WaitForExamineEnd(*pDlg);
            CFaultyPosix faulty;
            c.fnFault(faulty);
            pDlg->m_options.pPosix = &faulty;
            QEventLoop ended;
            QObject::connect(pDlg.get(), &CUpdateDlg::RunEnded, &ended, &QEventLoop::quit);
            pDlg->m_btnUpdate->click();
            ended.exec();
            ASSERT_FALSE(boxes.m_boxes.empty());
            EXPECT_EQ(boxes.m_boxes.front().strText.startsWith("Reworded: "), bReworded);
            EXPECT_EQ(pDlg->findChild<QLabel*>("progressInfo")->text(), c.strOutcome);
        }
    }
}

// Two dialogs on one folder: both show it; a run in one refuses a run in
// the other, with the text that says another program is at work there.
TEST_F(UpdateDlgHeldRunTest, ASecondDialogShowsTheFolderAndOnlyASecondRunIsRefused)
{
    WriteChain(m_patches.Path(), 16, 18);
    CScriptedPicker picker;
    CRecordingBoxes boxes;
    CUpdateDlg second(picker, boxes);
    picker.m_answers.push_back(GameDir());
    second.findChild<QPushButton*>("browse")->click();
    WaitForExamineEnd(second);
    Choose(GameDir());
    EXPECT_TRUE(boxes.m_boxes.empty());
    EXPECT_TRUE(m_boxes.m_boxes.empty());
    EXPECT_TRUE(second.m_btnUpdate->isEnabled());

    m_posix.ArmGate(1, &m_atGate);
    m_dlg.m_btnUpdate->click();
    m_atGate.exec();
    QEventLoop secondEnded;
    QObject::connect(&second, &CUpdateDlg::RunEnded, &secondEnded, &QEventLoop::quit);
    second.m_btnUpdate->click();
    secondEnded.exec();
    EXPECT_EQ(boxes.Texts(), std::vector<QString>{QString::fromUtf8(kBusyMessage)});

    m_posix.OpenGate();
    WaitForRunEnd();
    EXPECT_EQ(m_boxes.Texts(), (std::vector<QString>{"请确认游戏不在运行!", "更新成功!"}));
}

// The patch folder's "..." chooses the folder of the patches, starting in the
// download folder; the game folder chosen is remembered for the next start,
// where the picker starts too.
TEST_F(UpdateDlgTest, ThePatchFolderCanBeChosenAndTheGameFolderIsRemembered)
{
    const CScratchDir config;
    const CScratchDir downloads;
    WriteChain(downloads.Path(), 16, 17);
    m_dlg.m_options.strDownloadDir = downloads.Path();
    m_dlg.SetConfigDir(QString::fromStdString(config / "qd4patch"));
    Choose(GameDir());
    // Found in the download folder, last of the default ones.
    EXPECT_EQ(Text("patchInfo"), QStringLiteral("发现补丁 2.0.16 到 2.0.17 "));
    EXPECT_EQ(Text("progressInfo"), QStringLiteral("补丁目录：") + QString::fromStdString(downloads.Path()) +
                                         QStringLiteral("\n未设置受信任的公钥：补丁不检查签名。"));

    const CScratchDir chosen;
    WriteChain(chosen.Path(), 16, 16);
    m_picker.m_answers.push_back(QString::fromStdString(chosen.Path()));
    Button("browsePatchDir")->click();
    WaitForExamineEnd(m_dlg);
    EXPECT_EQ(m_picker.m_titles.back(), QString::fromUtf8(kChoosePatchDirTitle));
    EXPECT_EQ(m_picker.m_starts.back(), QString::fromStdString(downloads.Path()));
    EXPECT_EQ(Text("patchInfo"), QStringLiteral("发现补丁 2.0.16"));

    // Found nowhere: the line says how to point the dialog at them.
    const CScratchDir empty;
    m_picker.m_answers.push_back(QString::fromStdString(empty.Path()));
    Button("browsePatchDir")->click();
    WaitForExamineEnd(m_dlg);
    EXPECT_TRUE(Text("progressInfo").endsWith(QString::fromUtf8(kChoosePatchDirHint)));
    EXPECT_FALSE(m_dlg.m_btnUpdate->isEnabled());

    CScriptedPicker picker;
    CRecordingBoxes boxes;
    CUpdateDlg next(picker, boxes);
    next.SetConfigDir(QString::fromStdString(config / "qd4patch"));
    WaitForExamineEnd(next);
    EXPECT_EQ(next.findChild<QLineEdit*>("gameDir")->text(), GameDir());
    EXPECT_EQ(next.findChild<QLabel*>("gameInfo")->text(), QStringLiteral("你当前版本是 2.0.15"));
    picker.m_answers.push_back(std::nullopt);
    next.findChild<QPushButton*>("browse")->click();
    EXPECT_EQ(picker.m_starts, std::vector<QString>{GameDir()});
}

// Qt's folder picker keeps its history in the user's settings; the program
// keeps no files, so they go where nothing can be made.
TEST(UpdateAppTest, QtsSettingsAreWrittenNowhere)
{
    QSettings settings(QSettings::UserScope, QStringLiteral("QtProject"));
    EXPECT_TRUE(settings.fileName().startsWith(QStringLiteral("/dev/null/"))) << settings.fileName().toStdString();
    settings.setValue(QStringLiteral("FileDialog/history"), QStringLiteral("/somewhere"));
    settings.sync();
    EXPECT_FALSE(QFileInfo::exists(settings.fileName()));
}

TEST(UpdateAppTest, SpeaksChineseInQtsOwnTexts)
{
    const QString strQm = QLibraryInfo::path(QLibraryInfo::TranslationsPath) + "/qtbase_zh_CN.qm";
    if (!QFile::exists(strQm))
        GTEST_SKIP() << "Qt's translations are not installed: " << strQm.toStdString();
    QMessageBox box(QMessageBox::Warning, "QD4Patch", "text", QMessageBox::Ok);
    EXPECT_EQ(box.button(QMessageBox::Ok)->text(), QStringLiteral("确定"));
    CFolderPickerDialog picker(nullptr, "title");
    picker.setOption(QFileDialog::DontUseNativeDialog);
    const QLabel* pLookIn = picker.findChild<QLabel*>("lookInLabel");
    ASSERT_NE(pLookIn, nullptr);
    EXPECT_NE(pLookIn->text(), "Look in:");
    // The type column of the folders listed.
    ASSERT_NE(picker.iconProvider(), nullptr);
    EXPECT_EQ(picker.iconProvider()->type(QFileInfo(QDir::tempPath())), QStringLiteral("文件夹"));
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
