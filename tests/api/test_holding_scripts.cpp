// A character holding an item, grabbing a prop and riding a vehicle, through the real Lua engine
// with the garage fixture package: what scripts order, what players ask through the character's
// network methods (and how scripts refuse them), and what happens when the other side goes.
#include "ApiTestSupport.h"

#include "entities/EntityRegistry.h"
#include "entities/KelvoClasses.h"
#include "network/WireForms.h"

#include <gtest/gtest.h>

#include <cstring>

namespace
{
using namespace kelvo::test;
using CM = KelvoCharacter::Method;

constexpr uint32_t kRiderPlayer = 77; // the connection simulating ch
constexpr uint32_t kOtherPlayer = 88; // the connection simulating ch2

class HoldingTest : public ApiTest
{
  protected:
    void SetUp() override
    {
        ApiTest::SetUp();
        AddFixture("e2e-garage");
        ASSERT_NE(LoadPackage("e2e-garage", false, false, ""), nullptr) << AllLines();
        Lua("ch = Character(Vector(), Rotator()) ch:SetValue('name', 'ch') "
            "ch2 = Character(Vector(), Rotator()) ch2:SetValue('name', 'ch2') "
            "gun2 = Weapon(Vector(), Rotator(), 'kelvo-world::SK_AK47') gun2:SetValue('name', 'gun2') return ''");
        Entity("ch").SetHasNetworkAuthority(true, kRiderPlayer, 0);
        Entity("ch2").SetHasNetworkAuthority(true, kOtherPlayer, 0);
        Events();
        recorder.messages.clear();
    }

    static std::string Lua(const std::string& code) { return EvalString("e2e-garage", code); }
    // The events the fixture noted since the last call.
    static std::string Events()
    {
        return Lua("local s = table.concat(garage_events, ',') garage_events = {} return s");
    }
    // The entity behind a global of the fixture.
    static KelvoEntity& Entity(const std::string& global)
    {
        const int64_t id = EvalInt("e2e-garage", "return " + global + ":GetID()");
        KelvoEntity* e = kelvo::entities::FindEntityByNetworkId(static_cast<uint32_t>(id));
        EXPECT_NE(e, nullptr) << global;
        return *e;
    }
    static KelvoCharacter& Character(const std::string& global)
    {
        return dynamic_cast<KelvoCharacter&>(Entity(global));
    }
    static uint8_t Id(CM m) { return Character("ch").KelvoCharacter::IdOf(m); }
    // The method ids sent for an entity since `from`.
    std::vector<uint8_t> Sent(const KelvoEntity& e, std::size_t from = 0) const
    {
        std::vector<uint8_t> ids;
        for (std::size_t i = from; i < recorder.messages.size(); ++i)
        {
            const auto& m = recorder.messages[i];
            uint32_t id = 0;
            if (m.size() < 12 || m[0] != 2) continue;
            std::memcpy(&id, m.data() + 4, 4);
            if (id == e.GetId()) ids.push_back(m[8]);
        }
        return ids;
    }
    // The argument bytes of the last call of that method on that entity.
    std::vector<uint8_t> Arguments(const KelvoEntity& e, uint8_t method) const
    {
        std::vector<uint8_t> out;
        for (const auto& m : recorder.messages)
        {
            uint32_t id = 0;
            if (m.size() < 12 || m[0] != 2) continue;
            std::memcpy(&id, m.data() + 4, 4);
            if (id == e.GetId() && m[8] == method) out.assign(m.begin() + 12, m.end());
        }
        return out;
    }

    // One step of a table: Lua that ends with a read-back (or fails with a script error ending in
    // `result`), the events it fires, a log line it writes (empty: none checked) and the character
    // methods ch sends.
    struct Step
    {
        const char* lua;
        const char* result;
        const char* events;
        const char* line;
        std::vector<CM> sent;
    };
    void RunSteps(std::initializer_list<Step> steps)
    {
        for (const Step& s : steps)
        {
            SCOPED_TRACE(s.lua);
            const std::size_t before = recorder.messages.size();
            const int lines = static_cast<int>(ApiLogLines().size());
            // A read-back, or the end of the script error.
            const std::string result =
                Lua(std::string("local ok, e = pcall(function() ") + s.lua + " end) return tostring(e)");
            EXPECT_TRUE(result.ends_with(s.result)) << result;
            EXPECT_EQ(Events(), s.events);
            if (*s.line != '\0')
            {
                EXPECT_GE(FindLine(s.line, lines), 0) << AllLines();
            }
            std::vector<uint8_t> expected;
            for (CM m : s.sent) expected.push_back(Id(m));
            EXPECT_EQ(Sent(Character("ch"), before), expected);
        }
    }

