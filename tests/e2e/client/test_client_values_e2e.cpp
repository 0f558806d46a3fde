// KelvoClient against the built server: a synced value set after the client holds the entity reaches
// its scripts ("ValueChange", GetValue, nil removing it), the client's "Server" class answers the
// joined server's name and map, and input lines with a word where a number belongs get their usage
// text instead of ending the program. A synced value that names its own entity (alone or inside a
// table) reads back as that entity on the server, on a client in game when it is set in the
// entity's spawn tick, and on a client that joins later.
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

// S names itself from the start; the first player's Ready spawns T and names it in the same tick,
// and names the player itself. Each client is then asked what its scripts read.
ServerOptions ServerWithSelfReferences()
{
    ServerOptions o;
    o.Files["Packages/selfref/Package.toml"] = "[package]\nname = \"selfref\"\ntype = \"script\"\n";
    o.Files["Packages/selfref/Server/Index.lua"] = R"(
local function id(e) return e and tostring(e:GetID()) or 'nil' end
local function name(e, n)
  e:SetValue('name', n, true)
  e:SetValue('self', e, true)
  e:SetValue('nest', {me = e, deep = {e}}, true)
  return e
end
local function report(e)
  local nest = e:GetValue('nest')
  print('SERVER-SELF ' .. e:GetValue('name') .. ' ' .. tostring(id(e:GetValue('self')) == id(e)) .. ' ' ..
    tostring(id(nest.me) == id(e)) .. ' ' .. tostring(id(nest.deep[1]) == id(e)))
end
local S = name(Prop(Vector(), Rotator(), 'kelvo-world::SM_Cube'), 'S')
report(S)
local first
Player.Subscribe('Ready', function(player)
  if first then
    Events.CallRemote('check', player, 'late')
    return
  end
  first = player
  report(name(Prop(Vector(100, 0, 0), Rotator(), 'kelvo-world::SM_Cube'), 'T'))
  report(name(player, 'P'))
  Events.CallRemote('check', player, 'ingame')
end)
)";
    o.Files["Packages/selfref/Client/Index.lua"] = R"(
local function id(e) return e and tostring(e:GetID()) or 'nil' end
local function find(class, n)
  for _, e in pairs(class.GetAll()) do if e:GetValue('name') == n then return e end end
end
Events.Subscribe('check', function(tag)
  for _, pair in ipairs({{Prop, 'S'}, {Prop, 'T'}, {Player, 'P'}}) do
    local e = find(pair[1], pair[2])
    local nest = e and e:GetValue('nest')
    Package.Log('SELF ' .. tag .. ' ' .. pair[2] .. ' ' .. tostring(e ~= nil and id(e:GetValue('self')) == id(e)) ..
      ' ' .. tostring(nest ~= nil and id(nest.me) == id(e)) ..
      ' ' .. tostring(nest ~= nil and nest.deep ~= nil and id(nest.deep[1]) == id(e)))
  end
  Package.Log('SELF-DONE ' .. tag)
end)
)";
    o.ConfigToml = "[server]\n    log_level = 3\n[world]\n    map = \"kelvo-world::BlankMap\"\n"
                   "    packages = [\"selfref\"]\n";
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

TEST(ClientValuesE2E, AValueThatNamesItsOwnEntityReadsBackAsThatEntity)
{
    ServerProcess server(ServerWithSelfReferences());
    ASSERT_TRUE(Started(server));
    EXPECT_TRUE(server.WaitForOutput("SERVER-SELF S true true true", 10s)) << server.Output();

    auto first = StartClient(server, {"--steamid", "76561190000000311"});
    ASSERT_NE(first, nullptr);
    ASSERT_TRUE(first->WaitForOutput("SELF-DONE ingame", 30s)) << first->Output() << server.Output();
    auto late = StartClient(server, {"--steamid", "76561190000000312"});
    ASSERT_NE(late, nullptr);
    ASSERT_TRUE(late->WaitForOutput("SELF-DONE late", 30s)) << late->Output() << server.Output();

    for (const char* line : {"SERVER-SELF T true true true", "SERVER-SELF P true true true"})
        EXPECT_NE(server.Output().find(line), std::string::npos) << line << "\n" << server.Output();
    // S was spawned before either client came, T in the tick that named it, while the first
    // client was in game; the player named itself after its own spawn.
    for (const auto& [client, tag] : {std::pair{first.get(), "ingame"}, std::pair{late.get(), "late"}})
        for (const char* entity : {"S", "T", "P"})
        {
            const std::string line = std::string("SELF ") + tag + " " + entity + " true true true";
            EXPECT_NE(client->Output().find(line), std::string::npos) << line << "\n" << client->Output();
        }
    for (ServerProcess* client : {late.get(), first.get()})
        EXPECT_EQ(client->Output().find("Failed to retrieve Deferred Entity"), std::string::npos) << client->Output();
    for (ServerProcess* client : {late.get(), first.get()})
    {
        client->WriteLine("quit");
        ASSERT_TRUE(client->WaitExit(15s).has_value()) << client->Output();
    }
    StopWithExitZero(server);
}
