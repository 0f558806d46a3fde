// Characters and players driven by scripts through the real package layer and Lua engine: damage
// and health, the modes with their change events, possession with its events and messages, and
// the Player methods; a walk over both classes' own rows calls each one once.
#include "ApiTestSupport.h"

#include "entities/EntityRegistry.h"
#include "entities/KelvoClasses.h"
#include "entities/construction/Construction.h"
#include "network/MessageKinds.h"
#include "network/Server.h"
#include "scripting/api/CharacterPlayerRows.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <functional>
#include <algorithm>
#include <set>

// Named, not anonymous: the test classes, which are global, derive from its fixture.
namespace character_scripts_tests
{
using namespace kelvo::test;

// Every test's package: one character, and the events it hears written down as text.
constexpr const char* kCharacterWorld = R"(
c = Character()
events = {}
cancel = false
local function note(text) table.insert(events, text) end
Character.Subscribe('TakeDamage', function(ch, dmg, bone, typ, dir, inst, causer)
    note('TakeDamage:' .. dmg .. ':' .. bone .. ':' .. typ .. ':' .. tostring(inst ~= nil))
    if cancel then return false end
end)
Character.Subscribe('Death', function(...)
    local a = {...}
    note('Death:' .. select('#', ...) .. ':' .. a[2] .. ':' .. a[3] .. ':' .. a[4] .. ':' .. tostring(a[6] ~= nil))
end)
Character.Subscribe('Respawn', function(ch) note('Respawn') end)
for _, e in ipairs({'GaitModeChanged', 'StanceModeChanged', 'ViewModeChanged', 'WeaponAimModeChanged'}) do
    Character.Subscribe(e, function(ch, old, new)
        note(e .. ':' .. old .. '>' .. new .. ':gait=' .. ch:GetGaitMode())
        return false
    end)
end
Character.Subscribe('RagdollModeChanged', function(ch, old, new) note('Ragdoll:' .. tostring(old) .. '>' .. tostring(new)) end)
Character.Subscribe('Possessed', function(ch, p) note('Possessed:' .. ch:GetID() .. ':' .. p:GetName()) end)
Character.Subscribe('UnPossessed', function(ch, p) note('UnPossessed:' .. ch:GetID() .. ':' .. p:GetName()) end)
Player.Subscribe('Possess', function(p, ch) note('Possess:' .. p:GetName() .. ':' .. ch:GetID()) end)
Player.Subscribe('UnPossess', function(p, ch) note('UnPossess:' .. p:GetName() .. ':' .. ch:GetID()) end)
function Events() local s = table.concat(events, ' ') events = {} return s end
function Try(f) local ok, e = pcall(f) return ok and 'ok' or tostring(e) end
)";

// Every test gets the package's single character as a C++ pointer, and starts with an empty
// message recorder and an empty Lua event list.
class CharacterScriptTest : public ApiTest
{
  protected:
    void SetUp() override
    {
        ApiTest::SetUp();
        ASSERT_NE(LoadScript("chars", kCharacterWorld), nullptr) << AllLines();
        // The package made exactly one Character, so the first scripted object is c. .at(0) throws
        // if there is none, and dynamic_cast yields null if its entity is not a KelvoCharacter.
        character =
            dynamic_cast<KelvoCharacter*>(kelvo::api::ScriptObjects<SCharacter>().at(0)->GetLiveEntity());
        ASSERT_NE(character, nullptr);
        // Drops the messages and events the load produced, so each test sees only what its own
        // calls cause.
        Clear();
    }

    // Evaluates code in the "chars" package and returns its result as text. Every test drives the
    // script world through this.
    std::string Run(const std::string& code) { return EvalString("chars", code); }
    // Empties the recorded messages and their flags together, since tests index both at the same
    // position. It also drains the script's event list through Events(), which returns the list
    // and then resets it.
    void Clear()
    {
        recorder.messages.clear();
        recorder.flags.clear();
        Run("Events() return ''");
    }

    // The method ids of the calls sent for one entity, in order.
    std::vector<int> CallsOf(uint32_t entity) const
    {
        // A recorded message counts as a call on an entity when it is at least 12 bytes long, its
        // first byte is 2 and bytes 4 to 7 hold the entity id. The method id is byte 8, and the
        // result keeps the order in which messages were sent.
        std::vector<int> ids;
        for (const auto& m : recorder.messages)
            if (m.size() >= 12 && m[0] == 2 && U32(m, 4) == entity) ids.push_back(m[8]);
        return ids;
    }
    // The first call of that method on that entity (empty when none).
    std::vector<uint8_t> Call(uint32_t entity, int method) const
    {
        // Returns the whole message with its 12-byte header, so callers read the first payload
        // value at offset 12, as the I32 calls do.
        for (const auto& m : recorder.messages)
            if (m.size() >= 12 && m[0] == 2 && U32(m, 4) == entity && m[8] == method) return m;
        return {};
    }
    // memcpy reads four bytes in host byte order without needing alignment. The caller must leave
    // at least four bytes after at.
    static uint32_t U32(const std::vector<uint8_t>& b, std::size_t at)
    {
        uint32_t v = 0;
        std::memcpy(&v, b.data() + at, 4);
        return v;
    }
    // Reinterprets the same bits as a signed value, so a payload of 0xFFFFFFF8 reads as -8, as the
    // negative damage case expects.
    static int32_t I32(const std::vector<uint8_t>& b, std::size_t at)
    {
        return static_cast<int32_t>(U32(b, at));
    }

    // The qualified call bypasses virtual dispatch and asks each class's own IdOf, so a damage
    // method and a character method with the same enum value map to their own ids.
    int Id(KelvoDamageable::Method m) const { return character->KelvoDamageable::IdOf(m); }
    int Id(KelvoCharacter::Method m) const { return character->KelvoCharacter::IdOf(m); }

    // Not owned by the fixture; points at the entity found in SetUp.
    KelvoCharacter* character = nullptr;
};

using DM = KelvoDamageable::Method;
using CM = KelvoCharacter::Method;

