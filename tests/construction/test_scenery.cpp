// Cables, lights, particles, static meshes and text renders: what each setter keeps and relays
// (exact bytes), the cable's ends coming and going, and the static mesh's damage event.
#include "ConstructionTestSupport.h"

#include "network/KelvoNetworkBase.h"

#include <functional>

namespace kelvo::entities
{
namespace
{
using namespace construction_test;
using test::CapturedLines;
using test::MethodCall;
using test::Receive;
using kelvo::scripting::UserdataPair;

// Builds the 12-byte method header that each relay begins with: 2 padded to four bytes, the entity
// id as a u32, then the method id padded to four bytes. MethodsSent relies on this shape, reading
// byte 0 and byte 8.
std::vector<uint8_t> Header(uint32_t id, uint8_t method)
{
    return Bytes().U8(2).U8(0).U8(0).U8(0).U32(id).U8(method).U8(0).U8(0).U8(0).Data;
}

// Copies n bytes of the record's object representation starting at offset. A kept value is
// therefore checked against the record's layout, not its field names. offset + n must not exceed
// sizeof(Record).
template <class Record> std::vector<uint8_t> RecordBytes(const Record& record, std::size_t offset, std::size_t n)
{
    const auto* p = reinterpret_cast<const uint8_t*>(&record) + offset;
    return std::vector<uint8_t>(p, p + n);
}

// Adds nothing to ConstructionTest. It exists as a fixture of its own so that the relay tests
// share one name and CableTest can derive from it.
class SceneryTest : public ConstructionTest
{
};

// ---- the relays: kept at the record offset, sent with these exact bytes ----

struct RelayCase
{
    // The case's label, printed on each failure.
    const char* Name;
    // Spawns the entity. Every case uses id 5, which works only because the loop resets the world
    // before each case.
    std::function<KelvoEntity*(SceneryTest&)> Spawn;
    std::function<uint8_t(KelvoEntity&)> Run; // calls the setter, returns the method id it sends
    // The bytes expected after the 12-byte header; empty for a header-only message.
    std::vector<uint8_t> Tail;                // the message after its header
    // The bytes that Expected is compared against; a null function skips the record check.
    std::function<std::vector<uint8_t>(KelvoEntity&)> Kept; // the record bytes it keeps ({} for none)
    std::vector<uint8_t> Expected;
};

// The spawn settings are captured by value, so the returned function can be called once per reset
// world.
template <class T, class Spawn> std::function<KelvoEntity*(SceneryTest&)> Make(Spawn spawn = {})
{
    return [spawn](SceneryTest& t) { return t.SpawnAs<T>(5, spawn); };
}
// A reference dynamic_cast throws std::bad_cast on a wrong type, which gtest reports as a failure,
// not as a null dereference.
template <class T> T& As(KelvoEntity& e)
{
    return dynamic_cast<T&>(e);
}

// Each case checks three things: exactly one broadcast with flags 8, a byte-exact message (header
// plus tail), and the value the record keeps.
TEST_F(SceneryTest, EverySetterKeepsItsValueAndRelaysItsExactBytes)
{
    // red and text are captured by reference in the lambdas; the lambdas run inside this test
    // while both are alive.
    const Color red{1, 0, 0, 1};
    const std::string text = "hello";
    const RelayCase cases[] = {
        {"light colour: 28 bytes", Make<KelvoLight, LightSpawn>(),
         [&](KelvoEntity& e) {
             // The message is the 12-byte header plus four floats (16 bytes), 28 in all, and the
             // record keeps the same 16 bytes at offset 108.
             As<KelvoLight>(e).SetColor(red);
             return uint8_t{28};
         },
         Bytes().Floats({1, 0, 0, 1}).Data,
         [](KelvoEntity& e) { return RecordBytes(As<KelvoLight>(e).Record, 108, 16); }, Bytes().Floats({1, 0, 0, 1}).Data},
        {"light profile outside the table: 16 bytes", Make<KelvoLight, LightSpawn>(),
         [](KelvoEntity& e) {
             // 99 lies outside the profile enumeration, but it is kept and relayed unchanged as an
             // int32: 12 + 4 = 16 bytes.
             As<KelvoLight>(e).SetTextureLightProfile(static_cast<KelvoLightProfile>(99));
             return uint8_t{29};
         },
         Bytes().I32(99).Data, [](KelvoEntity& e) { return RecordBytes(As<KelvoLight>(e).Record, 128, 4); },
         Bytes().I32(99).Data},
        {"particle reset: header only", Make<KelvoParticle, ParticleSpawn>(),
         [](KelvoEntity& e) {
             // Reset has no arguments, so the message is the bare 12-byte header, and no record
             // bytes are checked.
             As<KelvoParticle>(e).Reset();
             return uint8_t{21};
         },
         {}, nullptr, {}},
        {"text", Make<KelvoTextRender, TextRenderSpawn>(),
         [&](KelvoEntity& e) {
             // On the wire the text goes through Bytes().Str, while Text keeps only its five raw
             // characters.
             As<KelvoTextRender>(e).SetText(text);
             return uint8_t{29};
         },
         Bytes().Str("hello").Data,
         [](KelvoEntity& e) {
             const std::string& t = As<KelvoTextRender>(e).Text;
             return std::vector<uint8_t>(t.begin(), t.end());
         },
         Bytes().Raw({'h', 'e', 'l', 'l', 'o'}).Data},
        {"font past the last becomes the first", Make<KelvoTextRender, TextRenderSpawn>(),
         [](KelvoEntity& e) {
             // A font index past the last wraps to 0, both in the relayed u32 and in the record at
             // offset 112.
             As<KelvoTextRender>(e).SetFont(9);
             return uint8_t{30};
         },
         Bytes().U32(0).Data, [](KelvoEntity& e) { return RecordBytes(As<KelvoTextRender>(e).Record, 112, 4); },
         Bytes().U32(0).Data},
        {"max size: 21 bytes, no last flag", Make<KelvoTextRender, TextRenderSpawn>(),
         [](KelvoEntity& e) {
             // The message holds two floats and one flag byte, 12 + 8 + 1 = 21 bytes; the fourth
             // argument is neither sent nor compared. The record keeps the floats at 116 and the
             // flag in MaxSizeFlag.
             As<KelvoTextRender>(e).SetMaxSize(1.5f, 2.5f, true, true);
             return uint8_t{31};
         },
         Bytes().Floats({1.5f, 2.5f}).U8(1).Data,
         [](KelvoEntity& e) {
             auto& r = As<KelvoTextRender>(e).Record;
             auto out = RecordBytes(r, 116, 8);
             out.push_back(r.MaxSizeFlag);
             return out;
         },
         Bytes().Floats({1.5f, 2.5f}).U8(1).Data},
        {"glyph settings: 29 bytes", Make<KelvoTextRender, TextRenderSpawn>(),
         [](KelvoEntity& e) {
             // The message is two floats, an int32, a u32 and one flag, 12 + 17 = 29 bytes; the
             // last argument is not sent.
             As<KelvoTextRender>(e).SetGlyphSettings(1, 2, 3, 8, true, false);
             return uint8_t{32};
         },
         Bytes().Floats({1, 2}).I32(3).U32(8).U8(1).Data,
         [](KelvoEntity& e) {
             auto& r = As<KelvoTextRender>(e).Record;
             auto out = RecordBytes(r, 124, 16);
             out.push_back(r.GlyphFlag);
             return out;
         },
         Bytes().Floats({1, 2}).I32(3).U32(8).U8(1).Data},
        {"text settings: 32 bytes", Make<KelvoTextRender, TextRenderSpawn>(),
         [](KelvoEntity& e) {
             // The message is three floats and two u32s, 12 + 20 = 32 bytes, kept at record bytes
             // 140 to 159; the last argument is not sent.
             As<KelvoTextRender>(e).SetTextSettings(1, 2, 3, 2, 3, false);
             return uint8_t{33};
         },
         Bytes().Floats({1, 2, 3}).U32(2).U32(3).Data,
         [](KelvoEntity& e) { return RecordBytes(As<KelvoTextRender>(e).Record, 140, 20); },
         Bytes().Floats({1, 2, 3}).U32(2).U32(3).Data},
        {"prop grabbable: 13 bytes", Make<KelvoProp, PropSpawn>(),
         [](KelvoEntity& e) {
             // The message is one flag byte, 12 + 1 = 13, kept at record offset 116.
             As<KelvoProp>(e).SetGrabbable(false);
             return uint8_t{28};
         },
         Bytes().U8(0).Data, [](KelvoEntity& e) { return RecordBytes(As<KelvoProp>(e).Record, 116, 1); },
         Bytes().U8(0).Data},
        {"prop damping: 20 bytes", Make<KelvoProp, PropSpawn>(),
         [](KelvoEntity& e) {
             // The message is two floats, 12 + 8 = 20, kept at record offset 108; this is where
             // the record test finds the damping defaults.
             As<KelvoProp>(e).SetDamping(0.5f, 2.0f);
             return uint8_t{29};
         },
         Bytes().Floats({0.5f, 2.0f}).Data, [](KelvoEntity& e) { return RecordBytes(As<KelvoProp>(e).Record, 108, 8); },
         Bytes().Floats({0.5f, 2.0f}).Data},
        {"cable rendering", Make<KelvoCable, CableSpawn>(),
         [](KelvoEntity& e) {
             // The message is a float, a u32 and a float, kept at record bytes 36 to 47, where the
             // record test finds cable rendering 1.
             As<KelvoCable>(e).SetRenderingSettings(0.5f, 3, 0.25f);
             return uint8_t{30};
         },
         Bytes().F32(0.5f).U32(3).F32(0.25f).Data,
         [](KelvoEntity& e) { return RecordBytes(As<KelvoCable>(e).Record, 36, 12); },
         Bytes().F32(0.5f).U32(3).F32(0.25f).Data},
        {"cable forces", Make<KelvoCable, CableSpawn>(),
         [](KelvoEntity& e) {
             // On the wire the vector goes through Packed. The record keeps it as three raw floats
             // at 12 to 23 and keeps the scalar at 32, so the gap 24 to 31 is skipped.
             As<KelvoCable>(e).SetForces({1, 2, 3}, 0.5f);
             return uint8_t{31};
         },
         Bytes().Append(Packed({1, 2, 3})).F32(0.5f).Data,
         [](KelvoEntity& e) {
             auto& r = As<KelvoCable>(e).Record;
             auto out = RecordBytes(r, 12, 12);
             auto value = RecordBytes(r, 32, 4);
             out.insert(out.end(), value.begin(), value.end());
             return out;
         },
         Bytes().Floats({1, 2, 3, 0.5f}).Data},
        {"cable settings", Make<KelvoCable, CableSpawn>(),
         [](KelvoEntity& e) {
             // The first two values land at 24 to 31 and the third at 48. The record splits them
             // around the rendering block at 36 to 47.
             As<KelvoCable>(e).SetCableSettings(0, 10, 16);
             return uint8_t{32};
         },
         Bytes().F32(0).U32(10).U32(16).Data,
         [](KelvoEntity& e) {
             auto& r = As<KelvoCable>(e).Record;
             auto out = RecordBytes(r, 24, 8);
             auto third = RecordBytes(r, 48, 4);
             out.insert(out.end(), third.begin(), third.end());
             return out;
         },
         Bytes().F32(0).U32(10).U32(16).Data},
        {"cable linear limits: 41 bytes, bool widened in the record", Make<KelvoCable, CableSpawn>(),
         [](KelvoEntity& e) {
             // The message is three int32 motions (the out-of-range 7 kept as is), two floats, a
             // one-byte bool and two floats: 12 + 12 + 8 + 1 + 8 = 41 bytes. In the record the
             // bool takes four bytes, so the span from 52 is 32 bytes.
             As<KelvoCable>(e).SetLinearLimits(KelvoConstraintMotion::Locked, KelvoConstraintMotion::Limited,
                                              static_cast<KelvoConstraintMotion>(7), 1, 2, true, 3, 4);
             return uint8_t{33};
         },
         Bytes().I32(2).I32(1).I32(7).Floats({1, 2}).U8(1).Floats({3, 4}).Data,
         [](KelvoEntity& e) { return RecordBytes(As<KelvoCable>(e).Record, 52, 32); },
         Bytes().I32(2).I32(1).I32(7).Floats({1, 2}).U32(1).Floats({3, 4}).Data},
        {"cable angular limits: 36 bytes", Make<KelvoCable, CableSpawn>(),
         [](KelvoEntity& e) {
             // The message is three int32 motions and three floats, 12 + 24 = 36 bytes, kept at 84
             // to 107, so its third float sits at 104 as in the record test.
             As<KelvoCable>(e).SetAngularLimits(KelvoConstraintMotion::Free, KelvoConstraintMotion::Limited,
                                               KelvoConstraintMotion::Locked, 10, 20, 30);
             return uint8_t{34};
         },
         Bytes().I32(0).I32(1).I32(2).Floats({10, 20, 30}).Data,
         [](KelvoEntity& e) { return RecordBytes(As<KelvoCable>(e).Record, 84, 24); },
         Bytes().I32(0).I32(1).I32(2).Floats({10, 20, 30}).Data},
    };
    // Resetting the world lets every case reuse id 5, and the first Take discards the spawn
    // messages so that only the setter's message is counted.
    for (const RelayCase& c : cases)
    {
        ResetEntityWorld();
        KelvoEntity* entity = c.Spawn(*this);
        ASSERT_NE(entity, nullptr) << c.Name;
        Take();
        const uint8_t method = c.Run(*entity);
        const std::vector<Sent> sent = Take();
        ASSERT_EQ(sent.size(), 1u) << c.Name;
        EXPECT_TRUE(sent[0].Broadcast) << c.Name;
        EXPECT_EQ(sent[0].Flags, 8) << c.Name;
        // The whole message is compared byte for byte: the header built from the method id that
        // Run returned, followed by the case's tail.
        EXPECT_EQ(sent[0].Bytes, Bytes().Append(Header(5, method)).Append(c.Tail).Data) << c.Name;
        if (c.Kept)
        {
            EXPECT_EQ(c.Kept(*entity), c.Expected) << c.Name;
        }
    }
}

// A joiner gets the record inside the spawn message starting at byte 12, so record offset 108
// appears at byte 120, and offset 128 at byte 140.
TEST_F(SceneryTest, LightSettingsReachPlayersWhoJoinLater)
{
    KelvoLight* light = SpawnAs<KelvoLight>(5, LightSpawn{});
    light->SetColor({0.25f, 0.5f, 0.75f, 1});
    light->SetTextureLightProfile(static_cast<KelvoLightProfile>(12));
    const std::vector<uint8_t> spawn = SpawnMessageOf(*light);
    // This guards the slices below: the message must reach at least to byte 12 + 156.
    ASSERT_GE(spawn.size(), 12u + 156u);
    EXPECT_EQ(std::vector<uint8_t>(spawn.begin() + 12 + 108, spawn.begin() + 12 + 124),
              Bytes().Floats({0.25f, 0.5f, 0.75f, 1}).Data);
    EXPECT_EQ(std::vector<uint8_t>(spawn.begin() + 12 + 128, spawn.begin() + 12 + 132), Bytes().I32(12).Data);
}

TEST_F(SceneryTest, ParticleParametersKeepOneEntryPerName)
{
    KelvoParticle* particle = SpawnAs<KelvoParticle>(5, ParticleSpawn{});
    Take();
    // Each of the three calls relays a message, but the integer map keeps one entry per name, so 5
    // replaces 3. The float entry of the same name lives in its own map.
    particle->SetParameterInt("Count", 3);
    particle->SetParameterInt("Count", 5);
    particle->SetParameterFloat("Count", 1.5f);
    EXPECT_EQ(Take().size(), 3u);
    ASSERT_EQ(particle->IntParameters.size(), 1u);
    EXPECT_EQ(particle->IntParameters.at("Count"), 5);
    EXPECT_EQ(particle->FloatParameters.at("Count"), 1.5f);
    // The spawn message carries the one integer entry.
    const std::vector<uint8_t> spawn = SpawnMessageOf(*particle);
    // The integer map as serialized: a count of 1, the name, then the value. std::search only
    // needs it to appear somewhere in the spawn message.
    const std::vector<uint8_t> entry = Bytes().U32(1).Str("Count").I32(5).Data;
    EXPECT_NE(std::search(spawn.begin(), spawn.end(), entry.begin(), entry.end()), spawn.end());
}

// SetColor logs the deprecation warning once and sends method 22 with the name "Tint" and the
// colour. It also stores the colour in VectorParameters under "Tint".
TEST_F(SceneryTest, TextRenderColourIsTheTintMaterialParameterAndWarns)
{
    KelvoTextRender* text = SpawnAs<KelvoTextRender>(5, TextRenderSpawn{});
    Take();
    CapturedLines().clear();
    text->SetColor({1, 0, 0, 1});
    EXPECT_EQ(CountLines("Using deprecated function TextRender:SetColor()! It has been replaced by "
                         "TextRender:SetMaterialColorParameter().",
                         KelvoLog::Warning),
              1);
    const std::vector<Sent> sent = Take();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].Bytes, Bytes().Append(Header(5, 22)).Str("Tint").Floats({1, 0, 0, 1}).Data);
    EXPECT_EQ(text->VectorParameters.at("Tint"), (Color{1, 0, 0, 1}));
}

