// The built-in content packages on the real entities: every weapon and vehicle factory spawns
// without a script error and keeps the gameplay values of its table, read back from the entity it
// built; the deprecated package names still work and say so once per request.
#include "ApiTestSupport.h"

#include "entities/KelvoClasses.h"

#include <gtest/gtest.h>

namespace
{
using namespace kelvo::test;

// Renders a weapon's gameplay values through its script getters, in the order of the content
// table: mesh | clip, bag, to reload | damage | spread | recoil | bullets | colour | cadence |
// handling | wallbang | sight FOV | hold use, release use.
const char* kContentWorld = R"(
Package.RequirePackage("kelvo-world-weapons")
Package.RequirePackage("kelvo-world-vehicles")
local function g(v) return string.format("%g", v) end
function weapon_row(model)
    local w = KelvoWorldWeapons[model]()
    local c = w:GetBulletColor()
    local handling
    for name, value in pairs(HandlingMode) do
        if value == w:GetHandlingMode() then handling = name end
    end
    return table.concat({ w:GetAssetName(),
        w:GetAmmoClip() .. ", " .. w:GetAmmoBag() .. ", " .. w:GetAmmoToReload(), w:GetDamage(), g(w:GetSpread()),
        g(w:GetRecoil()), w:GetBulletCount(), g(c.R) .. " " .. g(c.G) .. " " .. g(c.B), g(w:GetCadence()), handling,
        g(w:GetWallbangMaxDistance()) .. ", " .. g(w:GetWallbangDamageMultiplier()), g(w:GetSightFOVMultiplier()),
        tostring(w:GetCanHoldUse()) .. ", " .. tostring(w:GetHoldReleaseUse()) }, " | ")
end
)";

// Fixture for the built-in content: every test starts with the "content" package loaded, so both
// built-in tables and the weapon_row helper are present before the test body runs.
class BuiltInContent : public ApiTest
{
  public:
    void SetUp() override
    {
        ApiTest::SetUp();
        // A fatal failure in SetUp keeps gtest from running the test body, and AllLines prints the
        // whole log so that the load failure can be read.
        ASSERT_NE(LoadScript("content", kContentWorld), nullptr) << AllLines();
    }
    // Script errors and Error lines since the start.
    static std::string Errors()
    {
        // Collects every line at Error level or containing "Lua Error", each ending in a newline.
        // An empty result means no errors, so a test that compares it with "" prints the offending
        // lines when it fails.
        std::string out;
        for (const auto& line : ApiLogLines())
            if (line.level == static_cast<int>(KelvoLog::Error) || line.text.find("Lua Error") != std::string::npos)
                out += line.text + "\n";
        return out;
    }
};

