// KelvoClient against the built server: a synced value set after the client holds the entity reaches
// its scripts ("ValueChange", GetValue, nil removing it), the client's "Server" class answers the
// joined server's name and map, and input lines with a word where a number belongs get their usage
// text instead of ending the program.
#include "ServerAssertions.h"
#include "ServerProcess.h"

#include <gtest/gtest.h>

using namespace kelvo::e2e;
using namespace std::chrono_literals;

namespace
{
constexpr const char* kPackage = "values-pkg";

ServerOptions ServerWithValues()
{
    ServerOptions o;
    const std::string root = std::string("Packages/") + kPackage + "/";
    o.Files[root + "Package.toml"] = std::string("[package]\nname = \"") + kPackage + "\"\ntype = \"script\"\n";
    o.Files[root + "Server/Index.lua"] =
        "P = Prop(Vector(), Rotator(), 'kelvo-world::SM_Cube')\n"
        "P:SetValue('early', 41, true)\n"
        "Events.Subscribe('set', function(player, key, text)\n"
        "  P:SetValue(key, text ~= 'nil' and text or nil, true)\n"
        "end)\n";
    o.Files[root + "Client/Index.lua"] =
        "Package.Log('CLIENT-SERVER [' .. Server.GetName() .. '] [' .. Server.GetMap() .. '] [' ..\n"
        "  Server.GetDescription() .. '] [' .. Server.GetMaxPlayers() .. ']')\n"
        "Prop.Subscribe('ValueChange', function(p, k, v)\n"
        "  Package.Log('CLIENT-VALUE ' .. k .. '=' .. tostring(v) .. ' read=' .. tostring(p:GetValue(k)) ..\n"
        "    ' early=' .. tostring(p:GetValue('early')))\n"
        "end)\n";
    o.ConfigToml = "[server]\n    log_level = 3\n    name = \"Values Test Server\"\n"
                   "    description = \"About values\"\n    max_players = 12\n"
                   "[world]\n    map = \"kelvo-world::BlankMap\"\n    packages = [\"" +
                   std::string(kPackage) + "\"]\n";
    return o;
}
} // namespace

TEST(ClientValuesE2E, LateValuesReachTheClientsScriptsAndInputLinesNeverEndIt)
{
    ServerProcess server(ServerWithValues());
    ASSERT_TRUE(Started(server));
    std::unique_ptr<ServerProcess> client = StartClient(server);
    ASSERT_TRUE(client);
    ASSERT_TRUE(client->WaitForOutput("the server was told", 30s)) << client->Output();
    ASSERT_TRUE(server.WaitForLog("has connected!", 10s).has_value()) << server.Output();

    // The joined server's name, map, description and slots, not the client's own defaults.
    EXPECT_TRUE(client->WaitForOutput("CLIENT-SERVER [Values Test Server] [kelvo-world::BlankMap] [About values] [12]", 10s))
        << client->Output();

    // A word where a number belongs: the usage text, and the program goes on.
    for (const char* line : {"stat STAT_KILL_COUNT 3", "stat 1 x", "unlock abc"})
        ASSERT_TRUE(client->WriteLine(line));
    EXPECT_TRUE(client->WaitForOutput("Usage: unlock <id>", 10s)) << client->Output();
    EXPECT_NE(client->Output().find("Usage: stat <id> <amount>"), std::string::npos) << client->Output();

    // Values set after the spawn: stored and heard on the client (beside the one that came inside
    // the spawn message); nil removes the key.
    ASSERT_TRUE(client->WriteLine("remote set late hello"));
    EXPECT_TRUE(client->WaitForOutput("CLIENT-VALUE late=hello read=hello early=41", 10s)) << client->Output();
    ASSERT_TRUE(client->WriteLine("remote set late nil"));
    EXPECT_TRUE(client->WaitForOutput("CLIENT-VALUE late=nil read=nil early=41", 10s)) << client->Output();
    EXPECT_EQ(client->Output().find("No provider for the hook"), std::string::npos) << client->Output();

    client->WriteLine("quit");
    const auto status = client->WaitExit(15s);
    ASSERT_TRUE(status.has_value()) << client->Output();
    EXPECT_TRUE(status->Exited && status->Code == 0) << client->Output();
    StopWithExitZero(server);
}