    // A character network method as a client calls it: caller, method, arguments in wire form.
    template <class... A> void ClientCall(const std::string& global, uint32_t caller, CM method, const A&... args)
    {
        std::vector<uint8_t> buffer(64);
        kelvo::network::NetWriter w(buffer.data(), buffer.size());
        (Write(w, args), ...);
        KelvoCharacter& c = Character(global);
        c.InvokeNetworkMethod(caller, c.KelvoCharacter::IdOf(method), std::span<const uint8_t>(buffer.data(), w.Size()),
                              false);
    }
    static void Write(kelvo::network::NetWriter& w, uint32_t v) { w.WriteU32(v); }
    static void Write(kelvo::network::NetWriter& w, int32_t v) { w.WriteI32(v); }
    static void Write(kelvo::network::NetWriter& w, bool v) { w.WriteU8(v ? 1 : 0); }
    static void Write(kelvo::network::NetWriter& w, const Vector& v) { w.WriteVector(v); }
    static uint32_t IdOf(const std::string& global) { return Entity(global).GetId(); }
};

TEST_F(HoldingTest, ScriptsPickUpAndDropItems)
{
    RunSteps({
        {"ch:PickUp(gun) return ch:GetPicked() == gun and gun:GetHandler() == ch", "true", "PickUp ch gun", "",
         {CM::PickUp}},
        {"ch:PickUp(gun) return 'again'", "again", "", "PickUp: Weapon already picked up! Ignoring it.", {}},
        {"ch2:PickUp(gun) return ch2:GetPicked()", "nil", "",
         "PickUp: Can't pickup weapon because it has already another handler!", {}},
        {"ch:PickUp(box)", "Invalid Picking Up Entity!", "", "", {}},
        // A second item: the first is dropped (and the aim reset) before the pick-up is sent.
        {"ch:PickUp(gun2) return gun:GetHandler()", "nil", "Drop ch gun false,PickUp ch gun2", "",
         {CM::Drop, CM::SetWeaponAimMode, CM::PickUp}},
        // A script's drop is an order: the can-drop flag does not hold it back.
        {"ch:SetCanDrop(false) ch:Drop() return ch:GetPicked()", "nil", "Drop ch gun2 false", "",
         {CM::SetCanDrop, CM::Drop, CM::SetWeaponAimMode}},
        {"ch:Drop() return 'nothing'", "nothing", "", "", {}},
    });
    // The pick-up names the item and says it was an order (no veto asked).
    EXPECT_EQ(Arguments(Character("ch"), Id(CM::PickUp)), (std::vector<uint8_t>{
                                                              static_cast<uint8_t>(IdOf("gun2")), 0, 0, 0, 0}));
}

TEST_F(HoldingTest, AHeldItemAndAGrabbedPropGoToTheHoldersPlayerAndBack)
{
    KelvoEntity& gun = Entity("gun");
    KelvoEntity& box = Entity("box");
    Lua("ch:PickUp(gun) ch:GrabProp(box) return ''");
    // Grabbing lets go of the item first.
    EXPECT_EQ(Events(), "PickUp ch gun,Drop ch gun false,GrabProp ch box");
    EXPECT_TRUE(gun.IsNetworkDistributed());
    EXPECT_EQ(box.GetAuthorityPlayer(), kRiderPlayer);
    EXPECT_FALSE(box.IsNetworkDistributed());
    // Whoever simulates the character simulates what it holds.
    Entity("ch").SetHasNetworkAuthority(true, 5, 0);
    EXPECT_EQ(box.GetAuthorityPlayer(), 5u);
    Lua("ch:UnGrabProp() ch:PickUp(gun) return ''");
    EXPECT_EQ(gun.GetAuthorityPlayer(), 5u);
    EXPECT_FALSE(gun.IsNetworkDistributed());
    EXPECT_TRUE(box.IsNetworkDistributed());
}

TEST_F(HoldingTest, ScriptsGrabAndReleaseProps)
{
    RunSteps({
        {"ch:GrabProp(box) return ch:GetGrabbedProp() == box and box:GetHandler() == ch", "true", "GrabProp ch box",
         "", {CM::Grab}},
        {"ch:GrabProp(box) return 'again'", "again", "", "Grab: Prop already grabbed! Ignoring it.", {}},
        {"ch2:GrabProp(box) return ch2:GetGrabbedProp()", "nil", "",
         "Grab: Can't grab Prop because it has already an another handler!", {}},
        {"ch:GrabProp(nil)", "Error on calling method 'GrabProp': Expected 'Prop', got 'nil' in the 1st parameter.",
         "", "", {}},
        {"ch:GrabProp(gun)", "Error on calling method 'GrabProp': Expected 'Prop', got 'userdata' in the 1st parameter.",
         "", "", {}},
        // A script's grab is an order: the grabbable flag is what players are held to.
        {"ch:GrabProp(stiff) return box:GetHandler()", "nil", "UnGrabProp ch box,GrabProp ch stiff", "",
         {CM::UnGrab, CM::Grab}},
        {"ch:UnGrabProp() return ch:GetGrabbedProp()", "nil", "UnGrabProp ch stiff", "", {CM::UnGrab}},
        {"ch:UnGrabProp() return 'nothing'", "nothing", "", "", {}},
    });
    // The release relays the zero impulse in the packed vector form.
    EXPECT_FALSE(Arguments(Character("ch"), Id(CM::UnGrab)).empty());
}

TEST_F(HoldingTest, ScriptsSeatAndUnseatCharacters)
{
    KelvoVehicle& car = dynamic_cast<KelvoVehicle&>(Entity("car"));
    RunSteps({
        {"ch:EnterVehicle(car) return ch:GetVehicle() == car and car:GetPassenger(0) == ch", "true",
         "EnterVehicle ch 0", "", {CM::SetRagdollMode, CM::EnterVehicle}},
        {"ch:EnterVehicle(car, 0) return 'again'", "again", "",
         "EnterVehicle: Character is already on that Vehicle/Seat! Ignoring it.", {}},
        // Another seat of the same vehicle: out of the first, into the second.
        {"ch:EnterVehicle(car, 2) return car:GetPassenger(0)", "nil", "LeaveVehicle ch 0,EnterVehicle ch 2", "",
         {CM::LeaveVehicle, CM::SetRagdollMode, CM::EnterVehicle}},
        // A script's entry is forced: the seat's passenger leaves first.
        {"ch2:EnterVehicle(car, 2) return ch:GetVehicle()", "nil", "LeaveVehicle ch 2,EnterVehicle ch2 2", "",
         {CM::LeaveVehicle}},
        {"ch:EnterVehicle(ch)",
         "Error on calling method 'EnterVehicle': Expected 'Vehicle', got 'userdata' in the 1st parameter.", "", "",
         {}},
        {"ch:EnterVehicle(car) return 'driving'", "driving", "EnterVehicle ch 0", "",
         {CM::SetRagdollMode, CM::EnterVehicle}},
        // A script's departure is forced too: the rider's "stay" is not asked.
        {"ch:SetValue('stay', true) ch:LeaveVehicle() return ch:GetVehicle()", "nil", "LeaveVehicle ch 0", "",
         {CM::LeaveVehicle}},
        {"ch:LeaveVehicle() return 'nothing'", "nothing", "", "", {}},
    });
    // The entry is sent as never forced: (vehicle, seat, 0).
    const std::vector<uint8_t> entry = Arguments(Character("ch"), Id(CM::EnterVehicle));
    ASSERT_EQ(entry.size(), 9u);
    EXPECT_EQ(entry[0], static_cast<uint8_t>(car.GetId()));
    EXPECT_EQ(entry[8], 0);
    EXPECT_EQ(car.GetPassenger(2), &Character("ch2"));
}

TEST_F(HoldingTest, TheDriversPlayerSimulatesTheVehicle)
{
    KelvoVehicle& car = dynamic_cast<KelvoVehicle&>(Entity("car"));
    Lua("ch2:EnterVehicle(car, 1) return ''");
    // A passenger takes the vehicle from the balancer but not its authority.
    EXPECT_FALSE(car.IsNetworkDistributed());
    EXPECT_NE(car.GetAuthorityPlayer(), kOtherPlayer);
    Lua("ch:EnterVehicle(car, 0) return ''");
    EXPECT_EQ(car.GetAuthorityPlayer(), kRiderPlayer);
    // Whoever simulates a passenger does not take the vehicle from the driver's player.
    Entity("ch2").SetHasNetworkAuthority(true, kOtherPlayer, 0);
    EXPECT_EQ(car.GetAuthorityPlayer(), kRiderPlayer);
    Lua("ch2:EnterVehicle(car, 0) return ''");
    EXPECT_EQ(car.GetAuthorityPlayer(), kOtherPlayer);
    EXPECT_EQ(Lua("return tostring(ch:GetVehicle())"), "nil");
    Lua("ch2:LeaveVehicle() return ''");
    EXPECT_TRUE(car.IsNetworkDistributed());
}

// What a player sends reaches the character as a request, whatever flag it wrote: the "Interact"
// veto and the attempt events run, and nobody is pushed out of a seat.
TEST_F(HoldingTest, PlayersAskAndScriptsDecide)
{
    Lua("ch2:EnterVehicle(car, 0) return ''");
    Events();
    struct Case
    {
        const char* what;
        std::function<void()> call;
        const char* events;
        const char* line;
        const char* after; // Lua read-back
        const char* expected;
    };
    const Case cases[] = {
        {"a pick-up of something that is no item", [&] { ClientCall("ch", kRiderPlayer, CM::PickUp, IdOf("box"), true); },
         "", "PickUp: Invalid NetworkEntityPickable! Is it being destroyed? ID 3.", "return ch:GetPicked()", "nil"},
        {"a grab of nothing", [&] { ClientCall("ch", kRiderPlayer, CM::Grab, uint32_t{999}, true); },
         "", "Grab: Invalid NetworkEntityProp! Is it being destroyed? ID 999.", "return ch:GetGrabbedProp()", "nil"},
        {"an entry into no vehicle",
         [&] { ClientCall("ch", kRiderPlayer, CM::EnterVehicle, IdOf("gun"), int32_t{0}, false); }, "",
         "EnterVehicle: Invalid NetworkEntityVehicle! Is it being destroyed? ID 2.", "return ch:GetVehicle()", "nil"},
        {"a pick-up that claims to be an order", [&] { ClientCall("ch", kRiderPlayer, CM::PickUp, IdOf("gun"), false); },
         "Interact ch gun,PickUp ch gun", "", "return ch:GetPicked() == gun", "true"},
        {"a drop that claims to be an order while dropping is off",
         [&] { Lua("ch:SetCanDrop(false) return ''"); ClientCall("ch", kRiderPlayer, CM::Drop, false); },
         "", "", "return ch:GetPicked() == gun", "true"},
        {"a pick-up the item's script refuses",
         [&] { Lua("gun2:SetValue('refuse', true) return ''");
               ClientCall("ch", kRiderPlayer, CM::PickUp, IdOf("gun2"), false); },
         "Interact ch gun2", "", "return ch:GetPicked() == gun", "true"},
        {"a grab of a prop scripts made stiff", [&] { ClientCall("ch", kRiderPlayer, CM::Grab, IdOf("stiff"), false); },
         "", "Grab: This Prop can't be grabbed by this Character! Ignoring it.", "return ch:GetGrabbedProp()", "nil"},
        {"a grab", [&] { ClientCall("ch", kRiderPlayer, CM::Grab, IdOf("box"), false); },
         "Interact ch box,Drop ch gun false,GrabProp ch box", "", "return ch:GetGrabbedProp() == box", "true"},
        {"a release", [&] { ClientCall("ch", kRiderPlayer, CM::UnGrab, Vector{0, 0, 50}); }, "UnGrabProp ch box", "",
         "return ch:GetGrabbedProp()", "nil"},
        {"an entry into the driver's seat by force",
         [&] { ClientCall("ch", kRiderPlayer, CM::EnterVehicle, IdOf("car"), int32_t{0}, true); }, "AttemptEnter ch 0",
         "EnterVehicle: Can't enter vehicle because it has already a passenger in that seat!",
         "return car:GetPassenger(0) == ch2 and ch:GetVehicle() == nil", "true"},
        {"an entry the vehicle's script refuses",
         [&] { Lua("car:SetValue('refuse', true) return ''");
               ClientCall("ch", kRiderPlayer, CM::EnterVehicle, IdOf("car"), int32_t{1}, false); },
         "AttemptEnter ch 1", "", "return ch:GetVehicle()", "nil"},
        {"an entry into a free seat",
         [&] { Lua("car:SetValue('refuse', false) return ''");
               ClientCall("ch", kRiderPlayer, CM::EnterVehicle, IdOf("car"), int32_t{1}, true); },
         "AttemptEnter ch 1,EnterVehicle ch 1", "", "return ch:GetVehicle() == car", "true"},
        {"ejecting the driver through its character (not this player's)",
         [&] { ClientCall("ch2", kRiderPlayer, CM::LeaveVehicle, true); }, "",
         "Attempt to call a safe method without permission!", "return car:GetPassenger(0) == ch2", "true"},
        {"a departure by force that the rider's script holds back",
         [&] { Lua("ch:SetValue('stay', true) return ''"); ClientCall("ch", kRiderPlayer, CM::LeaveVehicle, true); },
         "AttemptLeave ch", "", "return ch:GetVehicle() == car", "true"},
        {"a departure", [&] { Lua("ch:SetValue('stay', false) return ''");
                             ClientCall("ch", kRiderPlayer, CM::LeaveVehicle, false); },
         "AttemptLeave ch,LeaveVehicle ch 1", "", "return ch:GetVehicle()", "nil"},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.what);
        const int lines = static_cast<int>(ApiLogLines().size());
        c.call();
        EXPECT_EQ(Events(), c.events);
        if (*c.line != '\0')
        {
            EXPECT_GE(FindLine(c.line, lines), 0) << AllLines();
        }
        EXPECT_EQ(Lua(std::string("return tostring((function() ") + c.after + " end)())"), c.expected);
    }
    // The relayed pick-up and entry say what really ran: a request, and no force.
    EXPECT_EQ(Arguments(Character("ch"), Id(CM::PickUp)).back(), 1);
    EXPECT_EQ(Arguments(Character("ch"), Id(CM::EnterVehicle)).back(), 0);
}

