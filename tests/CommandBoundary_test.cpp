/*
 * Runs commands through RunAtCommandBoundary with a recording UI. A command that returns gives
 * false and leaves the UI untouched, while each exception that escapes gives true and exactly one
 * message box, whose text and style depend on the exception's kind. ErrorOfException is checked on
 * its own for the errno that a file error carries into its CUpdateError and for the style it
 * picks.
 */
#include "engine/run/CommandBoundary.h"

#include "platform/FileError.h"
#include "platform/MessageStyle.h"
#include "tests/TestSupport.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <exception>
#include <new>
#include <stdexcept>

namespace qd4::test {
namespace {

TEST(CommandBoundaryTest, ACommandThatReturnsShowsNothing)
{
    CRecordingUi ui;
    bool bRan = false;
    EXPECT_FALSE(RunAtCommandBoundary(ui, [&] { bRan = true; }));
    EXPECT_TRUE(bRan);
    EXPECT_TRUE(ui.m_events.empty());
}

TEST(CommandBoundaryTest, ReportsEachEscapingExceptionInOneBox)
{
    const CFileException diskFull(CFileException::diskFull, "/games/q/data.pak", 28);
    struct Case {
        std::function<void()> fnThrow;
        CShownMessage expected;
    };
    const Case cases[] = {
        // The file error's own text, then its cause.
        {[&] { throw diskFull; }, {"在存取 /games/q/data.pak 时磁盘已满。\n原因：磁盘空间不足。", MB_ICONSTOP}},
        {[] { throw CFileException(CFileException::genericException, "/games/q/x", EXDEV); },
         {"在对 /games/q/x 进行访问时发生了一个不明错误。", MB_ICONSTOP}},
        {[] { throw std::bad_alloc(); }, {"内存不足。", MB_ICONEXCLAMATION | MB_SYSTEMMODAL}},
        {[] { throw std::runtime_error("broken"); }, {"broken", MB_ICONSTOP}},
    };
    for (const Case& c : cases) {
        // A fresh recorder for each case, so comparing against a one-element vector shows that
        // this exception alone produced exactly one box.
        CRecordingUi ui;
        EXPECT_TRUE(RunAtCommandBoundary(ui, c.fnThrow));
        EXPECT_EQ(ui.m_messages, std::vector<CShownMessage>{c.expected}) << c.expected.strText;
    }
}

// The file error's errno travels with the error it becomes.
TEST(CommandBoundaryTest, AFileErrorKeepsItsErrno)
{
    const CUpdateError error =
        ErrorOfException(std::make_exception_ptr(CFileException(CFileException::accessDenied, "/games/q/x", EACCES)));
    EXPECT_EQ(error.nErrno, EACCES);
    EXPECT_EQ(error.nStyle, unsigned(MB_ICONSTOP));
    // An exception with no errno of its own, such as std::bad_alloc, gives 0.
    EXPECT_EQ(ErrorOfException(std::make_exception_ptr(std::bad_alloc())).nErrno, 0);
}

} // namespace
} // namespace qd4::test
