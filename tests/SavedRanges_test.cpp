// The record of what the journal holds of a file: every old byte a write
// covers is saved before it, none twice, none past the old length, and the
// frames of exact stretches stay within their budget.
#include "engine/journal/SavedRanges.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <random>
#include <vector>

using namespace qd4;

namespace {

struct CShape {
    const char* pszWhat;
    std::uint64_t nLength;
    int nSaves;
    std::uint64_t nMaxSpan; // of one save
};

TEST(SavedRanges, SavesEveryOldByteOnceAndKeepsFramesWithinBudget)
{
    constexpr std::uint64_t kFrame = 40;
    const CShape shapes[] = {
        {"empty", 0, 20, 100},
        {"shorter than a unit", 7, 50, 10},
        {"a few units and a cut one", 16 * 5 + 3, 200, 40},
        {"small edits of a 1 MiB file", (1u << 20) + 5, 20000, 64},
        {"small and large edits of a 1 MiB file", (1u << 20) + 5, 3000, 300000},
        // Past 128 MiB a unit is more than 16 bytes.
        {"scattered edits of a 300 MiB file", (300ull << 20) + 9, 30000, 100},
    };
    for (const CShape& shape : shapes) {
        SCOPED_TRACE(shape.pszWhat);
        std::mt19937_64 rnd(shape.nLength);
        CSavedRanges saved(shape.nLength, kFrame);
        std::vector<bool> isSaved(shape.nLength);
        std::uint64_t nStretches = 0, nBytes = 0;
        for (int i = 0; i < shape.nSaves; ++i) {
            // Some saves reach past the old length, where nothing is saved.
            const std::uint64_t nFrom = rnd() % (shape.nLength + 64);
            const std::uint64_t nTo = nFrom + 1 + rnd() % shape.nMaxSpan;
            std::uint64_t nLast = 0;
            saved.Save(nFrom, nTo, [&](std::uint64_t nA, std::uint64_t nB) {
                ASSERT_LT(nA, nB);
                ASSERT_LE(nB, shape.nLength);
                ASSERT_GE(nA, nLast) << "stretches come in order";
                nLast = nB;
                for (std::uint64_t n = nA; n < nB; ++n) {
                    ASSERT_FALSE(isSaved[n]) << "byte " << n << " saved twice";
                    isSaved[n] = true;
                }
                ++nStretches;
                nBytes += nB - nA;
            });
            if (HasFatalFailure())
                return;
            for (std::uint64_t n = nFrom; n < std::min(nTo, shape.nLength); ++n)
                ASSERT_TRUE(isSaved[n]) << "byte " << n << " written unsaved";
        }
        // Exact stretches cost frames up to an eighth of the length and one
        // more; granules a frame each, and one more for each exact stretch
        // that splits one.
        const std::uint64_t nGranules = (shape.nLength + CSavedRanges::kGranule - 1) / CSavedRanges::kGranule;
        EXPECT_LE(nStretches * kFrame, shape.nLength / 4 + 2 * kFrame + nGranules * kFrame);
        EXPECT_LE(nBytes, shape.nLength);
    }
}

TEST(SavedRanges, SmallEditsSaveTheirUnitsOnlyUntilTheBudgetIsSpent)
{
    constexpr std::uint64_t kLength = 1u << 20;
    CSavedRanges saved(kLength, 64);
    std::uint64_t nBytes = 0;
    auto Count = [&](std::uint64_t nA, std::uint64_t nB) { nBytes += nB - nA; };
    // 3 bytes across a unit's edge: two units.
    saved.Save(30, 33, Count);
    EXPECT_EQ(nBytes, 2 * CSavedRanges::kUnit);
    EXPECT_FALSE(saved.IsCoarse());
    // Edits 256 bytes apart, a unit each, until the frames pass an eighth of
    // the length: the edit that passes it saves the rest of its granule.
    std::uint64_t nAt = 8192;
    std::uint64_t nStretches = 1;
    while (!saved.IsCoarse() && nAt < kLength) {
        nBytes = 0;
        saved.Save(nAt, nAt + 1, Count);
        ++nStretches;
        EXPECT_EQ(nBytes, saved.IsCoarse() ? CSavedRanges::kGranule - nAt % CSavedRanges::kGranule
                                           : CSavedRanges::kUnit);
        nAt += 256;
    }
    ASSERT_TRUE(saved.IsCoarse());
    EXPECT_EQ(nStretches, kLength / 8 / 64 + 1);
    // From then on a byte costs its granule, less what is saved of it.
    nBytes = 0;
    saved.Save(40, 41, Count);
    EXPECT_EQ(nBytes, CSavedRanges::kGranule - 2 * CSavedRanges::kUnit);
}

TEST(SavedRanges, AWholeFileNeedsNoCopy)
{
    CSavedRanges whole = CSavedRanges::Whole();
    bool bCalled = false;
    whole.Save(0, 1u << 30, [&](std::uint64_t, std::uint64_t) { bCalled = true; });
    EXPECT_FALSE(bCalled);
}

} // namespace
