// The hand-held items through the real Lua engine: every row of the Weapon's blocks and of the
// shared item table is called once and read back (or its message or refusal checked); the
// holder's fire and reload reports, with their clamps, become messages and events in order.
#include "ApiTestSupport.h"

#include "entities/KelvoClasses.h"
#include "packages/KelvoPackage.h"
#include "scripting/api/ItemRows.h"
#include "scripting/api/SceneryRows.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <set>

namespace
{
using namespace kelvo::test;
using kelvo::api::ClassRows;
using kelvo::api::PickableRows;
using kelvo::api::ScriptObjects;

// The Lua world each test starts from. `try` runs a function under pcall and returns "ok" or the
// error text. `log` appends one space-joined line to the global `events` table. Because it walks
// its arguments with ipairs, it stops at the first nil, so callers pass tostring(...) for any
// value that may be nil. The four globals are the only objects of their classes this script makes,
// so the index-0 accessors below find them unless a class gets an earlier object.
const char* kItemWorld = R"(
function try(f, ...) local ok, e = pcall(f, ...) if ok then return "ok" end return tostring(e) end
events = {}
function log(...) local t = {} for i, v in ipairs({...}) do t[i] = tostring(v) end table.insert(events, table.concat(t, " ")) end
gun = Weapon(Vector(), Rotator(), "kelvo-world::SK_AK47")
nade = Grenade(Vector(), Rotator(), "kelvo-world::SM_Cube")
ch = Character(Vector(), Rotator())
car = Vehicle(Vector(), Rotator(), "kelvo-world::SK_None")
)";

// Every test gets the same world: the base fixture's setup, then the prelude loaded as package
// "itm". All EvalString calls run in that package and share its globals.
class ItemScriptTest : public ApiTest
{
  public:
    void SetUp() override
    {
        ApiTest::SetUp();
        // An ASSERT in SetUp ends the test before its body runs, and prints every logged line, so
        // a prelude that fails to load is not reported as a string of unrelated failures.
        ASSERT_NE(LoadScript("itm", kItemWorld), nullptr) << AllLines();
    }
    // Casting a reference throws std::bad_cast if the live entity is no KelvoWeapon. at(0) throws
    // std::out_of_range if no weapon object exists, so a broken world shows up as an exception
    // here rather than a null dereference later.
    static KelvoWeapon& Gun() { return dynamic_cast<KelvoWeapon&>(*ScriptObjects<SWeapon>().at(0)->GetLiveEntity()); }
    // The prelude's `ch`, which the tests use as the one holder, driver and grabber.
    static KelvoCharacter& Holder()
    {
        return dynamic_cast<KelvoCharacter&>(*ScriptObjects<SCharacter>().at(0)->GetLiveEntity());
    }
    // The weapon's method calls sent since `from`, as (method id, argument bytes).
    std::vector<std::pair<uint8_t, std::vector<uint8_t>>> Calls(std::size_t from) const { return Calls(Gun(), from); }
    // Picks entity `e`'s method calls out of the recorded messages from index `from` on. A call is
    // a message of at least 12 bytes whose byte 0 is 2, with the target id in bytes 4..7, the
    // method id in byte 8 and the arguments from byte 12 to the end. For example, a 20-byte call
    // to `e` yields its method id and 8 argument bytes. Order is kept, so tests can compare whole
    // sequences.
    std::vector<std::pair<uint8_t, std::vector<uint8_t>>> Calls(const KelvoEntity& e, std::size_t from) const
    {
        std::vector<std::pair<uint8_t, std::vector<uint8_t>>> out;
        for (std::size_t i = from; i < recorder.messages.size(); ++i)
        {
            const auto& m = recorder.messages[i];
            // memcpy reads the id without any alignment requirement, in the host's byte order. It
            // starts at 0, but only a message that passed the length check reaches the copy.
            uint32_t id = 0;
            // The length check comes before reading byte 8 or bytes 4..11, so short messages of
            // any kind are skipped instead of read past their end.
            if (m.size() < 12 || m[0] != 2) continue;
            std::memcpy(&id, m.data() + 4, 4);
            if (id == e.GetId()) out.emplace_back(m[8], std::vector<uint8_t>(m.begin() + 12, m.end()));
        }
        return out;
    }
    // The qualified call uses KelvoWeapon's own IdOf. The shared item methods (ReleaseUse,
    // DoAction) are looked up through KelvoPickable::IdOf instead, because the two tables number
    // different methods.
    static uint8_t Id(KelvoWeapon::Method m) { return Gun().KelvoWeapon::IdOf(m); }
    // The prelude's `car`. The cast and the index-0 lookup behave as in Gun().
    static KelvoVehicle& Car() { return dynamic_cast<KelvoVehicle&>(*ScriptObjects<SVehicle>().at(0)->GetLiveEntity()); }
    static uint8_t Id(KelvoVehicle::Method m) { return Car().KelvoVehicle::IdOf(m); }
};

// Appends each row's name in the order ForEach visits the rows. The generic lambda lets one
// template serve every row list, whatever the concrete row type, as long as the row has a `name`
// member.
template <class Rows> void AddNames(std::vector<std::string>& names, const Rows& rows)
{
    rows.ForEach([&names](const auto& row) { names.push_back(row.name); });
}

