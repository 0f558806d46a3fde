// A local stand-in of the user-statistics service: the player's statistics and achievements kept
// in a text file in the client's folder, with the three result callbacks posted to a dispatcher
// that the client's main thread runs.
#pragma once

#include "platform/steam/Callbacks.h"

#include <cstdint>
#include <map>
#include <mutex>
#include <string>

namespace kelvo::client
{

// The application id the statistics belong to.
inline constexpr uint64_t kClientAppId = 1;
// Result codes of the callbacks.
inline constexpr int32_t kResultOK = 1;
inline constexpr int32_t kResultFail = 2;
inline constexpr int32_t kResultInvalidParam = 8;

struct UserStatsReceived
{
    static constexpr int kCallbackId = 1101;
    uint64_t gameId = 0;
    int32_t result = 0;
    uint64_t steamIdUser = 0;
};
struct UserStatsStored
{
    static constexpr int kCallbackId = 1102;
    uint64_t gameId = 0;
    int32_t result = 0;
};
struct UserAchievementStored
{
    static constexpr int kCallbackId = 1103;
    uint64_t gameId = 0;
    bool groupAchievement = false;
    char achievementName[128] = {};
    uint32_t curProgress = 0;
    uint32_t maxProgress = 0;
};

class LocalUserStats
{
public:
    // Values are read from the file when RequestCurrentStats runs.
    LocalUserStats(std::string path, uint64_t steamId);

    kelvo::steam::CallbackDispatcher& Callbacks() { return m_Callbacks; }
    uint64_t GetAppID() const { return kClientAppId; }
    uint64_t GetSteamID() const { return m_SteamId; }

    // Reads the file (a missing file is an empty store) and posts UserStatsReceived.
    bool RequestCurrentStats();
    bool GetStat(const std::string& name, int32_t* value) const;
    bool GetStat(const std::string& name, float* value) const;
    // Refuses names that could not be written back as one line.
    bool SetStat(const std::string& name, int32_t value);
    bool SetStat(const std::string& name, float value);
    bool GetAchievementAndUnlockTime(const std::string& name, bool* achieved, uint32_t* unlockTime) const;
    bool SetAchievement(const std::string& name);
    // Writes every value to the file (atomically) and posts UserStatsStored, plus one
    // UserAchievementStored for each achievement unlocked since the last store.
    bool StoreStats();
    bool ResetAllStats(bool achievementsToo);

private:
    struct Achievement
    {
        bool achieved = false;
        uint32_t unlockTime = 0;
        bool announced = true;
    };
    bool Load();

    std::string m_Path;
    uint64_t m_SteamId;
    kelvo::steam::CallbackDispatcher m_Callbacks;
    std::map<std::string, int32_t> m_Ints;
    std::map<std::string, float> m_Floats;
    std::map<std::string, Achievement> m_Achievements;
};

// The process's store (null until the client makes one).
LocalUserStats* GetUserStats();
void SetUserStats(LocalUserStats* stats);

} // namespace kelvo::client