// The entities are spawned without a reset in between, so each takes its own id, 5 to 8.
TEST_F(SceneryTest, ActorsThatClientsSimulateAreNetworkDistributed)
{
    EXPECT_TRUE(SpawnAs<KelvoStaticMesh>(5, StaticMeshSpawn{})->IsNetworkDistributed());
    EXPECT_TRUE(SpawnAs<KelvoTextRender>(6, TextRenderSpawn{})->IsNetworkDistributed());
    EXPECT_TRUE(SpawnAs<KelvoProp>(7, PropSpawn{})->IsNetworkDistributed());
    EXPECT_FALSE(SpawnAs<KelvoLight>(8, LightSpawn{})->IsNetworkDistributed());
}

// Only the TakeDamage event decides the result. With no script object the event does not fire and
// the call returns false; otherwise the handler's return value is the result.
TEST_F(SceneryTest, StaticMeshDamageIsOnlyItsEvent)
{
    struct Case
    {
        const char* Name;
        bool HasScript;
        bool Cancel;
        bool Result;
    };
    const Case cases[] = {
        {"no script object: refused", false, false, false},
        {"nobody cancels: accepted", true, false, true},
        {"a handler cancels", true, true, false},
    };
    for (const Case& c : cases)
    {
        ResetEntityWorld();
        KelvoStaticMesh* mesh = SpawnAs<KelvoStaticMesh>(5, StaticMeshSpawn{});
        KelvoProp* causer = SpawnAs<KelvoProp>(6, PropSpawn{});
        // The addresses of these ints identify the two script objects. Only the causer's is
        // checked, through the userdata pointer of argument 6.
        int causerTag = 0, meshTag = 0;
        causer->SetScriptObject(UserdataPair{1, &causerTag});
        if (c.HasScript) mesh->SetScriptObject(UserdataPair{1, &meshTag});
        std::vector<ScriptValue> args;
        // The hook stands in for the script side: it records the arguments and accepts unless the
        // case cancels.
        GetEntityHooks().FireEntityEvent = [&](const char*, const UserdataPair&, const std::string& name,
                                               kelvo::scripting::ScriptArguments a)
        {
            EXPECT_EQ(name, "TakeDamage");
            args = a.ToVector();
            return !c.Cancel;
        };
        // Both the instigator and the causer are id 6, the prop.
        const bool result = mesh->OnTakeDamage(25, "head", static_cast<KelvoDamageType>(2),
                                               Vector_NetQuantizeNormal{Vector{0, 0, 1}}, KelvoNetworkEntity{6},
                                               KelvoNetworkEntity{6});
        EXPECT_EQ(result, c.Result) << c.Name;
        if (!c.HasScript)
        {
            EXPECT_TRUE(args.empty()) << c.Name;
            continue;
        }
        // The event carries seven arguments. Indexes 1 to 3 are the damage, the bone and the
        // damage type as an integer; indexes 0 and 4 are not checked.
        ASSERT_EQ(args.size(), 7u) << c.Name;
        EXPECT_EQ(args[1].GetInteger(), 25);
        EXPECT_EQ(args[2].GetString(), "head");
        EXPECT_EQ(args[3].GetInteger(), 2);
        // The instigator must be a player: a prop's id gives nil. The causer is any entity.
        EXPECT_TRUE(args[5].IsNil());
        EXPECT_EQ(args[6].GetUserdata().pointer, &causerTag);
    }
}

