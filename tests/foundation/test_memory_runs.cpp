// The pools' runs and the general heap give memory back once a burst is over: an emptied pool
// holds no run at all (its newest included), a block still in use pins its own run and no other,
// and a burst freed in the general heap goes back to the system when a give-back is asked for.
// Its own program, so the resident figures are this test's alone.
#include "HeapFigures.h"

#include "foundation/MemoryRuns.h"

#include <gtest/gtest.h>

#include <cstdlib>
#if defined(__GLIBC__)
#include <malloc.h>
#endif
#include <cstring>
#include <semaphore>
#include <thread>
#include <utility>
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

// After a burst the thread that freed it keeps the first few blocks of every small size it freed in
// a cache of its own, which the heap counts as in use: spread over the burst, each keeps a page
// resident through any give-back. A thread that serves the give-back hands them back first: a loop
// that asks at each pass, and a thread that sleeps until its wake is called (a socket's thread).
TEST(HeapTrim, AThreadThatServesTheGiveBackHandsItsCacheOfFreedBlocksBack)
{
    if (!kelvo::test::kHeapFiguresMeaningful)
        GTEST_SKIP() << "the sanitizer's allocator keeps freed memory in quarantine";
#if !defined(__GLIBC__)
    GTEST_SKIP() << "only the GNU C library's heap keeps a cache per thread and can be trimmed";
#endif
    for (const bool sleeps : {false, true})
    {
        SCOPED_TRACE(sleeps ? "a thread woken by its wake" : "a loop that asks at each pass");
        // Waits (bounded) for a give-back asked for now; meanwhile the thread does what it would.
        const auto giveBack = [](const auto& meanwhile) {
            const std::size_t since = kelvo::HeapTrimsDone();
            kelvo::RequestHeapTrim();
            for (int i = 0; i < 6000 && kelvo::HeapTrimsDone() <= since; ++i)
                meanwhile();
            return kelvo::HeapTrimsDone() > since;
        };
        std::size_t before = 0, pinned = 0, after = 0;
        bool trimmed = true;
        std::thread thread([&] {
            // Blocks of every size the cache keeps (24 to 1,032 bytes), about 40 MB in all.
            constexpr std::size_t kSizes = 64;
            constexpr std::size_t kBlocks = 80000;
            before = kelvo::test::ResidentBytes();
            std::vector<void*> blocks(kBlocks);
            for (std::size_t i = 0; i < kBlocks; ++i)
            {
                const std::size_t size = 24 + 16 * (i % kSizes);
                blocks[i] = std::malloc(size);
                std::memset(blocks[i], 1, size);
            }
            // The first blocks freed of each size are the ones the cache keeps: 8 of each go first,
            // every one of them 128 blocks (some 60 KB) from the last, so each is on a page of its own.
            for (std::size_t k = 0; k < 8; ++k)
                for (std::size_t size = 0; size < kSizes; ++size)
                    std::free(std::exchange(blocks[(k * kSizes + size) * 128 + size], nullptr));
            for (void*& block : blocks)
                std::free(std::exchange(block, nullptr));
            // What a give-back without the hand-back leaves: the heap trimmed from another thread.
            for (int i = 0; i < 2; ++i)
                std::thread([] { malloc_trim(0); }).join();
            pinned = kelvo::test::ResidentBytes();
            const auto pause = [] { std::this_thread::sleep_for(std::chrono::milliseconds(10)); };
            std::binary_semaphore woken(0);
            kelvo::HeapTrimServer server(
                sleeps ? [](void* semaphore) noexcept { static_cast<std::binary_semaphore*>(semaphore)->release(); }
                       : kelvo::HeapTrimServer::Wake{},
                &woken);
            trimmed = trimmed && giveBack([&] {
                if (!sleeps)
                    pause();
                // Woken, or the pass of a loop: only then does the thread serve.
                if (!sleeps || woken.try_acquire_for(std::chrono::milliseconds(10)))
                    server.ServeHeapTrim();
            });
            after = kelvo::test::ResidentBytes();
        });
        thread.join();
        ASSERT_TRUE(trimmed) << "no give-back ran within a minute";
        if (pinned < before + 1024 * 1024)
            GTEST_SKIP() << "this C library keeps no cache of freed blocks per thread";
        EXPECT_LT(after, before + (pinned - before) / 3)
            << "resident " << before / 1024 << " KB before the burst, " << pinned / 1024
            << " KB after a give-back with the cache kept, " << after / 1024 << " KB after one with the cache handed back";
    }
}
} // namespace
