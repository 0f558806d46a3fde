// Statistics and achievements over the local store: what is raised and unlocked is stored and read
// back by the next start; records for another game or player change nothing; the launch counts once.
#include "../network/LogCapture.h"

#include "client/steam/LocalUserStats.h"
#include "client/steam/SteamAchievements.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <limits>

using namespace kelvo::client;
namespace fs = std::filesystem;

// Named, not anonymous: the test classes, which are global, derive from its fixture.
namespace statistics_tests
{
constexpr uint64_t kPlayer = 76561190000000042ull;
constexpr int32_t kLaunchStat = 10;
constexpr int32_t kChatStat = 11;
constexpr int32_t kGodTouch = 11;

class Statistics : public ::testing::Test
{
protected:
    void SetUp() override
    {
        ResetStatisticTables();
        folder = fs::temp_directory_path() / ("kelvo-stats-" + std::to_string(::getpid()) + "-" +
                                              ::testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::remove_all(folder);
        fs::create_directories(folder);
        path = (folder / "Statistics.txt").string();
    }
    void TearDown() override
    {
        ResetStatisticTables();
        fs::remove_all(folder);
    }
    // One start of the program: a store, the object, the first delivery of callbacks.
    std::unique_ptr<SteamAchievements> Start(LocalUserStats& store)
    {
        auto achievements = CreateSteamAchievements(&store);
        store.Callbacks().RunCallbacks();
        return achievements;
    }
    int32_t Int(int32_t id) { return g_SteamIntStats.at(id).value; }
    const SteamAchievementEntry& Achievement(int32_t id)
    {
        for (const auto& entry : g_SteamAchievementList)
            if (entry.id == id)
                return entry;
        throw std::out_of_range("no achievement");
    }

    fs::path folder;
    std::string path;
};
} // namespace statistics_tests
using namespace statistics_tests;

TEST_F(Statistics, RaisedCountersAndUnlockedAchievementsAreReadBackAtTheNextStart)
{
    {
        LocalUserStats store(path, kPlayer);
        auto achievements = Start(store);
        EXPECT_EQ(Int(kLaunchStat), 1);
        achievements->IncrementIntStat(kChatStat, 3);
        achievements->UnlockAchievement(kGodTouch);
        EXPECT_FALSE(achievements->StorePendingStats()) << "the unlock stored everything at once";
        store.Callbacks().RunCallbacks();
    }
    // A new process: the tables start from their defaults and the store has the values.
    ResetStatisticTables();
    EXPECT_EQ(Int(kChatStat), 0);
    LocalUserStats store(path, kPlayer);
    auto achievements = Start(store);
    EXPECT_EQ(Int(kChatStat), 3);
    EXPECT_EQ(Int(kLaunchStat), 2);
    EXPECT_TRUE(Achievement(kGodTouch).achieved);
    EXPECT_NE(Achievement(kGodTouch).unlockTime, 0u);
    EXPECT_FALSE(Achievement(10).achieved);
}

TEST_F(Statistics, RecordsForAnotherGameOrPlayerAndRepeatedDeliveriesChangeNothing)
{
    LocalUserStats store(path, kPlayer);
    auto achievements = Start(store);
    achievements->IncrementIntStat(kChatStat, 5);
    const struct
    {
        const char* name;
        UserStatsReceived record;
    } cases[] = {
        {"another game", {kClientAppId + 1, kResultOK, kPlayer}},
        {"another player", {kClientAppId, kResultOK, kPlayer + 1}},
        {"a failed read", {kClientAppId, kResultFail, kPlayer}},
    };
    for (auto c : cases)
    {
        achievements->OnUserStatsReceived(&c.record);
        EXPECT_EQ(Int(kChatStat), 5) << c.name;
    }
    // A second good delivery reads the stored values again but counts no second launch.
    achievements->StorePendingStats();
    UserStatsReceived again{kClientAppId, kResultOK, kPlayer};
    achievements->OnUserStatsReceived(&again);
    EXPECT_EQ(Int(kLaunchStat), 1);
    EXPECT_EQ(Int(kChatStat), 5);
}

TEST_F(Statistics, UnknownIdsAreRefusedAndASecondUnlockStoresNothing)
{
    LocalUserStats store(path, kPlayer);
    auto achievements = Start(store);
    achievements->StorePendingStats();
    ASSERT_FALSE(achievements->StatsPending());
    achievements->IncrementIntStat(2, 1); // not in the table
    achievements->IncrementFloatStat(1, 1.0f);
    achievements->UnlockAchievement(99);
    EXPECT_FALSE(achievements->StatsPending());

    achievements->UnlockAchievement(kGodTouch);
    const uint32_t first = Achievement(kGodTouch).unlockTime;
    achievements->UnlockAchievement(kGodTouch);
    EXPECT_FALSE(achievements->StatsPending());
    EXPECT_EQ(Achievement(kGodTouch).unlockTime, first);
}

TEST_F(Statistics, AStoreThatFailsKeepsTheChangesPending)
{
    // A folder that cannot be made (a file has its name): the store fails.
    std::ofstream(folder / "not-a-folder") << "x";
    LocalUserStats store((folder / "not-a-folder" / "Statistics.txt").string(), kPlayer);
    auto achievements = Start(store);
    achievements->IncrementIntStat(kChatStat, 1);
    EXPECT_TRUE(achievements->StorePendingStats());
    EXPECT_TRUE(achievements->StatsPending());
}

TEST_F(Statistics, AStoreFileWithForeignLinesKeepsTheGoodOnes)
{
    std::ofstream(path) << "int STAT_CHAT_MESSAGES_COUNT 7\nint ../../x 1\ngarbage\nint STAT_KILL_COUNT notanumber\n";
    LocalUserStats store(path, kPlayer);
    auto achievements = Start(store);
    EXPECT_EQ(Int(kChatStat), 7);
    EXPECT_EQ(Int(6), 0);
}

TEST_F(Statistics, SortPutsAchievedFirstAndEntriesWithoutProgressLast)
{
    LocalUserStats store(path, kPlayer);
    auto achievements = Start(store);
    achievements->IncrementIntStat(kChatStat, 251); // half of ACH_CHAT_MESSAGES_100's scale
    achievements->UnlockAchievement(3);
    SortAchievements();
    ASSERT_EQ(g_SteamAchievementList.size(), 10u);
    EXPECT_EQ(g_SteamAchievementList.front().id, 3);
    EXPECT_EQ(g_SteamAchievementList[1].apiName, "ACH_CHAT_MESSAGES_100");
    EXPECT_EQ(g_SteamAchievementList.back().apiName, "ACH_GOD_TOUCH");
}

// A counter is a 32-bit number: a raise whose sum leaves that range is refused with the warning and
// the value kept (a wrapped sum would turn a large count negative); nothing becomes pending.
TEST_F(Statistics, ARaiseBeyondThe32BitRangeIsRefusedAndTheValueKept)
{
    constexpr int32_t kMax = std::numeric_limits<int32_t>::max();
    constexpr int32_t kMin = std::numeric_limits<int32_t>::min();
    const struct
    {
        const char* name;
        int32_t start;
        int32_t amount;
        int32_t after;
        bool refused;
    } cases[] = {
        {"in range", 5, 7, 12, false},
        {"up to the limit", 1, kMax - 1, kMax, false},
        {"one beyond the limit", kMax, 1, kMax, true},
        {"the limit twice", kMax, kMax, kMax, true},
        {"a negative amount", 5, -7, -2, false},
        {"down to the lowest", -1, kMin + 1, kMin, false},
        {"below the lowest", kMin, -1, kMin, true},
    };
    LocalUserStats store(path, kPlayer);
    auto achievements = Start(store);
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.name);
        g_SteamIntStats.at(kChatStat).value = c.start;
        ASSERT_TRUE(store.SetStat("STAT_CHAT_MESSAGES_COUNT", c.start));
        achievements->StorePendingStats();
        LogCapture log;
        achievements->IncrementIntStat(kChatStat, c.amount);
        EXPECT_EQ(Int(kChatStat), c.after);
        const std::string warning = "Failed to set Achievement Stat 'STAT_CHAT_MESSAGES_COUNT'! Value '" +
                                    std::to_string(c.amount) + "' (int). Maybe value too high?";
        EXPECT_EQ(log.Count(warning, "[warning]"), c.refused ? 1 : 0);
        EXPECT_EQ(achievements->StatsPending(), !c.refused);
        int32_t stored = 0;
        ASSERT_TRUE(store.GetStat("STAT_CHAT_MESSAGES_COUNT", &stored));
        EXPECT_EQ(stored, c.after);
    }
}