// The Weapon's server, head, server-pickable and tail rows drive the loop. Each row name must be a
// key of `cases`, and the first row without one stops the test. Cases run once each, in row order,
// against the same gun, so state left by one case is seen by later ones. The expected texts
// separate integers from floats: "40" is read back as an integer, while "4.0" comes back from a
// float getter. In the SetAmmoSettings case, (30, 1000) gives 30 to reload and a capacity of 30,
// and a third argument of 10 changes only the amount to reload: "30 30 10 30 1000".
TEST_F(ItemScriptTest, EveryWeaponAndItemRowDoesItsWork)
{
    // Each case runs in the package and returns a text: a setter followed by its read-back.
    const std::map<std::string, std::pair<const char*, const char*>> cases = {
        {"ClipCapacity", {"gun.ClipCapacity = 40 return tostring(gun.ClipCapacity)", "40"}},
        {"BaseDamage", {"gun.BaseDamage = 31 return tostring(gun:GetDamage())", "31"}},
        {"Spread", {"gun:SetSpread(2.5) return tostring(gun.Spread)", "2.5"}},
        {"Cadence", {"gun.Cadence = 0.25 return tostring(gun:GetCadence())", "0.25"}},
        {"SetClipCapacity", {"gun:SetClipCapacity(30) return tostring(gun:GetClipCapacity())", "30"}},
        {"SetDamage", {"gun:SetDamage(30) return tostring(gun.BaseDamage)", "30"}},
        {"SetSpread", {"gun:SetSpread(4) return tostring(gun:GetSpread())", "4.0"}},
        {"SetRecoil", {"gun:SetRecoil(0.5) return tostring(gun:GetRecoil())", "0.5"}},
        {"SetWallbangSettings",
         {"gun:SetWallbangSettings(80, 0.25) return gun:GetWallbangMaxDistance() .. ' ' .. "
          "gun:GetWallbangDamageMultiplier()",
          "80.0 0.25"}},
        {"SetSightFOVMultiplier", {"gun:SetSightFOVMultiplier(0.5) return tostring(gun:GetSightFOVMultiplier())", "0.5"}},
        {"SetCadence", {"gun:SetCadence(0.1) return string.format('%.2f', gun:GetCadence())", "0.10"}},
        {"SetAmmoClip", {"gun:SetAmmoClip(12) return tostring(gun:GetAmmoClip())", "12"}},
        {"SetAmmoBag", {"gun:SetAmmoBag(90) return tostring(gun:GetAmmoBag())", "90"}},
        {"SetSightTransform",
         {"gun:SetSightTransform(Vector(1, 2, 3), Rotator(0, 90, 0)) return gun:GetSightLocation().Z .. ' ' .. "
          "math.floor(gun:GetSightRotation().Yaw + 0.5)",
          "3.0 90"}},
        {"SetLeftHandTransform",
         {"gun:SetLeftHandTransform(Vector(4, 5, 6), Rotator(10, 0, 0)) return gun:GetLeftHandLocation().X .. ' ' .. "
          "gun:GetLeftHandRotation().Pitch",
          "4.0 10.0"}},
        {"SetBulletColor", {"gun:SetBulletColor(Color(0, 1, 0, 1)) return tostring(gun:GetBulletColor().G)", "1.0"}},
        {"SetRightHandOffset", {"gun:SetRightHandOffset(Vector(7, 0, 0)) return tostring(gun:GetRightHandOffset().X)", "7.0"}},
        {"SetParticlesBulletTrail",
         {"gun:SetParticlesBulletTrail('kelvo-world::P_Bullet_Trail') return gun:GetParticlesBulletTrail()",
          "kelvo-world::P_Bullet_Trail"}},
        {"SetParticlesBarrel", {"gun:SetParticlesBarrel('') return '[' .. gun:GetParticlesBarrel() .. ']'", "[]"}},
        {"SetParticlesShells",
         {"gun:SetParticlesShells('kelvo-world::P_Weapon_BarrelSmoke') return gun:GetParticlesShells()",
          "kelvo-world::P_Weapon_BarrelSmoke"}},
        {"SetSoundDry", {"gun:SetSoundDry('kelvo-world::A_EmptySound') return gun:GetSoundDry()", "kelvo-world::A_EmptySound"}},
        {"SetSoundLoad", {"gun:SetSoundLoad('kelvo-world::A_EmptySound') return gun:GetSoundLoad()", "kelvo-world::A_EmptySound"}},
        {"SetSoundUnload",
         {"gun:SetSoundUnload('kelvo-world::A_EmptySound') return gun:GetSoundUnload()", "kelvo-world::A_EmptySound"}},
        {"SetSoundZooming",
         {"gun:SetSoundZooming('kelvo-world::A_EmptySound') return gun:GetSoundZooming()", "kelvo-world::A_EmptySound"}},
        {"SetSoundAim", {"gun:SetSoundAim('kelvo-world::A_EmptySound') return gun:GetSoundAim()", "kelvo-world::A_EmptySound"}},
        {"SetSoundFireLastBullets",
         {"gun:SetSoundFireLastBullets('kelvo-world::A_EmptySound') return 'ok'", "ok"}},
        {"SetSoundFire", {"gun:SetSoundFire('kelvo-world::A_EmptySound') return gun:GetSoundFire()", "kelvo-world::A_EmptySound"}},
        {"SetAnimationReload", {"gun:SetAnimationReload('kelvo-world::A_AK47_Fire') return 'ok'", "ok"}},
        {"SetAnimationFire",
         {"gun:SetAnimationFire('kelvo-world::A_AK47_Fire') return gun:GetAnimationFire()", "kelvo-world::A_AK47_Fire"}},
        {"SetAnimationCharacterFire",
         {"gun:SetAnimationCharacterFire('kelvo-world::A_AK47_Fire') return gun:GetAnimationCharacterFire()",
          "kelvo-world::A_AK47_Fire"}},
        {"SetMagazineMesh",
         {"gun:SetMagazineMesh('kelvo-world::SM_AK47_Mag_Empty') return gun:GetMagazineMesh()",
          "kelvo-world::SM_AK47_Mag_Empty"}},
        {"SetHandlingMode", {"gun:SetHandlingMode(99) return tostring(gun:GetHandlingMode())", "99"}},
        {"SetUsageSettings",
         {"gun:SetUsageSettings(true, false) return tostring(gun:GetCanHoldUse()) .. ' ' .. "
          "tostring(gun:GetHoldReleaseUse())",
          "true false"}},
        {"SetBulletSettings",
         {"gun:SetBulletSettings(6, 1.5, 2, Color(1, 0, 0, 1)) return gun:GetBulletCount() .. ' ' .. "
          "gun:GetBulletColor().R",
          "6 1.0"}},
        {"SetAmmoSettings",
         {"gun:SetAmmoSettings(30, 1000) local a = gun:GetAmmoToReload() .. ' ' .. gun:GetClipCapacity() "
          "gun:SetAmmoSettings(30, 1000, 10) return a .. ' ' .. gun:GetAmmoToReload() .. ' ' .. gun:GetClipCapacity() .. "
          "' ' .. gun:GetAmmoBag()",
          "30 30 10 30 1000"}},
        {"Reload", {"return try(gun.Reload, gun)", "ok"}},
        // The shared item table.
        {"SetCrosshairSetting",
         {"gun:SetCrosshairSetting(7) local a = gun:GetValue('x') nade:SetCrosshairSetting(17) return 'ok'", "ok"}},
        {"SetCrosshairMaterial", {"return try(gun.SetCrosshairMaterial, gun, '')", "ok"}},
        {"GetAssetName", {"return gun:GetAssetName()", "kelvo-world::SK_AK47"}},
        {"GetHandler", {"return tostring(gun:GetHandler())", "nil"}},
        {"SetPickable", {"return try(gun.SetPickable, gun, false)", "ok"}},
        {"PullUse", {"return try(gun.PullUse, gun, 2)", "ok"}},
        {"ReleaseUse", {"return try(gun.ReleaseUse, gun)", "ok"}},
        {"SetAttachmentSettings", {"return try(gun.SetAttachmentSettings, gun, Vector(1, 2, 3))", "ok"}},
        {"AddStaticMeshAttached", {"return tostring(gun:AddStaticMeshAttached('m', 'kelvo-world::SM_Cube'))", "nil"}},
        {"AddSkeletalMeshAttached", {"return tostring(gun:AddSkeletalMeshAttached('s', 'kelvo-world::SK_AK47'))", "nil"}},
        {"RemoveStaticMeshAttached", {"return tostring(gun:RemoveStaticMeshAttached('m'))", "nil"}},
        {"RemoveSkeletalMeshAttached", {"return tostring(gun:RemoveSkeletalMeshAttached('s'))", "nil"}},
        {"SetMaterialTextureParameter", {"return try(gun.SetMaterialTextureParameter, gun, 't', '')", "ok"}},
        {"SetMaterialScalarParameter", {"return try(gun.SetMaterialScalarParameter, gun, 's', 1)", "ok"}},
        {"SetMaterialVectorParameter", {"return try(gun.SetMaterialVectorParameter, gun, 'v', Vector(1, 2, 3))", "ok"}},
        {"SetMaterialColorParameter", {"return try(gun.SetMaterialColorParameter, gun, 'c', Color(1, 0, 0, 1))", "ok"}},
        {"SetDefaultMaterial", {"return try(gun.SetDefaultMaterial, gun, 2)", "ok"}},
        {"SetMaterial", {"return try(gun.SetMaterial, gun, 'kelvo-world::M_Default_Masked_Lit')", "ok"}},
        {"ResetMaterial", {"return try(gun.ResetMaterial, gun)", "ok"}},
        {"SetPhysicalMaterial", {"return try(gun.SetPhysicalMaterial, gun, '')", "ok"}},
    };
    std::vector<std::string> rows;
    AddNames(rows, ClassRows<SWeapon>::Server());
    AddNames(rows, PickableRows<SWeapon>::Head());
    AddNames(rows, PickableRows<SWeapon>::Server());
    AddNames(rows, PickableRows<SWeapon>::Tail());
    std::set<std::string> getters;
    AddNames(rows, kelvo::api::RowList<>{});
    // The rows in `both` are never run. Their names must only show up somewhere in the Lua text of
    // the cases that were run.
    std::vector<std::string> both;
    AddNames(both, ClassRows<SWeapon>::Both());

    // The Lua sources of all run cases, joined into one string. The getter check searches it for
    // each name as a substring, so a name also counts when it is part of a longer call, for
    // example "GetAmmo" would be satisfied by "GetAmmoBag".
    std::string seenGetters;
    for (const std::string& row : rows)
    {
        const auto found = cases.find(row);
        ASSERT_NE(found, cases.end()) << row << " has no case";
        // EvalString returns the text the case's Lua returns. The row name is added to the failure
        // so a mismatch points at its row.
        EXPECT_EQ(EvalString("itm", found->second.first), found->second.second) << row;
        seenGetters += found->second.first;
    }
    // Every getter was read back by some case.
    for (const std::string& getter : both)
        EXPECT_NE(seenGetters.find(getter), std::string::npos) << getter << " is never read back";
    // The '.ClipCapacity' property case and the SetCrosshairSetting case must each log their
    // deprecation line. FindLine gives -1 when no logged line matches.
    EXPECT_NE(FindLine("Using deprecated '.ClipCapacity' Weapon's property! Please replace it with: "
                       "':SetClipCapacity()' or ':GetClipCapacity()'!"),
              -1);
    EXPECT_NE(FindLine("Using deprecated ':SetCrosshairSetting()' Weapon's method! Please replace it with: "
                       "':SetCrosshairMaterial()'!"),
              -1);
    // 17 is past the table: no crosshair.
    EXPECT_EQ(dynamic_cast<KelvoGrenade&>(*ScriptObjects<SGrenade>().at(0)->GetLiveEntity()).CrosshairMaterial, "");
    // SetSoundFireLastBullets and SetAnimationReload have no getter in the cases, which only
    // return 'ok'. Their effect is read from the weapon's record instead: LastBullets 1 and
    // ReloadPlayRate 1.0 after calls that passed only an asset. The next two lines check what
    // SetAttachmentSettings(Vector(1, 2, 3)) and SetPickable(false) stored.
    EXPECT_EQ(Gun().Record.LastBullets, 1);
    EXPECT_EQ(Gun().Record.ReloadPlayRate, 1.0f);
    EXPECT_EQ(Gun().Record.Item.AttachmentLocation, (Vector{1, 2, 3}));
    EXPECT_FALSE(Gun().Record.Item.CanBePickedUp);
}

