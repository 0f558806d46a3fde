// Golden spawn messages of every actor class built with its defaults, the state a later joiner
// receives, and the refusals that keep every message inside the outgoing buffer.
#include "ConstructionTestSupport.h"

#include "entities/EntityValues.h"

#include <functional>

namespace kelvo::entities::construction_test
{
namespace
{
// Location and rotation shared by every golden spawn and by several tests below.
const Vector L{1.0f, 2.0f, 3.0f};
const Rotator R{10.0f, 20.0f, 30.0f};

// Fixture with no members of its own; it only gives these tests their own name.
class ConstructionSpawnMessages : public ConstructionTest
{
};

// A spawn function paired with the full bytes its spawn message must have.
struct GoldenCase
{
    const char* Name;
    std::function<KelvoEntity*(ConstructionSpawnMessages&)> Spawn;
    // The whole message: the 12-byte header, the class's record image, its texts and lists, and
    // finally the synced-values count.
    std::vector<uint8_t> Expected;
};

// The cases are built in a fixed order. The positional-arguments test reads index 9 and expects
// the vehicle there, so adding a row before it changes what that test compares against.
std::vector<GoldenCase> GoldenCases()
{
    // Every case spawns with id 7, the value written into each expected header.
    const uint32_t id = 7;
    std::vector<GoldenCase> cases;
    // Mesh references that the built-in pack holds pass the construction's asset check unchanged;
    // texts without "::" are kept as given (with the resolver's warning).

    cases.push_back(
        {"prop",
         [](ConstructionSpawnMessages& t) {
             // The header carries id 7 and 0x046dfb61. The 120-byte image holds the actor block,
             // then the prop's own fields from byte 108 on. The mesh text follows, then five zero
             // words, and the closing zero count of synced values.
             return t.SpawnAs<KelvoProp>(7, PropSpawn{L, R, "kelvo-world::SM_Cube", 1, true, true, false});
         },
         Bytes()
             .Header(id, 0x046dfb61)
             .Append(Image(120).Actor(L, R, 1).F(108, 0.01f).F(112, 1.0f).B(116, 1).Data)
             .Str("kelvo-world::SM_Cube")
             .Zeros32(5)
             .U32(0)
             .Data});

    cases.push_back({"trigger",
                     [](ConstructionSpawnMessages& t)
                     {
                         // The trigger has no text field. Its message is the header, the 140-byte
                         // image and the synced-values count: 12 + 140 + 4 = 156 bytes, the size
                         // the size test checks.
                         return t.SpawnAs<KelvoTrigger>(
                             7, TriggerSpawn{L, R, Vector{100, 200, 300}, 1, false, Color{1, 0, 0, 1}});
                     },
                     Bytes()
                         .Header(id, 0xd4a13064)
                         .Append(Image(140)
                                     .Actor(L, R, 0, true, false)
                                     .B(108, 1)
                                     .Floats(112, {100, 200, 300})
                                     .Floats(124, {1, 0, 0, 1})
                                     .Data)
                         .U32(0)
                         .Data});

    cases.push_back({"static mesh",
                     [](ConstructionSpawnMessages& t) {
                         // The static mesh's image is the 108-byte actor block alone. The total is
                         // 12 header bytes, 108 image bytes, the mesh text with its 4-byte length,
                         // 20 zero bytes and the 4-byte count. That is 148 plus the mesh length,
                         // as the size test expects.
                         return t.SpawnAs<KelvoStaticMesh>(7, StaticMeshSpawn{L, R, "kelvo-world::SM_Cone", 2});
                     },
                     Bytes()
                         .Header(id, 0x9113c6cf)
                         .Append(Image(108).Actor(L, R, 2).Data)
                         .Str("kelvo-world::SM_Cone")
                         .Zeros32(5)
                         .U32(0)
                         .Data});

    // The cable's expected image has no Actor() block: it starts with the location at byte 0 and
    // otherwise keeps the defaults, since only L is given.
    cases.push_back({"cable",
                     [](ConstructionSpawnMessages& t) { return t.SpawnAs<KelvoCable>(7, CableSpawn{L}); },
                     Bytes()
                         .Header(id, 0x77bb7bf1)
                         .Append(Image(212)
                                     .Floats(0, {1, 2, 3})
                                     .F(24, 100.0f)
                                     .I(28, 10)
                                     .F(32, 1.0f)
                                     .F(36, 6.0f)
                                     .I(40, 4)
                                     .F(44, 1.0f)
                                     .I(48, 1)
                                     .I(52, 2)
                                     .I(56, 2)
                                     .I(60, 2)
                                     .Floats(96, {45, 45, 45})
                                     .Floats(108, {1, 2, 3}) // the start anchor: where the cable is
                                     .Data)
                         .Zeros32(5)
                         .U32(0)
                         .Data});

    cases.push_back({"character without gravity",
                     [](ConstructionSpawnMessages& t) {
                         // The 75 is expected at both 276 and 280, and 276 is where the
                         // later-joiner test reads health. The nine ones from byte 265 cover 266,
                         // 268 and 273, which the setters for can drop, can aim and can deploy
                         // parachute turn to 0. The three zero words after the mesh are the two
                         // attachment maps and the hidden-bones count, matching the hidden-bones
                         // test.
                         return t.SpawnAs<KelvoCharacter>(
                             7, CharacterSpawn{L, R, "kelvo-world::SK_Mannequin", 0, false, 75, "death", "pain"});
                     },
                     Bytes()
                         .Header(id, 0x4f97007b)
                         .Append(Image(296)
                                     .Actor(L, R, 0, false)
                                     .Floats(168, {42,  96,  2,   2,   96,  3000, 10,  0,  0.0f, 1.0f, 768,
                                                   512, 768, 128, 256, 512, 1024, 420, 15, 10,   10,   1})
                                     .B(258, 1)
                                     .B(259, 2)
                                     .At(265, std::array<uint8_t, 9>{1, 1, 1, 1, 1, 1, 1, 1, 1})
                                     .I(276, 75)
                                     .I(280, 75)
                                     .Data)
                         .Str("kelvo-world::SK_Mannequin")
                         .Zeros32(3)
                         .Zeros32(5)
                         .U32(0)
                         .Str("death")
                         .Str("pain")
                         .Str("")
                         .U32(0)
                         .Data});

    cases.push_back({"grenade",
                     [](ConstructionSpawnMessages& t) {
                         // Byte 160, which SetTimeToExplode writes, holds 5 here, the sixth float
                         // of the run starting at 140. Bytes 108..139 match the fixed item part
                         // that the grenade test checks.
                         return t.SpawnAs<KelvoGrenade>(7, GrenadeSpawn{L, R, "gm", "gp", "gs", 1, true});
                     },
                     Bytes()
                         .Header(id, 0x1065cb7e)
                         .Append(Image(168)
                                     .Actor(L, R, 1)
                                     .I(108, 5)
                                     .B(136, 1)
                                     .Floats(140, {50, 0, 200, 1000, 1, 5, 1000})
                                     .Data)
                         .Str("gm")
                         .Str("")
                         .Str("")
                         .Str("gp")
                         .Str("gs")
                         .Zeros32(3)
                         .Zeros32(5)
                         .U32(0)
                         .Data});

    cases.push_back({"light",
                     [](ConstructionSpawnMessages& t)
                     {
                         // The light has no text field: only its 156-byte image, five zero words
                         // and the count.
                         return t.SpawnAs<KelvoLight>(
                             7, LightSpawn{L, R, Color{1, 2, 3, 4}, 1, {1, 2, 3, 4, 5}, {true, false, true}});
                     },
                     Bytes()
                         .Header(id, 0x83e362c8)
                         .Append(Image(156)
                                     .Actor(L, R)
                                     .Floats(108, {1, 2, 3, 4})
                                     .I(124, 1)
                                     .Floats(132, {1, 2, 3, 4, 5})
                                     .B(152, 1)
                                     .B(154, 1)
                                     .Data)
                         .Zeros32(5)
                         .U32(0)
                         .Data});

    cases.push_back(
        {"melee",
         [](ConstructionSpawnMessages& t) {
             // Byte 108 holds the spawn's 2, the same offset the weapon's handling-mode setter
             // writes. Byte 152, which the melee cooldown setter writes, is 0 here, the fourth
             // float from 140.
             return t.SpawnAs<KelvoMelee>(7, MeleeSpawn{L, R, "mm", 0, true, 2, "cross"});
         },
         Bytes()
             .Header(id, 0x81f5ef3c)
             .Append(Image(156).Actor(L, R).I(108, 2).B(136, 1).Floats(140, {50, 0.25f, 0.25f, 0}).Data)
             .Str("mm")
             .Str("cross")
             .Zeros32(3)
             .Zeros32(3)
             .Zeros32(5)
             .U32(0)
             .Data});

    // The fourth spawn argument lands in byte 109, the fifth in byte 108.
    cases.push_back({"particle",
                     [](ConstructionSpawnMessages& t) {
                         // The particle's image is only 112 bytes; its one text follows the image.
                         return t.SpawnAs<KelvoParticle>(7, ParticleSpawn{L, R, "pa", true, false});
                     },
                     Bytes()
                         .Header(id, 0x7d1c43b6)
                         .Append(Image(112).Actor(L, R).B(109, 1).Data)
                         .Str("pa")
                         .Zeros32(5)
                         .U32(0)
                         .Data});

    // The sounds travel as horn, brake, engine, engine start, door.
    cases.push_back({"vehicle",
                     [](ConstructionSpawnMessages& t)
                     {
                         // The U32 right after the mesh text is the door count, zero here, which
                         // the doors test reads at the same place.
                         return t.SpawnAs<KelvoVehicle>(7, VehicleSpawn{L, R, "vm", 0, true, false, true, "E",
                                                                        "H", "B", "S", "D", false});
                     },
                     Bytes()
                         .Header(id, 0xea00fda8)
                         .Append(Image(704)
                                     .Actor(L, R)
                                     .B(109, 1)
                                     .Floats(544, {250, 0, 70, 1, 0.86f, 0.5f, 0, -250, 0, 70})
                                     .Floats(600, {4500, 1, 0.15f, 2, 0.35f})
                                     .I(620, 1)
                                     .Floats(624, {0.45f, 0.5f, 0.5f, 1.3f, 1.3f, 1.3f, 0.3f, 6, 10, 6, 10,
                                                   12, 12, 2.5f, 5, 0.5f, 2, 4, 10})
                                     .B(700, 1)
                                     .Data)
                         .Str("vm")
                         .U32(0)
                         .Zeros32(3)
                         .Zeros32(5)
                         .Str("H")
                         .Str("B")
                         .Str("E")
                         .Str("S")
                         .Str("D")
                         .U32(0)
                         .Data});

    // The float run from 188 traces the weapon's layout: colour at 188..203, sight FOV at 204,
    // sight location at 208 and rotation at 220, left hand location at 232 and rotation at 244,
    // right hand offset at 256, then 1.0 at 268. The setter rows write the colour (188), handling
    // mode (108), clip capacity (148), bullet count (172), right hand offset (256) and cadence
    // (276).
    cases.push_back({"weapon",
                     [](ConstructionSpawnMessages& t)
                     {
                         // Every field gets a distinct value, so a field written at the wrong
                         // offset or in the wrong order shows up.
                         WeaponSpawn w;
                         w.Location = L;
                         w.Rotation = R;
                         w.Mesh = "wm";
                         w.Collision = 1;
                         w.AmmoClip = 30;
                         w.AmmoBag = 90;
                         w.ClipCapacity = 31;
                         w.BaseDamage = 25;
                         w.BaseSpread = 0.5f;
                         w.BulletCount = 2;
                         w.AmmoSetting3 = 7;
                         w.BulletSetting2 = 2.5f;
                         w.BulletSetting3 = 9;
                         w.BulletColor = Color{1, 1, 0, 1};
                         w.SightFOVMultiplier = 0.75f;
                         w.SightLocation = Vector{1, 2, 3};
                         w.SightRotation = Rotator{4, 5, 6};
                         w.LeftHandLocation = Vector{7, 8, 9};
                         w.LeftHandRotation = Rotator{10, 11, 12};
                         w.RightHandOffset = Vector{13, 14, 15};
                         w.HandlingMode = 1;
                         w.Cadence = 0.125f;
                         w.Usage1 = true;
                         w.Usage2 = false;
                         w.ParticlesBulletTrail = "t";
                         w.ParticlesBarrel = "b";
                         w.ParticlesShells = "s";
                         w.SoundDry = "dry";
                         w.SoundLoad = "load";
                         w.SoundUnload = "unload";
                         w.SoundZooming = "zoom";
                         w.SoundAim = "aim";
                         w.SoundFire = "fire";
                         w.AnimationReload = "reload";
                         w.AnimationCharacterFire = "cfire";
                         w.MagazineMesh = "mag";
                         w.CrosshairMaterial = "cross";
                         return t.SpawnAs<KelvoWeapon>(7, w);
                     },
                     Bytes()
                         .Header(id, 0xa89c19c8)
                         .Append(Image(284)
                                     .Actor(L, R, 1)
                                     .I(108, 1)
                                     .B(136, 1)
                                     .I(140, 30)
                                     .I(144, 90)
                                     .I(148, 31)
                                     .I(152, 25)
                                     .Floats(156, {0.5f, 1.0f, 50.0f, 0.5f})
                                     .I(172, 2)
                                     .I(176, 7)
                                     .F(180, 2.5f)
                                     .I(184, 9)
                                     .Floats(188, {1, 1, 0, 1,  0.75f, 1,  2,  3,  4,  5,   6,
                                                   7, 8, 9, 10, 11,    12, 13, 14, 15, 1.0f})
                                     .F(276, 0.125f)
                                     .B(280, 1)
                                     .Data)
                         .Str("wm")
                         .Str("t")
                         .Str("b")
                         .Str("s")
                         .Str("dry")
                         .Str("load")
                         .Str("unload")
                         .Str("zoom")
                         .Str("aim")
                         .Str("fire")
                         .Str("") // last-bullets fire sound: never from the spawn
                         .Str("reload")
                         .Str("") // fire animation of the weapon
                         .Str("cfire")
                         .Str("mag")
                         .Str("cross")
                         .Str("") // attachment socket
                         .Zeros32(3)
                         .Zeros32(5)
                         .U32(0)
                         .Data});
    return cases;
}

// Each row is spawned in a fresh world, so id 7 is free and no earlier entity's messages are
// captured.
TEST_F(ConstructionSpawnMessages, EveryClassBuiltWithItsDefaultsSendsItsGoldenMessage)
{
    for (const GoldenCase& c : GoldenCases())
    {
        SCOPED_TRACE(c.Name);
        ResetEntityWorld();
        // Clears leftovers so that only this spawn's messages are compared.
        Take();
        KelvoEntity* entity = c.Spawn(*this);
        // Each spawn must take the requested id 7, which the expected header holds.
        ASSERT_NE(entity, nullptr);
        ASSERT_EQ(entity->GetId(), 7u);
        // The broadcast of the spawn is the last message, reliable, to everyone.
        const std::vector<Sent> sent = Take();
        ASSERT_FALSE(sent.empty());
        // Other messages may come before it, so only the last one is compared.
        EXPECT_TRUE(sent.back().Broadcast);
        EXPECT_EQ(sent.back().Flags, 8);
        EXPECT_EQ(sent.back().Bytes, c.Expected);
        // A later joiner gets the very same bytes.
        EXPECT_EQ(SpawnMessageOf(*entity), c.Expected);
    }
}

TEST_F(ConstructionSpawnMessages, SizesAndClassHashOfTheExamples)
{
    KelvoTrigger* trigger = SpawnAs<KelvoTrigger>(3, TriggerSpawn{});
    // The 12-byte header, the 140-byte image and the 4-byte count.
    EXPECT_EQ(SpawnMessageOf(*trigger).size(), 156u);

    const std::string mesh = "kelvo-world::SM_Cube";
    KelvoStaticMesh* mesh1 = SpawnAs<KelvoStaticMesh>(4, StaticMeshSpawn{L, R, mesh, 0});
    // 12 + 108 + 4 + mesh length + 20 + 4 bytes.
    EXPECT_EQ(SpawnMessageOf(*mesh1).size(), 148u + mesh.size());

    KelvoProp* prop = SpawnAs<KelvoProp>(5, PropSpawn{});
    const std::vector<uint8_t> bytes = SpawnMessageOf(*prop);
    // Byte 0 of a spawn message is 1, while method calls start with 2.
    EXPECT_EQ(std::vector<uint8_t>(bytes.begin(), bytes.begin() + 4), (std::vector<uint8_t>{1, 0, 0, 0}));
    // Bytes 8..11 are the little-endian form of the 0x046dfb61 in the prop's golden header.
    EXPECT_EQ(std::vector<uint8_t>(bytes.begin() + 8, bytes.begin() + 12),
              (std::vector<uint8_t>{0x61, 0xFB, 0x6D, 0x04}));
}

// Clients drop calls for entities they do not know yet: the scale and the tint set while the
// text render is built travel inside its spawn message, and nothing leaves before it.
TEST_F(ConstructionSpawnMessages, TextRenderScaleAndTintTravelOnlyInsideTheSpawn)
{
    // Scale and tint are both given at construction; the checks below show that neither needs a
    // separate call.
    SpawnAs<KelvoTextRender>(7, TextRenderSpawn{L, R, "hello", Vector{1, 1, 2}, Color{1, 0, 0, 1}, 3, 1});
    const std::vector<Sent> sent = Take();
    // Exactly one message: the spawn itself.
    ASSERT_EQ(sent.size(), 1u);
    // The scale sits in the actor block at byte 24. The tint travels as a one-entry map: the name
    // "Tint", then four floats. The last spawn argument (1) is expected at byte 108 and the one
    // before it (3) at byte 112.
    EXPECT_EQ(sent[0].Bytes,
              Bytes()
                  .Header(7, 0x2119352b)
                  .Append(Image(164).Actor(L, R).Floats(24, {1, 1, 2}).I(108, 1).I(112, 3).Data)
                  .Str("hello")
                  .U32(0)
                  .U32(0)
                  .U32(1)
                  .Str("Tint")
                  .Floats({1, 0, 0, 1})
                  .U32(0)
                  .Str("")
                  .U32(0)
                  .Data);
}

TEST_F(ConstructionSpawnMessages, ALaterJoinerGetsTheCurrentState)
{
    KelvoCharacter* character = SpawnAs<KelvoCharacter>(3, CharacterSpawn{});
    character->SetLocation(Vector{5, 6, 7}, true);
    character->SetRotation(Rotator{0, 90, 0}, true);
    // Health is written directly rather than through a setter, yet it still reaches the joiner's
    // message.
    character->Health = 40;
    character->SetCanAim(false);
    // Marked as synced, so it must appear at the end of the joiner's message.
    SetEntityValue(*character, "score", ScriptValue::Integer(12), true);
    // Drains the earlier broadcasts so only the joiner's message is checked.
    Take();

    // The world is sent to player 42 alone. The snapshot reports entities sent, entities refused
    // and total bytes.
    const WorldSnapshot snapshot = SendWorldToPlayer(42);
    EXPECT_EQ(snapshot.Entities, 1u);
    EXPECT_EQ(snapshot.Refused, 0u);
    const std::vector<Sent> sent = Take();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_FALSE(sent[0].Broadcast);
    // Addressed to player 42 rather than broadcast.
    EXPECT_EQ(sent[0].Target, 42u);
    EXPECT_EQ(sent[0].Flags, 8);
    // The snapshot's byte total equals this one message's size.
    EXPECT_EQ(snapshot.Bytes, sent[0].Bytes.size());
    const std::vector<uint8_t>& b = sent[0].Bytes;
    Vector location;
    // The image starts with the location, right after the 12-byte header.
    std::memcpy(&location, b.data() + 12, sizeof location);
    EXPECT_EQ(location, (Vector{5, 6, 7}));
    int32_t health = 0;
    // Health is the 32-bit integer at image byte 276.
    std::memcpy(&health, b.data() + 12 + 276, 4);
    EXPECT_EQ(health, 40);
    EXPECT_EQ(b[12 + 268], 0); // can aim
    // The refresh stays in the character's own block.
    EXPECT_EQ(character->Record.Actor.Location, (Vector{5, 6, 7}));
    // The synced value closes the message: count 1, then its key.
    const std::vector<uint8_t> tailStart = Bytes().U32(1).Str("score").Data;
    // Searched for rather than read at a fixed offset, because the texts before it vary in length.
    const auto it = std::search(b.begin(), b.end(), tailStart.begin(), tailStart.end());
    EXPECT_NE(it, b.end());
}

TEST_F(ConstructionSpawnMessages, SleepingIsSentAsConstructedExceptForGrenadesAndParticles)
{
    // One class whose sleeping byte stays as built, and two classes whose current sleeping state
    // is sent.
    KelvoProp* prop = SpawnAs<KelvoProp>(1, PropSpawn{});
    KelvoGrenade* grenade = SpawnAs<KelvoGrenade>(2, GrenadeSpawn{});
    KelvoParticle* particle = SpawnAs<KelvoParticle>(3, ParticleSpawn{});
    for (KelvoActor* actor : std::initializer_list<KelvoActor*>{prop, grenade, particle})
        actor->SetSleeping(true);
    // Image byte 106 stays 0 for the prop despite SetSleeping(true), and is 1 for the grenade and
    // the particle.
    EXPECT_EQ(SpawnMessageOf(*prop)[12 + 106], 0);
    EXPECT_EQ(SpawnMessageOf(*grenade)[12 + 106], 1);
    EXPECT_EQ(SpawnMessageOf(*particle)[12 + 106], 1);
    // Visibility is live for every class.
    prop->SetVisibility(false);
    // Byte 107 follows the latest SetVisibility for the prop, unlike its sleeping byte.
    EXPECT_EQ(SpawnMessageOf(*prop)[12 + 107], 0);
}

TEST_F(ConstructionSpawnMessages, AGrenadeAlwaysSendsItsFixedItemPart)
{
    // The edits below write straight into the grenade's settings copy, bypassing any setter.
    KelvoGrenade* grenade = SpawnAs<KelvoGrenade>(1, GrenadeSpawn{});
    // What attachment settings and pickability changes would leave in the grenade's own copy.
    grenade->Settings.Item.HandlingMode = 2;
    grenade->Settings.Item.AttachmentLocation = Vector{1, 1, 1};
    grenade->Settings.Item.CanBePickedUp = false;
    grenade->SetTimeToExplode(3.0f);
    const std::vector<uint8_t> b = SpawnMessageOf(*grenade);
    // The item part is image bytes 108..139, 32 bytes in all.
    const std::vector<uint8_t> item(b.begin() + 12 + 108, b.begin() + 12 + 140);
    // The edits above leave it unchanged: 5 at its start and 1 at its byte 28, as in the golden
    // grenade.
    EXPECT_EQ(item, Image(32).I(0, 5).B(28, 1).Data);
    float timeToExplode = 0;
    // Time to explode does change: the setter's 3.0 is at image byte 160.
    std::memcpy(&timeToExplode, b.data() + 12 + 160, 4);
    EXPECT_EQ(timeToExplode, 3.0f);
}

TEST_F(ConstructionSpawnMessages, AttachSocketIsCutIntoItsFixedField)
{
    KelvoProp* prop = SpawnAs<KelvoProp>(1, PropSpawn{});
    // A 23-character socket fits exactly, a 40-character one is cut, and an empty one clears the
    // field.
    for (const std::string& socket : {std::string(23, 'a'), std::string(40, 'b'), std::string()})
    {
        SCOPED_TRACE(socket.size());
        prop->SetAttachSocket(socket);
        const std::vector<uint8_t> b = SpawnMessageOf(*prop);
        // The socket field is 24 bytes starting at image byte 68.
        const char* field = reinterpret_cast<const char*>(b.data() + 12 + 68);
        // The field holds at most the first 23 characters.
        EXPECT_EQ(std::string(field, strnlen(field, 24)), socket.substr(0, 23));
        // A terminator always lies inside the 24 bytes.
        EXPECT_LT(strnlen(field, 24), 24u);
    }
}

TEST_F(ConstructionSpawnMessages, AMessageThatDoesNotFitIsRefusedAndTheEntityStays)
{
    KelvoProp* prop = SpawnAs<KelvoProp>(1, PropSpawn{});
    // A second, small prop shows that one refusal does not stop the others from being sent.
    KelvoProp* small = SpawnAs<KelvoProp>(2, PropSpawn{});
    // Stored past the synced setter, which would refuse it.
    prop->SyncedValues()["huge"] = ScriptValue::String(std::string(kelvo::network::kPacketBufferSize, 'x'));
    Take();
    Lines().clear();

    // A direct send of the oversized prop fails and logs one error line.
    EXPECT_FALSE(SendSpawnMessage(*prop, 0));
    EXPECT_EQ(CountLines("does not fit the outgoing buffer", KelvoLog::Error), 1);
    // The world send skips the oversized prop: Refused counts it, and Entities counts only the
    // small prop.
    const WorldSnapshot snapshot = SendWorldToPlayer(9);
    EXPECT_EQ(snapshot.Refused, 1u);
    EXPECT_EQ(snapshot.Entities, 1u);
    const std::vector<Sent> sent = Take();
    ASSERT_EQ(sent.size(), 1u);
    // The only message player 9 gets is the small prop's spawn.
    EXPECT_EQ(sent[0].Bytes, SpawnMessageOf(*small));
    // The refused entity stays registered and is not destroyed.
    EXPECT_EQ(FindEntityByNetworkId(1), prop);
    EXPECT_FALSE(prop->IsBeingDestroyed());
}

TEST_F(ConstructionSpawnMessages, MaterialParametersAreBoundedSoTheMessageFits)
{
    // Keys "p0", "p1" and so on, up to the bound.
    KelvoProp* prop = SpawnAs<KelvoProp>(1, PropSpawn{});
    for (std::size_t i = 0; i < kMaxCollectionEntries; ++i)
    {
        std::string key = std::to_string(i);
        key.insert(key.begin(), 'p');
        prop->SetMaterialScalarParameter(key, 1.0f);
    }
    EXPECT_EQ(prop->ScalarParameters.size(), kMaxCollectionEntries);
    Take();
    Lines().clear();

    // A new key on a full map throws, and nothing is stored or sent.
    EXPECT_THROW(prop->SetMaterialScalarParameter("one too many", 2.0f), std::length_error);
    // The texture map is empty here, so this throw comes from the text length alone.
    EXPECT_THROW(prop->SetMaterialTextureParameter("p0", std::string(kMaxCollectionText + 1, 't')),
                 std::length_error);
    EXPECT_TRUE(Take().empty());
    EXPECT_EQ(prop->ScalarParameters.count("one too many"), 0u);
    EXPECT_TRUE(prop->TextureParameters.empty());

    // Replacing an entry of a full collection is no growth.
    prop->SetMaterialScalarParameter("p0", 3.0f);
    EXPECT_EQ(prop->ScalarParameters.at("p0"), 3.0f);
    // The replacement sends one message.
    EXPECT_EQ(Take().size(), 1u);
}
} // namespace
} // namespace kelvo::entities::construction_test