// Each row is the expected weapon_row output minus the "kelvo-world::" prefix, which the loop adds
// because GetAssetName reports the qualified name.
TEST_F(BuiltInContent, EveryWeaponKeepsItsTableValues)
{
    // Where a model gives no amount to reload, a whole clip is reloaded; where it sets no sight FOV
    // or usage, the entity's defaults show.
    const struct
    {
        // The key of the factory in KelvoWorldWeapons, passed to weapon_row as a quoted Lua
        // string.
        const char* model;
        // The expected text up to the field where the table stops. A row ending in "| " relies on
        // the entity's defaults for what follows; a row ending in "false, false" states every
        // field.
        const char* row;
    } cases[] = {
        {"AK47", "SK_AK47 | 30, 1000, 30 | 30 | 30 | 0.25 | 1 | 100 58 0 | 0.1 | DoubleHandedWeapon | 50, 0.75 | "},
        {"AK74U", "SK_AK74U | 30, 1000, 30 | 25 | 15 | 0.3 | 1 | 100 58 0 | 0.085 | DoubleHandedWeapon | 50, 0.5 | "},
        {"GE36", "SK_GE36 | 30, 1000, 30 | 30 | 15 | 0.25 | 1 | 100 58 0 | 0.125 | DoubleHandedWeapon | 50, 0.5 | "},
        {"Glock", "SK_Glock | 17, 1000, 17 | 15 | 20 | 0.5 | 1 | 13 100 0 | 0.15 | SingleHandedWeapon | 40, 0.25 | 0.6 | "
                  "false, false"},
        {"DesertEagle", "SK_DesertEagle | 7, 1000, 7 | 45 | 70 | 2 | 1 | 13 100 0 | 0.225 | SingleHandedWeapon | 100, "
                        "0.8 | 0.6 | false, false"},
        {"ColtPython", "SK_ColtPython | 7, 1000, 1 | 45 | 70 | 2 | 1 | 13 100 0 | 0.35 | SingleHandedWeapon | 100, "
                       "0.8 | 0.6 | false, false"},
        {"Lewis", "SK_Lewis | 47, 1000, 47 | 25 | 10 | 0.25 | 1 | 100 58 0 | 0.175 | DoubleHandedWeapon | 50, 0.6 | "},
        {"AR4", "SK_AR4 | 30, 1000, 30 | 30 | 10 | 0.25 | 1 | 100 58 0 | 0.1 | DoubleHandedWeapon | 50, 0.6 | "},
        {"Moss500", "SK_Moss500 | 6, 1000, 1 | 30 | 70 | 3 | 6 | 100 58 0 | 0.9 | DoubleHandedWeapon | 25, 0.25 | 0.75 "
                    "| "},
        {"AP5", "SK_AP5 | 30, 1000, 30 | 15 | 75 | 0.25 | 1 | 100 58 0 | 0.075 | DoubleHandedWeapon | 50, 0.5 | "},
        {"SMG11", "SK_SMG11 | 32, 1000, 32 | 15 | 100 | 0.25 | 1 | 100 58 0 | 0.075 | SingleHandedWeapon | 50, 0.25 | "
                  "0.55 | "},
        {"ASVal", "SK_ASVal | 20, 1000, 20 | 20 | 25 | 0.25 | 1 | 58 100 0 | 0.07 | DoubleHandedWeapon | 50, 0.5 | 0.55 "
                  "| "},
        {"M1911", "SK_M1911 | 8, 1000, 8 | 20 | 20 | 0.5 | 1 | 13 100 0 | 0.15 | SingleHandedWeapon | 40, 0.25 | 0.6 | "
                  "false, false"},
        {"Makarov", "SK_Makarov | 8, 1000, 8 | 20 | 20 | 0.5 | 1 | 13 100 0 | 0.15 | SingleHandedWeapon | 40, 0.25 | "
                    "0.6 | false, false"},
        {"UMP45", "SK_UMP45 | 25, 1000, 25 | 35 | 50 | 0.25 | 1 | 100 58 0 | 0.1 | DoubleHandedWeapon | 50, 0.5 | "},
        {"P90", "SK_P90 | 50, 1000, 50 | 25 | 150 | 0.25 | 1 | 100 58 0 | 0.07 | DoubleHandedWeapon | 50, 0.5 | "},
        {"GE3", "SK_GE3 | 30, 1000, 30 | 30 | 10 | 0.25 | 1 | 100 58 0 | 0.09 | DoubleHandedWeapon | 50, 0.5 | 0.5 | "},
        {"AK5C", "SK_AK5C | 30, 1000, 30 | 30 | 10 | 0.25 | 1 | 100 58 0 | 0.09 | DoubleHandedWeapon | 50, 0.5 | 0.5 | "},
        {"SA80", "SK_SA80 | 30, 1000, 30 | 30 | 10 | 0.25 | 1 | 100 58 0 | 0.09 | DoubleHandedWeapon | 50, 0.5 | 0.5 | "},
        {"Ithaca37", "SK_Ithaca37 | 6, 1000, 1 | 30 | 70 | 3 | 6 | 100 58 0 | 0.9 | DoubleHandedWeapon | 25, 0.25 | "
                     "0.75 | "},
        {"Rem870", "SK_Rem870 | 6, 1000, 1 | 30 | 70 | 3 | 6 | 100 58 0 | 0.9 | DoubleHandedWeapon | 25, 0.25 | 0.75 "
                   "| "},
        {"SPAS12", "SK_SPAS12 | 6, 1000, 1 | 20 | 60 | 2 | 6 | 100 58 0 | 0.6 | DoubleHandedWeapon | 25, 0.25 | 0.75 "
                   "| "},
        {"M1Garand", "SK_M1Garand | 8, 1000, 8 | 35 | 10 | 0.5 | 1 | 100 58 0 | 0.2 | DoubleHandedWeapon | 50, 0.75 | "
                     "0.5 | false, false"},
        {"AWP", "SK_AWP | 10, 1000, 10 | 90 | 10 | 3 | 1 | 100 58 0 | 2 | DoubleHandedWeapon | 50, 0.75 | 0.1 | false, "
                "false"},
    };
    // The count must equal the number of rows above, so a factory added to the package without a
    // row fails here rather than going untested.
    EXPECT_EQ(EvalInt("content", "local n = 0 for _ in pairs(KelvoWorldWeapons) do n = n + 1 end return n"), 24);
    // Builds a weapon directly from the constructor, not from a factory, and formats its defaults
    // as "fov | hold, release". This is the same layout as the last two fields of weapon_row, so
    // it can be appended to rows that stop early.
    const std::string defaults = EvalString("content", R"(
        local w = Weapon(Vector(), Rotator(), "kelvo-world::SK_AK47")
        return string.format("%g | %s, %s", w:GetSightFOVMultiplier(), tostring(w:GetCanHoldUse()),
            tostring(w:GetHoldReleaseUse())))");
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.model);
        // The package prefix has no '|', so the bar count below depends only on the row.
        std::string expected = std::string("kelvo-world::") + c.row;
        // A row without a sight FOV or usage of its own shows the entity's defaults.
        if (expected.back() == ' ')
        {
            // AK47's row has 10 bars and ends after the wallbang field, so the whole defaults text
            // is appended. Moss500's row has 11 bars because it sets its own 0.75 sight FOV, so
            // only what follows the first "| " of defaults is appended, e.g. "f | a, b" gives "a,
            // b".
            const std::size_t bars = static_cast<std::size_t>(std::count(expected.begin(), expected.end(), '|'));
            expected += bars == 10 ? defaults : defaults.substr(defaults.find("| ") + 2);
        }
        // The weapon is spawned inside weapon_row, so a factory that fails raises a script error,
        // which the final Errors check reports even if the row text is missing.
        EXPECT_EQ(EvalString("content", std::string("return weapon_row('") + c.model + "')"), expected);
    }
    // Runs after all rows, so any script error from any factory fails the test once, with its
    // text.
    EXPECT_EQ(Errors(), "");
}