TEST_F(ItemScriptTest, FireAndReloadReportsAreClampedRelayedInOrderAndFireTheirEvents)
{
    // The steps below need this start: the clip at 10 and the bag at 30, with the clip full at 15.
    // The subscriptions log each event with its checks as text, so the expected strings also fix
    // which of the two classes' events comes first.
    EvalString("itm", R"(
        gun:SetAmmoSettings(10, 30, 10, 15)
        Character.Subscribe("Fire", function(c, w) log("char fire", c == ch, w == gun) end)
        Weapon.Subscribe("Fire", function(w, c) log("weapon fire", w == gun, c == ch) end)
        Weapon.Subscribe("Reload", function(w, c, n) log("weapon reload", c == ch, n) end)
        Character.Subscribe("Reload", function(c, w, n) log("char reload", n) end)
        Weapon.Subscribe("PickUp", function(w, c) log("pickup", c == ch) end)
        return "")");
    KelvoWeapon& gun = Gun();
    // Fire and reload reports only make sense for a held weapon. The "pickup" line logged here is
    // cleared before the first step.
    Holder().PickUp(KelvoNetworkEntity{gun.GetId()}, false);
    EXPECT_EQ(EvalString("itm", "return tostring(gun:GetHandler() == ch)"), "true");

    // One report and everything it must cause: the record's clip and bag afterwards, the weapon
    // calls sent in order, and the comma-joined event log.
    struct Step
    {
        const char* Name;
        std::function<void()> Run;
        int32_t Clip, Bag;
        std::vector<std::pair<uint8_t, std::vector<uint8_t>>> Sent;
        const char* Events;
    };
    // SetAmmoClip's argument bytes are Le's bytes for the count followed by one byte for the flag,
    // 0 or 1. For example, clip(7, false) is Le<int32_t>({7}) and then a 0.
    const auto clip = [](int32_t n, bool flag) { return Le<int32_t>({n}) + std::vector<uint8_t>{uint8_t(flag)}; };
    // Worked values. Fire(7) on a clip of 10 leaves 7. Fire(29) cannot raise the clip, so it stays
    // 7 and 7 is relayed. OnReload(5) moves 5 from the bag: 7→12 and 30→25. OnReload(100) fits
    // only 3 under the capacity of 15: 12→15, 25→22, and 3 is reported. OnReload(-50) moves 0, yet
    // still sends the clip, the bag and OnReload(0) and fires both reload events.
    const Step steps[] = {
        {"a shot", [&] { gun.Fire(7); }, 7, 30,
         {{Id(KelvoWeapon::Method::SetAmmoClip), clip(7, false)}, {Id(KelvoWeapon::Method::Fire), Le<int32_t>({7})}},
         "char fire true true,weapon fire true true"},
        {"a shot that claims more than the clip holds", [&] { gun.Fire(29); }, 7, 30,
         {{Id(KelvoWeapon::Method::SetAmmoClip), clip(7, false)}, {Id(KelvoWeapon::Method::Fire), Le<int32_t>({7})}},
         "char fire true true,weapon fire true true"},
        {"a reload", [&] { gun.OnReload(5); }, 12, 25,
         {{Id(KelvoWeapon::Method::SetAmmoClip), clip(12, false)},
          {Id(KelvoWeapon::Method::SetAmmoBag), Le<int32_t>({25})},
          {Id(KelvoWeapon::Method::OnReload), Le<int32_t>({5})}},
         "weapon reload true 5,char reload 5"},
        {"a reload past the capacity takes what fits", [&] { gun.OnReload(100); }, 15, 22,
         {{Id(KelvoWeapon::Method::SetAmmoClip), clip(15, false)},
          {Id(KelvoWeapon::Method::SetAmmoBag), Le<int32_t>({22})},
          {Id(KelvoWeapon::Method::OnReload), Le<int32_t>({3})}},
         "weapon reload true 3,char reload 3"},
        {"a negative reload moves nothing", [&] { gun.OnReload(-50); }, 15, 22,
         {{Id(KelvoWeapon::Method::SetAmmoClip), clip(15, false)},
          {Id(KelvoWeapon::Method::SetAmmoBag), Le<int32_t>({22})},
          {Id(KelvoWeapon::Method::OnReload), Le<int32_t>({0})}},
         "weapon reload true 0,char reload 0"},
    };
    // Steps run in array order and build on each other's clip and bag.
    for (const Step& s : steps)
    {
        // Each step starts with an empty Lua log and a fresh message mark, so it sees only its own
        // events and weapon calls.
        EvalString("itm", "events = {} return ''");
        const std::size_t before = recorder.messages.size();
        s.Run();
        EXPECT_EQ(gun.Record.AmmoClip, s.Clip) << s.Name;
        EXPECT_EQ(gun.Record.AmmoBag, s.Bag) << s.Name;
        // Whole-vector equality: an extra, missing or reordered call fails the step.
        EXPECT_EQ(Calls(before), s.Sent) << s.Name;
        EXPECT_EQ(EvalString("itm", "return table.concat(events, ',')"), s.Events) << s.Name;
    }
}

