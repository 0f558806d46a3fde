// Destroyed objects given to native code. Every parameter that the binding tables type as an entity
// class refuses a destroyed object of that class with the class's own text; every value that leaves
// the server or outlives the call (remote events, entity and server values, persistent data)
// refuses a destroyed entity at any depth with "Invalid Entity!" and sends or keeps nothing.
#include "ApiTestSupport.h"
#include "ArgumentSweep.h"

#include "entities/EntityRegistry.h"
#include "scripting/ScriptClass.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <map>
#include <set>
#include <string>
#include <vector>

namespace
{
using namespace kelvo::test;

constexpr const char* kPackage = "gone-args";

// One live and one destroyed object of every entity class but Player (the test joins players).
const std::string kWorld = std::string(kEntityMakers) + R"(
live, dead = {}, {}
for name, make in pairs(Makers) do
    live[name] = make()
    dead[name] = make()
    dead[name]:Destroy()
end
)";

class DestroyedArgumentTest : public ApiTest
{
  protected:
    void SetUp() override
    {
        ApiTest::SetUp();
        ASSERT_NE(LoadScript(kPackage, kWorld), nullptr) << AllLines();
        Join(8, "ann");
        KelvoPlayerController* leaver = Join(9, "bob");
        ASSERT_EQ(Run("live.Player = Player.GetAll()[1] dead.Player = Player.GetAll()[2] return ''"), "");
        leaver->Destroy();
        kelvo::entities::ProcessPendingDestroys();
        ASSERT_EQ(Run("return tostring(dead.Player:IsValid()) .. tostring(dead.Prop:IsValid())"), "falsefalse");
    }
    static std::string Run(const std::string& code) { return EvalString(kPackage, code); }
    static std::string Try(const std::string& code) { return Run("return Try(function() " + code + " end)"); }
    std::size_t Sent() const { return recorder.messages.size() + recorder.direct.size(); }
};

// Walks every method and static function the server registers: each parameter typed as an entity
// class, given a destroyed object of that class (every other argument converts), raises the class's
// text before the function runs; each entity reference of any class raises "Invalid Entity!".
TEST_F(DestroyedArgumentTest, EveryParameterOfAnEntityClassNamesADestroyedObject)
{
    std::set<std::string> seen;
    int checked = 0;
    ForEachRegisteredFunction(kPackage, [&](const SweptFunction& f) {
        for (std::size_t at = 0; at < f.words.size(); ++at)
        {
            // An entity reference ("object") takes any class: a destroyed Weapon passes every
            // class test there is (actor, pickable) and must still be refused.
            const std::string word = f.words[at];
            const bool reference = word == "object";
            if (EntityClassNames().count(word) == 0 && !reference)
                continue;
            SCOPED_TRACE(f.className + "." + f.name + " parameter " + std::to_string(at + 1));
            std::string why;
            const std::string call = SweptCall(f, at, "dead." + (reference ? std::string("Weapon") : word), {}, why);
            if (call.empty())
            {
                ADD_FAILURE() << why;
                continue;
            }
            const std::size_t sent = Sent();
            const std::string text = reference ? "Entity" : word;
            if (f.className == "Timer_I")
            {
                // The timer's native is the inner half of Timer.Bind, which scripts call and which
                // refuses an object that is gone where it still answers IsValid.
                EXPECT_EQ(Try("Timer.Bind(Timer.SetTimeout(function() end, 1000), dead.Weapon)"),
                          "[string \"test-eval\"]:1: Invalid Entity!");
            }
            else
            {
                EXPECT_EQ(Try(call), "Error on calling method '" + f.name + "': Invalid " + text + "!") << call;
            }
            EXPECT_EQ(Sent(), sent) << call;
            seen.insert(f.name);
            ++checked;
        }
    });
    // The walk found the tables' parameters (a few that scripts use most, by name).
    for (const char* expected : {"EnterVehicle", "GrabProp", "Possess", "Spectate", "SetNetworkAuthority",
                                 "SendChatMessage", "CallRemote", "AttachTo", "PickUp", "Bind_I"})
        EXPECT_EQ(seen.count(expected), 1u) << expected;
    EXPECT_GT(checked, 30);
    // The character stayed out of the vehicle that is gone, and nobody possessed anything.
    EXPECT_EQ(Run("return tostring(live.Character:GetVehicle())"), "nil");
    EXPECT_EQ(Run("return tostring(live.Player:GetControlledCharacter())"), "nil");
}

// Values that leave the server or are kept beyond the call: a destroyed entity anywhere inside is
// refused, nothing is sent and nothing changes; the same values with a live entity pass.
TEST_F(DestroyedArgumentTest, ValuesThatLeaveTheServerRefuseADestroyedEntity)
{
    struct Case
    {
        const char* code;   // %s: the entity
        const char* method; // the native call that raises
        const char* after;  // Lua expression, true once the call failed (or passed) as it should
    };
    const Case cases[] = {
        {"Events.BroadcastRemote('e', %s)", "BroadcastRemote", "true"},
        {"Events.BroadcastRemote('e', 1, {a = {%s}})", "BroadcastRemote", "true"},
        {"Events.CallRemote('e', live.Player, 'x', {%s})", "CallRemote", "true"},
        {"live.Prop:SetValue('synced', %s, true)", "SetValue", "live.Prop:GetValue('synced') == nil"},
        {"live.Prop:SetValue('kept', {x = %s}, false)", "SetValue", "live.Prop:GetValue('kept') == nil"},
        {"Server.SetValue('shared', {%s})", "SetValue", "Server.GetValue('shared') == nil"},
        {"Package.SetPersistentData('saved', {%s})", "SetPersistentData_I",
         "Package.GetPersistentData().saved == nil"},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.code);
        char code[256];
        std::snprintf(code, sizeof code, c.code, "dead.Weapon");
        const std::size_t sent = Sent();
        EXPECT_EQ(Try(code), std::string("Error on calling method '") + c.method + "': Invalid Entity!");
        EXPECT_EQ(Sent(), sent);
        EXPECT_EQ(Run(std::string("return tostring(") + c.after + ")"), "true");
    }
    // A live entity in the same places is not refused as one (persistent data holds no objects at
    // all, and the recorder answers a call to one player as if the connection were gone).
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.code);
        char code[256];
        std::snprintf(code, sizeof code, c.code, "live.Weapon");
        EXPECT_EQ(Try(code).find("Invalid Entity!"), std::string::npos);
    }
    EXPECT_EQ(Try("Events.BroadcastRemote('e', {live.Weapon})"), "ok");
    EXPECT_EQ(Run("return tostring(live.Prop:GetValue('synced') == live.Weapon)"), "true");
    EXPECT_EQ(Run("return tostring(Server.GetValue('shared')[1] == live.Weapon)"), "true");
}
} // namespace