TEST_F(SceneryTest, AConstructionReceivedByAClientAppliesItsSettingsAndSendsNothing)
{
    // Installing a plain KelvoNetworkBase as g_Network makes these constructions run as they would
    // on a client.
    kelvo::network::KelvoNetworkBase client; // a network role that is not the server
    // The guard clears g_Network when the test leaves scope, even when an ASSERT returns early, so
    // later tests do not see this client.
    struct Restore
    {
        ~Restore() { g_Network = nullptr; }
    } restore;
    g_Network = &client;

    auto* text = dynamic_cast<KelvoTextRender*>(SpawnEntity(KelvoTextRender::kClassHash, 40));
    ConstructionDataTextRender textRecord;
    textRecord.FontType = 9;
    textRecord.MaxSize[0] = 3;
    textRecord.HorizontalAlignment = 2;
    text->OnConstruction(textRecord, "hello", {}, {}, {}, {}, "", {});
    EXPECT_EQ(text->Text, "hello");
    // The font 9 in the record wraps to 0, the same wrap that SetFont applies.
    EXPECT_EQ(text->Record.FontType, 0u);
    EXPECT_EQ(text->Record.MaxSize[0], 3.0f);
    EXPECT_EQ(text->Record.HorizontalAlignment, 2u);

    // After the asset, the maps are given in this order: colour, vector, float, int, bool.
    auto* particle = dynamic_cast<KelvoParticle*>(SpawnEntity(KelvoParticle::kClassHash, 41));
    particle->OnConstruction(ConstructionDataParticle{}, "p::P", {{"c", Color{1, 0, 0, 1}}}, {{"v", Vector{1, 2, 3}}},
                             {{"f", 1.5f}}, {{"i", 2}}, {{"b", true}}, {});
    EXPECT_EQ(particle->Asset, "p::P");
    EXPECT_EQ(particle->FloatParameters.at("f"), 1.5f);
    EXPECT_EQ(particle->IntParameters.at("i"), 2);
    EXPECT_TRUE(particle->BoolParameters.at("b"));
    EXPECT_EQ(particle->VectorParameters.at("v"), (Vector{1, 2, 3}));
    EXPECT_EQ(particle->ColorParameters.at("c"), (Color{1, 0, 0, 1}));

    auto* light = dynamic_cast<KelvoLight*>(SpawnEntity(KelvoLight::kClassHash, 42));
    ConstructionDataLight lightRecord;
    lightRecord.LightColor = {0, 0, 1, 1};
    lightRecord.LightProfile = 7;
    light->OnConstruction(lightRecord, {}, {}, {}, {}, "", {});
    EXPECT_EQ(light->Record.LightColor, (Color{0, 0, 1, 1}));
    EXPECT_EQ(light->Record.LightProfile, 7);

    auto* cable = dynamic_cast<KelvoCable*>(SpawnEntity(KelvoCable::kClassHash, 43));
    ConstructionDataCable cableRecord;
    cableRecord.Location = {5, 5, 5};
    cableRecord.CableSetting3 = 12;
    cable->OnConstruction(cableRecord, {}, {}, {}, {}, "", {});
    EXPECT_EQ(cable->Record.CableSetting3, 12u);
    EXPECT_EQ(cable->Record.StartOffset, (Vector{})); // the anchor is the server's to set

    auto* trigger = dynamic_cast<KelvoTrigger*>(SpawnEntity(KelvoTrigger::kClassHash, 44));
    ConstructionDataTrigger triggerRecord;
    triggerRecord.Extent = {7, 8, 9};
    trigger->OnConstruction(triggerRecord, {});
    EXPECT_EQ(trigger->Record.Extent, (Vector{7, 8, 9}));
    // Constructing a trigger registers it in g_Triggers under its id, 44.
    EXPECT_EQ(g_Triggers.count(44), 1u);

    // A physics prop takes the server's force as state: no relay back, no authority warning.
    auto* prop = dynamic_cast<KelvoProp*>(SpawnEntity(KelvoProp::kClassHash, 45));
    // Marking the prop as not spawned here makes it a received entity, so the force is applied as
    // state and is not sent on.
    prop->SetSpawnedHere(false);
    ConstructionDataProp propRecord;
    propRecord.Actor.GravityEnabled = true;
    propRecord.Actor.Force = {0, 0, 4};
    propRecord.Actor.ForceLocalSpace = true;
    CapturedLines().clear();
    prop->OnConstruction(propRecord, "p::Mesh", {}, {}, {}, {}, "", {});
    EXPECT_EQ(prop->GetForce(), (Vector{0, 0, 4}));
    EXPECT_TRUE(prop->IsForceLocal());
    EXPECT_EQ(CountLines("You don't have authority to call remote!", KelvoLog::Warning), 0);

    // No construction in this test produced any outgoing message.
    EXPECT_TRUE(Take().empty());
}