// A character's gravity is one state: whichever call changed it, the getter, the physics calls
// that need gravity and the spawn message a later joiner receives (byte 105 of the block) agree.
TEST_F(CharacterScriptTest, GravityIsOneStateForTheGetterThePhysicsAndLaterJoiners)
{
    struct Case
    {
        const char* code;
        // Whether gravity should read as enabled after the call. Only a scale of exactly zero
        // turns it off; 0.5 and -2 both leave it on.
        bool enabled;
    };
    const Case cases[] = {
        {"c:SetGravityEnabled(false)", false}, {"c:SetGravityEnabled(true)", true},
        {"c:SetGravityScale(0)", false},       {"c:SetGravityScale(0.5)", true},
        {"c:SetGravityScale(0.0)", false},     {"c:SetGravityScale(-2)", true},
    };
    // AddImpulse belongs to KelvoActor, so its id is taken from the Actor method table.
    const int impulse = character->KelvoActor::IdOf(KelvoActor::Method::AddImpulse);
    for (const Case& k : cases)
    {
        SCOPED_TRACE(k.code);
        // Try returns "ok" or the error text, so a rejected call stops the case and shows why.
        ASSERT_EQ(Run(std::string("return Try(function() ") + k.code + " end)"), "ok");
        EXPECT_EQ(Run("return tostring(c:IsGravityEnabled())"), k.enabled ? "true" : "false");
        // Clears the messages so the count below sees only those sent by the impulse call.
        Clear();
        ASSERT_EQ(Run("return Try(function() c:AddImpulse(Vector(0, 0, 100)) end)"), "ok");
        const std::vector<int> calls = CallsOf(character->GetId());
        // With gravity off the impulse must send nothing, and with it on it must send exactly one
        // AddImpulse call.
        EXPECT_EQ(std::count(calls.begin(), calls.end(), impulse), k.enabled ? 1 : 0);

        // SendWorldToPlayer writes the world into the direct-message record for player 42. The
        // loop keeps the last message with first byte 1 for this character and length above 12 +
        // 105, so the indexed byte exists.
        recorder.direct.clear();
        kelvo::entities::SendWorldToPlayer(42);
        std::vector<uint8_t> spawn;
        for (const auto& [target, bytes] : recorder.direct)
            if (target == 42 && bytes.size() > 12 + 105 && bytes[0] == 1 && U32(bytes, 4) == character->GetId())
                spawn = bytes;
        ASSERT_FALSE(spawn.empty());
        // The byte must agree with the getter, so a joiner arriving after the change sees the same
        // gravity state.
        EXPECT_EQ(spawn[12 + 105], k.enabled ? 1 : 0);
    }
}

TEST_F(CharacterScriptTest, DamageAppliesBoneMultipliersRoundsAndKills)
{
    struct Case
    {
        // Runs after the reset at the top of the loop, so its effect lasts only for this case.
        const char* setup; // Lua run before the hit
        // ApplyDamage takes the damage first, then the bone, then the damage type.
        const char* hit;   // the ApplyDamage arguments
        // What ApplyDamage returns after the bone multiplier and rounding, e.g. 25 on the head
        // gives 25 × 2 = 50.
        int applied;
        int health;
        // The events noted by the package's handlers, separated by single spaces. A Death entry
        // lists its argument count first.
        const char* events;
        bool sent; // TakeDamage and SetHealth went out
    };
    // 150 on spine_01 is 150 × 1.25 = 187.5, which rounds to 188. This exceeds the 100 health, so
    // health stops at 0 and Death fires. A 1e30 multiplier saturates at the int32 maximum, and a
    // NaN multiplier yields 0. When cancelled, the event still reports 80 but nothing is applied
    // or sent.
    const Case cases[] = {
        {"", "25, 'head'", 50, 50, "TakeDamage:50:head:0:false", true},
        {"", "10, 'pelvis'", 8, 92, "TakeDamage:8:pelvis:0:false", true},     // 7.5 rounds up
        {"", "-10, 'pelvis'", -8, 108, "TakeDamage:-8:pelvis:0:false", true}, // and away from zero below it
        {"", "10, 'hand_r', 258", 10, 90, "TakeDamage:10:hand_r:2:false", true}, // low 8 bits of the type
        {"", "10", 10, 90, "TakeDamage:10::0:false", true},
        {"c:SetInvulnerable(true)", "40, 'head'", 0, 100, "TakeDamage:0:head:0:false", true},
        {"cancel = true", "40, 'head'", 0, 100, "TakeDamage:80:head:0:false", false},
        {"c:SetDamageMultiplier('x', 1e30)", "10, 'x'", 2147483647, 0,
         "TakeDamage:2147483647:x:0:false Death:7:2147483647:x:0:false", true},
        {"c:SetDamageMultiplier('x', 0/0)", "10, 'x'", 0, 100, "TakeDamage:0:x:0:false", true},
        {"", "150, 'spine_01', 1", 188, 0, "TakeDamage:188:spine_01:1:false Death:7:188:spine_01:1:false",
         true},
        {"c:SetHealth(0)", "10", 0, 0, "", false}, // a dead character takes nothing
    };
    for (const Case& c : cases)
    {
        // Respawn restores the character before every case, and the invulnerability and cancel
        // flags are reset before the case's own setup runs. Clear then discards the respawn's
        // messages and its Respawn event.
        Run("c:Respawn() c:SetInvulnerable(false) cancel = false " + std::string(c.setup) + " return ''");
        Clear();
        EXPECT_EQ(EvalInt("chars", std::string("return c:ApplyDamage(") + c.hit + ")"), c.applied) << c.hit;
        EXPECT_EQ(character->Health, c.health) << c.hit;
        EXPECT_EQ(Run("return Events()"), c.events) << c.hit;
        const std::vector<int> calls = CallsOf(character->GetId());
        if (!c.sent)
        {
            EXPECT_TRUE(calls.empty()) << c.hit;
            continue;
        }
        // Damage that went out is first TakeDamage, then SetHealth, each with its int32 value at
        // payload offset 12.
        ASSERT_GE(calls.size(), 2u) << c.hit;
        EXPECT_EQ(calls[0], Id(DM::TakeDamage)) << c.hit;
        EXPECT_EQ(calls[1], Id(DM::SetHealth)) << c.hit;
        EXPECT_EQ(I32(Call(character->GetId(), Id(DM::TakeDamage)), 12), c.applied) << c.hit;
        EXPECT_EQ(I32(Call(character->GetId(), Id(DM::SetHealth)), 12), c.health) << c.hit;
        const bool died = c.health == 0;
        // A third call, OnDeath, appears only when the hit leaves health at 0. A call list with
        // any other length fails when a death is expected.
        EXPECT_EQ(calls.size() == 3 && calls[2] == Id(DM::OnDeath), died) << c.hit;
    }
}

// The multiplier comes from a case-sensitive lookup of the exact bone name. An empty name or
// "Head" falls back to 1.0.
TEST_F(CharacterScriptTest, EveryBoneHasItsMultiplier)
{
    const std::pair<const char*, double> bones[] = {
        {"head", 2.0},
        {"neck_01", 2.0},
        {"spine_01", 1.25},
        {"spine_02", 1.25},
        {"pelvis", 0.75},
        {"thigh_l", 0.75},
        {"thigh_twist_01_l", 0.75},
        {"calf_l", 0.75},
        {"calf_twist_01_l", 0.75},
        {"foot_l", 0.75},
        {"ball_l", 0.75},
        {"thigh_r", 0.75},
        {"thigh_twist_01_r", 0.75},
        {"calf_r", 0.75},
        {"calf_twist_01_r", 0.75},
        {"foot_r", 0.75},
        {"ball_r", 0.75},
        {"", 1.0},
        {"Head", 1.0},
    };
    for (const auto& [bone, multiplier] : bones)
    {
        // Each bone starts from a full-health character, so a hit never meets a dead one.
        Run("c:Respawn() return ''");
        // The returned damage is 30 × multiplier rounded half away from zero, e.g. 30 × 1.25 =
        // 37.5 gives 38 and 30 × 0.75 = 22.5 gives 23.
        EXPECT_EQ(EvalInt("chars", std::string("return c:ApplyDamage(30, '") + bone + "')"),
                  static_cast<int64_t>(std::round(30 * multiplier)))
            << bone;
        // std::to_string gives "2.000000". Passing it through Lua's tostring yields the same text
        // as the getter's number, so both sides use Lua's formatting.
        EXPECT_EQ(Run(std::string("return tostring(c:GetDamageMultiplier('") + bone + "'))"),
                  Run("return tostring(" + std::to_string(multiplier) + ")"))
            << bone;
    }
}

