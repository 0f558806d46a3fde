// Statistics and achievements: the start-up tables, reading them from the statistics service,
// raising counters, unlocking achievements and storing what changed.
#include "client/steam/SteamAchievements.h"

#include "foundation/Log.h"

#include <algorithm>
#include <cstring>
#include <ctime>
#include <limits>

using kelvo::client::SteamAchievementEntry;
using kelvo::client::SteamStatEntryFloat;
using kelvo::client::SteamStatEntryInt;

namespace
{
// Builds the integer counter table keyed by id, each counter at zero until OnUserStatsReceived
// reads its value from the store by name. The ids are sparse: there is no 2. If an id were
// repeated, emplace would keep its first entry.
std::unordered_map<int32_t, SteamStatEntryInt> MakeIntStats()
{
    static const std::pair<int32_t, const char*> kStats[] = {
        {1, "STAT_CARRY_PROPS_DISTANCE"}, {3, "STAT_RESURRECT_COUNT"},       {4, "STAT_RAN_OVER_COUNT"},
        {5, "STAT_KILLED_BY_PROP_COUNT"}, {6, "STAT_KILL_COUNT"},            {7, "STAT_WALK_DISTANCE_COUNT"},
        {8, "STAT_DRIVE_DISTANCE_COUNT"}, {9, "STAT_SCRIPTING_ERROR_COUNT"}, {10, "STAT_LAUNCH_GAME_COUNT"},
        {11, "STAT_CHAT_MESSAGES_COUNT"}, {12, "STAT_JOIN_SERVER_COUNT"},
    };
    std::unordered_map<int32_t, SteamStatEntryInt> stats;
    for (const auto& [id, name] : kStats)
        stats.emplace(id, SteamStatEntryInt(id, name));
    return stats;
}

std::vector<SteamAchievementEntry> MakeAchievements()
{
    // Each row ties an achievement to a progress scale and to the id of the counter it follows. A
    // stat of -1 means no counter is linked, and a scale of 0 means no progress is shown, as for
    // ACH_GOD_TOUCH.
    struct Row
    {
        int32_t id;
        const char* name;
        uint32_t scale;
        int32_t stat;
    };
    static const Row kRows[] = {
        {2, "ACH_CARRY_PROPS_64000", 64000, 1}, {3, "ACH_RAN_OVER_10", 47, 4},         {4, "ACH_KILLED_BY_PROP_10", 62, 5},
        {5, "ACH_MURDERER_10", 97, 6},          {6, "ACH_RESURRECT_10", 76, 3},        {7, "ACH_SCRIPTING_ERRORS_10", 256, 9},
        {8, "ACH_CHAT_MESSAGES_100", 502, 11},  {9, "ACH_JOIN_SERVERS_10", 67, 12},    {10, "ACH_LAUNCH_GAME_10", 137, 10},
        {11, "ACH_GOD_TOUCH", 0, -1},
    };
    std::vector<SteamAchievementEntry> list;
    for (const Row& row : kRows)
    {
        // The display name is the API name, and the description stays empty.
        SteamAchievementEntry entry;
        entry.id = row.id;
        entry.apiName = row.name;
        entry.displayName = row.name;
        entry.progressScale = row.scale;
        entry.statId = row.stat;
        list.push_back(std::move(entry));
    }
    return list;
}

// Makes sure a launch is counted once per process, even though OnUserStatsReceived runs again
// after a refused store or a reset. ResetStatisticTables clears it.
bool g_LaunchCounted = false;
} // namespace

// Pointers to unordered_map elements survive later insertions. A linkedStat taken into these maps
// therefore stays valid until ResetStatisticTables replaces the maps and the list together.
std::unordered_map<int32_t, SteamStatEntryInt> g_SteamIntStats = MakeIntStats();
std::unordered_map<int32_t, SteamStatEntryFloat> g_SteamFloatStats;
std::vector<SteamAchievementEntry> g_SteamAchievementList = MakeAchievements();
std::unique_ptr<kelvo::client::SteamAchievements> g_SteamAchievementsInstance;