// ---- cable ends ----

class CableTest : public SceneryTest
{
  protected:
    KelvoCable* MakeCable(const Vector& at = {}) { return SpawnWithDefaults<KelvoCable>(CableSpawn{at}); }
    KelvoProp* MakeActor(const Vector& at)
    {
        PropSpawn spawn;
        spawn.Location = at;
        return SpawnWithDefaults<KelvoProp>(spawn);
    }
    // The last two vectors are {9, 9, 9} on purpose: the attach relay replaces them with the
    // record's own offsets.
    static bool Attach(KelvoCable& cable, const KelvoEntity& actor, bool start, const std::string& bone = "",
                       const Vector& relative = {})
    {
        return cable.AttachCableTo(KelvoNetworkEntity{actor.GetId()}, bone, relative, start, {9, 9, 9}, {9, 9, 9});
    }
    // The method ids of the messages sent since the last call, for the entity.
    std::vector<uint8_t> MethodsSent(const KelvoEntity& e)
    {
        // This keeps only method messages (leading byte 2) whose byte 4 matches the entity's id,
        // and collects byte 8, the method id.
        std::vector<uint8_t> ids;
        for (const Sent& s : Take())
            if (s.Bytes.size() >= 12 && s.Bytes[0] == 2 && s.Bytes[4] == e.GetId()) ids.push_back(s.Bytes[8]);
        return ids;
    }
};