TEST_F(BuiltInContent, EveryVehicleKeepsItsTableValues)
{
    // One row per vehicle factory. Each value is compared exactly with the record of the entity
    // the factory spawned.
    const struct
    {
        const char* kind;
        const char* mesh;
        const char* engineSound;
        // Compared with the first Engine value of the record.
        float engineRpm;
        // Y and Z of the steering wheel location, then the steering wheel value.
        float steeringY, steeringZ, steeringValue;
        float headlightsX; // 250 when the kind keeps the default
        float taillightsX; // -250 when the kind keeps the default
        bool transmissionFlag;
        // The exact number of doors. The door at each position must carry that position as its
        // DoorIndex.
        int doors;
    } cases[] = {
        {"SUV", "SK_SUV", "A_Vehicle_Engine_14", 4500, 20, 131, 26, 250, -250, true, 4},
        {"Hatchback", "SK_Hatchback", "A_Vehicle_Engine_01", 5700, 27, 130, 24, 250, -250, true, 2},
        {"Pickup", "SK_Pickup", "A_Vehicle_Engine_10", 5000, 27, 120, 24, 270, -250, true, 6},
        {"SportsCar", "SK_SportsCar", "A_Vehicle_Engine_05", 7500, 38, 115, 17, 250, -250, true, 2},
        {"TruckBox", "SK_Truck_Box", "A_Vehicle_Engine_08", 5700, 41, 120, 26, 360, -315, true, 2},
        {"TruckChassis", "SK_Truck_Chassis", "A_Vehicle_Engine_08", 5700, 41, 120, 26, 360, -315, true, 2},
    };
    // Must equal the number of rows, so an unlisted vehicle factory fails the test.
    EXPECT_EQ(EvalInt("content", "local n = 0 for _ in pairs(KelvoWorldVehicles) do n = n + 1 end return n"), 6);
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.kind);
        // The script returns the network ID as a Lua integer. It is narrowed to uint32 to find the
        // C++ entity.
        const int64_t id = EvalInt("content", std::string("return KelvoWorldVehicles.") + c.kind + "():GetID()");
        // dynamic_cast yields null when the entity is missing or is not a KelvoVehicle, and the
        // ASSERT ends this case before the null is used.
        auto* vehicle = dynamic_cast<KelvoVehicle*>(kelvo::entities::FindEntityByNetworkId(static_cast<uint32_t>(id)));
        ASSERT_NE(vehicle, nullptr);
        // The mesh and engine sound are stored with the package prefix, the same as weapon assets.
        EXPECT_EQ(vehicle->Mesh, std::string("kelvo-world::") + c.mesh);
        EXPECT_EQ(vehicle->EngineSound, std::string("kelvo-world::") + c.engineSound);
        const auto& r = vehicle->Record;
        // Exact float equality holds because each expected value here is a whole or short number
        // written into both the table and this row.
        EXPECT_EQ(r.Engine[0], c.engineRpm);
        EXPECT_EQ(r.SteeringWheelLocation.Y, c.steeringY);
        EXPECT_EQ(r.SteeringWheelLocation.Z, c.steeringZ);
        EXPECT_EQ(r.SteeringWheelValue, c.steeringValue);
        EXPECT_EQ(r.HeadlightsLocation.X, c.headlightsX);
        EXPECT_EQ(r.TaillightsLocation.X, c.taillightsX);
        EXPECT_EQ(r.TransmissionFlag, c.transmissionFlag);
        // The four wheels must carry these bone names in this order for every kind.
        const char* bones[] = {"Wheel_Front_Left", "Wheel_Front_Right", "Wheel_Rear_Left", "Wheel_Rear_Right"};
        for (int w = 0; w < 4; ++w)
            EXPECT_STREQ(r.Wheels[w].BoneName, bones[w]) << w;
        // ASSERT rather than EXPECT, so the index loop never reads past the doors that exist.
        ASSERT_EQ(vehicle->Doors.size(), static_cast<std::size_t>(c.doors));
        for (int d = 0; d < c.doors; ++d)
            EXPECT_EQ(vehicle->Doors[static_cast<std::size_t>(d)].DoorIndex, d);
    }
    // The sports car's own engine and gearbox, and the SUV's first door, in full.
    const int64_t sports = EvalInt("content", "return KelvoWorldVehicles.SportsCar():GetID()");
    // Spawns another sports car from the factory. The reference form of dynamic_cast throws
    // std::bad_cast on a class mismatch, which gtest reports as a failure.
    const auto& car = dynamic_cast<KelvoVehicle&>(*kelvo::entities::FindEntityByNetworkId(static_cast<uint32_t>(sports)));
    // The f suffix keeps each expected value at float precision; a double 0.1 would not equal a
    // float holding 0.1.
    EXPECT_EQ(car.Record.Engine[1], 0.25f);
    EXPECT_EQ(car.Record.Engine[2], 0.1f);
    EXPECT_EQ(car.Record.Transmission[0], 0.1f);
    EXPECT_EQ(car.Record.Transmission[3], 20.0f);
    const int64_t suv = EvalInt("content", "return KelvoWorldVehicles.SUV():GetID()");
    // .at(0) throws if the SUV has no doors, so an empty list fails the test rather than reading
    // out of range.
    const auto& door = dynamic_cast<KelvoVehicle&>(*kelvo::entities::FindEntityByNetworkId(static_cast<uint32_t>(suv)))
                           .Doors.at(0);
    // Checks the SUV's first door field by field in the mixed Argument fields: two vector
    // components, one rotator roll and two plain numbers.
    EXPECT_EQ(door.Argument2.X, 22.0f);
    EXPECT_EQ(door.Argument2.Y, -80.0f);
    EXPECT_EQ(door.Argument3.X, -18.0f);
    EXPECT_EQ(door.Argument4.Roll, 15.0f);
    EXPECT_EQ(door.Argument5, 75.0f);
    EXPECT_EQ(door.Argument6, -150.0f);
    EXPECT_EQ(Errors(), "");
}

