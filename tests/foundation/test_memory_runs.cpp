// The pools' runs and the general heap give memory back once a burst is over: an emptied pool
// holds no run at all (its newest included), a block still in use pins its own run and no other,
// and a burst freed in the general heap goes back to the system when a give-back is asked for.
// Its own program, so the resident figures are this test's alone.
#include "HeapFigures.h"

#include "foundation/MemoryRuns.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <vector>

namespace
{
using kelvo::MemoryRuns;

TEST(MemoryRuns, AnEmptiedPoolHoldsNoRunAndABlockInUsePinsOnlyItsOwn)
{
    MemoryRuns runs;
    const std::size_t small = runs.AddClass(64);
    const std::size_t large = runs.AddClass(1024);
    // Two classes cut from the same runs, past the size where runs become huge pages.
    std::vector<std::pair<std::size_t, void*>> taken;
    for (int i = 0; i < 20000; ++i)
    {
        const std::size_t cls = i % 3 == 0 ? large : small;
        void* block = runs.Take(cls);
        ASSERT_NE(block, nullptr);
        std::memset(block, i & 0xff, runs.ClassSize(cls));
        taken.emplace_back(cls, block);
    }
    const std::size_t peak = runs.BytesHeld();
    ASSERT_GT(peak, 4u * 1024 * 1024);

    // Case 1: one block of the first run and one of the newest stay in use.
    const std::size_t firstKept = 0;
    const std::size_t lastKept = taken.size() - 1;
    for (std::size_t i = 0; i < taken.size(); ++i)
        if (i != firstKept && i != lastKept)
            runs.Give(taken[i].first, taken[i].second);
    runs.ReleaseEmpty();
    EXPECT_LE(runs.BytesHeld(), 2u * 2 * 1024 * 1024) << "of " << peak << " bytes at the peak";
    for (std::size_t i : {firstKept, lastKept})
    {
        const auto* bytes = static_cast<const unsigned char*>(taken[i].second);
        for (std::size_t b = 0; b < runs.ClassSize(taken[i].first); ++b)
            ASSERT_EQ(bytes[b], static_cast<unsigned char>(i & 0xff)) << "block " << i << " changed";
    }

    // Case 2: the last two go too; an emptied pool holds nothing, the run being cut included.
    runs.Give(taken[firstKept].first, taken[firstKept].second);
    runs.Give(taken[lastKept].first, taken[lastKept].second);
    runs.ReleaseEmpty();
    EXPECT_EQ(runs.BytesHeld(), 0u);
    EXPECT_EQ(runs.BytesFree(), 0u);

    // Case 3: the pool works on after it emptied: fresh blocks, none overlapping.
    std::vector<unsigned char*> again;
    for (int i = 0; i < 3000; ++i)
    {
        again.push_back(static_cast<unsigned char*>(runs.Take(large)));
        ASSERT_NE(again.back(), nullptr);
        std::memset(again.back(), i & 0xff, 1024);
    }
    for (std::size_t i = 0; i < again.size(); ++i)
        ASSERT_EQ(again[i][1023], static_cast<unsigned char>(i & 0xff));
    for (unsigned char* block : again)
        runs.Give(large, block);
}

// Before, a burst freed in the general heap stayed with the process (a block still in use at its
// end keeps the heap from shrinking by itself): repeated bursts held their peak for good.
TEST(HeapTrim, ABurstFreedInTheGeneralHeapGoesBackToTheSystem)
{
    if (!kelvo::test::kHeapFiguresMeaningful)
        GTEST_SKIP() << "the sanitizer's allocator keeps freed memory in quarantine";
    const std::size_t before = kelvo::test::ResidentBytes();
    ASSERT_GT(before, 0u);
    // About 80 MB in blocks of the size of small objects; one in a thousand stays in use, so
    // only a give-back of the free runs between them (not a shrink of the heap's end) returns it.
    constexpr std::size_t kBlocks = 400000;
    std::vector<void*> blocks(kBlocks);
    for (std::size_t i = 0; i < kBlocks; ++i)
    {
        blocks[i] = std::malloc(200);
        ASSERT_NE(blocks[i], nullptr);
        std::memset(blocks[i], 1, 200);
    }
    const std::size_t peak = kelvo::test::ResidentBytes();
    ASSERT_GT(peak, before + 40u * 1024 * 1024);
    for (std::size_t i = 0; i < kBlocks; ++i)
        if (i % 1000 != 999)
        {
            std::free(blocks[i]);
            blocks[i] = nullptr;
        }
    // A give-back may already be under way for an earlier request: ask until one that started
    // after the burst was freed has run (a few at most).
    const std::size_t bound = before + (peak - before) / 4;
    std::size_t after = kelvo::test::ResidentBytes();
    for (int attempt = 0; attempt < 3 && after > bound; ++attempt)
    {
        const std::size_t since = kelvo::HeapTrimsDone();
        kelvo::RequestHeapTrim();
        ASSERT_TRUE(kelvo::test::WaitForHeapTrimAfter(since)) << "no give-back ran within a minute";
        after = kelvo::test::ResidentBytes();
    }
    EXPECT_LE(after, bound) << "resident " << before / 1024 << " KB before the burst, " << peak / 1024
                            << " KB at its peak, " << after / 1024 << " KB after";
    for (void* block : blocks)
        std::free(block);
}
} // namespace