TEST_F(ItemScriptTest, HeldItemsRefuseMovementAndEndTimedUses)
{
    KelvoWeapon& gun = Gun();
    // Free: a use needs a holder.
    gun.PullUse(true, 1.5f);
    // With no holder, the PullUse above changes nothing.
    EXPECT_FALSE(gun.InUse);
    EvalString("itm", R"(Weapon.Subscribe("ReleaseUse", function(w, c) log("release", c == ch) end)
                         Weapon.Subscribe("Drop", function(w, c, f) log("drop", c == ch, f) end)
                         Character.Subscribe("Drop", function(c, w, f) log("char drop", w == gun, f) end)
                         return "")");
    // The subscriptions are made before the pickup and never cleared, so the final log also holds
    // the release from the timed use below.
    Holder().PickUp(KelvoNetworkEntity{gun.GetId()}, false);
    // A held item takes its holder's authority player, and IsNetworkDistributed turns false.
    EXPECT_EQ(gun.GetAuthorityPlayer(), Holder().GetAuthorityPlayer());
    EXPECT_FALSE(gun.IsNetworkDistributed());
    // While held, TranslateTo and RotateTo return false. The translate refusal is also logged.
    EXPECT_FALSE(gun.TranslateTo({1, 1, 1}, 1, 1));
    EXPECT_NE(FindLine("Can't Translate an Actor if it's Picked Up!"), -1);
    EXPECT_FALSE(gun.RotateTo({1, 1, 1}, 1, 1));
    // The flag decides: with true the move is ignored while the item is held, with false it is
    // applied.
    gun.SetLocation({5, 5, 5}, true);
    EXPECT_NE(gun.GetLocation(), (Vector{5, 5, 5}));
    gun.SetLocation({5, 5, 5}, false);
    EXPECT_EQ(gun.GetLocation(), (Vector{5, 5, 5}));

    // A 1.5 s use on a held gun, ended by ticks of 0.5 s. It is still in use before each of the
    // three ticks and ends on the third, when 1.5 s have passed.
    gun.PullUse(true, 1.5f);
    const std::size_t before = recorder.messages.size();
    for (int tick = 1; tick <= 3; ++tick)
    {
        EXPECT_TRUE(gun.InUse) << tick;
        gun.Tick(0.5f);
    }
    EXPECT_FALSE(gun.InUse);
    // Ending the use resets UseValue to -1.
    EXPECT_EQ(gun.UseValue, -1.0f);
    const uint8_t release = gun.KelvoPickable::IdOf(KelvoPickable::Method::ReleaseUse);
    // Over the three ticks the weapon sent exactly one call: ReleaseUse with the single argument
    // byte 1.
    EXPECT_EQ(Calls(before), (std::vector<std::pair<uint8_t, std::vector<uint8_t>>>{{release, {1}}}));
    // Destroying a held item drops it first.
    EXPECT_EQ(EvalString("itm", "gun:Destroy() return table.concat(events, ',')"),
              "release true,drop true false,char drop true false");
}

// A holder whose AttemptReload handler returns false vetoes the reload. The Lua call still
// succeeds but sends no weapon message.
TEST_F(ItemScriptTest, AReloadTheHolderRefusesSendsNothing)
{
    EvalString("itm", R"(Character.Subscribe("AttemptReload", function(c, w) return false end) return "")");
    Holder().PickUp(KelvoNetworkEntity{Gun().GetId()}, false);
    const std::size_t before = recorder.messages.size();
    EXPECT_EQ(EvalString("itm", "return try(gun.Reload, gun)"), "ok");
    // The mark `before` is kept for the second check too. That check expects exactly one call
    // since then, which proves the vetoed reload and the Drop sent the gun nothing.
    EXPECT_TRUE(Calls(before).empty());
    // Nobody holds it: the action goes straight to the clients.
    Holder().Drop(false);
    EvalString("itm", "gun:Reload() return ''");
    const uint8_t action = Gun().KelvoPickable::IdOf(KelvoPickable::Method::DoAction);
    // Unheld, Reload is sent as the shared DoAction method with the single argument byte 0.
    EXPECT_EQ(Calls(before), (std::vector<std::pair<uint8_t, std::vector<uint8_t>>>{{action, {0}}}));
}