namespace kelvo::client
{

SteamAchievements::SteamAchievements(LocalUserStats* stats) : m_Stats(stats)
{
    if (m_Stats != nullptr)
    {
        auto& dispatcher = m_Stats->Callbacks();
        m_Received = std::make_unique<kelvo::steam::CallbackMember<SteamAchievements, UserStatsReceived>>(
            this, &SteamAchievements::OnUserStatsReceived, dispatcher);
        m_Stored = std::make_unique<kelvo::steam::CallbackMember<SteamAchievements, UserStatsStored>>(
            this, &SteamAchievements::OnUserStatsStored, dispatcher);
        m_AchievementStored = std::make_unique<kelvo::steam::CallbackMember<SteamAchievements, UserAchievementStored>>(
            this, &SteamAchievements::OnAchievementStored, dispatcher);
    }
    // A null store is logged like a failed request. No callbacks are registered then, so no values
    // ever arrive and the tables keep their start-up contents.
    if (m_Stats == nullptr || !m_Stats->RequestCurrentStats())
        Log(KelvoLog::Error, "Failed to Init or Request Achievements.");
}

SteamAchievements::~SteamAchievements()
{
    // Drops the callback members in the reverse order of their creation.
    m_AchievementStored.reset();
    m_Stored.reset();
    m_Received.reset();
}

void SteamAchievements::OnUserStatsReceived(UserStatsReceived* record)
{
    // Records for another app or another user are ignored.
    if (m_Stats == nullptr || record->gameId != m_Stats->GetAppID() || record->steamIdUser != m_Stats->GetSteamID())
        return;
    if (record->result != kResultOK)
    {
        Log(KelvoLog::Error, "Failed to retrieve Stats! Code %d.", static_cast<int>(record->result));
        return;
    }
    // Every known counter is read by name. A counter the store cannot give is logged, and the loop
    // goes on.
    for (auto& [id, stat] : g_SteamFloatStats)
        if (!m_Stats->GetStat(stat.name, &stat.value))
            Log(KelvoLog::Error, "Failed to retrieve Achievement Stat '%s' (float)!", stat.name.c_str());
    for (auto& [id, stat] : g_SteamIntStats)
        if (!m_Stats->GetStat(stat.name, &stat.value))
            Log(KelvoLog::Error, "Failed to retrieve Achievement Stat '%s' (int)!", stat.name.c_str());
    // Each achievement takes its state and unlock time from the store. It is then linked to its
    // counter, looking in the int table first. For example, ACH_RAN_OVER_10 with statId 4 links to
    // STAT_RAN_OVER_COUNT.
    for (SteamAchievementEntry& entry : g_SteamAchievementList)
    {
        m_Stats->GetAchievementAndUnlockTime(entry.apiName, &entry.achieved, &entry.unlockTime);
        if (entry.statId == -1)
            continue;
        if (auto it = g_SteamIntStats.find(entry.statId); it != g_SteamIntStats.end())
            entry.linkedStat = &it->second;
        else if (auto ft = g_SteamFloatStats.find(entry.statId); ft != g_SteamFloatStats.end())
            entry.linkedStat = &ft->second;
        else
            Log(KelvoLog::Error, "Failed to get Stat from Achievement! Didn't find it. Stat: '%d'.",
                static_cast<int>(entry.statId));
    }
    Log(KelvoLog::Verbose, "Finished loading Stats and Achievements from Steam!");
    // The first load counts one launch (counter 10), which sets the pending flag so the next
    // StorePendingStats writes it.
    if (!g_LaunchCounted)
    {
        g_LaunchCounted = true;
        IncrementIntStat(10, 1);
    }
}

void SteamAchievements::OnUserStatsStored(UserStatsStored* record)
{
    if (m_Stats == nullptr || record->gameId != m_Stats->GetAppID())
        return;
    if (record->result == kResultOK)
    {
        Log(KelvoLog::Verbose, "Stored Stats on Steam successfully!");
        return;
    }
    Log(KelvoLog::Error, "Failed to store Stats! Code %d.", static_cast<int>(record->result));
    // On an invalid-parameter result, the tables are read again from the store. This is done by
    // feeding the receive handler a made-up success record, so local values match what the store
    // holds. Other failures are only logged.
    if (record->result == kResultInvalidParam)
    {
        UserStatsReceived again{record->gameId, kResultOK, m_Stats->GetSteamID()};
        OnUserStatsReceived(&again);
    }
}

void SteamAchievements::OnAchievementStored(UserAchievementStored* record)
{
    if (m_Stats == nullptr || record->gameId != m_Stats->GetAppID())
        return;
    // The name is taken up to the first terminator or all 128 bytes, so a full buffer without a
    // terminator is still read safely.
    const std::string name(record->achievementName, strnlen(record->achievementName, sizeof(record->achievementName)));
    // A nonzero maxProgress marks a progress notice. Zero marks an unlock, which sets the local
    // entry achieved with the current time.
    if (record->maxProgress != 0)
    {
        Log(KelvoLog::Success, "Achievement '%s' progress (%d/%d)!", name.c_str(), static_cast<int>(record->curProgress),
            static_cast<int>(record->maxProgress));
    }
    else
    {
        Log(KelvoLog::Success, "Achievement '%s' unlocked!", name.c_str());
        auto it = std::find_if(g_SteamAchievementList.begin(), g_SteamAchievementList.end(),
                               [&](const SteamAchievementEntry& e) { return e.apiName == name; });
        if (it == g_SteamAchievementList.end())
        {
            Log(KelvoLog::Error, "Failed to find Achievement to Update! Code %s.", name.c_str());
            return;
        }
        it->achieved = true;
        it->unlockTime = static_cast<uint32_t>(std::time(nullptr));
    }
    Log(KelvoLog::Verbose, "Stored Achievements on Steam successfully!");
}

void SteamAchievements::IncrementIntStat(int32_t id, int32_t amount)
{
    auto it = g_SteamIntStats.find(id);
    if (it == g_SteamIntStats.end())
    {
        Log(KelvoLog::Error, "Failed to find State! Code %d (int).", static_cast<int>(id));
        return;
    }
    Log(KelvoLog::Verbose, "Incrementing Achievement Stat '%s' by '%d'!", it->second.name.c_str(), static_cast<int>(amount));
    // A counter holds 32 bits: a sum beyond them would wrap a large count into a negative one, so
    // it is refused as the service refuses a value, and the counter keeps what it had (nothing new
    // is pending). A value the service refuses stays pending, to be stored again later.
    const int64_t sum = static_cast<int64_t>(it->second.value) + amount;
    // For example, a value of 2147483000 plus 1000 gives 2147484000, which is above INT32_MAX. The
    // counter keeps 2147483000, a warning is logged, and the pending flag is left as it was.
    const bool fits = sum >= std::numeric_limits<int32_t>::min() && sum <= std::numeric_limits<int32_t>::max();
    if (fits)
        it->second.value = static_cast<int32_t>(sum);
    if (!fits || m_Stats == nullptr || !m_Stats->SetStat(it->second.name, it->second.value))
        Log(KelvoLog::Warning, "Failed to set Achievement Stat '%s'! Value '%d' (int). Maybe value too high?",
            it->second.name.c_str(), static_cast<int>(amount));
    // A sum that fits marks the stats pending even when SetStat refused it, so a later store tries
    // again.
    if (fits)
        m_StatsPending = true;
}

void SteamAchievements::IncrementFloatStat(int32_t id, float amount)
{
    auto it = g_SteamFloatStats.find(id);
    if (it == g_SteamFloatStats.end())
    {
        Log(KelvoLog::Error, "Failed to find State! Code %d (float).", static_cast<int>(id));
        return;
    }
    Log(KelvoLog::Verbose, "Incrementing Achievement Stat '%s' by '%f'!", it->second.name.c_str(),
        static_cast<double>(amount));
    // Float counters have no range check. The pending flag is set whether or not SetStat succeeds.
    it->second.value += amount;
    if (m_Stats == nullptr || !m_Stats->SetStat(it->second.name, it->second.value))
        Log(KelvoLog::Warning, "Failed to set Achievement Stat '%s'! Value '%d' (float). Maybe value too high?",
            it->second.name.c_str(), static_cast<int>(amount));
    m_StatsPending = true;
}

void SteamAchievements::UnlockAchievement(int32_t id)
{
    auto it = std::find_if(g_SteamAchievementList.begin(), g_SteamAchievementList.end(),
                           [&](const SteamAchievementEntry& e) { return e.id == id; });
    if (it == g_SteamAchievementList.end())
    {
        Log(KelvoLog::Error, "Failed to find Achievement to Unlock! Code %d.", static_cast<int>(id));
        return;
    }
    // An achievement already held returns without touching the store, so repeated calls cost
    // nothing.
    if (it->achieved)
        return;
    it->achieved = true;
    it->unlockTime = static_cast<uint32_t>(std::time(nullptr));
    if (m_Stats != nullptr)
        m_Stats->SetAchievement(it->apiName);
    // An unlock is stored at once rather than at the next client tick.
    m_StatsPending = true;
    StorePendingStats();
}

bool SteamAchievements::StorePendingStats()
{
    // Returns false when nothing is pending. Otherwise the flag stays true (and true is returned)
    // when there is no store or StoreStats fails, telling the caller to retry later.
    if (!m_StatsPending)
        return false;
    Log(KelvoLog::Verbose, "Storing Achievements Stats!");
    m_StatsPending = m_Stats == nullptr || !m_Stats->StoreStats();
    return m_StatsPending;
}

std::unique_ptr<SteamAchievements> CreateSteamAchievements(LocalUserStats* stats)
{
    return std::make_unique<SteamAchievements>(stats);
}

void ResetAllStatsAndAchievements()
{
    LocalUserStats* stats = GetUserStats();
    // Achievements are reset too. If the store reset fails or no store exists, the local tables
    // are left untouched.
    if (stats == nullptr || !stats->ResetAllStats(true))
    {
        Log(KelvoLog::Error, "Failed to reset all Stats and Achievements!");
        return;
    }
    Log(KelvoLog::Display, "Reseting all Stats and Achievements!");
    // The tables are reloaded through a made-up success record. g_LaunchCounted is already true by
    // then, so this reload adds no launch.
    if (g_SteamAchievementsInstance)
    {
        UserStatsReceived record{stats->GetAppID(), kResultOK, stats->GetSteamID()};
        g_SteamAchievementsInstance->OnUserStatsReceived(&record);
    }
}

void SortAchievements()
{
    // Achieved entries come first and keep their relative order. Among the rest, entries with a
    // progress scale come before those without, and linked ones come before unlinked. Linked
    // entries are ordered by counter value over scale, highest first. For example, ACH_RAN_OVER_10
    // at 10 gives 10/47 ≈ 0.21 and comes before ACH_MURDERER_10 at 5, which gives 5/97 ≈ 0.05. The
    // stable sort keeps table order for ties.
    std::stable_sort(g_SteamAchievementList.begin(), g_SteamAchievementList.end(),
                     [](const SteamAchievementEntry& a, const SteamAchievementEntry& b) {
                         if (a.achieved != b.achieved)
                             return a.achieved;
                         if (a.achieved)
                             return false;
                         if ((a.progressScale != 0) != (b.progressScale != 0))
                             return a.progressScale != 0;
                         if (a.progressScale == 0)
                             return false;
                         if ((a.linkedStat != nullptr) != (b.linkedStat != nullptr))
                             return a.linkedStat != nullptr;
                         if (a.linkedStat == nullptr)
                             return false;
                         // The float cast avoids integer division, which would make every ratio
                         // below 1 equal to zero.
                         const float ra = static_cast<float>(a.linkedStat->GetIntValue()) / static_cast<float>(a.progressScale);
                         const float rb = static_cast<float>(b.linkedStat->GetIntValue()) / static_cast<float>(b.progressScale);
                         return ra > rb;
                     });
}

void ResetStatisticTables()
{
    // The list is rebuilt along with the maps, so no linkedStat points into the replaced maps.
    // Clearing g_LaunchCounted lets the next load count a launch again.
    g_SteamIntStats = MakeIntStats();
    g_SteamFloatStats.clear();
    g_SteamAchievementList = MakeAchievements();
    g_LaunchCounted = false;
}

} // namespace kelvo::client