namespace kelvo::entities::construction_test
{
namespace
{
TEST_F(ConstructionSpawnMessages, PositionalSpawnArgumentsFeedTheSameBuilders)
{
    // The script layer's converted arguments, by position; a number of another type converts.
    EntityIdCounter() = 6;
    KelvoVehicle* vehicle =
        SpawnNetworkEntity<KelvoVehicle>({},
                                         [](KelvoVehicle& v)
                                         {
                                             // The same values as the golden vehicle spawn, in the
                                             // same order, so the built message must equal
                                             // GoldenCases()[9].
                                             const std::vector<SpawnArgument> arguments = {L,
                                                                                           R,
                                                                                           std::string("vm"),
                                                                                           int32_t{0},
                                                                                           true,
                                                                                           false,
                                                                                           true,
                                                                                           std::string("E"),
                                                                                           std::string("H"),
                                                                                           std::string("B"),
                                                                                           std::string("S"),
                                                                                           std::string("D"),
                                                                                           false};
                                             // A failing ASSERT here returns only from the lambda,
                                             // but the test is still marked failed.
                                             ASSERT_TRUE(ConstructWithSpawnArguments(v, arguments));
                                         });
    ASSERT_NE(vehicle, nullptr);
    EXPECT_EQ(SpawnMessageOf(*vehicle), GoldenCases()[9].Expected);

    KelvoCharacter* character = SpawnNetworkEntity<KelvoCharacter>(
        {},
        [](KelvoCharacter& c) {
            // Only six positional arguments are given; 250.0f is a float but fills the integer
            // health.
            ASSERT_TRUE(ConstructWithSpawnArguments(c, {L, R, std::string("m"), int32_t{1}, false, 250.0f}));
        });
    // The one value of 250 sets both health and maximum health.
    EXPECT_EQ(character->Record.Health, 250);
    EXPECT_EQ(character->Record.MaxHealth, 250);
    // The false given fifth leaves gravity scale at 0.
    EXPECT_EQ(character->Record.GravityScale, 0.0f);
    // The 1 given fourth becomes the actor's collision.
    EXPECT_EQ(character->Record.Actor.Collision, 1u);
    // Arguments not given keep their defaults, here an empty death sound.
    EXPECT_EQ(character->DeathSound, "");

    KelvoPlayerController* player =
        dynamic_cast<KelvoPlayerController*>(SpawnEntity(KelvoPlayerController::kClassHash, 50));
    ASSERT_NE(player, nullptr);
    // For a player controller, ConstructWithSpawnArguments with an empty list returns false.
    EXPECT_FALSE(ConstructWithSpawnArguments(*player, {}));
}
} // namespace
} // namespace kelvo::entities::construction_test