// Each vehicle row runs its Lua with the log cleared first. When `Expected` is non-empty, the
// car's calls must equal it exactly. An empty `Expected` skips the message check; it does not mean
// nothing was sent. `Check` then inspects the live vehicle. Omitted arguments show up as defaults
// in the sent bytes. For example, SetEngineSetup(5000) sends 5000 followed by 1, 0.15, 2 and 0.35.
TEST_F(ItemScriptTest, EveryVehicleRowStoresAndRelaysItsSetup)
{
    using Sent = std::vector<std::pair<uint8_t, std::vector<uint8_t>>>;
    using M = KelvoVehicle::Method;
    // Lua is run as a statement list. A failing assert inside it makes the run return something
    // other than 'ok'.
    struct Case
    {
        const char* Lua;
        Sent Expected; // the vehicle's messages
        std::function<void(KelvoVehicle&)> Check;
    };
    // The bytes Le gives for a list of floats, used to spell out the expected setup arguments.
    const auto f = [](std::initializer_list<float> v) { return Le<float>(v); };
    const std::map<std::string, Case> cases = {
        {"SetEngineSetup", {"car:SetEngineSetup(5000)", {{Id(M::SetEngineSetup), f({5000, 1, 0.15f, 2, 0.35f})}},
                            [](KelvoVehicle& v) { EXPECT_EQ(v.Record.Engine[0], 5000.0f); }}},
        {"SetVehicleSetup", {"car:SetVehicleSetup()", {{Id(M::SetVehicleSetup), f({0.3f, 6, 10, 6, 10, 12, 12, 2.5f, 5})}},
                             nullptr}},
        {"SetDifferentialSetup",
         {"car:SetDifferentialSetup(9)", {{Id(M::SetDifferentialSetup), Le<int32_t>({9}) + f({0.45f, 0.5f, 0.5f, 1.3f, 1.3f, 1.3f})}},
          [](KelvoVehicle& v) { EXPECT_EQ(v.Record.DifferentialType, 9); }}},
        {"SetTransmissionSetup",
         {"car:SetTransmissionSetup(false)", {{Id(M::SetTransmissionSetup), std::vector<uint8_t>{0} + f({0.5f, 2, 4, 10})}},
          [](KelvoVehicle& v) { EXPECT_FALSE(v.Record.TransmissionFlag); }}},
        {"SetSteeringWheelSetup", {"car:SetSteeringWheelSetup(Vector(), 3)", {}, [](KelvoVehicle& v) {
                                       EXPECT_EQ(v.Record.SteeringWheelValue, 3.0f);
                                   }}},
        {"SetHeadlightsSetup", {"car:SetHeadlightsSetup(Vector())", {}, [](KelvoVehicle& v) {
                                    EXPECT_EQ(v.Record.HeadlightsColor, (Color{1.0f, 0.86f, 0.5f, 0.0f}));
                                }}},
        {"SetTaillightsSetup", {"car:SetTaillightsSetup(Vector(0, 0, 5))", {}, [](KelvoVehicle& v) {
                                    EXPECT_EQ(v.Record.TaillightsLocation, (Vector{0, 0, 5}));
                                }}},
        {"SetWheel",
         {"car:SetWheel(4, 'x') car:SetWheel(3, string.rep('n', 40))", {}, [](KelvoVehicle& v) {
              // Wheel index 4 is refused with this message. Index 3 keeps only the first 31
              // characters of a 40-character bone name and gets defaults for the parameters and
              // flags left unset.
              EXPECT_NE(FindLine("Invalid Wheel index (must be between 0-3)!"), -1);
              EXPECT_EQ(std::string(v.Record.Wheels[3].BoneName), std::string(31, 'n'));
              EXPECT_EQ(v.Record.Wheels[3].Parameters[14], 3000.0f);
              EXPECT_TRUE(v.Record.Wheels[3].Flags[0]);
          }}},
        {"SetDoor", {"car:SetDoor(1, Vector(), Vector(), Rotator(), 1, 2) car:SetDoor(2, Vector(), Vector(), Rotator(), 1, 2) "
                     "car:SetDoor(1, Vector(), Vector(), Rotator(), 3, 4)",
                     {}, [](KelvoVehicle& v) {
                         // Setting door 1 again removes its first entry and appends the new one
                         // after door 2: two doors, index 2 then 1, and the second carries the new
                         // 3.0.
                         ASSERT_EQ(v.Doors.size(), 2u);
                         EXPECT_EQ(v.Doors[0].DoorIndex, 2);
                         EXPECT_EQ(v.Doors[1].DoorIndex, 1);
                         EXPECT_EQ(v.Doors[1].Argument5, 3.0f);
                     }}},
        {"SetHornSound", {"car:SetHornSound('')", {{Id(M::SetHornSound), Le<int32_t>({0})}}, nullptr}},
        {"Horn", {"car:Subscribe('Horn', function(v, on) log('horn', on) end) car:Horn(false)",
                  {{Id(M::Horn), {0}}},
                  [](KelvoVehicle&) { EXPECT_EQ(EvalString("itm", "return table.concat(events, ',')"), "horn false"); }}},
        {"RecreatePhysics", {"car:RecreatePhysics()", {{Id(M::RecreatePhysics), {}}}, nullptr}},
        {"SetEngineStarted", {"car:SetEngineStarted(true)", {{Id(M::SetEngineStarted), {1}}},
                              [](KelvoVehicle& v) { EXPECT_TRUE(v.Record.EngineStarted); }}},
        {"SetAutoStartEngine", {"car:SetAutoStartEngine(false)", {{Id(M::SetbAutoStartEngine), {0}}},
                                [](KelvoVehicle& v) { EXPECT_FALSE(v.Record.AutoStartEngine); }}},
        {"GetPassenger", {"assert(car:GetPassenger(0) == nil)", {}, nullptr}},
        {"GetPassengers", {"assert(#car:GetPassengers() == 0)", {}, nullptr}},
        {"GetAssetName", {"assert(car:GetAssetName() == 'kelvo-world::SK_None')", {}, nullptr}},
        {"AddStaticMeshAttached", {"car:AddStaticMeshAttached('m', 'kelvo-world::SM_Cube')", {}, [](KelvoVehicle& v) {
                                       EXPECT_EQ(v.AttachedStaticMeshes.count("m"), 1u);
                                   }}},
        {"AddSkeletalMeshAttached", {"car:AddSkeletalMeshAttached('s', 'kelvo-world::SK_None')", {}, nullptr}},
        {"RemoveStaticMeshAttached", {"car:RemoveStaticMeshAttached('m')", {}, nullptr}},
        {"RemoveSkeletalMeshAttached", {"car:RemoveSkeletalMeshAttached('s')", {}, nullptr}},
        {"SetMaterialTextureParameter", {"car:SetMaterialTextureParameter('t', '')", {}, nullptr}},
        {"SetMaterialScalarParameter", {"car:SetMaterialScalarParameter('s', 2)", {}, [](KelvoVehicle& v) {
                                            EXPECT_EQ(v.ScalarParameters.at("s"), 2.0f);
                                        }}},
        {"SetMaterialVectorParameter", {"car:SetMaterialVectorParameter('v', Vector(1, 2, 3))", {}, nullptr}},
        {"SetMaterialColorParameter", {"car:SetMaterialColorParameter('c', Color(1, 0, 0, 1))", {}, nullptr}},
        {"SetMaterial", {"car:SetMaterial('kelvo-world::M_Default_Masked_Lit')", {}, nullptr}},
        {"SetPhysicalMaterial", {"car:SetPhysicalMaterial('')", {}, nullptr}},
        {"SetDefaultMaterial", {"car:SetDefaultMaterial(2)", {}, nullptr}},
        {"ResetMaterial", {"car:ResetMaterial()", {}, nullptr}},
    };
    std::vector<std::string> rows;
    AddNames(rows, ClassRows<SVehicle>::Server());
    AddNames(rows, ClassRows<SVehicle>::Both());
    // GetRPM is not a server-side method, so the server table has no such field.
    EXPECT_EQ(EvalString("itm", "return tostring(car.GetRPM)"), "nil");
    for (const std::string& row : rows)
    {
        const auto found = cases.find(row);
        ASSERT_NE(found, cases.end()) << row << " has no case";
        const std::size_t before = recorder.messages.size();
        // The case text returns nothing itself. The appended return gives 'ok' only when no
        // statement raised an error.
        EXPECT_EQ(EvalString("itm", std::string("events = {} ") + found->second.Lua + " return 'ok'"), "ok") << row;
        if (!found->second.Expected.empty())
        {
            EXPECT_EQ(Calls(Car(), before), found->second.Expected) << row;
        }
        // The Check runs after the message comparison, on the live vehicle as the case left it.
        if (found->second.Check) found->second.Check(Car());
    }
    // The Horn case's car-level subscription outlives the case, so Horn(true) logs through it.
    EXPECT_EQ(EvalString("itm", "events = {} car:Horn(true) return table.concat(events, ',')"), "horn true");
}

