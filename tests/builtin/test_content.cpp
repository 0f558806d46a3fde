// The built-in content packages (weapon and vehicle factories) and the two built-in map scripts,
// run over stand-in entity classes that record every native method call.
#include "LuaHarness.h"

#include "scripting/builtin/BuiltinScripts.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

using kelvo::scripting::builtin::FindContentScript;
using kelvo::test::LuaHarness;

namespace
{
// Fixture for the content tests. Google Test builds a new fixture object for every test, so each
// test starts from its own Lua state with no entities spawned. SetUp loads the weapon and vehicle
// packages into that state and defines the Lua helpers the tests read results through.
class Content : public ::testing::Test
{
  protected:
    // The Lua helpers rely on each recorded call being a packed table: {name, arg1, ..., n =
    // count}. __args_text walks to packed.n, so trailing nil arguments still print as "nil".
    // __find_call returns the first call with a given name, or nil. __weapon_row spawns a fresh
    // weapon on every call and prints "-" for a setter that was never called. It maps the
    // SetHandlingMode number back to its HandlingMode name, and the bullet colour shows only R, G
    // and B once its alpha is asserted to be 1.
    void SetUp() override
    {
        // The streamed front() only runs when the assertion fails, which is when the vector has at
        // least one element.
        ASSERT_TRUE(lua.LoadErrors().empty()) << lua.LoadErrors().front();
        // Weapons run before vehicles, and any later test builds on both packages being loaded
        // into the same state.
        for (const char* name : {"kelvo-world-weapons", "kelvo-world-vehicles"})
        {
            // A null result means the name is unknown. ASSERT_NE then ends SetUp, and Google Test
            // skips the test body.
            const auto* script = FindContentScript(name);
            ASSERT_NE(script, nullptr);
            // The script's own chunk name is passed so that a load error names the package, and
            // the streamed name tells the two loops apart.
            ASSERT_EQ(lua.Run(std::string(script->text), std::string(script->chunk_name)), "") << name;
        }
        // Renders the recorded calls of an entity, one "Name(arg, ...)" per line.
        ASSERT_EQ(lua.Run(R"LUA(
            function __args_text(packed, first)
                local parts = {}
                for i = first, packed.n do parts[#parts + 1] = tostring(packed[i]) end
                return table.concat(parts, ", ")
            end
            function __calls_text(entity)
                local lines = {}
                for _, call in ipairs(entity.__method_calls) do
                    lines[#lines + 1] = call[1] .. "(" .. __args_text(call, 2) .. ")"
                end
                return table.concat(lines, "\n")
            end
            function __find_call(entity, name)
                for _, call in ipairs(entity.__method_calls) do
                    if call[1] == name then return call end
                end
            end
            -- The gameplay values of a weapon, in the column order of the design table.
            function __weapon_row(model)
                local w = KelvoWorldWeapons[model]()
                local function col(name, render)
                    local call = __find_call(w, name)
                    if not call then return "-" end
                    return render and render(call) or __args_text(call, 2)
                end
                local handling
                for k, v in pairs(HandlingMode) do
                    if v == __find_call(w, "SetHandlingMode")[2] then handling = k end
                end
                return table.concat({ model, w.__args[3], col("SetAmmoSettings"), col("SetDamage"), col("SetSpread"),
                    col("SetRecoil"), col("SetBulletSettings", function(c)
                        local color = c[5]
                        assert(color.A == 1 and getmetatable(color) == Color)
                        return c[2] .. ", " .. c[3] .. ", " .. c[4] .. ", (" .. color.R .. ", " .. color.G .. ", "
                            .. color.B .. ")"
                    end), col("SetCadence"), handling, col("SetWallbangSettings"), col("SetSightFOVMultiplier"),
                    col("SetUsageSettings") }, " | ")
            end
        )LUA"),
                  "");
    }

    // Default arguments: server side, full load series, no map.
    LuaHarness lua;
};

TEST_F(Content, Ak47IsSpawnedAndConfiguredInOrder)
{
    // With no arguments the factory falls back to the zero location and rotation seen in the next
    // expectation.
    ASSERT_EQ(lua.Run("w = KelvoWorldWeapons.AK47()"), "");
    // __args holds the constructor arguments, with the mesh asset third. __weapon_row and
    // __vehicle_summary read index 3 for the same reason.
    EXPECT_EQ(lua.Eval("__args_text(w.__args, 1)"),
              "Vector(X = 0, Y = 0, Z = 0), Rotator(Pitch = 0, Yaw = 0, Roll = 0), kelvo-world::SK_AK47");
    // The whole call log is compared as one string, so a reordered, added or dropped setter fails
    // this test even when every value is right.
    EXPECT_EQ(lua.Eval("__calls_text(w)"),
              "SetAmmoSettings(30, 1000)\n"
              "SetDamage(30)\n"
              "SetSpread(30)\n"
              "SetRecoil(0.25)\n"
              "SetBulletSettings(1, 30000, 20000, Color(R = 100, G = 58, B = 0, A = 1))\n"
              "SetSightTransform(Vector(X = 0, Y = 0, Z = -1), Rotator(Pitch = -1.5, Yaw = 0, Roll = 0))\n"
              "SetLeftHandTransform(Vector(X = 22, Y = 0, Z = 9), Rotator(Pitch = 0, Yaw = 60, Roll = 90))\n"
              "SetRightHandOffset(Vector(X = -10, Y = 0, Z = 0))\n"
              "SetHandlingMode(1)\n"
              "SetCadence(0.1)\n"
              "SetWallbangSettings(50, 0.75)\n"
              "SetParticlesBulletTrail(kelvo-world::P_Bullet_Trail)\n"
              "SetParticlesBarrel(kelvo-world::P_Weapon_BarrelSmoke)\n"
              "SetParticlesShells(kelvo-world::P_Weapon_Shells_762x39)\n"
              "SetSoundDry(kelvo-world::A_Rifle_Dry)\n"
              "SetSoundLoad(kelvo-world::A_Rifle_Load)\n"
              "SetSoundUnload(kelvo-world::A_Rifle_Unload)\n"
              "SetSoundZooming(kelvo-world::A_AimZoom)\n"
              "SetSoundAim(kelvo-world::A_Rattle)\n"
              "SetSoundFire(kelvo-world::A_AK47_Shot)\n"
              "SetSoundFireLastBullets(kelvo-world::A_SMG_Dry, 6)\n"
              "SetAnimationCharacterFire(kelvo-world::AM_Mannequin_Sight_Fire)\n"
              "SetAnimationReload(kelvo-world::AM_Mannequin_Reload_Rifle)\n"
              "SetAnimationFire(kelvo-world::A_AK47_Fire)\n"
              "SetMagazineMesh(kelvo-world::SM_AK47_Mag_Empty)\n"
              "SetCrosshairMaterial(kelvo-world::MI_Crosshair_Regular)");
    // A given place is used; each call spawns a new weapon.
    EXPECT_EQ(lua.Eval("KelvoWorldWeapons.AK47(Vector(1, 2, 3)).__args[1]"), "Vector(X = 1, Y = 2, Z = 3)");
    // One weapon was spawned above and one in the previous Eval. A count of exactly 2 also shows
    // that loading the packages spawned none.
    EXPECT_EQ(lua.Eval("Weapon.GetCount()"), "2");
}

// The gameplay numbers of every model, typed from the design table.
TEST_F(Content, EveryWeaponsGameplayValues)
{
    // Columns follow __weapon_row: model, mesh, ammo, damage, spread, recoil, bullet (first three
    // numbers then RGB), cadence, handling name, wallbang, sight FOV multiplier, usage. A "-"
    // means the setter is never called. For example, AK47 has no SetSightFOVMultiplier or
    // SetUsageSettings.
    const std::vector<std::string> rows = {
        "AK47 | kelvo-world::SK_AK47 | 30, 1000 | 30 | 30 | 0.25 | 1, 30000, 20000, (100, 58, 0) | 0.1 | "
        "DoubleHandedWeapon | 50, 0.75 | - | -",
        "AK74U | kelvo-world::SK_AK74U | 30, 1000 | 25 | 15 | 0.3 | 1, 30000, 20000, (100, 58, 0) | 0.085 | "
        "DoubleHandedWeapon | 50, 0.5 | - | -",
        "GE36 | kelvo-world::SK_GE36 | 30, 1000 | 30 | 15 | 0.25 | 1, 30000, 20000, (100, 58, 0) | 0.125 | "
        "DoubleHandedWeapon | 50, 0.5 | - | -",
        "Glock | kelvo-world::SK_Glock | 17, 1000 | 15 | 20 | 0.5 | 1, 30000, 20000, (13, 100, 0) | 0.15 | "
        "SingleHandedWeapon | 40, 0.25 | 0.6 | false, false",
        "DesertEagle | kelvo-world::SK_DesertEagle | 7, 1000 | 45 | 70 | 2 | 1, 30000, 20000, (13, 100, 0) | "
        "0.225 | SingleHandedWeapon | 100, 0.8 | 0.6 | false, false",
        "ColtPython | kelvo-world::SK_ColtPython | 7, 1000, 1 | 45 | 70 | 2 | 1, 30000, 20000, (13, 100, 0) "
        "| 0.35 | SingleHandedWeapon | 100, 0.8 | 0.6 | false, false",
        "Lewis | kelvo-world::SK_Lewis | 47, 1000 | 25 | 10 | 0.25 | 1, 30000, 20000, (100, 58, 0) | 0.175 | "
        "DoubleHandedWeapon | 50, 0.6 | - | -",
        "AR4 | kelvo-world::SK_AR4 | 30, 1000 | 30 | 10 | 0.25 | 1, 30000, 20000, (100, 58, 0) | 0.1 | "
        "DoubleHandedWeapon | 50, 0.6 | - | -",
        "Moss500 | kelvo-world::SK_Moss500 | 6, 1000, 1 | 30 | 70 | 3 | 6, 10000, 15000, (100, 58, 0) | 0.9 "
        "| DoubleHandedWeapon | 25, 0.25 | 0.75 | -",
        "AP5 | kelvo-world::SK_AP5 | 30, 1000 | 15 | 75 | 0.25 | 1, 30000, 20000, (100, 58, 0) | 0.075 | "
        "DoubleHandedWeapon | 50, 0.5 | - | -",
        "SMG11 | kelvo-world::SK_SMG11 | 32, 1000 | 15 | 100 | 0.25 | 1, 30000, 20000, (100, 58, 0) | 0.075 "
        "| SingleHandedWeapon | 50, 0.25 | 0.55 | -",
        "ASVal | kelvo-world::SK_ASVal | 20, 1000 | 20 | 25 | 0.25 | 1, 30000, 20000, (58, 100, 0) | 0.07 | "
        "DoubleHandedWeapon | 50, 0.5 | 0.55 | -",
        "M1911 | kelvo-world::SK_M1911 | 8, 1000 | 20 | 20 | 0.5 | 1, 30000, 20000, (13, 100, 0) | 0.15 | "
        "SingleHandedWeapon | 40, 0.25 | 0.6 | false, false",
        "Makarov | kelvo-world::SK_Makarov | 8, 1000 | 20 | 20 | 0.5 | 1, 30000, 20000, (13, 100, 0) | 0.15 "
        "| SingleHandedWeapon | 40, 0.25 | 0.6 | false, false",
        "UMP45 | kelvo-world::SK_UMP45 | 25, 1000 | 35 | 50 | 0.25 | 1, 30000, 20000, (100, 58, 0) | 0.1 | "
        "DoubleHandedWeapon | 50, 0.5 | - | -",
        "P90 | kelvo-world::SK_P90 | 50, 1000 | 25 | 150 | 0.25 | 1, 30000, 20000, (100, 58, 0) | 0.07 | "
        "DoubleHandedWeapon | 50, 0.5 | - | -",
        "GE3 | kelvo-world::SK_GE3 | 30, 1000 | 30 | 10 | 0.25 | 1, 30000, 20000, (100, 58, 0) | 0.09 | "
        "DoubleHandedWeapon | 50, 0.5 | 0.5 | -",
        "AK5C | kelvo-world::SK_AK5C | 30, 1000 | 30 | 10 | 0.25 | 1, 30000, 20000, (100, 58, 0) | 0.09 | "
        "DoubleHandedWeapon | 50, 0.5 | 0.5 | -",
        "SA80 | kelvo-world::SK_SA80 | 30, 1000 | 30 | 10 | 0.25 | 1, 30000, 20000, (100, 58, 0) | 0.09 | "
        "DoubleHandedWeapon | 50, 0.5 | 0.5 | -",
        "Ithaca37 | kelvo-world::SK_Ithaca37 | 6, 1000, 1 | 30 | 70 | 3 | 6, 10000, 15000, (100, 58, 0) | "
        "0.9 | DoubleHandedWeapon | 25, 0.25 | 0.75 | -",
        "Rem870 | kelvo-world::SK_Rem870 | 6, 1000, 1 | 30 | 70 | 3 | 6, 10000, 15000, (100, 58, 0) | 0.9 | "
        "DoubleHandedWeapon | 25, 0.25 | 0.75 | -",
        "SPAS12 | kelvo-world::SK_SPAS12 | 6, 1000, 1 | 20 | 60 | 2 | 6, 10000, 15000, (100, 58, 0) | 0.6 | "
        "DoubleHandedWeapon | 25, 0.25 | 0.75 | -",
        "M1Garand | kelvo-world::SK_M1Garand | 8, 1000 | 35 | 10 | 0.5 | 1, 30000, 20000, (100, 58, 0) | 0.2 "
        "| DoubleHandedWeapon | 50, 0.75 | 0.5 | false, false",
        "AWP | kelvo-world::SK_AWP | 10, 1000 | 90 | 10 | 3 | 1, 30000, 20000, (100, 58, 0) | 2 | "
        "DoubleHandedWeapon | 50, 0.75 | 0.1 | false, false",
    };
    // Counts factory entries with pairs, because KelvoWorldWeapons is keyed by name and # would
    // give 0. A factory added without a row here changes 24 and fails.
    EXPECT_EQ(
        lua.Eval(
            "(function() local n = 0 for _ in pairs(KelvoWorldWeapons) do n = n + 1 end return n end)()"),
        "24");
    // Each row is checked on its own, so one wrong model does not hide the others.
    for (const std::string& row : rows)
    {
        // The model name is the text before the first space: "AK47 | ..." gives "AK47", which is
        // also the factory key.
        const std::string model = row.substr(0, row.find(' '));
        EXPECT_EQ(lua.Eval("__weapon_row('" + model + "')"), row);
    }
}

// Checks which models leave out particular setters, and checks the sight attachments some models
// add.
TEST_F(Content, WeaponExceptions)
{
    // skipped_by lists models in the order of the Lua order table, joined by single spaces. An
    // empty string means every model makes the call.
    const struct
    {
        const char* setter;
        const char* skipped_by; // models without the call, in table order
    } cases[] = {
        {"SetSoundUnload", "ColtPython Moss500 Ithaca37 Rem870 SPAS12 AWP"},
        {"SetAnimationFire", "ColtPython P90 M1Garand"},
        {"SetMagazineMesh", "ColtPython Lewis Moss500 Ithaca37 Rem870 SPAS12 M1Garand AWP"},
        {"SetCrosshairMaterial", "AWP"},
        {"SetParticlesShells", ""},
    };
    // order repeats the row order of the gameplay test, because pairs would give no fixed order.
    // Each __skipped_by call spawns all 24 weapons again.
    ASSERT_EQ(lua.Run(R"LUA(
        order = { "AK47", "AK74U", "GE36", "Glock", "DesertEagle", "ColtPython", "Lewis", "AR4", "Moss500", "AP5",
            "SMG11", "ASVal", "M1911", "Makarov", "UMP45", "P90", "GE3", "AK5C", "SA80", "Ithaca37", "Rem870",
            "SPAS12", "M1Garand", "AWP" }
        function __skipped_by(setter)
            local out = {}
            for _, model in ipairs(order) do
                if not __find_call(KelvoWorldWeapons[model](), setter) then out[#out + 1] = model end
            end
            return table.concat(out, " ")
        end
    )LUA"),
              "");
    // The setter name is streamed so a failing case says which setter disagreed.
    for (const auto& c : cases)
        EXPECT_EQ(lua.Eval(std::string("__skipped_by('") + c.setter + "')"), c.skipped_by) << c.setter;
    // Arguments from index 2 are slot name, mesh, an empty third argument and the offset. The
    // empty one prints as nothing between the two commas.
    EXPECT_EQ(lua.Eval("__args_text(__find_call(KelvoWorldWeapons.P90(), 'AddStaticMeshAttached'), 2)"),
              "sight, kelvo-world::SM_T4_Sight, , Vector(X = 7, Y = 0, Z = 13)");
    EXPECT_EQ(lua.Eval("__args_text(__find_call(KelvoWorldWeapons.AWP(), 'AddStaticMeshAttached'), 2)"),
              "sight, kelvo-world::SM_Scope_25x56, , Vector(X = 20, Y = 0, Z = 11)");
    // AK47 attaches nothing, so __find_call falls through and returns nil.
    EXPECT_EQ(lua.Eval("__find_call(KelvoWorldWeapons.AK47(), 'AddStaticMeshAttached') == nil"), "true");
    // The sight comes last.
    EXPECT_EQ(lua.Eval("(function() local w = KelvoWorldWeapons.P90() return "
                       "w.__method_calls[#w.__method_calls][1] end)()"),
              "AddStaticMeshAttached");
}

// Checks the SUV's constructor arguments and the exact order of its setup calls.
TEST_F(Content, SuvIsSpawnedAndConfiguredInOrder)
{
    // Spawned with no arguments, so the place and rotation fall back to zero, as for the weapons.
    ASSERT_EQ(lua.Run("v = KelvoWorldVehicles.SUV()"), "");
    // After place, rotation and mesh come 0, true, false, true and then the engine sound as the
    // eighth argument. __vehicle_summary reads that sound through __args[8].
    EXPECT_EQ(lua.Eval("__args_text(v.__args, 1)"), "Vector(X = 0, Y = 0, Z = 0), Rotator(Pitch = 0, Yaw = "
                                                    "0, Roll = 0), kelvo-world::SK_SUV, 0, true, false, "
                                                    "true, kelvo-world::A_Vehicle_Engine_14");
    // RecreatePhysics comes after every wheel and door setter, and __vehicle_summary asserts that
    // it comes last for every kind.
    EXPECT_EQ(lua.Eval("__calls_text(v)"),
              "SetEngineSetup(4500)\n"
              "SetSteeringWheelSetup(Vector(X = 0, Y = 20, Z = 131), 26)\n"
              "SetWheel(0, Wheel_Front_Left, 35, 22, 50, 20, 0.25, 2, 17, 1000, 50, 50, 10)\n"
              "SetWheel(1, Wheel_Front_Right, 35, 22, 50, 20, 0.25, 2, 17, 1000, 50, 50, 10)\n"
              "SetWheel(2, Wheel_Rear_Left, 35, 22, 0, 20, 0.25, 2, 17, 1000, 50, 50, 10)\n"
              "SetWheel(3, Wheel_Rear_Right, 35, 22, 0, 20, 0.25, 2, 17, 1000, 50, 50, 10)\n"
              "SetDoor(0, Vector(X = 22, Y = -80, Z = 120), Vector(X = -18, Y = -47, Z = 110), Rotator(Pitch "
              "= 0, Yaw = 0, Roll = 15), 75, -150)\n"
              "SetDoor(1, Vector(X = 22, Y = 80, Z = 120), Vector(X = 5, Y = 47, Z = 105), Rotator(Pitch = "
              "0, Yaw = 0, Roll = 0), 60, 150)\n"
              "SetDoor(2, Vector(X = -80, Y = -80, Z = 120), Vector(X = -60, Y = -39, Z = 90), Rotator(Pitch "
              "= 0, Yaw = 0, Roll = 0), 60, -150)\n"
              "SetDoor(3, Vector(X = -80, Y = 80, Z = 120), Vector(X = -60, Y = 39, Z = 90), Rotator(Pitch = "
              "0, Yaw = 0, Roll = 0), 60, 150)\n"
              "RecreatePhysics()");
}

// Summarises every vehicle kind as mesh and sound, setup calls, wheel argument counts and door
// count, then compares TruckBox and TruckChassis call by call.
TEST_F(Content, EveryVehicleKind)
{
    // The number counts are the SetWheel arguments left after dropping name, index and bone
    // (call.n - 3). The SUV front wheel has n = 14 (name, index, bone, 11 numbers), which gives
    // 11.
    const struct
    {
        const char* kind;
        const char* constructor; // mesh and engine sound
        const char* setup;       // engine, transmission, steering, lights
        int front_numbers, rear_numbers, doors;
    } cases[] = {
        {"SUV", "SK_SUV A_Vehicle_Engine_14",
         "SetEngineSetup(4500) SetSteeringWheelSetup(Vector(X = 0, Y = 20, Z = 131), 26)", 11, 11, 4},
        {"Hatchback", "SK_Hatchback A_Vehicle_Engine_01",
         "SetEngineSetup(5700) SetSteeringWheelSetup(Vector(X = 0, Y = 27, Z = 130), 24)", 3, 12, 2},
        {"Pickup", "SK_Pickup A_Vehicle_Engine_10",
         "SetEngineSetup(5000) SetSteeringWheelSetup(Vector(X = 0, Y = 27, Z = 120), 24) "
         "SetHeadlightsSetup(Vector(X = 270, Y = 0, Z = 70))",
         11, 11, 6},
        {"SportsCar", "SK_SportsCar A_Vehicle_Engine_05",
         "SetEngineSetup(7500, 0.25, 0.1) SetTransmissionSetup(true, 0.1, 1, 4, 20) "
         "SetSteeringWheelSetup(Vector(X = 0, Y = 38, Z = 115), 17)",
         3, 12, 2},
        {"TruckBox", "SK_Truck_Box A_Vehicle_Engine_08",
         "SetEngineSetup(5700) SetSteeringWheelSetup(Vector(X = 0, Y = 41, Z = 120), 26) "
         "SetHeadlightsSetup(Vector(X = 360, Y = 0, Z = 100)) SetTaillightsSetup(Vector(X = -315, Y = 0, Z = "
         "70))",
         11, 11, 2},
        {"TruckChassis", "SK_Truck_Chassis A_Vehicle_Engine_08",
         "SetEngineSetup(5700) SetSteeringWheelSetup(Vector(X = 0, Y = 41, Z = 120), 26) "
         "SetHeadlightsSetup(Vector(X = 360, Y = 0, Z = 100)) SetTaillightsSetup(Vector(X = -315, Y = 0, Z = "
         "70))",
         11, 11, 2},
    };
    // SetWheel counts are stored by wheel index + 1, so they list in index order whatever the call
    // order. :sub(14) drops the 13-character "kelvo-world::" prefix, so "kelvo-world::SK_SUV"
    // becomes "SK_SUV". Every call other than wheels, doors and RecreatePhysics goes into setup in
    // call order.
    ASSERT_EQ(lua.Run(R"LUA(
        function __vehicle_summary(kind)
            local v = KelvoWorldVehicles[kind]()
            local setup, wheels, doors = {}, {}, 0
            for _, call in ipairs(v.__method_calls) do
                if call[1] == "SetWheel" then wheels[call[2] + 1] = call.n - 3
                elseif call[1] == "SetDoor" then doors = doors + 1
                elseif call[1] ~= "RecreatePhysics" then setup[#setup + 1] = call[1] .. "(" .. __args_text(call, 2) .. ")" end
            end
            assert(v.__method_calls[#v.__method_calls][1] == "RecreatePhysics")
            return v.__args[3]:sub(14) .. " " .. v.__args[8]:sub(14) .. "|" .. table.concat(setup, " ") .. "|"
                .. table.concat(wheels, ",") .. "|" .. doors
        end
    )LUA"),
              "");
    for (const auto& c : cases)
    {
        // The expected text assumes four wheels: the front count twice, then the rear count twice.
        // It gives, for example, "SK_SUV A_Vehicle_Engine_14|...|11,11,11,11|4".
        const std::string expected = std::string(c.constructor) + "|" + c.setup + "|" +
                                     std::to_string(c.front_numbers) + "," + std::to_string(c.front_numbers) +
                                     "," + std::to_string(c.rear_numbers) + "," +
                                     std::to_string(c.rear_numbers) + "|" + std::to_string(c.doors);
        // The kind is streamed because one shared helper produces every case.
        EXPECT_EQ(lua.Eval(std::string("__vehicle_summary('") + c.kind + "')"), expected) << c.kind;
    }
    // TruckChassis differs from TruckBox only in its mesh and the fourth rear-wheel number.
    EXPECT_EQ(lua.Run(R"LUA(
        local box, chassis = KelvoWorldVehicles.TruckBox(), KelvoWorldVehicles.TruckChassis()
        for i, call in ipairs(box.__method_calls) do
            local other = chassis.__method_calls[i]
            local same = __args_text(call, 1) == __args_text(other, 1)
            if call[1] == "SetWheel" and call[2] >= 2 then
                -- call = { name, index, bone, number 1, number 2, number 3, number 4, ... }
                assert(call[7] == 40 and other[7] == 300, "rear wheel 4th number")
                other[7] = 40
                same = __args_text(call, 1) == __args_text(other, 1)
            end
            assert(same, call[1])
        end
        assert(box.__args[3] ~= chassis.__args[3])
    )LUA"),
              "");
}

// Builds on Content, so both packages and all helpers are already loaded before a map script runs.
class MapScripts : public Content
{
  protected:
    // After running the map script, the recorded package calls are replayed in order.
    // RequirePackage names go into the global required_text, and each handler registered with
    // Subscribe("Load", ...) is called at once.
    void RunMap(const char* map)
    {
        const auto* script = FindContentScript(map);
        // A null pointer ends the helper. ASSERT_* inside a void helper only returns from the
        // helper, and the test goes on with its own checks.
        ASSERT_NE(script, nullptr);
        ASSERT_EQ(lua.Run(std::string(script->text), std::string(script->chunk_name)), "");
        // The package's "Load" handler fires once every package of the batch has loaded.
        ASSERT_EQ(lua.Run(R"LUA(
            local required = {}
            for _, call in ipairs(__package_object.calls) do
                if call[1] == "RequirePackage" then required[#required + 1] = call[2] end
                if call[1] == "Subscribe" and call[2] == "Load" then call[3]() end
            end
            required_text = table.concat(required, " ")
        )LUA"),
                  "");
    }
};

// Checks the testing map: its required packages, its spawns, and the single MapLoaded event with
// its spawn points.
TEST_F(MapScripts, TestingMap)
{
    RunMap("kelvo-world::TestingMap");
    // RequirePackage calls are compared in the order the map script made them.
    EXPECT_EQ(lua.Eval("required_text"), "kelvo-world-weapons kelvo-world-vehicles");
    // testing_map_spawns is a global table the map script leaves behind.
    EXPECT_EQ(lua.Eval("#testing_map_spawns"), "131");
    // 70 + 3 + 52 + 6 = 131, so every recorded spawn is one of these four entity kinds.
    EXPECT_EQ(lua.Eval("Prop.GetCount() .. ' ' .. Grenade.GetCount() .. ' ' .. Weapon.GetCount() .. ' ' .. "
                       "Vehicle.GetCount()"),
              "70 3 52 6");
    EXPECT_EQ(lua.Eval("Grenade.GetByIndex(1).__args[3]"), "kelvo-world::SM_Grenade_G67");
    // Exactly one event call is recorded. Its name is MapLoaded, and its first argument is a list
    // of 21 points.
    EXPECT_EQ(lua.Eval("#Events.__calls .. ' ' .. Events.__calls[1][1] .. ' ' .. #Events.__calls[1][2]"),
              "1 MapLoaded 21");
    // The same points as the server's built-in testing-map configuration.
    EXPECT_EQ(lua.Eval("Events.__calls[1][2][1]"), "Vector(X = -2006, Y = 8287, Z = 200)");
    // Only the first and last points are pinned here. The next test compares all of them.
    EXPECT_EQ(lua.Eval("Events.__calls[1][2][21]"), "Vector(X = -4014, Y = -4765, Z = 714)");
}

// A plain TEST with its own harness, built with the map name. It runs the two packages and the map
// by hand and fires the Load handlers itself instead of using RunMap.
TEST(MapScriptsTestingMap, SpawnPointsMatchTheServerConfiguration)
{
    LuaHarness lua(true, true, "kelvo-world::TestingMap");
    ASSERT_TRUE(lua.LoadErrors().empty());
    // The lookup name doubles as the chunk name here, unlike Content::SetUp, which uses
    // script->chunk_name.
    for (const char* name : {"kelvo-world-weapons", "kelvo-world-vehicles", "kelvo-world::TestingMap"})
        ASSERT_EQ(lua.Run(std::string(FindContentScript(name)->text), name), "");
    // Compares the points sent with MapLoaded to Server.GetMapSpawnPoints() position by position,
    // using Vector ==. That operator compares components, as VectorMaths checks.
    ASSERT_EQ(lua.Run(R"LUA(
        for _, call in ipairs(__package_object.calls) do
            if call[1] == "Subscribe" and call[2] == "Load" then call[3]() end
        end
        local map_points = Server.GetMapSpawnPoints()
        local sent = Events.__calls[1][2]
        assert(#map_points == #sent)
        for i = 1, #sent do assert(map_points[i].location == sent[i], i) end
    )LUA"),
              "");
}

// Checks the village map: its spawn count, entity counts and the points it sends with MapLoaded.
TEST_F(MapScripts, KelvVillage)
{
    RunMap("kelvo-world::KelvVillage");
    // kelv_village_spawns is the global table the village script leaves behind.
    EXPECT_EQ(lua.Eval("#kelv_village_spawns"), "65");
    // 53 + 2 + 10 = 65, matching the spawn count above. No grenades are counted for this map.
    EXPECT_EQ(lua.Eval("Prop.GetCount() .. ' ' .. Weapon.GetCount() .. ' ' .. Vehicle.GetCount()"),
              "53 2 10");
    // GetByIndex counts from 1, so this is the second weapon spawned.
    EXPECT_EQ(lua.Eval("Weapon.GetByIndex(2).__args[3]"), "kelvo-world::SK_AK47");
    // The same event list as in the testing map, with 12 points this time.
    EXPECT_EQ(lua.Eval("#Events.__calls[1][2]"), "12");
    EXPECT_EQ(lua.Eval("Events.__calls[1][2][1]"), "Vector(X = 8139.3, Y = 2541.5, Z = 1000)");
    EXPECT_EQ(lua.Eval("Events.__calls[1][2][12]"), "Vector(X = 15195, Y = -2348, Z = 624)");
}
} // namespace