namespace kelvo::entities::construction_test
{
namespace
{
TEST_F(ConstructionSpawnMessages, APlayerIsSixtyFiveBytesPlusItsTexts)
{
    // Spawned by class hash, then built through its server constructor.
    auto* player = dynamic_cast<KelvoPlayerController*>(SpawnEntity(KelvoPlayerController::kClassHash, 3));
    ASSERT_NE(player, nullptr);
    player->SetSpawnedHere(true);
    player->ConstructOnServer(7, "Bob", nullptr, "id-42");
    const std::vector<uint8_t> b = SpawnMessageOf(*player);
    // 65 fixed bytes plus the lengths of the player name, the account name and the account id.
    EXPECT_EQ(b.size(), 65u + player->GetPlayerName().size() + player->GetAccountName().size() +
                            player->GetAccountId().size());
    // Bytes 8..11 carry the class value, as in the prop's header.
    EXPECT_EQ(std::vector<uint8_t>(b.begin() + 8, b.begin() + 12),
              (std::vector<uint8_t>{0xC9, 0x31, 0xC0, 0xD4}));
    // No pawn: the last four bytes before the empty values map are 0.
    EXPECT_EQ(std::vector<uint8_t>(b.end() - 8, b.end()), (std::vector<uint8_t>(8, 0)));
}
} // namespace
} // namespace kelvo::entities::construction_test

