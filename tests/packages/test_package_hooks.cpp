// The package layer as the host sees it: the tick's two passes and the console operations.
#include "PackageTestSupport.h"

#include "network/Seams.h"

using kelvo::test::PackageTest;

namespace
{
TEST_F(PackageTest, TickRunsEveryTimerPassBeforeTheHttpPass)
{
    AddFixture("order-pkg");
    AddFixture("order-pkg", "second");
    AddFixture("order-pkg", "lib-pkg");
    InstallPackageHooks();
    ASSERT_NE(LoadPackage("order-pkg", false, false, ""), nullptr);
    ASSERT_NE(LoadPackage("lib-pkg", true, false, ""), nullptr);
    ASSERT_NE(LoadPackage("second", false, false, ""), nullptr);

    std::vector<std::string> calls;
    auto& services = PackageServices();
    services.tick_timers = [&calls](KelvoPackage& p, float) { calls.push_back("timers:" + p.GetName()); };
    services.deliver_http_results = [&calls](KelvoPackage& p) { calls.push_back("http:" + p.GetName()); };
    // The stubs write the name of each package they are handed, so the tick's order of calls can
    // be checked.
    kelvo::network::Hooks().TickPackages(0.033f);
    // Stubs that capture nothing go back in before the check: the recording ones hold a reference
    // to a local vector that is gone once the test ends.
    services.tick_timers = [](KelvoPackage&, float) {};
    services.deliver_http_results = [](KelvoPackage&) {};
    // All timer passes run, in load order, before any HTTP pass. lib-pkg, loaded with the second
    // argument true, gets neither pass.
    EXPECT_EQ(calls, (std::vector<std::string>{"timers:order-pkg", "timers:second", "http:order-pkg", "http:second"}));

    auto& host = kelvo::network::Hooks();
    // The name lookup ignores case.
    EXPECT_TRUE(host.IsPackageLoaded("SECOND"));
    host.RunPackageScript("second", "RAN_FROM_CONSOLE = 1", "Console");
    EXPECT_EQ(Eval("second", "return RAN_FROM_CONSOLE").GetInteger(), 1);
    host.UnloadPackage("second");
    EXPECT_FALSE(host.IsPackageLoaded("second"));
    // Undoes InstallPackageHooks, so later tests start without the package hooks.
    kelvo::network::ResetHooks();
}
} // namespace
