// The network-method tables against the golden list of every part: counts, ids, names, safe
// flags and argument types of all thirteen classes, the worked ids, and the client policies.
#include "EntityTestSupport.h"

#include <fstream>
#include <map>
#include <sstream>

namespace kelvo::entities::test
{
namespace
{
// One method row of the golden list: name, safe flag, and argument type names in the form Join
// produces.
struct GoldenRow
{
    std::string Name;
    bool Safe;
    std::string Args;
};
using GoldenParts = std::map<std::string, std::vector<GoldenRow>>;

// Reads the golden file from the source tree and skips blank and '#' lines. A "part X" line starts
// the rows of part X; every other line is a name, a 0/1 flag, and the rest of the line as the
// arguments. A missing file gives an empty map, which the size check of 21 in the test reports.
GoldenParts LoadGolden()
{
    std::ifstream in(std::string(KELVO_SOURCE_DIR) + "/tests/entities/golden_methods.txt");
    GoldenParts parts;
    std::vector<GoldenRow>* current = nullptr;
    std::string line;
    while (std::getline(in, line))
    {
        if (line.empty() || line[0] == '#') continue;
        if (line.rfind("part ", 0) == 0)
        {
            // operator[] creates the part on first sight, so a repeated heading adds rows to the
            // same list.
            current = &parts[line.substr(5)];
            continue;
        }
        std::istringstream row(line);
        GoldenRow r;
        int safe = 0;
        row >> r.Name >> safe;
        // std::ws drops the spaces before the arguments; the rest of the line is kept whole,
        // commas included.
        std::getline(row >> std::ws, r.Args);
        r.Safe = safe != 0;
        current->push_back(r);
    }
    return parts;
}

// {"A", "B"} gives "A, B", and an empty list gives "-", so a method with no arguments still
// matches a non-empty golden field.
std::string Join(const std::vector<std::string>& names)
{
    if (names.empty()) return "-";
    std::string out;
    for (const std::string& n : names)
        out += (out.empty() ? "" : ", ") + n;
    return out;
}

// One spawnable class: its name, class hash, the parts its method ids run through, and the
// expected total of ids.
struct ClassCase
{
    const char* Name;
    uint32_t Hash;
    std::vector<std::string> Parts; // in construction order
    // Ids run from 0 through Total - 1, numbered on from one part to the next, so Total equals the
    // sum of the parts' golden rows.
    int Total;
};

// Built once on the first call and returned by reference. The thirteen classes use 21 distinct
// part names between them, the count the golden-list test asserts.
const std::vector<ClassCase>& Classes()
{
    static const std::vector<ClassCase> classes = {
        {"Cable", 0x77bb7bf1, {"Entity", "Actor", "Materialable", "Cable"}, 35},
        {"Character",
         0x4f97007b,
         {"Entity", "Actor", "AI", "Pawn", "Damageable", "Attachable", "Materialable", "Character"},
         93},
        {"Grenade", 0x1065cb7e, {"Entity", "Actor", "Attachable", "Materialable", "Pickable", "Grenade"}, 49},
        {"Light", 0x83e362c8, {"Entity", "Actor", "Materialable", "Light"}, 30},
        {"Melee", 0x81f5ef3c, {"Entity", "Actor", "Attachable", "Materialable", "Pickable", "Melee"}, 45},
        {"Particle", 0x7d1c43b6, {"Entity", "Actor", "Particle"}, 28},
        {"Player", 0xd4c031c9, {"Entity", "PlayerController"}, 21},
        {"Prop", 0x046dfb61, {"Entity", "Actor", "Materialable", "Prop"}, 30},
        {"StaticMesh", 0x9113c6cf, {"Entity", "Actor", "Materialable", "StaticMesh"}, 28},
        {"TextRender", 0x2119352b, {"Entity", "Actor", "Materialable", "TextRender"}, 34},
        {"Trigger", 0xd4a13064, {"Entity", "Actor", "Trigger"}, 25},
        {"Vehicle", 0xea00fda8, {"Entity", "Actor", "Attachable", "Materialable", "Vehicle"}, 49},
        {"Weapon", 0xa89c19c8, {"Entity", "Actor", "Attachable", "Materialable", "Pickable", "Weapon"}, 75},
    };
    return classes;
}

class MethodTables : public EntityTest
{
};

// For each class: spawn by hash, check name, hash and id counter, then walk the parts in order
// with one running id. Each id must hold the golden row's method. Past the last row, both Total
// and 255 must find nothing.
TEST_F(MethodTables, EveryIdOfEveryClassMatchesTheGoldenList)
{
    const GoldenParts golden = LoadGolden();
    ASSERT_EQ(golden.size(), 21u) << "golden list not found or incomplete";
    for (const ClassCase& c : Classes())
    {
        SCOPED_TRACE(c.Name);
        KelvoEntity* entity = SpawnEntity(c.Hash, 0);
        ASSERT_NE(entity, nullptr);
        EXPECT_STREQ(entity->GetClassName(), c.Name);
        EXPECT_EQ(entity->GetClassHash(), c.Hash);
        EXPECT_EQ(entity->GetMethodIdCounter(), c.Total);

        int id = 0;
        for (const std::string& part : c.Parts)
            for (const GoldenRow& row : golden.at(part))
            {
                SCOPED_TRACE("id " + std::to_string(id) + " " + row.Name);
                // Ids fit in a byte; the largest total, Character's 93, stays well below 255.
                const KelvoDelegate* method = entity->FindNetworkMethod(static_cast<uint8_t>(id));
                ASSERT_NE(method, nullptr);
                EXPECT_EQ(std::string(method->MethodName), row.Name);
                EXPECT_EQ(method->IsSafe, row.Safe);
                EXPECT_EQ(Join(method->ArgumentTypeNames()), row.Args);
                ++id;
            }
        EXPECT_EQ(id, c.Total);
        EXPECT_EQ(entity->FindNetworkMethod(static_cast<uint8_t>(c.Total)), nullptr);
        EXPECT_EQ(entity->FindNetworkMethod(255), nullptr);
    }
}

// The same delegate pointer comes back from both characters for every id below 93, Character's
// total, so the table belongs to the class rather than to each object.
TEST_F(MethodTables, TwoEntitiesOfOneClassShareTheirTable)
{
    KelvoCharacter a, b;
    for (int id = 0; id < 93; ++id)
        EXPECT_EQ(a.FindNetworkMethod(static_cast<uint8_t>(id)),
                  b.FindNetworkMethod(static_cast<uint8_t>(id)));
}

// Qualifying IdOf with a base picks that part's method enum, and the result is shifted by every
// part before it. Attachable's rows move SetMaterial from 24 on Prop and Light to 30 on Weapon and
// Vehicle. Character's extra parts push it to 40.
TEST_F(MethodTables, WorkedIdsAndTheIdsSendersUse)
{
    KelvoCharacter character;
    KelvoProp prop;
    KelvoLight light;
    KelvoWeapon weapon;
    KelvoVehicle vehicle;
    KelvoParticle particle;
    KelvoTrigger trigger;
    KelvoPlayerController player;
    struct Case
    {
        const KelvoEntity* Entity;
        uint8_t SenderId; // the id a sender of that class writes
        int Expected;
        const char* Name;
    };
    const Case cases[] = {
        {&character, character.IdOf(KelvoCharacter::Method::SetGaitMode), 59, "SetGaitMode"},
        {&character, character.IdOf(KelvoCharacter::Method::SetCanAim), 74, "SetCanAim"},
        {&character, character.IdOf(KelvoCharacter::Method::OnConstruction), 43, "OnConstruction"},
        {&character, character.IdOf(KelvoCharacter::Method::StopAnimation), 92, "StopAnimation"},
        {&character, character.KelvoAI::IdOf(KelvoAI::Method::MoveTo), 21, "MoveTo"},
        {&character, character.KelvoPawn::IdOf(KelvoPawn::Method::SetControlRotation), 24,
         "SetControlRotation"},
        {&character, character.KelvoDamageable::IdOf(KelvoDamageable::Method::SetHealth), 27, "SetHealth"},
        {&character, character.KelvoDamageable::IdOf(KelvoDamageable::Method::TakeDamage), 30, "TakeDamage"},
        {&character, character.KelvoMaterialable::IdOf(KelvoMaterialable::Method::SetMaterial), 40,
         "SetMaterial"},
        {&prop, prop.KelvoMaterialable::IdOf(KelvoMaterialable::Method::SetMaterial), 24, "SetMaterial"},
        {&light, light.KelvoMaterialable::IdOf(KelvoMaterialable::Method::SetMaterial), 24, "SetMaterial"},
        {&weapon, weapon.KelvoMaterialable::IdOf(KelvoMaterialable::Method::SetMaterial), 30, "SetMaterial"},
        {&vehicle, vehicle.KelvoMaterialable::IdOf(KelvoMaterialable::Method::SetMaterial), 30,
         "SetMaterial"},
        {&vehicle, vehicle.IdOf(KelvoVehicle::Method::OnConstruction), 33, "OnConstruction"},
        {&weapon, weapon.KelvoPickable::IdOf(KelvoPickable::Method::SetAttachmentSettings), 33,
         "SetAttachmentSettings"},
        {&particle, particle.IdOf(KelvoParticle::Method::OnConstruction), 22, "OnConstruction"},
        {&trigger, trigger.IdOf(KelvoTrigger::Method::OnBeginOverlap), 23, "OnBeginOverlap"},
        {&trigger, trigger.IdOf(KelvoTrigger::Method::OnEndOverlap), 24, "OnEndOverlap"},
        {&player, player.IdOf(KelvoPlayerController::Method::OnConstruction), 2, "OnConstruction"},
        {&player, player.IdOf(KelvoPlayerController::Method::Spectate), 20, "Spectate"},
        {&prop, prop.KelvoActor::IdOf(KelvoActor::Method::Respawn), 2, "Respawn"},
        {&prop, prop.KelvoEntity::IdOf(KelvoEntity::Method::Destroy), 1, "Destroy"},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(std::string(c.Entity->GetClassName()) + "." + c.Name);
        // The id a sender writes must equal the id the table holds, or a received call would run a
        // different method.
        EXPECT_EQ(c.SenderId, c.Expected);
        const KelvoDelegate* method = c.Entity->FindNetworkMethod(static_cast<uint8_t>(c.Expected));
        ASSERT_NE(method, nullptr);
        EXPECT_STREQ(method->MethodName, c.Name);
    }
}

TEST_F(MethodTables, ClientPoliciesAndArgumentTails)
{
    // Only the server assigns authority and builds entities; visibility and sleeping need the
    // authority although clients see them as not safe; three text-render calls may lack their
    // last flag, every other call reads all its arguments.
    for (const ClassCase& c : Classes())
    {
        KelvoEntity* entity = SpawnEntity(c.Hash, 0);
        // Every id below Total exists per the golden-list test, so m is not null here.
        for (int id = 0; id < c.Total; ++id)
        {
            const KelvoDelegate* m = entity->FindNetworkMethod(static_cast<uint8_t>(id));
            const std::string name = m->MethodName;
            SCOPED_TRACE(std::string(c.Name) + "." + name);
            if (name == "SetHasNetworkAuthority" || name == "OnConstruction")
            {
                EXPECT_EQ(m->Policy, ClientCall::ServerOnly);
            }
            else if (name == "SetVisibility" || name == "SetSleeping")
            {
                EXPECT_EQ(m->Policy, ClientCall::NeedsAuthority);
            }
            else if (!m->IsSafe)
            {
                EXPECT_EQ(m->Policy, ClientCall::Default); // OnTakeDamage, OnMoveCompleted, TakeDamage
            }
            // Only these three TextRender methods may lack their last bool. The class check keeps
            // any same-named method on other classes at Exact.
            const bool optionalTail = std::string(c.Name) == "TextRender" &&
                                      (name == "SetMaxSize" || name == "SetGlyphSettings" || name == "SetTextSettings");
            EXPECT_EQ(m->Tail, optionalTail ? ArgumentTail::LastBoolOptional : ArgumentTail::Exact);
        }
    }
}

// Reaching KelvoActor through Pawn and through Damageable gives one address, so a Character holds
// one Actor subobject. dynamic_cast from the entity finds that Actor and refuses PlayerController.
// A fresh character has zero velocity, and a fresh vehicle has 0 RPM and gear 0.
TEST_F(MethodTables, ClassTreeHoldsEachPartOnce)
{
    KelvoCharacter character;
    KelvoActor* viaPawn = static_cast<KelvoPawn*>(&character);
    KelvoActor* viaDamageable = static_cast<KelvoDamageable*>(&character);
    EXPECT_EQ(viaPawn, viaDamageable);
    KelvoEntity* asEntity = &character;
    EXPECT_EQ(dynamic_cast<KelvoActor*>(asEntity), viaPawn);
    EXPECT_EQ(dynamic_cast<KelvoPlayerController*>(asEntity), nullptr);
    EXPECT_EQ(character.GetVelocity(), Vector{});
    KelvoVehicle vehicle;
    EXPECT_EQ(vehicle.GetRPM(), 0.0f);
    EXPECT_EQ(vehicle.GetGear(), 0);
}
} // namespace
} // namespace kelvo::entities::test