// The end offset is the cable's location minus the actor's: (0, 0, 0) - (0, 0, 100) = (0, 0,
// -100).
TEST_F(CableTest, AttachingTheEndStoresTheOffsetAndRelaysTheServersVectors)
{
    KelvoCable* cable = MakeCable({0, 0, 0});
    KelvoProp* actor = MakeActor({0, 0, 100});
    Take();
    // 30 characters is more than the 23 that the 24-byte EndSocket keeps, so the relay and the
    // record differ.
    const std::string bone(30, 'b');
    ASSERT_TRUE(Attach(*cable, *actor, false, bone, {1, 2, 3}));
    EXPECT_EQ(cable->GetEndActor(), actor);
    EXPECT_EQ(cable->Record.EndAttachedTo, actor->GetId());
    EXPECT_EQ(cable->Record.EndOffset, (Vector{0, 0, -100}));
    EXPECT_EQ(std::string(cable->Record.EndSocket), bone.substr(0, 23));
    EXPECT_EQ(actor->Children().count(cable->GetId()), 1u);
    const std::vector<Sent> sent = Take();
    ASSERT_EQ(sent.size(), 1u);
    // The whole bone name travels; the last two vectors are the record's, not the caller's.
    EXPECT_EQ(sent[0].Bytes, Bytes()
                                 .Append(Header(cable->GetId(), 28))
                                 .U32(actor->GetId())
                                 .Str(bone)
                                 .Append(Packed({1, 2, 3}))
                                 .U8(0)
                                 .Append(Packed(cable->Record.StartOffset))
                                 .Append(Packed({0, 0, -100}))
                                 .Data);
}

