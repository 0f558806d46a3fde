// The client program's start-up: the hooks its role calls are listed for that role, and its set-up
// leaves none of them without a provider (the program refuses to start otherwise).
#include "../network/LogCapture.h"

#include "client/ClientProgram.h"
#include "content/ContentLoading.h"
#include "entities/EntityHooks.h"
#include "foundation/InstallSubsystems.h"
#include "network/Seams.h"
#include "packages/PackageList.h"

#include <gtest/gtest.h>

#include <algorithm>

using kelvo::network::ProgramRole;

namespace
{
void ResetEveryTable()
{
    kelvo::network::ResetHooks();
    kelvo::entities::ResetEntityHooks();
    ResetPackageServices();
    ResetContentSeams();
}

bool Has(const std::vector<std::string>& names, const std::string& name)
{
    return std::find(names.begin(), names.end(), name) != names.end();
}
} // namespace

TEST(ClientProgram, EachRoleListsTheHooksItCalls)
{
    ResetEveryTable();
    const std::vector<std::string> client = kelvo::network::UnprovidedHooks(ProgramRole::Client);
    const std::vector<std::string> server = kelvo::network::UnprovidedHooks(ProgramRole::Server);
    const struct
    {
        const char* name;
        bool client;
        bool server;
    } rows[] = {
        // What the server sends a client and the client's own loop.
        {"ApplyEntityValue", true, false},
        {"JoinedServerInfo", true, false},
        {"InvokeEntityMethod", true, true},
        {"ResolveEntity", true, true},
        {"DispatchRemoteEvent", true, true},
        {"EntityTick", true, true},
        {"TickPackages", true, true},
        // Players, the console and the HTTP server exist only on the server.
        {"PlayerScriptObject", false, true},
        {"FireServerEvent", false, true},
        {"LoadPackagesAndAssets", false, true},
        {"RunPackageScript", false, true},
        {"StartHttpServer", false, true},
    };
    for (const auto& row : rows)
    {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(Has(client, row.name), row.client);
        EXPECT_EQ(Has(server, row.name), row.server);
    }
    EXPECT_EQ(client.size(), 7u);
    EXPECT_EQ(server.size(), 21u);
    ResetEveryTable();
}

TEST(ClientProgram, TheSetUpProvidesEveryHookOfTheClientRole)
{
    ResetEveryTable();
    {
        // The server's composition alone leaves the client's own hooks without a provider.
        LogCapture log;
        InstallSubsystems();
        const std::vector<std::string> missing = CheckSubsystemHooks(ProgramRole::Client);
        EXPECT_TRUE(Has(missing, "ApplyEntityValue"));
        EXPECT_TRUE(Has(missing, "JoinedServerInfo"));
        EXPECT_EQ(log.Count("No provider for the hook 'ApplyEntityValue'", "[error]"), 1);
        EXPECT_EQ(CheckSubsystemHooks(ProgramRole::Server), std::vector<std::string>{});
    }
    ResetEveryTable();
    LogCapture log;
    EXPECT_EQ(kelvo::client::SetUpClientProgram(), std::vector<std::string>{});
    EXPECT_EQ(log.Count("No provider for the hook"), 0);
    ResetEveryTable();
}