TEST_F(CharacterScriptTest, HealthOfTheDeadAndRespawn)
{
    // A negative health is clamped to 0, which kills the character. The Death event has seven
    // arguments, damage 0 and an empty bone.
    Run("c:SetHealth(-5) return ''");
    EXPECT_EQ(character->Health, 0);
    EXPECT_TRUE(character->Dead);
    EXPECT_EQ(Run("return Events()"), "Death:7:0::7:false");
    // Setting health on a dead character leaves it at 0 and logs the hint below, rather than
    // reviving it.
    Run("c:SetHealth(50) return ''");
    EXPECT_EQ(character->Health, 0);
    EXPECT_GE(FindLine("You can't set Health if this entity is dead! Please `:Respawn()` it first!"), 0);
    // The raised maximum applies at respawn, so health comes back as 120 rather than 100, with the
    // Respawn event and a cleared damage type.
    Run("c:SetMaxHealth(120) c:Respawn(Vector(100, 0, 0)) return ''");
    EXPECT_EQ(Run("return Events()"), "Respawn");
    EXPECT_EQ(character->Health, 120);
    EXPECT_FALSE(character->Dead);
    EXPECT_EQ(character->LastDamageType, KelvoDamageType::Unknown);
    // A respawn without a place goes where the last one went.
    Run("c:SetLocation(Vector(5, 5, 5)) c:Respawn() return ''");
    EXPECT_EQ(character->GetLocation().X, 100.0f);
}

// Player 3 holds network authority over the character, so its TakeDamage calls go through the
// checks for a client's call.
TEST_F(CharacterScriptTest, ClientDamageIsRefusedWhenNegativeOrInAnotherPlayersName)
{
    KelvoPlayerController* own = Join(3, "shooter");
    KelvoPlayerController* other = Join(4, "victim");
    character->SetHasNetworkAuthority(true, 3, 0);
    struct Case
    {
        int32_t damage;
        uint32_t instigator;
        bool admitted;
    };
    // Positive damage with no instigator or with the reporter's own controller is admitted.
    // Negative damage, or damage naming the other player, is refused.
    const Case cases[] = {
        {10, 0, true}, {10, own->GetId(), true}, {-10, 0, false}, {10, other->GetId(), false}};
    for (const Case& c : cases)
    {
        Run("c:Respawn() return ''");
        // The payload follows TakeDamage's order: damage, bone, type, direction, instigator id,
        // causer id. Sixty-four bytes leave room for all of it.
        std::vector<uint8_t> buffer(64);
        kelvo::network::NetWriter w(buffer.data(), buffer.size());
        w.WriteI32(c.damage);
        w.WriteString("");
        w.WriteU8(0);
        w.WriteVector(Vector{});
        w.WriteU32(c.instigator);
        w.WriteU32(0);
        const int before = static_cast<int>(ApiLogLines().size());
        // Calls the method as player 3 with only the written bytes. Admitted damage of 10 leaves
        // 90.
        character->InvokeNetworkMethod(3, static_cast<uint8_t>(Id(DM::TakeDamage)),
                                       std::span<const uint8_t>(buffer.data(), w.Size()), false);
        EXPECT_EQ(character->Health, c.admitted ? 100 - c.damage : 100) << c.damage << " " << c.instigator;
        // Searches only the lines logged since this case began, so a refusal in an earlier case
        // cannot satisfy a later one.
        EXPECT_EQ(FindLine("Attempt to call a safe method without permission!", before) >= 0, !c.admitted);
    }
}

// A grenade's explosion is the doing of the player whose character threw it, whoever reports the
// damage and whatever instigator the report names; a grenade nobody threw changes nothing.
TEST_F(CharacterScriptTest, GrenadeDamageIsInstigatedByItsThrower)
{
    // Player 3 reports the damage, player 4 throws and player 5 only appears as a named
    // instigator.
    KelvoPlayerController* reporter = Join(3, "reporter");
    KelvoPlayerController* thrower = Join(4, "thrower");
    KelvoPlayerController* bystander = Join(5, "bystander");
    character->SetHasNetworkAuthority(true, 3, 0);
    // Both grenades use the same mesh. Only nade is later picked up by a possessed character, so
    // only nade has a thrower.
    Run("pitcher = Character() nade = Grenade(Vector(), Rotator(), 'kelvo-world::SM_Cube') "
        "loose = Grenade(Vector(), Rotator(), 'kelvo-world::SM_Cube') return ''");
    const auto id = [](const char* global) {
        return static_cast<uint32_t>(EvalInt("chars", std::string("return ") + global + ":GetID()"));
    };
    // Ids are taken while the grenades exist, since the cases name them after they are destroyed.
    const uint32_t nade = id("nade"), loose = id("loose");
    // The thrower controls pitcher before the pickup, which is how the grenade comes to belong to
    // that player.
    thrower->Possess(KelvoNetworkEntity{id("pitcher")}, 0.0f, 0.0f);
    Run("pitcher:PickUp(nade) nade:Explode() loose:Explode() return ''");
    // The clients report the damage once the grenades have left the registry.
    kelvo::entities::ProcessPendingDestroys();
    // Makes sure each case names a causer whose entity is no longer in the registry.
    ASSERT_EQ(kelvo::entities::FindEntityByNetworkId(nade), nullptr);
    struct Case
    {
        uint32_t causer, instigator;
        bool admitted;
        uint32_t recorded;
    };
    // For nade, whatever instigator the report names, the thrower is recorded. For loose, a
    // bystander named as instigator is refused, while the reporter naming itself is admitted and
    // recorded.
    const Case cases[] = {
        {nade, 0, true, thrower->GetId()},
        {nade, reporter->GetId(), true, thrower->GetId()},
        {nade, bystander->GetId(), true, thrower->GetId()},
        {loose, bystander->GetId(), false, 0},
        {loose, reporter->GetId(), true, reporter->GetId()},
    };
    for (const Case& c : cases)
    {
        Run("c:Respawn() return ''");
        std::vector<uint8_t> buffer(64);
        kelvo::network::NetWriter w(buffer.data(), buffer.size());
        w.WriteI32(10);
        w.WriteString("");
        w.WriteU8(1);
        w.WriteVector(Vector{});
        // The instigator goes before the causer, the same order as in the client damage test.
        w.WriteU32(c.instigator);
        w.WriteU32(c.causer);
        character->InvokeNetworkMethod(3, static_cast<uint8_t>(Id(DM::TakeDamage)),
                                       std::span<const uint8_t>(buffer.data(), w.Size()), false);
        EXPECT_EQ(character->Health, c.admitted ? 90 : 100) << c.causer << " " << c.instigator;
        if (c.admitted)
        {
            // Only admitted damage changes LastInstigator, so refused cases are not checked
            // against it.
            EXPECT_EQ(character->LastInstigator, c.recorded) << c.causer << " " << c.instigator;
        }
    }
}

