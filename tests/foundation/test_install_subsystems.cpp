// The composition root of the server program: after it every hook has its provider, and a hook
// left without one is named at Error by the start-up check (and, when called, by itself once).
#include "../network/LogCapture.h"

#include "content/ContentLoading.h"
#include "content/HTTPServer.h"
#include "content/Requirements.h"
#include "entities/EntityHooks.h"
#include "foundation/InstallSubsystems.h"
#include "network/Seams.h"
#include "packages/PackageList.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>

namespace
{
// Puts every table back to its stand-ins, then installs the server program's providers.
void InstallFresh()
{
    kelvo::network::ResetHooks();
    kelvo::entities::ResetEntityHooks();
    ResetPackageServices();
    ResetContentSeams();
    InstallSubsystems();
}
} // namespace

TEST(InstallSubsystems, EveryHookOfTheServerProgramHasAProvider)
{
    LogCapture log;
    InstallFresh();
    EXPECT_EQ(CheckSubsystemHooks(kelvo::network::ProgramRole::Server), std::vector<std::string>{});
    EXPECT_EQ(log.Count("No provider for the hook"), 0);
}

TEST(InstallSubsystems, AHookLeftWithoutAProviderIsNamedByTheCheckAndWhenCalled)
{
    struct Case
    {
        const char* name;
        std::function<void()> forget; // takes the provider away again
        std::function<void()> call;   // what a caller does with the slot (null: not called here)
    };
    const std::vector<Case> cases = {
        {"PlayerScriptObject", [] { kelvo::network::Hooks().PlayerScriptObject = nullptr; }, nullptr},
        {"FireEntityEvent", [] { kelvo::entities::GetEntityHooks() = kelvo::entities::EntityHooks{}; },
         [] { kelvo::entities::GetEntityHooks().FireEntityEvent("Prop", {}, "Spawn", {}); }},
        {"PackageServices.tick_timers", [] { PackageServices() = PackageServiceHooks{}; }, nullptr},
        {"ContentSeams.request_stop", [] { ResetContentSeams(); }, [] { ContentSeams().request_stop(); }},
        {"PackageRequirementsCollector", [] { SetPackageRequirementsCollector(nullptr); }, nullptr},
        {"KelvoHTTPServer.HeartbeatHandler", [] { KelvoHTTPServer::SetHeartbeatHandler(nullptr); }, nullptr},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        InstallFresh();
        c.forget();
        LogCapture log;
        const std::vector<std::string> missing = CheckSubsystemHooks(kelvo::network::ProgramRole::Server);
        EXPECT_NE(std::find(missing.begin(), missing.end(), c.name), missing.end());
        const std::string line = std::string("No provider for the hook '") + c.name + "'";
        EXPECT_EQ(log.Count(line, "[error]"), 1);
        if (c.call)
        {
            // Reported once: the check's line stands for every later call.
            c.call();
            c.call();
            EXPECT_EQ(log.Count(line, "[error]"), 1);
            ForgetReportedHooks();
            c.call();
            EXPECT_EQ(log.Count(line, "[error]"), 2);
        }
    }
    InstallFresh();
}