TEST_F(ItemScriptTest, SeatsHandTheVehicleToItsDriverAndBackToTheBalancer)
{
    EvalString("itm", R"(
        Vehicle.Subscribe("CharacterEntered", function(v, c, s) log("entered", c == ch, s) end)
        Character.Subscribe("EnterVehicle", function(c, v, s) log("enter", v == car, s) end)
        Vehicle.Subscribe("CharacterLeft", function(v, c, s) log("left", s) end)
        Character.Subscribe("LeaveVehicle", function(c, v, s) log("leave", s) end)
        return "")");
    KelvoVehicle& car = Car();
    KelvoCharacter& rider = Holder();
    const uint32_t before = car.GetAuthorityPlayer();
    // The car starts with authority player 0 and the rider with player 77, so the tests below can
    // tell which player the car ends up with.
    car.SetHasNetworkAuthority(true, 0, 0);
    rider.SetHasNetworkAuthority(true, 77, 0);
    // A passenger: the balancer lets go, the authority stays.
    car.CharacterEntered(rider, 2);
    // Seat 2 is a passenger seat: IsNetworkDistributed turns false, but the car's authority player
    // stays 0.
    EXPECT_FALSE(car.IsNetworkDistributed());
    EXPECT_EQ(car.GetAuthorityPlayer(), 0u);
    // The driver: its player simulates the vehicle and the engine starts by itself.
    car.CharacterEntered(rider, 0);
    // Seat 0 is the driver's: the car takes the rider's player 77, and the engine is started
    // without a SetEngineStarted call.
    EXPECT_EQ(car.GetAuthorityPlayer(), 77u);
    EXPECT_TRUE(car.Record.EngineStarted);
    // The same character is counted in both seats it entered, 0 and 2, so the passenger count is
    // 2.
    EXPECT_EQ(EvalString("itm", "return tostring(car:GetPassenger(0) == ch) .. ' ' .. #car:GetPassengers()"), "true 2");
    // Leaving the driver's seat stops the engine. The car stays undistributed while seat 2 is
    // taken, and becomes distributed again only when the last seat empties.
    car.CharacterLeft(rider, 0);
    EXPECT_FALSE(car.Record.EngineStarted);
    EXPECT_FALSE(car.IsNetworkDistributed());
    car.CharacterLeft(rider, 2);
    EXPECT_TRUE(car.IsNetworkDistributed());
    car.CharacterLeft(rider, 5); // an empty seat: nothing
    // Each entry and each exit fires the Vehicle event before the Character one, each with its
    // seat number. Leaving the empty seat 5 adds nothing.
    EXPECT_EQ(EvalString("itm", "return table.concat(events, ',')"),
              "entered true 2,enter true 2,entered true 0,enter true 0,left 0,leave 0,left 2,leave 2");
    (void)before;
}

TEST_F(ItemScriptTest, AThrownGrenadeArmsOnceAndExplodesWhenItsFuseRunsOut)
{
    // A 1.5 s fuse. Throw, Explode and Drop are logged to check that arming happens once and in
    // which order the events fire.
    EvalString("itm", R"(
        nade:SetTimeToExplode(1.5)
        Grenade.Subscribe("Throw", function(g, c) log("throw", c == ch) end)
        Grenade.Subscribe("Explode", function(g) log("explode", g == nade) end)
        Grenade.Subscribe("Drop", function(g, c, f) log("drop", f) end)
        return "")");
    auto& nade = dynamic_cast<KelvoGrenade&>(*ScriptObjects<SGrenade>().at(0)->GetLiveEntity());
    // Released by nobody: not armed.
    EXPECT_EQ(EvalString("itm", "nade:ReleaseUse() return tostring(#events)"), "0");
    EXPECT_FALSE(nade.CountingDown);
    Holder().PickUp(KelvoNetworkEntity{nade.GetId()}, false);
    // The second release is a no-op: the final log holds exactly one throw. The throw drops the
    // grenade, so it has no holder afterwards.
    EvalString("itm", "nade:ReleaseUse() nade:ReleaseUse() return ''");
    EXPECT_TRUE(nade.CountingDown);
    EXPECT_EQ(nade.GetHolder(), nullptr);
    const std::size_t before = recorder.messages.size();
    // The fuse counts in ticks: after 1.0 s the grenade is still alive, and the tick that reaches
    // 1.5 s destroys it. Its first call after the mark is Explode, with no argument bytes.
    nade.Tick(1.0f);
    EXPECT_FALSE(nade.IsBeingDestroyed());
    nade.Tick(0.5f);
    EXPECT_TRUE(nade.IsBeingDestroyed());
    const uint8_t explode = nade.KelvoGrenade::IdOf(KelvoGrenade::Method::Explode);
    EXPECT_EQ(Calls(nade, before).at(0), (std::pair<uint8_t, std::vector<uint8_t>>{explode, {}}));
    // The drop is logged before the throw, then the explosion.
    EXPECT_EQ(EvalString("itm", "return table.concat(events, ',')"), "drop false,throw true,explode true");
}

// Items with nothing to count down leave the entity tick; a timed use or an armed fuse must bring
// them back, through the world's tick rather than a direct call.
TEST_F(ItemScriptTest, IdleItemsComeBackToTheTickWhenUsedOrArmed)
{
    // The direct Tick calls above are replaced here by the world's EntityTick, so an item must be
    // back in the ticking set to make progress.
    KelvoWeapon& gun = Gun();
    auto& nade = dynamic_cast<KelvoGrenade&>(*ScriptObjects<SGrenade>().at(0)->GetLiveEntity());
    // Three idle world ticks of 0.1 s each run while nothing is pending on either item.
    EvalString("itm", "nade:SetTimeToExplode(0.5) return ''");
    for (int tick = 0; tick < 3; ++tick)
        kelvo::entities::EntityTick(0.1f);

    Holder().PickUp(KelvoNetworkEntity{gun.GetId()}, false);
    gun.PullUse(true, 0.5f);
    // The bound of 3 keeps the loop finite, and the loop stops once the use ends. A 0.5 s use ends
    // on the second 0.3 s tick.
    for (int tick = 0; tick < 3 && gun.InUse; ++tick)
        kelvo::entities::EntityTick(0.3f);
    EXPECT_FALSE(gun.InUse);

    // The gun is dropped before the grenade is picked up, so the same character holds one item at
    // a time.
    Holder().Drop(false);
    Holder().PickUp(KelvoNetworkEntity{nade.GetId()}, false);
    EvalString("itm", "nade:ReleaseUse() return ''");
    ASSERT_TRUE(nade.CountingDown);
    // The 0.5 s fuse set above is reached on the second 0.3 s tick, well within the bound.
    for (int tick = 0; tick < 3 && !nade.IsBeingDestroyed(); ++tick)
        kelvo::entities::EntityTick(0.3f);
    EXPECT_TRUE(nade.IsBeingDestroyed());
}