// The cases run in order and each builds on the mode the previous one left, so reordering them
// changes the expected events.
TEST_F(CharacterScriptTest, ModeSettersCheckFireFirstAndReachClientsAndLaterJoiners)
{
    struct Case
    {
        const char* call;
        // Matched as a substring, since Try's error text carries a prefix naming the method.
        const char* result; // "ok" or the script error's tail
        // In the first case the handler sees gait 0 while the event reports 0>2, so the event
        // fires before the new value is stored. The second case shows that setting the same value
        // fires it again.
        const char* events;
        // The id of the one call the setter must send, or -1 when an invalid value must send
        // nothing at all.
        int method;
    };
    const Case cases[] = {
        {"c:SetGaitMode(2)", "ok", "GaitModeChanged:0>2:gait=0", Id(CM::SetGaitMode)},
        {"c:SetGaitMode(2)", "ok", "GaitModeChanged:2>2:gait=2", Id(CM::SetGaitMode)},
        {"c:SetGaitMode(3)", "Invalid GaitMode! (Acceptable values: 0-2).", "", -1},
        {"c:SetGaitMode(-1)", "Invalid GaitMode! (Acceptable values: 0-2).", "", -1},
        {"c:SetStanceMode(4)", "ok", "StanceModeChanged:1>4:gait=2", Id(CM::SetStanceMode)},
        {"c:SetStanceMode(5)", "Invalid StanceMode! (Acceptable values: 0-4).", "", -1},
        {"c:SetViewMode(-1)", "Invalid ViewMode! (Acceptable values: 0-4).", "", -1},
        {"c:SetViewMode(0)", "ok", "ViewModeChanged:2>0:gait=2", Id(CM::SetViewMode)},
        {"c:SetWeaponAimMode(5)", "ok", "WeaponAimModeChanged:0>5:gait=2", Id(CM::SetWeaponAimMode)},
        {"c:SetWeaponAimMode(6)", "Invalid WeaponAimMode! (Acceptable values: 0-5).", "", -1},
        {"c:SetRagdollMode(true)", "ok", "Ragdoll:false>true", Id(CM::SetRagdollMode)},
    };
    for (const Case& c : cases)
    {
        Clear();
        const std::string result = Run(std::string("return Try(function() ") + c.call + " end)");
        EXPECT_NE(result.find(c.result), std::string::npos) << c.call << ": " << result;
        EXPECT_EQ(Run("return Events()"), c.events) << c.call;
        const std::vector<int> calls = CallsOf(character->GetId());
        if (c.method < 0)
        {
            EXPECT_TRUE(calls.empty()) << c.call;
            continue;
        }
        // Ragdoll also stops any walking order, which is a message of its own.
        ASSERT_EQ(std::count(calls.begin(), calls.end(), c.method), 1) << c.call;
        const std::vector<uint8_t> m = Call(character->GetId(), c.method);
        // Twelve header bytes, the mode at byte 12 and byte 13 set to 1.
        ASSERT_EQ(m.size(), 14u) << c.call; // header, mode, relayed flag
        EXPECT_EQ(m[13], 1) << c.call;
    }
    // The handlers' false keeps nothing: the values stand, and the spawn message of a later
    // joiner carries them.
    EXPECT_EQ(Run("return c:GetGaitMode() .. c:GetStanceMode() .. c:GetViewMode() .. c:GetWeaponAimMode() .. "
                  "tostring(c:IsInRagdollMode())"),
              "2405true");
    // The record is read back with offsetof on ConstructionDataCharacter after the 12-byte header.
    // This checks that each mode sits as one byte in the spawn block a later joiner receives:
    // "2405true" is gait 2, stance 4, view 0, aim 5 and ragdoll on.
    kelvo::network::OutgoingMessage spawn;
    ASSERT_TRUE(character->WriteSpawnMessage(spawn.Writer()));
    const uint8_t* block = spawn.Data() + 12;
    using Record = kelvo::entities::ConstructionDataCharacter;
    EXPECT_EQ(block[offsetof(Record, GaitMode)], 2);
    EXPECT_EQ(block[offsetof(Record, StanceMode)], 4);
    EXPECT_EQ(block[offsetof(Record, ViewMode)], 0);
    EXPECT_EQ(block[offsetof(Record, WeaponAimMode)], 5);
    EXPECT_EQ(block[offsetof(Record, Ragdoll)], 1);
}

TEST_F(CharacterScriptTest, PossessionFiresBothObjectsEventsInOrderAndSendsItsMessages)
{
    // The script reaches the two players through Player.GetAll in join order, so the first joined
    // is index 1.
    KelvoPlayerController* p = Join(5, "ann");
    KelvoPlayerController* q = Join(6, "bob");
    Run("c2 = Character() ann = Player.GetAll()[1] bob = Player.GetAll()[2] return ''");
    const std::string c1 = std::to_string(character->GetId());
    const std::string c2 = Run("return tostring(c2:GetID())");
    Clear();

    Run("ann:Possess(c) return ''");
    // The Player's Possess event fires before the Character's Possessed. The character's network
    // authority passes to the possessing player, and only that player's controller sends one
    // Possess call.
    EXPECT_EQ(Run("return Events()"), "Possess:ann:" + c1 + " Possessed:" + c1 + ":ann");
    EXPECT_EQ(Run("return ann:GetControlledCharacter() == c and c:GetPlayer() == ann and 'yes' or 'no'"),
              "yes");
    EXPECT_EQ(character->GetAuthorityPlayer(), 5u);
    EXPECT_EQ(CallsOf(p->GetId()), (std::vector<int>{p->IdOf(KelvoPlayerController::Method::Possess)}));

    Run("ann:Possess(c2) return ''");
    // Switching characters first fires a ViewModeChanged 2>2, then releases the old character with
    // both its events, then possesses the new one.
    EXPECT_EQ(Run("return Events()"), "ViewModeChanged:2>2:gait=0 UnPossess:ann:" + c1 + " UnPossessed:" +
                                          c1 + ":ann Possess:ann:" + c2 + " Possessed:" + c2 + ":ann");
    // Another player taking ann's character: ann lets go first.
    Clear();
    Run("bob:Possess(c2) return ''");
    // When the second player takes the character, the first player's UnPossess goes out from its
    // controller before the second player's Possess.
    EXPECT_EQ(Run("return Events()"), "ViewModeChanged:2>2:gait=0 UnPossess:ann:" + c2 + " UnPossessed:" +
                                          c2 + ":ann Possess:bob:" + c2 + " Possessed:" + c2 + ":bob");
    EXPECT_EQ(p->GetPawn(), nullptr);
    EXPECT_EQ(CallsOf(p->GetId()), (std::vector<int>{p->IdOf(KelvoPlayerController::Method::UnPossess)}));
    EXPECT_EQ(CallsOf(q->GetId()), (std::vector<int>{q->IdOf(KelvoPlayerController::Method::Possess)}));

    Run("bob:UnPossess() return ''");
    EXPECT_EQ(Run("return tostring(bob:GetControlledCharacter())"), "nil");
    // A nil argument is rejected by the parameter type check before Possess runs.
    EXPECT_EQ(Run("return Try(function() ann:Possess(nil) end)"),
              "Error on calling method 'Possess': Expected 'Character', got 'nil' in the 1st parameter.");

    // Destroying a possessed character un-possesses it before it goes: no controller keeps it.
    Run("ann:Possess(c) return ''");
    // Clears first, so only the events of the destroy are compared.
    Clear();
    Run("c:Destroy() return ''");
    EXPECT_EQ(p->GetPawn(), nullptr);
    EXPECT_EQ(Run("return Events()"),
              "ViewModeChanged:2>2:gait=0 UnPossess:ann:" + c1 + " UnPossessed:" + c1 + ":ann");
    // Until pending destroys are processed the entity still exists. The check after it shows the
    // player holds no reference even once the entity is gone.
    kelvo::entities::ProcessPendingDestroys();
    EXPECT_EQ(Run("return tostring(ann:GetControlledCharacter())"), "nil");
}

