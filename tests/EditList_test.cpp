// One cursor walks an edit list for checking, counting and applying it: it
// must see the same elements and find the same fault wherever the pieces in
// which the list arrives are split.
#include "engine/format/EditList.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

using namespace qd4;

namespace {

// What the cursor saw: one line per head, the data joined, and the end.
struct CWalk {
    // One entry per head the cursor reported, written as its seek and count joined by a colon,
    // e.g. "5:3".
    std::vector<std::string> heads;
    std::string data;
    bool bComplete = false;
    // Empty when the cursor reports no problem, so a walk with no fault compares equal to one
    // without a message.
    std::string strProblem;
    // The cursor's own head count, which can exceed heads.size() when a head was read whole but
    // its element was invalid.
    std::size_t nHeads = 0;

    // Every field is compared, so a walk fed in small pieces must match the single-piece walk
    // exactly.
    bool operator==(const CWalk& o) const
    {
        return heads == o.heads && data == o.data && bComplete == o.bComplete && strProblem == o.strProblem &&
               nHeads == o.nHeads;
    }
};

// Feeds strList to one cursor in nPiece-byte slices and records every event until the cursor
// reports something other than Head, Data or NeedMore.
CWalk Walk(const std::string& strList, std::size_t nPiece)
{
    CWalk walk;
    CEditListCursor cursor(strList.size());
    bool bStopped = false;
    // Using <= gives one extra zero-length call when the size is a multiple of nPiece (size 6,
    // pieces of 3: offsets 0, 3, 6), and a single empty call for an empty list.
    for (std::size_t nAt = 0; nAt <= strList.size() && !bStopped; nAt += nPiece) {
        const unsigned char* p = reinterpret_cast<const unsigned char*>(strList.data()) + nAt;
        std::size_t n = std::min(nPiece, strList.size() - nAt);
        // Drains every event the current slice yields before the next slice is fed.
        for (;;) {
            const CEditListCursor::Event event = cursor.Next(p, n);
            if (event == CEditListCursor::Event::Head)
                walk.heads.push_back(std::to_string(cursor.Seek()) + ":" + std::to_string(cursor.Count()));
            else if (event == CEditListCursor::Event::Data)
                walk.data.append(reinterpret_cast<const char*>(cursor.Data()), cursor.DataSize());
            else {
                // NeedMore only asks for the next slice; any other event ends the walk.
                bStopped = event != CEditListCursor::Event::NeedMore;
                break;
            }
        }
    }
    walk.bComplete = cursor.IsComplete();
    walk.strProblem = cursor.Problem() ? cursor.Problem() : "";
    walk.nHeads = cursor.Heads();
    return walk;
}

// Builds one encoded head so that cases can cut it short or give it a count larger than the data
// that follows.
std::string Head(std::int32_t nSeek, std::uint32_t dwCount)
{
    unsigned char head[ModiChunk::kHeadSize];
    EncodeEditHead(head, nSeek, dwCount);
    return std::string(reinterpret_cast<const char*>(head), sizeof head);
}

} // namespace

TEST(EditListCursor, SeesTheSameWhereverThePiecesAreSplit)
{
    std::string strValid;
    AppendEditElement(strValid, 5, "abc");
    AppendEditElement(strValid, -2, "");
    AppendEditElement(strValid, 0, std::string(300, 'z'));
    const char kCut[] = "the edit list ends within an element's head";
    const char kPast[] = "the last edit element runs past the data";
    const struct {
        const char* pszWhat;
        std::string strList;
        std::vector<std::string> heads; // the valid ones
        std::size_t nData;
        const char* pszProblem; // nullptr: complete
        // In "a count past the end" this is 4: the fourth head is read whole even though its 10
        // bytes of data are not all there.
        std::size_t nCounted;   // heads taken whole, an invalid one included
    } cases[] = {
        {"empty", "", {}, 0, nullptr, 0},
        {"whole elements", strValid, {"5:3", "-2:0", "0:300"}, 303, nullptr, 3},
        {"a head cut short", strValid + Head(1, 0).substr(0, 7), {"5:3", "-2:0", "0:300"}, 303, kCut, 3},
        {"a count past the end", strValid + Head(1, 10) + "123456789", {"5:3", "-2:0", "0:300"}, 303, kPast, 4},
        {"a count that wraps", Head(0, 0xFFFFFFF8) + "abcd", {}, 0, kPast, 1},
        {"less than a head", "abc", {}, 0, kCut, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.pszWhat);
        // A single piece one byte larger than the list is the reference walk that every split walk
        // must equal.
        const CWalk whole = Walk(c.strList, c.strList.size() + 1);
        EXPECT_EQ(whole.heads, c.heads);
        EXPECT_EQ(whole.data.size(), c.nData);
        EXPECT_EQ(whole.bComplete, c.pszProblem == nullptr);
        EXPECT_EQ(whole.strProblem, c.pszProblem ? c.pszProblem : "");
        EXPECT_EQ(whole.nHeads, c.nCounted);
        for (const std::size_t nPiece : {1, 3, 7, 8, 9, 64}) {
            EXPECT_TRUE(Walk(c.strList, nPiece) == whole) << nPiece << "-byte pieces";
        }
        const auto* p = reinterpret_cast<const unsigned char*>(c.strList.data());
        const auto nSize = static_cast<std::uint32_t>(c.strList.size());
        // The one-shot checker and counter must agree with what the cursor found.
        EXPECT_EQ(EditListProblem(p, nSize) ? std::string(EditListProblem(p, nSize)) : "", whole.strProblem);
        EXPECT_EQ(CountEditElements(p, nSize), c.nCounted);
    }
}
