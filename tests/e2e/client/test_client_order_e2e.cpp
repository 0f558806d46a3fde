// KelvoClient against the built server: what one handler does to two entities reaches an in-game
// client in an order it can apply. A child attached to a parent that is destroyed in the same
// handler, and a child moved on its parent just before the parent goes, arrive with their relative
// transforms while they still ride on the parent, so the client has nothing to complain of.
#include "ServerAssertions.h"
#include "ServerProcess.h"

#include <gtest/gtest.h>

using namespace kelvo::e2e;
using namespace std::chrono_literals;

namespace
{
ServerOptions ServerThatAttachesAndDestroys()
{
    ServerOptions o;
    o.Files["Packages/order/Package.toml"] = "[package]\nname = \"order\"\ntype = \"script\"\n";
    o.Files["Packages/order/Server/Index.lua"] = R"(
local function cube(x) return Prop(Vector(x, 0, 0), Rotator(), 'kelvo-world::SM_Cube') end
local A, B, A2, B2, KP, KC = cube(0), cube(100), cube(200), cube(300), cube(400), cube(500)
B2:AttachTo(A2, 0, '', -1)
Events.Subscribe('order', function(player)
  B:AttachTo(A, 0, '', 5)
  A:Destroy()
  B2:SetRelativeLocation(Vector(1, 2, 3))
  B2:SetRelativeRotation(Rotator(0, 90, 0))
  A2:Destroy()
  KP:SetScale(Vector(2, 2, 2))
  KC:AttachTo(KP, 1, '', -1)
  Timer.SetTimeout(function() Events.CallRemote('done', player) end, 300)
end)
)";
    o.Files["Packages/order/Client/Index.lua"] = R"(
Events.Subscribe('done', function()
  local scale = 'none'
  for _, p in pairs(Prop.GetAll()) do
    if p:GetLocation().X == 400 then scale = tostring(p:GetScale().X) end
  end
  Package.Log('ORDER-DONE props=' .. #Prop.GetAll() .. ' parent-scale=' .. scale)
end)
)";
    o.ConfigToml = "[server]\n    log_level = 3\n[world]\n    map = \"kelvo-world::BlankMap\"\n"
                   "    packages = [\"order\"]\n";
    return o;
}
} // namespace

TEST(ClientOrderE2E, AnAttachmentAndItsParentsDestroyInOneHandlerLeaveTheClientQuiet)
{
    ServerProcess server(ServerThatAttachesAndDestroys());
    ASSERT_TRUE(Started(server));
    std::unique_ptr<ServerProcess> client = StartClient(server);
    ASSERT_TRUE(client);
    ASSERT_TRUE(client->WaitForOutput("the server was told", 30s)) << client->Output();

    ASSERT_TRUE(client->WriteLine("remote order"));
    ASSERT_TRUE(client->WaitForOutput("ORDER-DONE props=4 parent-scale=2", 15s)) << client->Output();
    EXPECT_EQ(client->Output().find("is not attached"), std::string::npos) << client->Output();
    EXPECT_EQ(server.Output().find("is not attached"), std::string::npos) << server.Output();

    client->WriteLine("quit");
    ASSERT_TRUE(client->WaitExit(15s).has_value()) << client->Output();
    StopWithExitZero(server);
}
