// The player's statistics (counters) and achievements: the program's tables of them, and the
// one object that keeps them in step with the statistics service and stores changes from the
// client tick.
#pragma once

#include "client/steam/LocalUserStats.h"
#include "platform/steam/Callbacks.h"

#include <cstdint>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

namespace kelvo::client
{

struct SteamStatEntry
{
    SteamStatEntry(int32_t id, std::string name) : id(id), name(std::move(name)) {}
    virtual int32_t GetIntValue() const = 0;
    virtual ~SteamStatEntry() = default;
    int32_t id;
    std::string name;
};
struct SteamStatEntryInt : SteamStatEntry
{
    using SteamStatEntry::SteamStatEntry;
    int32_t GetIntValue() const override { return value; }
    int32_t value = 0;
};
struct SteamStatEntryFloat : SteamStatEntry
{
    using SteamStatEntry::SteamStatEntry;
    int32_t GetIntValue() const override { return static_cast<int32_t>(value); }
    float value = 0.0f;
};

struct SteamAchievementEntry
{
    int32_t id = 0;
    std::string apiName;
    std::string displayName;
    std::string description;
    uint32_t progressScale = 0;
    bool achieved = false;
    uint32_t unlockTime = 0;
    int32_t statId = -1;
    const SteamStatEntry* linkedStat = nullptr;
};

} // namespace kelvo::client

extern std::unordered_map<int32_t, kelvo::client::SteamStatEntryInt> g_SteamIntStats;
extern std::unordered_map<int32_t, kelvo::client::SteamStatEntryFloat> g_SteamFloatStats;
extern std::vector<kelvo::client::SteamAchievementEntry> g_SteamAchievementList;

namespace kelvo::client
{

class SteamAchievements
{
public:
    // Registers the three callbacks on the store's dispatcher and asks for the current values.
    explicit SteamAchievements(LocalUserStats* stats);
    virtual ~SteamAchievements();
    SteamAchievements(const SteamAchievements&) = delete;
    SteamAchievements& operator=(const SteamAchievements&) = delete;

    void IncrementIntStat(int32_t id, int32_t amount);
    void IncrementFloatStat(int32_t id, float amount);
    void UnlockAchievement(int32_t id);
    // True while changes stay pending (the store failed).
    bool StorePendingStats();
    bool StatsPending() const { return m_StatsPending; }

    void OnUserStatsReceived(UserStatsReceived* record);
    void OnUserStatsStored(UserStatsStored* record);
    void OnAchievementStored(UserAchievementStored* record);

private:
    LocalUserStats* m_Stats;
    bool m_StatsPending = false;
    std::unique_ptr<kelvo::steam::CallbackMember<SteamAchievements, UserStatsReceived>> m_Received;
    std::unique_ptr<kelvo::steam::CallbackMember<SteamAchievements, UserStatsStored>> m_Stored;
    std::unique_ptr<kelvo::steam::CallbackMember<SteamAchievements, UserAchievementStored>> m_AchievementStored;
};

std::unique_ptr<SteamAchievements> CreateSteamAchievements(LocalUserStats* stats);
void ResetAllStatsAndAchievements();
void SortAchievements();
// Restores the tables to their start-up values (a fresh process, for tests).
void ResetStatisticTables();

} // namespace kelvo::client

extern std::unique_ptr<kelvo::client::SteamAchievements> g_SteamAchievementsInstance;