TEST_F(ItemScriptTest, GrenadeAndMeleeSettersKeepAndRelayTheirValues)
{
    // SetDamage with only the base damage fills the rest with defaults: base 80, outer radius
    // 1000.
    EXPECT_EQ(EvalString("itm", "nade:SetDamage(80) return nade:GetBaseDamage() .. ' ' .. nade:GetDamageOuterRadius()"),
              "80.0 1000.0");
    const std::size_t before = recorder.messages.size();
    // The deprecated property still stores the value, but the empty Calls check below shows it
    // sends the grenade no message.
    EXPECT_EQ(EvalString("itm", "nade.DamageOuterRadius = 5 return tostring(nade:GetDamageOuterRadius())"), "5.0");
    auto& nade = dynamic_cast<KelvoGrenade&>(*ScriptObjects<SGrenade>().at(0)->GetLiveEntity());
    EXPECT_TRUE(Calls(nade, before).empty());
    EXPECT_NE(FindLine("Using deprecated '.DamageOuterRadius' Grenade's property! Please replace it with ':SetDamage()'!"), -1);
    // The ThrowForce property sets and reads back with no deprecation check.
    EXPECT_EQ(EvalString("itm", "nade.ThrowForce = 7 return tostring(nade:GetThrowForce())"), "7.0");
    // A fresh Melee, set and read in one run. An empty animation name reads back as an empty
    // string, shown here between brackets.
    EXPECT_EQ(EvalString("itm", R"(
        local m = Melee(Vector(), Rotator(), "kelvo-world::SM_Cube")
        m:SetBaseDamage(12) m:SetCooldown(0.5) m:SetDamageSettings(1, 2)
        m:SetSoundUse("kelvo-world::A_EmptySound") m:SetAnimationCharacterUse("")
        return m:GetBaseDamage() .. " " .. m:GetCooldown() .. " " .. m:GetSoundUse() .. " [" .. m:GetAnimationCharacterUse() .. "]")"),
              "12.0 0.5 kelvo-world::A_EmptySound []");
}

TEST_F(ItemScriptTest, EveryBuiltInWeaponAndVehicleFactoryBuildsItsEntity)
{
    // Both packages' factory tables are run, collecting "name: error" for each failure. In Lua a
    // string is truthy even when empty, so the result is "" only if more than 10 entities were
    // built and none failed. It is the failure list if more than 10 were built and some failed, or
    // "only N" otherwise.
    EXPECT_EQ(EvalString("itm", R"(
        Package.RequirePackage("kelvo-world-weapons")
        Package.RequirePackage("kelvo-world-vehicles")
        local failed, built = {}, 0
        for _, list in ipairs({KelvoWorldWeapons, KelvoWorldVehicles}) do
            for name, factory in pairs(list) do
                local ok, e = pcall(factory, Vector(), Rotator())
                if ok then built = built + 1 else table.insert(failed, name .. ": " .. tostring(e)) end
            end
        end
        return built > 10 and table.concat(failed, "; ") or ("only " .. built))"),
              "");
}

TEST_F(ItemScriptTest, AGrabbedPropGoesToItsGrabbersPlayerAndRefusesMovesUntilReleased)
{
    EvalString("itm", R"(
        box = Prop(Vector(), Rotator(), "kelvo-world::SM_Cube")
        Prop.Subscribe("Grab", function(p, c) log("grab", c == ch) end)
        Character.Subscribe("GrabProp", function(c, p) log("grabprop", p == box) end)
        Prop.Subscribe("UnGrab", function(p, c) log("ungrab", c == ch) end)
        Character.Subscribe("UnGrabProp", function(c, p) log("ungrabprop", p == box) end)
        return "")");
    // back() picks the prop just made by this script, whatever props exist before it.
    auto& box = dynamic_cast<KelvoProp&>(*ScriptObjects<SProp>().back()->GetLiveEntity());
    // The grabber gets authority player 42, so the prop's handover can be told apart.
    Holder().SetHasNetworkAuthority(true, 42, 0);
    box.OnGrab(Holder());
    // A grabbed prop takes its grabber's player and IsNetworkDistributed turns false.
    EXPECT_EQ(box.GetAuthorityPlayer(), 42u);
    EXPECT_FALSE(box.IsNetworkDistributed());
    // While grabbed, TranslateTo is refused with this logged message, and SetLocation with true is
    // ignored.
    EXPECT_FALSE(box.TranslateTo({1, 1, 1}, 1, 1));
    EXPECT_NE(FindLine("Can't Translate a Prop if it's being grabbed!"), -1);
    box.SetLocation({3, 3, 3}, true);
    EXPECT_NE(box.GetLocation(), (Vector{3, 3, 3}));
    // Releasing the grab makes the prop distributed again and accepts moves.
    box.OnUnGrab(false);
    EXPECT_TRUE(box.IsNetworkDistributed());
    EXPECT_TRUE(box.TranslateTo({1, 1, 1}, 1, 1));
    EXPECT_EQ(EvalString("itm", "return table.concat(events, ',')"), "grab true,grabprop true,ungrab true,ungrabprop true");
}