TEST_F(CharacterScriptTest, PlayerMethodsReadAndRefuse)
{
    KelvoPlayerController* p = Join(7, "cat");
    // The Destroy handler copies the IP into a global, showing what the player object still
    // answers while it is being destroyed.
    Run("cat = Player.GetAll()[1] ip_on_destroy = '' "
        "Player.Subscribe('Destroy', function(pl) ip_on_destroy = pl:GetIP() end) return ''");
    struct Case
    {
        const char* code;
        const char* expected;
    };
    // The rows run in order: SetName changes the name to the one the later redirect line shows,
    // and the failed SetVOIPSetting(3) leaves the 2 set just before it.
    const Case cases[] = {
        {"return cat:GetName()", "cat"},
        {"return cat:GetSteamID()", "76561190000000007"},
        {"return cat:GetIP()", "10.0.0.7"},
        {"return tostring(cat:GetPing())", "-1"},
        {"return cat:GetAccountID() .. cat:GetAccountName()", "acc-catcat"},
        {"cat:SetName('kit') return cat:GetName()", "kit"},
        {"cat:SetVOIPChannel(4) return tostring(cat:GetVOIPChannel())", "4"},
        {"cat:SetVOIPSetting(2) return tostring(cat:GetVOIPSetting())", "2"},
        {"return Try(function() cat:SetVOIPSetting(3) end) .. cat:GetVOIPSetting()",
         "Error on calling method 'SetVOIPSetting': Invalid VOIPSetting!2"},
        {"return Try(function() cat:AttachCameraTo(cat) end)",
         "Error on calling method 'AttachCameraTo': Invalid Actor!"},
        {"return Try(function() cat:Kick('AFK') end)",
         "Error on calling method 'Kick': There is no running server to act on this player."},
    };
    for (const Case& c : cases)
        EXPECT_EQ(Run(c.code), c.expected) << c.code;

    // The index is kept once for both searches. The first shows the one-argument call logged
    // nothing, and the second finds the warning of the two-argument call.
    int before = static_cast<int>(ApiLogLines().size());
    Run("cat:SetCameraLocation(Vector(1, 2, 3)) return ''");
    EXPECT_LT(FindLine("Using deprecated ':SetCameraLocation()'", before), 0);
    Run("cat:SetCameraLocation(Vector(1, 2, 3), 2) return ''");
    EXPECT_GE(FindLine("Using deprecated ':SetCameraLocation()'", before), 0);
    Run("cat:Connect('127.0.0.1:7777') return ''");
    // The redirect line carries the name set in the table above, not the join name.
    EXPECT_GE(FindLine("Redirecting Player 'kit' to server '127.0.0.1:7777'."), 0);

    // The player's own "Destroy" still reads the address it had; afterwards every call refuses.
    p->Destroy();
    EXPECT_EQ(Run("return ip_on_destroy"), "10.0.0.7");
    // Any method called after destruction fails with the destroyed-entity text.
    EXPECT_NE(Run("return Try(function() cat:GetIP() end)")
                  .find("This entity has been destroyed and cannot be used."),
              std::string::npos);
}