TEST_F(HoldingTest, WhenThePartnerGoesTheCharacterForgetsIt)
{
    Lua("ch:EnterVehicle(car, 0) ch2:EnterVehicle(car, 3) ch2:GrabProp(box) ch:PickUp(gun) return ''");
    Events();
    const std::size_t before = recorder.messages.size();
    // The vehicle goes: its riders are seatless at once, without leave messages or events.
    EXPECT_EQ(Lua("car:Destroy() return tostring(ch:GetVehicle()) .. ' ' .. tostring(ch2:GetVehicle())"), "nil nil");
    EXPECT_EQ(Character("ch").Record.Vehicle, 0u);
    EXPECT_EQ(Sent(Character("ch"), before), std::vector<uint8_t>{});
    EXPECT_EQ(Events(), "");
    // The prop goes: its grabber lets go with the release events.
    EXPECT_EQ(Lua("box:Destroy() return tostring(ch2:GetGrabbedProp())"), "nil");
    EXPECT_EQ(Events(), "UnGrabProp ch2 box");
    EXPECT_EQ(Character("ch2").Record.GrabbedProp, 0u);
    // The item is attached elsewhere: out of the holder's hands.
    EXPECT_EQ(Lua("gun:AttachTo(ch2) return tostring(ch:GetPicked()) .. ' ' .. tostring(gun:GetHandler())"),
              "nil nil");
    // Picked up again (which takes it off ch2), then its holder goes: the item stays in the world,
    // free, before the holder leaves it.
    Lua("ch:PickUp(gun) return ''");
    EXPECT_EQ(Events(), "PickUp ch gun");
    KelvoPickable& gun = dynamic_cast<KelvoPickable&>(Entity("gun"));
    EXPECT_FALSE(gun.IsAttached());
    EXPECT_EQ(Lua("ch:Destroy() return tostring(gun:IsValid()) .. ' ' .. tostring(gun:GetHandler())"), "true nil");
    EXPECT_EQ(Events(), "Drop ch gun false");
    EXPECT_FALSE(gun.IsBeingDestroyed());
    EXPECT_TRUE(gun.IsNetworkDistributed());
    // An item destroyed while held: the holder forgets it.
    Lua("ch2:PickUp(gun2) gun2:Destroy() return ''");
    EXPECT_EQ(Character("ch2").Record.HeldItem, 0u);
    EXPECT_EQ(Lua("return tostring(ch2:GetPicked())"), "nil");
}
} // namespace
