// A burst of live entities, then destroyed, gives its memory back: the entity pool holds no run
// once the last entity is gone, and the process's resident memory comes back near where it was
// before the burst. Before, the pool kept its newest run and every run emptied after its last
// walk, and the general heap kept what the entities held there: repeated bursts stayed at their
// peak. Its own program, so the resident figures are this test's alone.
#include "EntityTestSupport.h"

#include "../foundation/HeapFigures.h"
#include "entities/EntityMemory.h"

namespace kelvo::entities::test
{
namespace
{
class EntityMemoryTest : public EntityTest
{
};

TEST_F(EntityMemoryTest, ABurstOfLivePropsDestroyedGivesItsMemoryBack)
{
    g_LogVerbose = false; // a line per spawn would be the test's largest allocation
    g_LogDebug = false;
    ASSERT_EQ(EntityPoolBytes(), 0u) << "a fresh world holds no entity";
    const std::size_t before = kelvo::test::ResidentBytes();
    std::size_t peak = 0;
    for (int round = 0; round < 2; ++round)
    {
        std::vector<KelvoProp*> props;
        for (int i = 0; i < 20000; ++i)
            props.push_back(Spawn<KelvoProp>());
        peak = std::max(peak, kelvo::test::ResidentBytes());
        for (KelvoProp* prop : props)
            prop->Destroy();
        ProcessPendingDestroys();
        EXPECT_EQ(EntityPoolBytes(), 0u) << "round " << round << ": the emptied pool keeps runs";
        // The fixture's sink recorded every spawn and destroy message: not the server's memory.
        std::vector<SentMessage>().swap(Sink.Sent);
    }
    if (!kelvo::test::kHeapFiguresMeaningful)
        GTEST_SKIP() << "the sanitizer's allocator keeps freed memory in quarantine";
    // The destroys asked for the give-back, which may have run already: wait for the one they
    // asked for, or one asked for now if none is due (bounded).
    const std::size_t bound = before + (peak - before) / 4;
    std::size_t after = kelvo::test::ResidentBytes();
    for (int attempt = 0; attempt < 3 && after > bound; ++attempt)
    {
        const std::size_t since = kelvo::HeapTrimsDone();
        if (attempt > 0)
            kelvo::RequestHeapTrim();
        ASSERT_TRUE(kelvo::test::WaitForHeapTrimAfter(since)) << "no give-back ran within a minute";
        after = kelvo::test::ResidentBytes();
    }
    EXPECT_LE(after, bound) << "resident " << before / 1024 << " KB before the bursts, " << peak / 1024
                            << " KB at their peak, " << after / 1024 << " KB after";
}
// After a burst, the entities that outlive it by a while (players who leave later, a script's last
// props) keep the runs they lie in; once they go too, those runs go back, though the entities that
// stay for good (the map's) keep the live count above a quarter of anything. Before, the pool kept
// every run such an entity had held until the next burst.
TEST_F(EntityMemoryTest, RunsKeptByTheTailOfABurstGoBackWhenItGoes)
{
    g_LogVerbose = false;
    g_LogDebug = false;
    struct Case
    {
        const char* name;
        int stay;        // spawned before the burst, alive to the end
        int burst;
        int tailEvery;   // every n-th entity of the burst outlives the rest of it
    };
    const Case cases[] = {
        {"a map's props and players spread over the burst", 100, 8000, 200},
        {"a few entities in the newest runs", 300, 3000, 1000},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        std::vector<KelvoProp*> stay;
        for (int i = 0; i < c.stay; ++i)
            stay.push_back(Spawn<KelvoProp>());
        const std::size_t stayBytes = EntityPoolBytes();
        std::vector<KelvoProp*> tail;
        std::vector<KelvoProp*> rest;
        for (int i = 0; i < c.burst; ++i)
            (i % c.tailEvery == 0 ? tail : rest).push_back(Spawn<KelvoProp>());
        const std::size_t trims = kelvo::HeapTrimsDone();
        for (KelvoProp* prop : rest)
            prop->Destroy();
        ProcessPendingDestroys();
        // The tail goes a while after the burst: after the give-back that the burst's end asked for.
        ASSERT_TRUE(kelvo::test::WaitForHeapTrimAfter(trims)) << "no give-back within a minute";
        ASSERT_GT(EntityPoolBytes(), stayBytes) << "the tail keeps nothing: the case tests nothing";
        for (KelvoProp* prop : tail)
        {
            prop->Destroy();
            ProcessPendingDestroys();
        }
        // The walk runs before the heap's give-back; a give-back may have begun before the last
        // destroy, and then that destroy asked for another (bounded).
        for (int trims = 0; trims < 3 && EntityPoolBytes() > stayBytes; ++trims)
            ASSERT_TRUE(kelvo::test::WaitForHeapTrimAfter(kelvo::HeapTrimsDone())) << "no give-back within a minute";
        EXPECT_LE(EntityPoolBytes(), stayBytes);
        for (KelvoProp* prop : stay)
            prop->Destroy();
        ProcessPendingDestroys();
        std::vector<SentMessage>().swap(Sink.Sent);
    }
}
} // namespace
} // namespace kelvo::entities::test