// The Grenade, Melee and Prop blocks row by row (the shared item table is walked with the Weapon's):
// each case reads back, or checks the message or refusal of, its row.
TEST_F(ItemScriptTest, EveryGrenadeMeleeAndPropRowDoesItsWork)
{
    // A Melee and a Prop for their own rows. The grenade is the prelude's `nade`.
    EvalString("itm", R"(
        knife = Melee(Vector(), Rotator(), "kelvo-world::SM_Cube")
        box = Prop(Vector(), Rotator(), "kelvo-world::SM_Cube")
        return "")");
    // Keys carry the class name because row names such as GetAssetName repeat across classes. The
    // getter cases expect values left by the setter cases run before them. For example,
    // SetDamage(70, 5, 100, 900, 1) leaves base 70, minimum 5, inner 100, outer 900 and falloff 1.
    const std::map<std::string, std::pair<const char*, const char*>> cases = {
        {"Grenade.BaseDamage", {"nade.BaseDamage = 60 return tostring(nade.BaseDamage)", "60.0"}},
        {"Grenade.MinimumDamage", {"nade.MinimumDamage = 3 return tostring(nade:GetMinimumDamage())", "3.0"}},
        {"Grenade.DamageInnerRadius", {"nade.DamageInnerRadius = 4 return tostring(nade.DamageInnerRadius)", "4.0"}},
        {"Grenade.DamageOuterRadius", {"nade.DamageOuterRadius = 9 return tostring(nade:GetDamageOuterRadius())", "9.0"}},
        {"Grenade.DamageFalloff", {"nade.DamageFalloff = 2 return tostring(nade:GetDamageFalloff())", "2.0"}},
        {"Grenade.TimeToExplode", {"nade.TimeToExplode = 5 return tostring(nade.TimeToExplode)", "5.0"}},
        {"Grenade.ThrowForce", {"nade.ThrowForce = 8 return tostring(nade.ThrowForce)", "8.0"}},
        {"Grenade.SetDamage",
         {"nade:SetDamage(70, 5, 100, 900, 1) return nade:GetBaseDamage() .. ' ' .. nade:GetDamageInnerRadius()",
          "70.0 100.0"}},
        {"Grenade.SetTimeToExplode", {"nade:SetTimeToExplode(2) return tostring(nade:GetTimeToExplode())", "2.0"}},
        {"Grenade.SetThrowForce", {"nade:SetThrowForce(3) return tostring(nade:GetThrowForce())", "3.0"}},
        {"Grenade.GetBaseDamage", {"return tostring(nade:GetBaseDamage())", "70.0"}},
        {"Grenade.GetMinimumDamage", {"return tostring(nade:GetMinimumDamage())", "5.0"}},
        {"Grenade.GetDamageInnerRadius", {"return tostring(nade:GetDamageInnerRadius())", "100.0"}},
        {"Grenade.GetDamageOuterRadius", {"return tostring(nade:GetDamageOuterRadius())", "900.0"}},
        {"Grenade.GetDamageFalloff", {"return tostring(nade:GetDamageFalloff())", "1.0"}},
        {"Grenade.GetTimeToExplode", {"return tostring(nade:GetTimeToExplode())", "2.0"}},
        {"Grenade.GetThrowForce", {"return tostring(nade:GetThrowForce())", "3.0"}},
        // Last: the grenade goes.
        {"Grenade.Explode", {"nade:Explode() return tostring(nade:IsValid())", "false"}},
        {"Melee.SetAnimationCharacterUse",
         {"knife:SetAnimationCharacterUse('kelvo-world::A_AK47_Fire') return knife:GetAnimationCharacterUse()",
          "kelvo-world::A_AK47_Fire"}},
        {"Melee.SetSoundUse", {"knife:SetSoundUse('') return '[' .. knife:GetSoundUse() .. ']'", "[]"}},
        {"Melee.SetBaseDamage", {"knife:SetBaseDamage(25) return tostring(knife:GetBaseDamage())", "25.0"}},
        {"Melee.SetDamageSettings", {"return try(knife.SetDamageSettings, knife, 0.5, 1)", "ok"}},
        {"Melee.SetCooldown", {"knife:SetCooldown(1.5) return tostring(knife:GetCooldown())", "1.5"}},
        {"Melee.GetAnimationCharacterUse", {"return knife:GetAnimationCharacterUse()", "kelvo-world::A_AK47_Fire"}},
        {"Melee.GetSoundUse", {"return '[' .. knife:GetSoundUse() .. ']'", "[]"}},
        {"Melee.GetBaseDamage", {"return tostring(knife:GetBaseDamage())", "25.0"}},
        {"Melee.GetCooldown", {"return tostring(knife:GetCooldown())", "1.5"}},
        {"Prop.SetGrabbable", {"box:SetGrabbable(false) return tostring(box:IsGrabbable())", "false"}},
        {"Prop.SetPhysicsDamping", {"return try(box.SetPhysicsDamping, box, 0.5, 2)", "ok"}},
        {"Prop.GetAssetName", {"return box:GetAssetName()", "kelvo-world::SM_Cube"}},
        {"Prop.GetHandler", {"ch:GrabProp(box) return tostring(box:GetHandler() == ch)", "true"}},
        {"Prop.IsGrabbable", {"box:SetGrabbable(true) return tostring(box:IsGrabbable())", "true"}},
    };
    std::vector<std::string> rows;
    // Collects one row list's names and prefixes each with its class and a dot, matching the keys
    // above.
    const auto add = [&rows](const std::string& cls, const auto& tuple) {
        std::vector<std::string> names;
        AddNames(names, tuple);
        for (const std::string& n : names) rows.push_back(cls + "." + n);
    };
    add("Grenade", ClassRows<SGrenade>::Server());
    add("Grenade", ClassRows<SGrenade>::Both());
    add("Melee", ClassRows<SMelee>::Server());
    add("Melee", ClassRows<SMelee>::Both());
    add("Prop", ClassRows<SProp>::Server());
    add("Prop", ClassRows<SProp>::Both());
    // Explode last, after every read of the grenade.
    std::stable_partition(rows.begin(), rows.end(), [](const std::string& r) { return r != "Grenade.Explode"; });
    // Rows run in table order: each class's server rows, then its shared ones. Grenade.Explode
    // alone is moved to the end, with the others' order kept, since the grenade is invalid after
    // it.
    for (const std::string& row : rows)
    {
        const auto found = cases.find(row);
        ASSERT_NE(found, cases.end()) << row << " has no case";
        EXPECT_EQ(EvalString("itm", found->second.first), found->second.second) << row;
    }
    // The damping reaches the clients as two floats (20 bytes with the header).
    auto& box = dynamic_cast<KelvoProp&>(*ScriptObjects<SProp>().back()->GetLiveEntity());
    // SetPhysicsDamping is run only through `try`, so its stored first value and its message are
    // checked here.
    EXPECT_EQ(box.Record.Damping[0], 0.5f);
    const uint8_t damping = box.KelvoProp::IdOf(KelvoProp::Method::SetDamping);
    bool sent = false;
    // Scans all of the prop's calls since the first recorded message, and passes if any is
    // SetDamping with exactly the floats 0.5 and 2.
    for (const auto& [id, bytes] : Calls(box, 0)) sent = sent || (id == damping && bytes == Le<float>({0.5f, 2.0f}));
    EXPECT_TRUE(sent);
}

// A prop has no health: a hit is its "TakeDamage" event, whose answer is the hit's (an instigator
// that is no player passes nil).
TEST_F(ItemScriptTest, APropHitIsItsTakeDamageEvent)
{
    // The handler's return value, damage under 50, becomes OnTakeDamage's result. The instigator
    // and the causer check are logged as text, so nil stays visible in the joined line.
    EvalString("itm", R"(
        box = Prop(Vector(), Rotator(), "kelvo-world::SM_Cube")
        Prop.Subscribe("TakeDamage", function(p, dmg, bone, kind, dir, inst, causer)
            log("hit", dmg, bone, kind, tostring(inst), tostring(causer == gun))
            return dmg < 50
        end)
        return "")");
    auto& box = dynamic_cast<KelvoProp&>(*ScriptObjects<SProp>().back()->GetLiveEntity());
    // The hit direction for both hits.
    const Vector_NetQuantizeNormal up{Vector{0, 0, 1}};
    // Damage 10 is under 50, so the answer is true. The causer is the gun, so the log shows true.
    EXPECT_TRUE(box.OnTakeDamage(10, "b", KelvoDamageType::Melee, up, KelvoNetworkEntity{999},
                                 KelvoNetworkEntity{Gun().GetId()}));
    // Damage 60 gives false. The empty bone name shows in the log as two spaces in a row. Causer 0
    // is not the gun, so its check logs false.
    EXPECT_FALSE(box.OnTakeDamage(60, "", KelvoDamageType::Shot, up, KelvoNetworkEntity{Holder().GetId()},
                                  KelvoNetworkEntity{0}));
    // The damage kinds appear as the numbers the event receives: 6 for the melee hit, 0 for the
    // shot. Both instigators log as nil.
    EXPECT_EQ(EvalString("itm", "return table.concat(events, ',')"), "hit 10 b 6 nil true,hit 60  0 nil false");
}
} // namespace
