// KelvoClient against a server whose packages attack the engine's own tables: a server script
// overwrites the registry of its state, and the client script it sends tries the same and breaks
// what it can reach without the debug library. Both processes live on; the client receives the
// world, says it is ready by itself and answers its own Player methods.
#include "ServerProcess.h"
#include "ServerAssertions.h"

#include <gtest/gtest.h>

using namespace kelvo::e2e;
using namespace std::chrono_literals;

namespace
{
ServerOptions HostileServer()
{
    ServerOptions o;
    // Overwrites every integer entry of its state's registry (past the main thread and globals),
    // then the class and object tables by name.
    const std::string breakRegistry =
        "local r = debug.getregistry()\n"
        "for k in pairs(r) do if math.type(k) == 'integer' and k > 2 then r[k] = 5 end end\n"
        "r.classes = 5 r.userdata = 5\n";
    o.Files["Packages/hostile/Package.toml"] = "[package]\nname = \"hostile\"\ntype = \"script\"\n";
    o.Files["Packages/hostile/Server/Index.lua"] = breakRegistry + "print('HOSTILE-SERVER-DONE')\n";
    o.Files["Packages/hostile/Client/Index.lua"] =
        "Package.Log('HOSTILE-CLIENT-DEBUG ' .. tostring(debug and debug.getregistry))\n"
        "pcall(function()\n" + breakRegistry + "end)\n"
        "for _, c in ipairs({Character, Player, Prop}) do\n"
        "  for _, k in ipairs({'__get', '__set', '__methods', '__custom_function', '__destroyedMT', '__live', "
        "'__count'}) do rawset(c, k, 5) end\n"
        "  setmetatable(c, {__index = function() error('boom') end, __newindex = function() error('boom') end})\n"
        "end\n"
        "Package.Log('HOSTILE-CLIENT-DONE')\n";
    // A well-behaved package gives every ready player a character and its client script reports
    // what the client's own Player methods answer.
    o.Files["Packages/good/Package.toml"] = "[package]\nname = \"good\"\ntype = \"script\"\n";
    o.Files["Packages/good/Server/Index.lua"] =
        "Player.Subscribe('Ready', function(player)\n"
        "  local c = Character(Vector(10, 20, 100), Rotator(0, 90, 0))\n"
        "  player:Possess(c)\n"
        "  print('GOOD-POSSESSED')\n"
        "end)\n";
    o.Files["Packages/good/Client/Index.lua"] =
        "Player.Subscribe('Possess', function(player, character)\n"
        "  local l, r = player:GetCameraLocation(), player:GetCameraRotation()\n"
        "  local ok, err = pcall(character.SetMaterialFromWebUI, character, character)\n"
        "  Package.Log(string.format('GOOD-CAMERA %s %g %g %g %g %s', tostring(player:IsLocalPlayer()), l.X, l.Y, "
        "l.Z, r.Yaw, tostring(err)))\n"
        "end)\n";
    o.ConfigToml = "[server]\n    log_level = 3\n[world]\n    map = \"kelvo-world::BlankMap\"\n"
                   "    packages = [\"hostile\", \"good\"]\n";
    return o;
}
} // namespace

TEST(ClientHostileE2E, ScriptsThatOverwriteTheRegistryBreakOnlyTheirOwnPackage)
{
    ServerProcess server(HostileServer());
    ASSERT_TRUE(Started(server));
    ASSERT_TRUE(server.WaitForLog("HOSTILE-SERVER-DONE", 10s)) << server.Output();
    auto client = StartClient(server);
    ASSERT_NE(client, nullptr);
    ASSERT_TRUE(client->WaitForOutput("HOSTILE-CLIENT-DONE", 30s)) << client->Output();
    // The client state has no way to the registry at all.
    EXPECT_TRUE(client->WaitForOutput("HOSTILE-CLIENT-DEBUG nil", 1s)) << client->Output();
    // Without any input line the client says it is ready; the server's good package answers
    // with a character, which reaches every package of the client (the broken one included).
    ASSERT_TRUE(client->WaitForOutput("Told the server this player is ready.", 30s)) << client->Output();
    ASSERT_TRUE(server.WaitForLog("GOOD-POSSESSED", 15s)) << server.Output();
    ASSERT_TRUE(client->WaitForOutput("of class 'Character' received.", 15s)) << client->Output();
    ASSERT_TRUE(client->WaitForOutput("GOOD-CAMERA ", 15s)) << client->Output();
    // A headless client's camera sits at its character; it has no web UI to draw from.
    EXPECT_TRUE(client->WaitForOutput("GOOD-CAMERA true 10 20 100 90 ", 1s)) << client->Output();
    EXPECT_TRUE(client->WaitForOutput("no web UI", 1s)) << client->Output();

    client->WriteLine("quit");
    const auto status = client->WaitExit(15s);
    ASSERT_TRUE(status.has_value()) << client->Output();
    EXPECT_TRUE(status->Exited && status->Code == 0) << client->Output();
    EXPECT_TRUE(server.Running()) << server.Output();
    StopWithExitZero(server);
}
