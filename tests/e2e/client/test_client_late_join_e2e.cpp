// KelvoClient joining a server whose world has changed since it was spawned: the joiner's scripts
// read the scale, the attachment, the seat, the holder and the possession as the server made them.
#include "ServerProcess.h"
#include "ServerAssertions.h"

#include <gtest/gtest.h>

using namespace kelvo::e2e;
using namespace std::chrono_literals;

namespace
{
// The first player to be ready sets the world up (and possesses C); every ready player is then
// asked to report what its client scripts read.
ServerOptions ChangedWorld()
{
    ServerOptions o;
    o.Files["Packages/late/Package.toml"] = "[package]\nname = \"late\"\ntype = \"script\"\n";
    o.Files["Packages/late/Server/Index.lua"] = R"(
local function named(entity, name) entity:SetValue('name', name, true) return entity end
local A = named(Prop(Vector(0, 0, 0), Rotator(), 'kelvo-world::SM_Cube'), 'A')
local AC = named(Character(Vector(0, 0, 100), Rotator()), 'AC')
local AM = named(StaticMesh(Vector(100, 0, 0), Rotator(), 'kelvo-world::SM_Cube'), 'AM')
local B = named(Prop(Vector(0, 0, 0), Rotator(), 'kelvo-world::SM_Cube'), 'B')
local C = named(Character(Vector(0, 0, 100), Rotator()), 'C')
local V = named(Vehicle(Vector(500, 0, 0), Rotator(), 'kelvo-world::SK_SUV'), 'V')
local C2 = named(Character(Vector(0, 0, 100), Rotator()), 'C2')
local W = named(Weapon(Vector(), Rotator(), 'kelvo-world::SK_AWP'), 'W')
local first
Player.Subscribe('Ready', function(player)
  if not first then
    first = player
    A:SetScale(Vector(3, 3, 3))
    AC:SetScale(Vector(2, 2, 2))
    AM:SetScale(Vector(4, 4, 4))
    B:AttachTo(A, AttachmentRule.KeepRelative, '', -1)
    C:EnterVehicle(V, 0)
    C2:PickUp(W)
    player:Possess(C)
    print('LATE-WORLD-CHANGED')
    return
  end
  Events.CallRemote('check', player)
end)
)";
    o.Files["Packages/late/Client/Index.lua"] = R"(
local function find(class, name)
  for _, e in pairs(class.GetAll()) do if e:GetValue('name') == name then return e end end
end
local function id(e) return e and tostring(e:GetID()) or 'nil' end
Events.Subscribe('check', function()
  local A, AC, AM, B = find(Prop, 'A'), find(Character, 'AC'), find(StaticMesh, 'AM'), find(Prop, 'B')
  local C, V, C2, W = find(Character, 'C'), find(Vehicle, 'V'), find(Character, 'C2'), find(Weapon, 'W')
  Package.Log(string.format('LATE scale %g %g %g', A:GetScale().X, AC:GetScale().Y, AM:GetScale().Z))
  Package.Log('LATE attached ' .. tostring(id(B:GetAttachedTo()) == id(A)))
  Package.Log('LATE seat ' .. tostring(id(V:GetPassenger(0)) == id(C)) .. ' ' .. tostring(id(C:GetVehicle()) == id(V)))
  Package.Log('LATE handler ' .. tostring(id(W:GetHandler()) == id(C2)) .. ' ' .. tostring(id(C2:GetPicked()) == id(W)))
  Package.Log(string.format('LATE engine %g %g %d %d', V:GetRPM(), V:GetRPM(), V:GetGear(), V:GetGear()))
  local player = C:GetPlayer()
  Package.Log('LATE player ' .. tostring(player ~= nil) .. ' ' ..
    tostring(player ~= nil and id(player:GetControlledCharacter()) == id(C)))
end)
)";
    o.ConfigToml = "[server]\n    log_level = 3\n[world]\n    map = \"kelvo-world::BlankMap\"\n"
                   "    packages = [\"late\"]\n";
    return o;
}
} // namespace

TEST(ClientLateJoinE2E, AJoinerSeesTheWorldAsItIs)
{
    ServerProcess server(ChangedWorld());
    ASSERT_TRUE(Started(server));
    auto first = StartClient(server, {"--steamid", "76561190000000301"});
    ASSERT_NE(first, nullptr);
    ASSERT_TRUE(server.WaitForLog("LATE-WORLD-CHANGED", 30s)) << server.Output() << first->Output();

    auto late = StartClient(server, {"--steamid", "76561190000000302"});
    ASSERT_NE(late, nullptr);
    ASSERT_TRUE(late->WaitForOutput("LATE player ", 30s)) << late->Output();
    const std::string out = late->Output();
    EXPECT_NE(out.find("LATE scale 3 2 4"), std::string::npos) << out;
    EXPECT_NE(out.find("LATE attached true"), std::string::npos) << out;
    EXPECT_NE(out.find("LATE seat true true"), std::string::npos) << out;
    EXPECT_NE(out.find("LATE handler true true"), std::string::npos) << out;
    EXPECT_NE(out.find("LATE player true true"), std::string::npos) << out;
    // This client simulates no vehicle: engine speed and gear read 0, and the first reading of each
    // says why, once.
    EXPECT_NE(out.find("LATE engine 0 0 0 0"), std::string::npos) << out;
    for (const char* method : {"GetRPM", "GetGear"})
    {
        const std::string warning = std::string("Vehicle:") + method + ": this client simulates no vehicle physics";
        std::size_t said = 0;
        for (std::size_t at = out.find(warning); at != std::string::npos; at = out.find(warning, at + 1))
            ++said;
        EXPECT_EQ(said, 1u) << method << "\n" << out;
    }
    // Taking the world up sends nothing back and refuses nothing.
    EXPECT_EQ(out.find("You don't have authority"), std::string::npos) << out;

    for (ServerProcess* client : {late.get(), first.get()})
    {
        client->WriteLine("quit");
        const auto status = client->WaitExit(15s);
        ASSERT_TRUE(status.has_value()) << client->Output();
    }
    StopWithExitZero(server);
}