// Requiring a package by its old name must rebuild its table and log exactly one warning for each
// request.
TEST_F(BuiltInContent, DeprecatedNamesWarnOncePerRequest)
{
    const struct
    {
        // The deprecated package name, which happens to match the global table's name.
        const char* old_name;
        // The current package name, which the warning text suggests as the replacement.
        const char* new_name;
        const char* table;
    } cases[] = {
        {"KelvoWorldWeapons", "kelvo-world-weapons", "KelvoWorldWeapons"},
        {"KelvoWorldVehicles", "kelvo-world-vehicles", "KelvoWorldVehicles"},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.old_name);
        const std::string warning = std::string("Importing default Package with deprecated name '") + c.old_name +
                                    "', please update it to '" + c.new_name + "'.";
        // Remembers where the log ends, so only lines written by this request are counted.
        const std::size_t before = ApiLogLines().size();
        // The table is made anew: a factory of the fresh one still spawns.
        EXPECT_EQ(EvalString("content", std::string(R"(
            local old = )") + c.table + R"(
            Package.RequirePackage(")" + c.old_name + R"(")
            local _, first = next()" + c.table + R"()
            local spawned = first()
            return tostring(old ~= )" + c.table + R"() .. " " .. tostring(spawned:IsValid()))"),
                  "true true");
        // Every matching line must be at Warning level, and exactly one may appear, so a warning
        // logged twice for one request fails.
        int warnings = 0;
        for (std::size_t i = before; i < ApiLogLines().size(); ++i)
            if (ApiLogLines()[i].text.find(warning) != std::string::npos)
            {
                ++warnings;
                EXPECT_EQ(ApiLogLines()[i].level, static_cast<int>(KelvoLog::Warning));
            }
        EXPECT_EQ(warnings, 1);
    }
    // The deprecated requests must not have produced any script error.
    EXPECT_EQ(Errors(), "");
}
} // namespace