// A zero scale component leaves that axis undivided. (10, 10, 10) with scale (2, 0, 4) gives
// (10/2, 10, 10/4) = (5, 10, 2.5).
TEST_F(CableTest, TheStartIsTheParentAndItsLocationIsDividedByTheScaleButNeverByZero)
{
    KelvoCable* cable = MakeCable();
    KelvoProp* actor = MakeActor({0, 0, 0});
    actor->SetScale(Vector_NetQuantize100{Vector{2, 0, 4}});
    ASSERT_TRUE(Attach(*cable, *actor, true, "", {10, 10, 10}));
    EXPECT_EQ(cable->GetStartActor(), actor);
    EXPECT_EQ(cable->GetAttachParent(), actor);
    EXPECT_EQ(cable->Record.StartRelativeLocation, (Vector{5, 10, 2.5f}));
    EXPECT_EQ(cable->Record.StartOffset, (Vector{10, 10, 10})); // the anchor as given
    EXPECT_EQ(cable->Record.StartAttachedTo, actor->GetId());
}

// The start is attached to a first, so the second case tries to put the end on the actor that
// already holds the start.
TEST_F(CableTest, RefusedAttachmentsLogTheirLineAndChangeNothing)
{
    KelvoCable* cable = MakeCable();
    KelvoProp* a = MakeActor({0, 0, 0});
    ASSERT_TRUE(Attach(*cable, *a, true));
    struct Case
    {
        const char* Name;
        uint32_t Target;
        bool Start;
        const char* Line;
        int Level;
    };
    const Case cases[] = {
        {"itself", cable->GetId(), false, "AttachCableTo: You can't attach a Cable to itself!", KelvoLog::Error},
        {"the actor holding the other end", a->GetId(), false,
         "AttachCableTo: This Cable is already attached to that Actor! Ignoring it.", KelvoLog::Debug},
        {"no entity", 999, false, "AttachCableTo: Invalid AttachedActor! Is it being destroyed? ID 999.",
         KelvoLog::Debug},
        {"id 0", 0, true, "AttachCableTo: Invalid AttachedActor! Is it being destroyed? ID 0.", KelvoLog::Debug},
    };
    for (const Case& c : cases)
    {
        CapturedLines().clear();
        Take();
        EXPECT_FALSE(cable->AttachCableTo(KelvoNetworkEntity{c.Target}, "", {}, c.Start, {}, {})) << c.Name;
        EXPECT_EQ(CountLines(c.Line, c.Level), 1) << c.Name;
        EXPECT_TRUE(Take().empty()) << c.Name;
        EXPECT_EQ(cable->GetStartActor(), a) << c.Name;
        EXPECT_EQ(cable->GetEndActor(), nullptr) << c.Name;
        EXPECT_FALSE(cable->IsBeingDestroyed()) << c.Name;
    }
}

