// Reports of hooks without a provider, once per hook.
#include "foundation/MissingHook.h"

#include "foundation/Log.h"

#include <mutex>
#include <set>
#include <string>

namespace
{
// The lock guards the set, so that among concurrent callers with one name only a single call logs.
std::mutex s_ReportedLock;
std::set<std::string> s_Reported;
} // namespace

void ReportMissingHook(const char* name)
{
    {
        std::lock_guard lock(s_ReportedLock);
        // A name already in the set returns without logging; the log line itself is written after
        // the lock is released.
        if (!s_Reported.insert(name).second)
            return;
    }
    Log(KelvoLog::Error, "No provider for the hook '%s': what it does is missing from this program.", name);
}

void ForgetReportedHooks()
{
    std::lock_guard lock(s_ReportedLock);
    // After clearing, the next call for any name logs it again.
    s_Reported.clear();
}
