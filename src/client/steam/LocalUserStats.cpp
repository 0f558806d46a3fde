// The statistics file: one value per line ("int NAME VALUE", "float NAME VALUE",
// "achievement NAME 0|1 UNLOCK_TIME"). Lines that do not parse are skipped with a warning.
#include "client/steam/LocalUserStats.h"

#include "foundation/Log.h"
#include "foundation/Utils.h"

#include <cstring>
#include <ctime>
#include <fstream>
#include <filesystem>
#include <sstream>

namespace kelvo::client
{
namespace
{
// A process-wide pointer that does not own the object; the caller sets it and must clear it before
// the object is destroyed.
LocalUserStats* g_UserStats = nullptr;

// Names are a single word of 1 to 127 letters, digits or underscores. That keeps each file line
// splitting back into kind, name and values.
bool IsStoredName(const std::string& name)
{
    if (name.empty() || name.size() > 127)
        return false;
    for (char c : name)
        if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '_'))
            return false;
    return true;
}
} // namespace

LocalUserStats* GetUserStats()
{
    return g_UserStats;
}
void SetUserStats(LocalUserStats* stats)
{
    g_UserStats = stats;
}

LocalUserStats::LocalUserStats(std::string path, uint64_t steamId) : m_Path(std::move(path)), m_SteamId(steamId) {}

bool LocalUserStats::Load()
{
    // Memory is cleared first, so a missing file gives empty statistics. The function returns true
    // in every case.
    m_Ints.clear();
    m_Floats.clear();
    m_Achievements.clear();
    std::ifstream in(m_Path);
    if (!in)
        return true; // nothing stored yet
    std::string line;
    int lineNumber = 0;
    // At most 100000 lines are read; anything after them is dropped without a warning.
    while (std::getline(in, line) && lineNumber < 100000)
    {
        ++lineNumber;
        std::istringstream words(line);
        std::string kind, name;
        words >> kind >> name;
        // A blank line has no kind and is skipped silently.
        if (kind.empty())
            continue;
        // A bad name, an unknown kind or a missing value triggers the warning. Extra words after
        // the values are ignored. For example, "int Kills 12" stores 12, while "int Kills x" is
        // skipped.
        bool ok = IsStoredName(name);
        if (ok && kind == "int")
        {
            int32_t value = 0;
            ok = static_cast<bool>(words >> value);
            if (ok)
                m_Ints[name] = value;
        }
        else if (ok && kind == "float")
        {
            float value = 0;
            ok = static_cast<bool>(words >> value);
            if (ok)
                m_Floats[name] = value;
        }
        else if (ok && kind == "achievement")
        {
            int achieved = 0;
            uint32_t time = 0;
            ok = static_cast<bool>(words >> achieved >> time);
            if (ok)
                m_Achievements[name] = Achievement{achieved != 0, time, true};
        }
        else
            ok = false;
        if (!ok)
            Log(KelvoLog::Warning, "Statistics file '%s': line %d is not a statistic; skipped.", m_Path.c_str(),
                lineNumber);
    }
    return true;
}

bool LocalUserStats::RequestCurrentStats()
{
    const bool ok = Load();
    // The result is only queued here; it is delivered when the owner runs
    // Callbacks().RunCallbacks(). Because Load always succeeds, it reports OK.
    m_Callbacks.Post(UserStatsReceived{kClientAppId, ok ? kResultOK : kResultFail, m_SteamId});
    return true;
}

bool LocalUserStats::GetStat(const std::string& name, int32_t* value) const
{
    auto it = m_Ints.find(name);
    *value = it == m_Ints.end() ? 0 : it->second;
    return IsStoredName(name);
}

bool LocalUserStats::GetStat(const std::string& name, float* value) const
{
    auto it = m_Floats.find(name);
    *value = it == m_Floats.end() ? 0.0f : it->second;
    return IsStoredName(name);
}

bool LocalUserStats::SetStat(const std::string& name, int32_t value)
{
    if (!IsStoredName(name))
        return false;
    m_Ints[name] = value;
    return true;
}

bool LocalUserStats::SetStat(const std::string& name, float value)
{
    if (!IsStoredName(name))
        return false;
    m_Floats[name] = value;
    return true;
}

bool LocalUserStats::GetAchievementAndUnlockTime(const std::string& name, bool* achieved, uint32_t* unlockTime) const
{
    auto it = m_Achievements.find(name);
    *achieved = it != m_Achievements.end() && it->second.achieved;
    *unlockTime = it == m_Achievements.end() ? 0 : it->second.unlockTime;
    return IsStoredName(name);
}

bool LocalUserStats::SetAchievement(const std::string& name)
{
    if (!IsStoredName(name))
        return false;
    // The map lookup creates a missing entry. An achievement that is already unlocked keeps its
    // first unlock time. A new one is left unannounced for the next StoreStats.
    Achievement& entry = m_Achievements[name];
    if (!entry.achieved)
        entry = Achievement{true, static_cast<uint32_t>(std::time(nullptr)), false};
    return true;
}

bool LocalUserStats::StoreStats()
{
    // The whole store is rewritten in the format that Load reads: ints, then floats, then
    // achievements, each in map order.
    std::ostringstream out;
    for (const auto& [name, value] : m_Ints)
        out << "int " << name << ' ' << value << '\n';
    for (const auto& [name, value] : m_Floats)
        out << "float " << name << ' ' << value << '\n';
    for (const auto& [name, entry] : m_Achievements)
        out << "achievement " << name << ' ' << (entry.achieved ? 1 : 0) << ' ' << entry.unlockTime << '\n';
    std::string error;
    // The store's folder is made on first use, as a new client folder has none yet.
    std::error_code made;
    const std::filesystem::path parent = std::filesystem::path(m_Path).parent_path();
    // A failure to create the folder is not checked here; it surfaces as the write error below.
    if (!parent.empty())
        std::filesystem::create_directories(parent, made);
    if (!WriteFileAtomically(m_Path, out.str(), 0644, error))
    {
        Log(KelvoLog::Error, "Failed to write the statistics file '%s': %s", m_Path.c_str(), error.c_str());
        m_Callbacks.Post(UserStatsStored{kClientAppId, kResultFail});
        return false;
    }
    m_Callbacks.Post(UserStatsStored{kClientAppId, kResultOK});
    // Announcements follow only a successful write. After a failure, new achievements stay
    // unannounced and are posted by the next successful store.
    for (auto& [name, entry] : m_Achievements)
        if (!entry.announced)
        {
            entry.announced = true;
            UserAchievementStored stored;
            stored.gameId = kClientAppId;
            std::strncpy(stored.achievementName, name.c_str(), sizeof(stored.achievementName) - 1);
            m_Callbacks.Post(stored);
        }
    return true;
}

bool LocalUserStats::ResetAllStats(bool achievementsToo)
{
    // Names are kept with their values set to 0, and achievements are dropped only when asked. The
    // result is written to the file at once.
    for (auto& [name, value] : m_Ints)
        value = 0;
    for (auto& [name, value] : m_Floats)
        value = 0;
    if (achievementsToo)
        m_Achievements.clear();
    return StoreStats();
}

} // namespace kelvo::client