// An end that is already attached is not moved: a second AttachCableTo on it detaches it and
// destroys the cable.
TEST_F(CableTest, ReattachingAnAttachedEndEndsTheCableAndAttachesNothing)
{
    KelvoCable* cable = MakeCable();
    KelvoProp* a = MakeActor({0, 0, 0});
    KelvoProp* b = MakeActor({5, 0, 0});
    ASSERT_TRUE(Attach(*cable, *a, false));
    Take();
    // b is never attached, and a loses the cable too, as both Children counts show.
    EXPECT_FALSE(Attach(*cable, *b, false));
    EXPECT_TRUE(cable->IsBeingDestroyed());
    EXPECT_EQ(cable->GetEndActor(), nullptr);
    EXPECT_EQ(b->Children().count(cable->GetId()), 0u);
    EXPECT_EQ(a->Children().count(cable->GetId()), 0u);
    // The detach (29) and the entity's end (1); no attachment (28).
    EXPECT_EQ(MethodsSent(*cable), (std::vector<uint8_t>{29, 1}));
}

// Each way of losing an end ends the cable, empties both actors' children, and removes the cable
// from the registry after one tick.
TEST_F(CableTest, LosingEitherEndDestroysTheCable)
{
    struct Case
    {
        const char* Name;
        std::function<void(KelvoCable&, KelvoProp& start, KelvoProp& end)> Lose;
    };
    const Case cases[] = {
        {"the start actor is destroyed", [](KelvoCable&, KelvoProp& s, KelvoProp&) { s.Destroy(); }},
        {"the end actor is destroyed", [](KelvoCable&, KelvoProp&, KelvoProp& e) { e.Destroy(); }},
        {"the start is detached", [](KelvoCable& c, KelvoProp&, KelvoProp&) { c.DetachCable(true); }},
        {"the end is detached", [](KelvoCable& c, KelvoProp&, KelvoProp&) { c.DetachCable(false); }},
        {"Detach of the actor interface", [](KelvoCable& c, KelvoProp&, KelvoProp&) { c.Detach(); }},
    };
    for (const Case& c : cases)
    {
        ResetEntityWorld();
        int released = 0;
        // The hook counts releases of cables only, so the two props' script objects do not change
        // the count.
        GetEntityHooks().ReleaseScriptObject = [&](KelvoEntity& e) { released += e.GetClassHash() == KelvoCable::kClassHash; };
        KelvoCable* cable = MakeCable();
        KelvoProp* start = MakeActor({0, 0, 0});
        KelvoProp* end = MakeActor({5, 0, 0});
        ASSERT_TRUE(Attach(*cable, *start, true));
        ASSERT_TRUE(Attach(*cable, *end, false));
        c.Lose(*cable, *start, *end);
        EXPECT_TRUE(cable->IsBeingDestroyed()) << c.Name;
        // Its script object is let go once (that fires its "Destroy").
        EXPECT_EQ(released, 1) << c.Name;
        EXPECT_EQ(start->Children().count(cable->GetId()), 0u) << c.Name;
        EXPECT_EQ(end->Children().count(cable->GetId()), 0u) << c.Name;
        EXPECT_EQ(cable->GetStartActor(), nullptr) << c.Name;
        EXPECT_EQ(cable->GetEndActor(), nullptr) << c.Name;
        const uint32_t id = cable->GetId();
        // A destroyed entity stays findable until the next tick removes it.
        EntityTick(0.01f);
        EXPECT_EQ(FindEntityByNetworkId(id), nullptr) << c.Name;
    }
}

TEST_F(CableTest, DetachingALooseEndDoesNothingAndAttachToTakesTheStart)
{
    KelvoCable* cable = MakeCable();
    KelvoProp* a = MakeActor({0, 0, 0});
    Take();
    // The end was never attached, so detaching it sends nothing and does not destroy the cable.
    cable->DetachCable(false);
    EXPECT_TRUE(Take().empty());
    EXPECT_FALSE(cable->IsBeingDestroyed());
    // AttachTo of the actor interface attaches the start end and stores the socket, even with the
    // SnapToTarget rule and the 5.0f argument.
    ASSERT_TRUE(cable->AttachTo(KelvoNetworkEntity{a->GetId()}, AttachmentRule::SnapToTarget, "hand", 5.0f));
    EXPECT_EQ(cable->GetStartActor(), a);
    EXPECT_EQ(std::string(cable->Record.StartSocket), "hand");
    // The relative location stays zero because AttachTo passes no offset to divide.
    EXPECT_EQ(cable->Record.StartRelativeLocation, (Vector{}));
}
} // namespace
} // namespace kelvo::entities
