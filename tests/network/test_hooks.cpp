// Hooks without a provider: each names itself at Error (once), answers a neutral value, and the
// start-up check lists exactly the hooks nobody installed.
#include "LogCapture.h"
#include "network/Seams.h"

#include <gtest/gtest.h>

#include <algorithm>

using namespace kelvo::network;

// Named, not anonymous: the test classes, which are global, derive from its fixture.
namespace hooks_tests
{
struct HooksTest : ::testing::Test
{
    LogCapture log;
    void SetUp() override { ResetHooks(); }
    void TearDown() override { ResetHooks(); }
};
} // namespace hooks_tests
using namespace hooks_tests;

TEST_F(HooksTest, AMissingProviderSaysSoOnceAndAnswersNeutrally)
{
    Hooks().TickPackages(0.03f);
    Hooks().TickPackages(0.03f);
    EXPECT_EQ(log.Count("No provider for the hook 'TickPackages'", "[error]"), 1);
    EXPECT_EQ(Hooks().LoadPackage("x"), PackageLoadResult::Failed);
    EXPECT_FALSE(Hooks().ResolveEntity(5).has_value());
    EXPECT_FALSE(Hooks().PlayerScriptObject(5).has_value());
    // Without scripts nothing can refuse an event.
    EXPECT_TRUE(Hooks().FireServerEvent("PlayerConnect", {}));
    EXPECT_EQ(log.Count("No provider for the hook 'LoadPackage'", "[error]"), 1);
    EXPECT_EQ(log.Count("No provider for the hook 'FireServerEvent'", "[error]"), 1);
    // After a reset the report comes again.
    ResetHooks();
    Hooks().TickPackages(0.03f);
    EXPECT_EQ(log.Count("No provider for the hook 'TickPackages'", "[error]"), 2);
}

TEST_F(HooksTest, TheCheckListsWhatNobodyProvided)
{
    const std::vector<std::string> all = UnprovidedHooks();
    EXPECT_EQ(all.size(), 21u);
    for (const char* name : {"EntityTick", "PlayerScriptObject", "FireServerEvent", "StartHttpServer", "TickPackages"})
        EXPECT_NE(std::find(all.begin(), all.end(), name), all.end()) << name;
    // Hooks that work without a provider, or serve the client role only, are not listed.
    for (const char* name : {"EntityIdOfUserdata", "ForwardLogEntry", "ApplyEntityValue"})
        EXPECT_EQ(std::find(all.begin(), all.end(), name), all.end()) << name;

    Hooks().EntityTick = [](float) {};
    Hooks().PlayerScriptObject = nullptr; // cleared is as missing as never set
    const std::vector<std::string> left = UnprovidedHooks();
    EXPECT_EQ(left.size(), all.size() - 1);
    EXPECT_EQ(std::find(left.begin(), left.end(), "EntityTick"), left.end());
    EXPECT_NE(std::find(left.begin(), left.end(), "PlayerScriptObject"), left.end());
}