namespace kelvo::entities::construction_test
{
namespace
{
TEST_F(ConstructionSpawnMessages, ASyncedValueThatCannotTravelDropsOnlyThatMessage)
{
    KelvoProp* prop = SpawnAs<KelvoProp>(1, PropSpawn{});
    // An int, not an entity, sits behind the userdata value.
    int notAnEntity = 0;
    // Written straight into the synced map, so writing the spawn message meets a value it cannot
    // encode.
    prop->SyncedValues()["odd"] = ScriptValue::Userdata(12345, &notAnEntity);
    Take();
    kelvo::network::OutgoingMessage message;
    // WriteSpawnMessage returns false and logs an error naming the entity and its id.
    EXPECT_FALSE(prop->WriteSpawnMessage(message.Writer()));
    EXPECT_EQ(CountLines("The spawn message of entity 'Prop' #1 could not be written", KelvoLog::Error), 1);
    // The entity stays registered after the failed write.
    EXPECT_EQ(FindEntityByNetworkId(1), prop);
}
} // namespace
} // namespace kelvo::entities::construction_test

namespace kelvo::entities::construction_test
{
namespace
{
TEST_F(ConstructionSpawnMessages, ASpawnWhoseMessageCannotFitIsRefusedAndLeavesNothing)
{
    // A text as long as the whole packet buffer cannot fit alongside a header.
    const std::string text(kelvo::network::kPacketBufferSize, 't');
    std::string error;
    try
    {
        // The spawn must throw; otherwise error stays empty and the find below fails.
        SpawnAs<KelvoTextRender>(1, TextRenderSpawn{L, R, text, Vector{1, 1, 1}, Color{}, 0, 0});
    }
    catch (const std::exception& e)
    {
        error = e.what();
    }
    // Only the start of the reported size is matched.
    EXPECT_NE(error.find("Entity 'TextRender' #1 cannot be sent to the clients: its spawn message would take 1048"),
              std::string::npos)
        << error;
    for (const Sent& s : Take())
        EXPECT_NE(s.Bytes[0], 1) << "no spawn message may leave";
    // The refused spawn leaves no entity under id 1.
    EXPECT_EQ(FindEntityByNetworkId(1), nullptr);
}
} // namespace
} // namespace kelvo::entities::construction_test