// A destroyed object passed to a method is named by its class; only a live object of the wrong
// class gets the type text. A method called with '.' and no object says that its object is missing.
TEST_F(CharacterScriptTest, DestroyedArgumentsAndMissingObjectsAreNamed)
{
    KelvoPlayerController* leaver = Join(8, "dan");
    Join(9, "eve");
    Run("dan = Player.GetAll()[1] eve = Player.GetAll()[2] "
        "dead = Character() dead:Destroy() "
        "deadGun = Weapon(Vector(), Rotator(), 'kelvo-world::SK_AK47') deadGun:Destroy() "
        "gun = Weapon(Vector(), Rotator(), 'kelvo-world::SK_AK47') "
        "deadCar = Vehicle(Vector(), Rotator(), 'kelvo-world::SK_None') deadCar:Destroy() return ''");
    // The player is destroyed and pending destroys processed, so its script handle refers to a
    // player that no longer exists.
    leaver->Destroy();
    kelvo::entities::ProcessPendingDestroys();
    struct Case
    {
        const char* code;
        const char* expected;
    };
    const Case cases[] = {
        {"eve:Possess(dead)", "Error on calling method 'Possess': Invalid Character!"},
        {"c:PickUp(deadGun)", "Error on calling method 'PickUp': Invalid Entity!"},
        {"c:PickUp(dead)", "Error on calling method 'PickUp': Invalid Picking Up Entity!"},
        {"Server.SendChatMessage(dan, 'x')", "Error on calling method 'SendChatMessage': Invalid Player!"},
        {"c:EnterVehicle(deadCar, 0)", "Error on calling method 'EnterVehicle': Invalid Vehicle!"},
        {"eve:Possess(gun)", "Error on calling method 'Possess': Expected 'Character', got 'userdata' in the 1st parameter."},
        // Only a dot call with no value at all in the object's place gets the hint.
        {"c.GetHealth()", "Method 'GetHealth' expected an object, called with '.' instead of ':'?"},
        {"c.SetHealth(50)", "Incorrect number of arguments. Method 'SetHealth'. Expected at least 1, got 0."},
        {"Character.__function.GetHealth(5)",
         "Error on calling method 'GetHealth': Expected 'Character', got 'number' in the 0th parameter."},
        {"Character.__function.GetHealth(nil)",
         "Error on calling method 'GetHealth': Expected 'Character', got 'nil' in the 0th parameter."},
        {"Prop.__function.SetPhysicsDamping(5)",
         "Incorrect number of arguments. Method 'SetPhysicsDamping'. Expected at least 2, got 0."},
        {"Timer.Bind(Timer.SetTimeout(function() end, 1000), dead)", "[string \"test-eval\"]:1: Invalid Entity!"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(Run(std::string("return Try(function() ") + c.code + " end)"), c.expected) << c.code;
    // Neither Possess attempt with a dead or a wrong-class argument left the player controlling
    // anything.
    EXPECT_EQ(Run("return tostring(eve:GetControlledCharacter())"), "nil");
}

// Each own method of both classes, called once: what it stores is read back, what it sends is
// seen, or it refuses as documented. The table must name every row the classes register.
TEST_F(CharacterScriptTest, EveryOwnMethodOfCharacterAndPlayerWorks)
{
    // The rows share state and run in order: car, gun and box are made by one row and used by the
    // next ones, and later getters read what earlier setters stored.
    Join(8, "dee");
    Run("dee = Player.GetAll()[1] other = Character() return ''");
    struct Case
    {
        const char* name;
        const char* code; // returns a text
        // What the code returns as text. "sent" marks a call whose only visible effect is a
        // message, checked after the row runs.
        const char* expected;
    };
    // Examples: SetCapsuleSize(50, 40) raises the half height to the radius, giving 50/50;
    // SetCameraMode(300) reads back 44, i.e. 300 − 256, the low eight bits; IsBoneHidden('Neck')
    // is false after hiding 'neck', since the name match is case-sensitive.
    const Case cases[] = {
        {"EnterVehicle",
         "car = Vehicle(Vector(), Rotator(), 'kelvo-world::SK_None') c:EnterVehicle(car, 1) "
         "return tostring(car:GetPassenger(1) == c)",
         "true"},
        {"GetVehicle", "return tostring(c:GetVehicle() == car)", "true"},
        {"LeaveVehicle", "c:LeaveVehicle() return tostring(c:GetVehicle())", "nil"},
        {"PickUp",
         "gun = Weapon(Vector(), Rotator(), 'kelvo-world::SK_AK47') c:PickUp(gun) return tostring(gun:GetHandler() == c)",
         "true"},
        {"GetPicked", "return tostring(c:GetPicked() == gun)", "true"},
        {"Drop", "c:Drop() return tostring(c:GetPicked())", "nil"},
        {"GrabProp",
         "box = Prop(Vector(), Rotator(), 'kelvo-world::SM_Cube') c:GrabProp(box) return tostring(box:GetHandler() == c)",
         "true"},
        {"GetGrabbedProp", "return tostring(c:GetGrabbedProp() == box)", "true"},
        {"UnGrabProp", "c:UnGrabProp() return tostring(c:GetGrabbedProp())", "nil"},
        {"Respawn", "c:Respawn(Vector(1, 2, 3)) return 'sent'", "sent"},
        {"SetHealth", "c:SetHealth(40) return tostring(c:GetHealth())", "40"},
        {"SetMaxHealth", "c:SetMaxHealth(140) return tostring(c:GetMaxHealth())", "140"},
        {"SetMesh", "c:SetMesh('/Game/M') return c:GetMesh()", "/Game/M"},
        {"SetDeathSound", "c:SetDeathSound('/Game/D') return 'sent'", "sent"},
        {"SetPainSound", "c:SetPainSound('/Game/P') return 'sent'", "sent"},
        {"SetParachuteTexture", "c:SetParachuteTexture('t') return 'sent'", "sent"},
        {"SetRagdollMode", "c:SetRagdollMode(true) return tostring(c:IsInRagdollMode())", "true"},
        {"SetCapsuleSize",
         "c:SetCapsuleSize(50, 40) local s = c:GetCapsuleSize() return s.Radius .. '/' .. s.HalfHeight",
         "50.0/50.0"},
        {"SetBrakingSettings", "c:SetBrakingSettings(5) return 'sent'", "sent"},
        {"SetAccelerationSettings", "c:SetAccelerationSettings() return 'sent'", "sent"},
        {"SetCameraMode", "c:SetCameraMode(300) return tostring(c:GetCameraMode())", "44"},
        {"SetCanDrop", "c:SetCanDrop(false) return tostring(c:GetCanDrop())", "false"},
        {"SetCanPunch", "c:SetCanPunch(false) return tostring(c:GetCanPunch())", "false"},
        {"SetCanAim", "c:SetCanAim(false) return tostring(c:GetCanAim())", "false"},
        {"SetCanDeployParachute", "c:SetCanDeployParachute(false) return tostring(c:GetCanDeployParachute())",
         "false"},
        {"SetCanCrouch", "c:SetCanCrouch(false) return tostring(c:GetCanCrouch())", "false"},
        {"SetCanSprint", "c:SetCanSprint(false) return tostring(c:GetCanSprint())", "false"},
        {"SetCanGrabProps", "c:SetCanGrabProps(false) return tostring(c:GetCanGrabProps())", "false"},
        {"SetCanPickupPickables", "c:SetCanPickupPickables(false) return tostring(c:GetCanPickupPickables())",
         "false"},
        {"SetPunchDamage", "c:SetPunchDamage(3) return tostring(c:GetPunchDamage())", "3.0"},
        {"SetFallDamageTaken", "c:SetFallDamageTaken(4) return tostring(c:GetFallDamageTaken())", "4.0"},
        {"SetImpactDamageTaken", "c:SetImpactDamageTaken(5) return tostring(c:GetImpactDamageTaken())",
         "5.0"},
        {"SetFOVMultiplier", "c:SetFOVMultiplier(5) return 'sent'", "sent"},
        {"SetDamageMultiplier",
         "c:SetDamageMultiplier('hand', 0.5) return tostring(c:GetDamageMultiplier('hand'))", "0.5"},
        {"SetJumpZVelocity", "c:SetJumpZVelocity(6) return tostring(c:GetJumpZVelocity())", "6.0"},
        {"LookAt", "c:LookAt(Vector(1, 1, 1)) return 'sent'", "sent"},
        {"SetFlyingMode", "c:SetFlyingMode(true) return tostring(c:GetFlyingMode())", "true"},
        {"SetMovementEnabled", "c:SetMovementEnabled(false) return tostring(c:IsMovementEnabled())", "false"},
        {"SetSpeedMultiplier", "c:SetSpeedMultiplier(2) return tostring(c:GetSpeedMultiplier())", "2.0"},
        {"SetTeam", "c:SetTeam(3) return tostring(c:GetTeam())", "3"},
        {"SetGaitMode", "c:SetGaitMode(1) return tostring(c:GetGaitMode())", "1"},
        {"SetStanceMode", "c:SetStanceMode(2) return tostring(c:GetStanceMode())", "2"},
        {"SetWeaponAimMode", "c:SetWeaponAimMode(1) return tostring(c:GetWeaponAimMode())", "1"},
        {"SetViewMode", "c:SetViewMode(1) return tostring(c:GetViewMode())", "1"},
        {"SetGravityScale", "c:SetGravityScale(0) return tostring(c:GetGravityScale())", "0.0"},
        {"PlayAnimation", "return Try(function() c:PlayAnimation('/Game/A', 2) end)",
         "Error on calling method 'PlayAnimation': Invalid SlotType! Must be 0 (FullBody) or 1 (UpperBody)."},
        {"StopAnimation", "c:StopAnimation() return 'sent'", "sent"},
        {"ApplyDamage", "return Try(function() c:ApplyDamage(5, '', 0, Vector(), dee, dee) end)",
         "Error on calling method 'ApplyDamage': Invalid Causer Actor!"},
        {"SetInvulnerable", "c:SetInvulnerable(true) return tostring(c:IsInvulnerable())", "true"},
        {"Jump", "c:Jump() return 'sent'", "sent"},
        {"HideBone", "c:HideBone('head') return tostring(c:IsBoneHidden('head'))", "true"},
        {"UnHideBone", "c:UnHideBone('head') return tostring(c:IsBoneHidden('head'))", "false"},
        {"IsBoneHidden", "c:HideBone('neck') return tostring(c:IsBoneHidden('Neck'))", "false"},
        {"MoveTo", "other:MoveTo(Vector(1, 2, 3)) local v = other:GetMovingTo() return v.X .. ',' .. v.Y .. ',' .. v.Z",
         "1.0,2.0,3.0"},
        {"StopMovement", "other:MoveTo(Vector(4, 0, 0)) other:StopMovement() return tostring(other:GetMovingTo().X)",
         "0.0"},
        {"GetMovingTo", "other:MoveTo(Vector(0, 7, 0), 5) return tostring(other:GetMovingTo().Y)", "7.0"},
        {"Follow", "return Try(function() other:Follow(dee) end)",
         "Error on calling method 'Follow': Invalid Follow Actor!"},
        {"SetMorphTarget", "c:SetMorphTarget('smile', 0.5) return 'sent'", "sent"},
        {"GetPlayer", "return tostring(c:GetPlayer())", "nil"},
        {"GetHealth", "return tostring(other:GetHealth())", "100"},
        {"GetMaxHealth", "return tostring(other:GetMaxHealth())", "100"},
        {"IsMovementEnabled", "return tostring(other:IsMovementEnabled())", "true"},
        {"GetFlyingMode", "return tostring(other:GetFlyingMode())", "false"},
        {"IsInRagdollMode", "return tostring(other:IsInRagdollMode())", "false"},
        {"GetCapsuleSize", "local s = other:GetCapsuleSize() return s.Radius .. '/' .. s.HalfHeight",
         "42.0/96.0"},
        {"GetViewMode", "return tostring(other:GetViewMode())", "2"},
        {"GetStanceMode", "return tostring(other:GetStanceMode())", "1"},
        {"GetWeaponAimMode", "return tostring(other:GetWeaponAimMode())", "0"},
        {"GetGaitMode", "return tostring(other:GetGaitMode())", "0"},
        {"GetFallingMode", "return tostring(other:GetFallingMode())", "0"},
        {"GetSwimmingMode", "return tostring(other:GetSwimmingMode())", "0"},
        {"GetCameraMode", "return tostring(other:GetCameraMode())", "0"},
        {"GetCanDrop", "return tostring(other:GetCanDrop())", "true"},
        {"GetCanPunch", "return tostring(other:GetCanPunch())", "true"},
        {"GetCanAim", "return tostring(other:GetCanAim())", "true"},
        {"GetCanCrouch", "return tostring(other:GetCanCrouch())", "true"},
        {"GetCanDeployParachute", "return tostring(other:GetCanDeployParachute())", "true"},
        {"GetCanSprint", "return tostring(other:GetCanSprint())", "true"},
        {"GetCanGrabProps", "return tostring(other:GetCanGrabProps())", "true"},
        {"GetCanPickupPickables", "return tostring(other:GetCanPickupPickables())", "true"},
        {"GetPunchDamage", "return tostring(other:GetPunchDamage())", "15.0"},
        {"GetFallDamageTaken", "return tostring(other:GetFallDamageTaken())", "10.0"},
        {"GetImpactDamageTaken", "return tostring(other:GetImpactDamageTaken())", "10.0"},
        {"GetDamageMultiplier", "return tostring(other:GetDamageMultiplier('neck_01'))", "2.0"},
        {"GetGravityScale", "return tostring(other:GetGravityScale())", "1.0"},
        {"GetJumpZVelocity", "return tostring(other:GetJumpZVelocity())", "420.0"},
        {"IsInvulnerable", "return tostring(other:IsInvulnerable())", "false"},
        {"GetControlRotation", "return tostring(other:GetControlRotation().Yaw)", "0.0"},
        {"GetTeam", "return tostring(other:GetTeam())", "0"},
        {"GetSpeedMultiplier", "return tostring(other:GetSpeedMultiplier())", "1.0"},
        {"GetMesh", "other:SetMesh('/Game/O') return other:GetMesh()", "/Game/O"},
        // Player
        {"Connect", "dee:Connect('127.0.0.2:7777', 'pw') return 'sent'", "sent"},
        {"Possess", "dee:Possess(other) return tostring(dee:GetControlledCharacter() == other)", "true"},
        {"UnPossess", "dee:UnPossess() return tostring(dee:GetControlledCharacter())", "nil"},
        {"Kick", "return Try(function() dee:Kick('x') end)",
         "Error on calling method 'Kick': There is no running server to act on this player."},
        {"Ban", "return Try(function() dee:Ban('x') end)",
         "Error on calling method 'Ban': There is no running server to act on this player."},
        {"SetName", "dee:SetName('dee2') return dee:GetName()", "dee2"},
        {"SetVOIPChannel", "dee:SetVOIPChannel(9) return tostring(dee:GetVOIPChannel())", "9"},
        {"GetIP", "return dee:GetIP()", "10.0.0.8"},
        {"SetCameraLocation", "dee:SetCameraLocation(Vector()) return 'sent'", "sent"},
        {"SetCameraRotation", "dee:SetCameraRotation(Rotator()) return 'sent'", "sent"},
        {"TranslateCameraTo", "dee:TranslateCameraTo(Vector(), 1, 2) return 'sent'", "sent"},
        {"RotateCameraTo", "dee:RotateCameraTo(Rotator(), 1, 2) return 'sent'", "sent"},
        {"SetCameraSocketOffset", "dee:SetCameraSocketOffset(Vector()) return 'sent'", "sent"},
        {"SetCameraArmLength", "dee:SetCameraArmLength(3) return 'sent'", "sent"},
        {"AttachCameraTo", "dee:AttachCameraTo(other, Vector(), 1) return 'sent'", "sent"},
        {"ResetCamera", "dee:ResetCamera() return 'sent'", "sent"},
        {"Spectate", "dee:Spectate(dee) return 'sent'", "sent"},
        {"SetVOIPSetting", "dee:SetVOIPSetting(1) return tostring(dee:GetVOIPSetting())", "1"},
        {"SetVOIPVolume", "dee:SetVOIPVolume(0.5) return 'sent'", "sent"},
        {"GetControlledCharacter", "return tostring(dee:GetControlledCharacter())", "nil"},
        {"GetPing", "return tostring(dee:GetPing())", "-1"},
        {"GetName", "return dee:GetName()", "dee2"},
        {"GetVOIPChannel", "return tostring(dee:GetVOIPChannel())", "9"},
        {"GetVOIPSetting", "return tostring(dee:GetVOIPSetting())", "1"},
        {"GetSteamID", "return dee:GetSteamID()", "76561190000000008"},
        {"GetAccountID", "return dee:GetAccountID()", "acc-dee"},
        {"GetAccountName", "return dee:GetAccountName()", "dee"},
    };
    // Every row name, used at the end to check that each registered method has a row.
    std::set<std::string> named;
    for (const Case& c : cases)
    {
        named.insert(c.name);
        // Each row starts with an empty recorder, so the "sent" check below sees only that row's
        // messages.
        Clear();
        EXPECT_EQ(Run(c.code), c.expected) << c.name;
        // What answers "sent" must have reached the clients.
        if (std::string(c.expected) == "sent")
        {
            // Connect may send no message, so a "sent" row also passes when the redirect line has
            // been logged.
            EXPECT_FALSE(recorder.messages.empty() && FindLine("Redirecting Player") < 0) << c.name;
        }
    }
    // Every row the two classes register on the server is in the table.
    std::vector<std::string> registered;
    // Gathers the name of every row each class registers, from both its server-only list and its
    // shared list.
    auto rowNames = [&registered](const auto& rows)
    { rows.ForEach([&registered](const auto& row) { registered.push_back(row.name); }); };
    using kelvo::api::ClassRows;
    rowNames(ClassRows<SCharacter>::Server());
    rowNames(ClassRows<SCharacter>::Both());
    rowNames(ClassRows<SPlayer>::Server());
    rowNames(ClassRows<SPlayer>::Both());
    // Each registered name must be in the table. Table names that are not registered are not
    // checked.
    for (const std::string& name : registered)
        EXPECT_EQ(named.count(name), 1u) << name;
    // The client's own camera offset is not a server method.
    EXPECT_EQ(Run("return tostring(c.SetCameraOffset)"), "nil");
}

// The character's network methods as the server runs them (a client's call reaches the same
// bodies): what each stores, and what it sends and how.
TEST_F(CharacterScriptTest, NetworkMethodsStoreAndRelay)
{
    // Handlers for Punch and Highlight are added to the package's event list, so the cases can
    // expect their entries.
    Run("Character.Subscribe('Punch', function(ch) table.insert(events, 'Punch') end) "
        "Character.Subscribe('Highlight', function(ch, on, e) table.insert(events, 'Highlight:' .. "
        "tostring(on)) end) "
        "return ''");
    KelvoCharacter& c = *character;
    // A quiet NaN for the gravity scale case, which must leave gravity enabled where a scale of 0
    // turns it off.
    const float nan = std::nanf("");
    struct Case
    {
        const char* name;
        std::function<void()> call;
        // How many messages the call records in total. Zero means the call stores only, or
        // refuses.
        int sends;        // messages sent
        // Byte length of the first message, or 0 where the length is not checked.
        std::size_t size; // of the first
        // The send flags of the first message. In the SetAimingAt pair, only the reliable call has
        // 8.
        int32_t flags;
        // Reads the character's state after the call. Cases with nothing to store return true.
        std::function<bool()> stored;
        const char* events;
    };
    const Case cases[] = {
        {"SetAxisTurn", [&] { c.SetAxisTurn(0.5f); }, 1, 16, 0, [&] { return c.Record.AxisTurn == 0.5f; },
         ""},
        {"MoveForward", [&] { c.MoveForward(1.0f); }, 1, 16, 8, [&] { return c.Record.ForwardInput == 1.0f; },
         ""},
        {"SetAimingAt unreliable",
         [&] {
             c.SetAimingAt(Vector{1, 2, 3}, false);
         },
         1, 0, 0, [&] { return c.Record.AimingAt.Z == 3.0f; }, ""},
        {"SetAimingAt reliable",
         [&] {
             c.SetAimingAt(Vector{1, 2, 4}, true);
         },
         1, 0, 8, [&] { return c.Record.AimingAt.Z == 4.0f; }, ""},
        {"SetGravityScale 0", [&] { c.SetGravityScale(0.0f); }, 1, 16, 8, [&] { return !c.IsGravityEnabled(); },
         ""},
        {"SetGravityScale NaN", [&] { c.SetGravityScale(nan); }, 1, 16, 8, [&] { return c.IsGravityEnabled(); },
         ""},
        {"SetCapsuleSize", [&] { c.SetCapsuleSize(50, 40); }, 1, 20, 8,
         [&] { return c.Record.CapsuleRadius == 50 && c.Record.CapsuleHalfHeight == 50; }, ""},
        {"SetBrakingSettings", [&] { c.SetBrakingSettings(1, 2, 3, 4, 5, 6); }, 1, 36, 8,
         [&] { return c.Record.Braking[5] == 6; }, ""},
        {"SetAccelerationSettings", [&] { c.SetAccelerationSettings(1, 2, 3, 4, 5, 6, 7); }, 1, 40, 8,
         [&] { return c.Record.Acceleration[6] == 7; }, ""},
        {"PlayAnimation unresolved", [&] { c.PlayAnimation("", 0, false, 0, 0, 1, false); }, 0, 0, 0,
         [] { return true; }, ""},
        {"PlayAnimation", [&] { c.PlayAnimation("/Game/A", 1, true, 0, 0, 1, false); }, 1, 7 + 34,
         8, // the name, then 34 bytes of header and values
         [] { return true; }, ""},
        {"StopAnimation empty", [&] { c.StopAnimation(""); }, 1, 16, 8, [] { return true; }, ""},
        {"SetCameraOffset",
         [&] {
             c.SetCameraOffset(Vector{1, 1, 1});
         },
         0, 0, 0, [] { return true; }, ""},
        {"Punch", [&] { c.Punch(1); }, 1, 13, 8, [] { return true; }, "Punch"},
        {"Jump", [&] { c.Jump(true); }, 1, 13, 8, [] { return true; }, ""},
        {"OnHighlight", [&] { c.OnHighlight(true, KelvoNetworkEntity{0}); }, 1, 17, 8, [] { return true; },
         "Highlight:true"},
        {"SetControlRotation",
         [&] {
             c.SetControlRotation(Rotator{0, 90, 0});
         },
         1, 0, 8, [&] { return c.GetControlRotation().Yaw == 90.0f; }, ""},
        {"SetMorphTarget", [&] { c.SetMorphTarget("smile", 0.5f); }, 1, 12 + 9 + 4, 8,
         [&] { return c.MorphTargets.at("smile") == 0.5f; }, ""},
        {"SetMesh empties hidden bones",
         [&]
         {
             // Hiding a bone and then changing the mesh sends two messages, and the new mesh
             // leaves no bone hidden.
             c.HideBone("head");
             c.SetMesh("/Game/M");
         },
         2, 0, 8, [&] { return c.HiddenBones.empty() && c.Mesh == "/Game/M"; }, ""},
    };
    for (const Case& k : cases)
    {
        Clear();
        k.call();
        // ASSERT, so the size and flags of message 0 are read only when the expected number of
        // messages exists.
        ASSERT_EQ(static_cast<int>(recorder.messages.size()), k.sends) << k.name;
        if (k.sends > 0)
        {
            if (k.size != 0)
            {
                EXPECT_EQ(recorder.messages[0].size(), k.size) << k.name;
            }
            EXPECT_EQ(recorder.flags[0], k.flags) << k.name;
        }
        // Runs even when nothing was sent, so a call that stores without relaying is still
        // checked.
        EXPECT_TRUE(k.stored()) << k.name;
        EXPECT_EQ(Run("return Events()"), k.events) << k.name;
    }
    // The warning logged by the SetCapsuleSize case, searched over the whole log.
    EXPECT_GE(FindLine("SetCapsuleSize: HalfHeight cannot be less than Radius!"), 0);
}
} // namespace character_scripts_tests
using namespace character_scripts_tests;

// A character attached to another actor stops walking (its clients are told), and walks again when
// it is let go, unless the detach destroyed it.
TEST_F(CharacterScriptTest, RidingOnAnotherActorStopsWalkingUntilLetGo)
{
    // Attaching c to another character turns its movement off and sends a call for c. A plain
    // Detach turns movement back on.
    EXPECT_EQ(Run("base = Character(Vector(100, 0, 0)) c:AttachTo(base) return tostring(c:IsMovementEnabled())"),
              "false");
    EXPECT_EQ(CallsOf(character->GetId()).empty(), false);
    EXPECT_EQ(Run("c:Detach() return tostring(c:IsMovementEnabled())"), "true");
    // With these extra attach arguments, the detach leaves c invalid rather than walking again.
    EXPECT_EQ(Run("c:AttachTo(base, 0, '', 0) c:Detach() return tostring(c:IsValid())"), "false");
}
