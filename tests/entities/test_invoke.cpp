// Received method calls: decoding of every parameter type from golden bytes, bounded by the end
// of the message; unknown ids; the safe-method check with the client policies; the validity check.
#include "EntityTestSupport.h"

#include "network/ScriptWire.h"

#include <cmath>

namespace kelvo::entities::test
{
namespace
{
// Test classes that keep what their network methods received.
struct ProbeCharacter : KelvoCharacter
{
    // Every override bumps Calls, so a test tells a dropped or refused call (count unchanged) from
    // a decoded one. Overrides share fields such as Flag, Text, Int, V1, Floats[0] and E1, so each
    // assertion reads them right after its own call, before another override overwrites them.
    int Calls = 0;
    uint8_t Gait = 0;
    bool Flag = false;
    std::string Text;
    int32_t Int = 0;
    float Floats[3] = {};
    bool Flag2 = false;
    Vector V1, V2, V3;
    Rotator R1;
    KelvoDamageType Damage = KelvoDamageType::Shot;
    KelvoNetworkEntity E1, E2;
    CollisionType Collision{};
    AttachmentRule Rule{};
    ConstructionDataCharacter Record;
    StringMeshMap Meshes;
    StringList Bones;
    IntStringMap Materials;
    StringColorMap Colors;
    StringValueMap Values;

    // Reached through method id 59: one byte for the mode, then a bool byte. The permission and
    // validity tests below use it as their safe method, and the decoding-failure loop uses it as
    // its follow-up call.
    void SetGaitMode(uint8_t mode, bool flag) override
    {
        ++Calls;
        Gait = mode;
        Flag = flag;
    }
    // Id 91 in these tests. Argument order on the wire: string, i32, bool, three floats, bool.
    void PlayAnimation(const std::string& a, int32_t i, bool b, float f1, float f2, float f3,
                       bool b2) override
    {
        ++Calls;
        Text = a;
        Int = i;
        Flag = b;
        Floats[0] = f1;
        Floats[1] = f2;
        Floats[2] = f3;
        Flag2 = b2;
    }
    // Id 2 on the character: a packed vector followed directly by a packed rotator, with no
    // padding between them.
    void Respawn(const Vector& v, const Rotator& r) override
    {
        ++Calls;
        V1 = v;
        R1 = r;
    }
    // Id 9. Only the decoded vector inside the quantized wrapper is kept.
    void SetScale(const Vector_NetQuantize100& v) override
    {
        ++Calls;
        V1 = v.V;
    }
    // Id 12: float, packed normal, then two packed vectors. The normal lands in V1, replacing
    // whatever an earlier call left there.
    void OnHit(float f, const Vector_NetQuantizeNormal& n, const Vector& a, const Vector& b) override
    {
        ++Calls;
        Floats[0] = f;
        V1 = n.V;
        V2 = a;
        V3 = b;
    }
    // Id 22 on the character reads three plain floats, not a packed vector. The same id means a
    // different method on other classes.
    bool OnMoveCompleted(const Vector_Uncompressed& v, bool ok) override
    {
        ++Calls;
        V1 = v.V;
        Flag = ok;
        return true;
    }
    // TakeDamage, id 30. The permission test uses it as a method any client may call.
    int32_t TakeDamage(int32_t d, const std::string& bone, KelvoDamageType t, const Vector& dir,
                       KelvoNetworkEntity a, KelvoNetworkEntity b) override
    {
        ++Calls;
        Int = d;
        Text = bone;
        Damage = t;
        V1 = dir;
        E1 = a;
        E2 = b;
        return d;
    }
    // Id 16 reads a four-byte integer and casts it to the enum without a range check in the probe.
    void SetCollision(CollisionType c) override
    {
        ++Calls;
        Collision = c;
    }
    // Id 18: a u32 entity reference, an i32 rule, the socket string, then a float.
    bool AttachTo(KelvoNetworkEntity parent, AttachmentRule rule, const std::string& socket,
                  float life) override
    {
        ++Calls;
        E1 = parent;
        Rule = rule;
        Text = socket;
        Floats[0] = life;
        return true;
    }
    // Id 15. The permission test expects only the authority or the server to get through.
    void SetVisibility(bool v) override
    {
        ++Calls;
        Flag = v;
    }
    // Id 43. The unnamed parameters keep nothing, but the decoder still has to read each one in
    // order for the later ones to land in the right place. The permission test expects this call
    // to be refused from any client.
    void OnConstruction(const ConstructionDataCharacter& record, const std::string& mesh,
                        const StringMeshMap& meshes, const StringStringMap&, const StringList& bones,
                        const IntStringMap& materials, const StringFloatMap&, const StringColorMap& colors,
                        const StringStringMap&, const std::string&, const StringFloatMap&, const std::string&,
                        const std::string&, const std::string&, const StringValueMap& values) override
    {
        ++Calls;
        Record = record;
        Text = mesh;
        Meshes = meshes;
        Bones = bones;
        Materials = materials;
        Colors = colors;
        Values = values;
    }
};

// Player controller probe: id 2 is its construction and id 8 its voice call.
struct ProbePlayer : KelvoPlayerController
{
    int Calls = 0;
    uint32_t PlayerId = 0;
    std::string Name;
    ConnectionHandle Handle;
    KelvoVOIPSetting Voip{};
    uint64_t SteamId = 0;
    KelvoNetworkEntity Character;
    ByteList Data;
    bool Talking = false;
    // The unnamed u32, the two floats, the two strings and the values map are decoded but not
    // kept.
    void OnConstruction(uint32_t id, const std::string& name, ConnectionHandle handle, uint32_t, float, float,
                        KelvoVOIPSetting voip, const std::string&, const std::string&, uint64_t steamId,
                        KelvoNetworkEntity character, const StringValueMap&) override
    {
        ++Calls;
        PlayerId = id;
        Name = name;
        Handle = handle;
        Voip = voip;
        SteamId = steamId;
        Character = character;
    }
    // ByteList on the wire is an i32 count followed by that many raw bytes.
    void Voice(const ByteList& data, bool talking) override
    {
        ++Calls;
        Data = data;
        Talking = talking;
    }
};

// Id 22 on a particle is its construction: record, asset string, then six typed maps.
struct ProbeParticle : KelvoParticle
{
    int Calls = 0;
    std::string Asset;
    StringColorMap Colors;
    StringVectorMap Vectors;
    StringFloatMap Floats;
    StringIntMap Ints;
    StringBoolMap Bools;
    StringValueMap Values;
    void OnConstruction(const ConstructionDataParticle&, const std::string& asset, const StringColorMap& c,
                        const StringVectorMap& v, const StringFloatMap& f, const StringIntMap& i,
                        const StringBoolMap& b, const StringValueMap& values) override
    {
        ++Calls;
        Asset = asset;
        Colors = c;
        Vectors = v;
        Floats = f;
        Ints = i;
        Bools = b;
        Values = values;
    }
};

// Id 34 reaches SetWheel and id 33 the vehicle construction.
struct ProbeVehicle : KelvoVehicle
{
    int Calls = 0;
    int32_t Index = 0;
    KelvoVehicleWheelData Wheel;
    DoorList Doors;
    void SetWheel(int32_t index, const KelvoVehicleWheelData& wheel) override
    {
        ++Calls;
        Index = index;
        Wheel = wheel;
    }
    // Only the door list is kept. The test sends a zeroed record and empty maps, lists and strings
    // for the rest.
    void OnConstruction(const ConstructionDataVehicle&, const std::string&, const DoorList& doors,
                        const StringMeshMap&, const StringStringMap&, const StringList&, const IntStringMap&,
                        const StringFloatMap&, const StringColorMap&, const StringStringMap&,
                        const std::string&, const std::string&, const std::string&, const std::string&,
                        const std::string&, const std::string&, const StringValueMap&) override
    {
        ++Calls;
        Doors = doors;
    }
};

// Id 42 takes a packed vector and a fixed-size short rotator; id 35 takes a one-byte action.
struct ProbeItems : KelvoWeapon
{
    int Calls = 0;
    Vector Location;
    Rotator_Short Rotation;
    KelvoUsableAction Action{};
    void SetSightTransform(const Vector& v, const Rotator_Short& r) override
    {
        ++Calls;
        Location = v;
        Rotation = r;
    }
    void DoAction(KelvoUsableAction a) override
    {
        ++Calls;
        Action = a;
    }
};

// Text render probe: id 28 is a colour of four floats, id 30 a u32 font, id 31 SetMaxSize, whose
// final bool may be absent.
struct ProbeScenery : KelvoTextRender
{
    int Calls = 0;
    Color Tint;
    uint32_t Font = 0;
    float Size[2] = {};
    bool Flags[2] = {};
    void SetColor(const Color& c) override
    {
        ++Calls;
        Tint = c;
    }
    void SetFont(uint32_t f) override
    {
        ++Calls;
        Font = f;
    }
    void SetMaxSize(float x, float y, bool a, bool b) override
    {
        ++Calls;
        Size[0] = x;
        Size[1] = y;
        Flags[0] = a;
        Flags[1] = b;
    }
};

// Id 29 reads an i32 and casts it to the profile enum.
struct ProbeLight : KelvoLight
{
    int Calls = 0;
    KelvoLightProfile Profile{};
    void SetTextureLightProfile(KelvoLightProfile p) override
    {
        ++Calls;
        Profile = p;
    }
};

// Id 33: three i32 motions, two floats, a bool, then two floats. The probe keeps the motions, the
// flag and the last float.
struct ProbeCable : KelvoCable
{
    int Calls = 0;
    KelvoConstraintMotion Motions[3] = {};
    bool Flag = false;
    float Last = 0;
    void SetLinearLimits(KelvoConstraintMotion x, KelvoConstraintMotion y, KelvoConstraintMotion z, float,
                         float, bool flag, float, float last) override
    {
        ++Calls;
        Motions[0] = x;
        Motions[1] = y;
        Motions[2] = z;
        Flag = flag;
        Last = last;
    }
};

// Golden forms of the bit-packed values.
const std::initializer_list<uint8_t> kZeroVector = {0x40, 0x05}; // (0, 0, 0), scale 10 or 100
const std::initializer_list<uint8_t> kVector125 = {0xA3, 0x43,
                                                   0x08};        // (1.25, 0, 0), scale 10: reads (1.3, 0, 0)
const std::initializer_list<uint8_t> kZeroNormal = {0xA0, 0x02}; // (0, 0, 0), scale 1
const std::initializer_list<uint8_t> kRotator90 = {0x81, 0x00};  // (90, 0, 0) compressed

// Probes come from Make, so they are registered as spawned here and initialised. That means the
// validity check passes and the safe-method check applies to client callers.
class Invoke : public EntityTest
{
  protected:
    // The registry takes ownership through Adopt; the returned pointer is only borrowed.
    template <class T> T* Make() { return Adopt(std::make_unique<T>()); }
    // Calls from the server itself (caller 0).
    bool Call(const KelvoEntity* e, uint8_t id, const Bytes& args, uint32_t caller = 0)
    {
        // Builds the same kind 2 message a peer would send and decodes it through Receive. It
        // returns false only when no entity has that id.
        return Receive(caller, MethodCall(e->GetId(), id, args.Data));
    }
};

TEST_F(Invoke, ScalarsStringsAndEnumsDecodeFromGoldenBytes)
{
    ProbeCharacter* c = Make<ProbeCharacter>();
    // Mode 3, then byte 1 read as true.
    ASSERT_TRUE(Call(c, 59, Bytes().U8(3).U8(1)));
    EXPECT_EQ(c->Gait, 3);
    EXPECT_TRUE(c->Flag);

    // Str writes a four-byte length and the characters with no terminator.
    ASSERT_TRUE(Call(c, 91, Bytes().Str("Anim::Wave").I32(-2).U8(0).F32(1.5f).F32(0.25f).F32(-3.0f).U8(1)));
    EXPECT_EQ(c->Text, "Anim::Wave");
    EXPECT_EQ(c->Int, -2);
    EXPECT_FALSE(c->Flag);
    EXPECT_EQ(c->Floats[0], 1.5f);
    EXPECT_EQ(c->Floats[1], 0.25f);
    EXPECT_EQ(c->Floats[2], -3.0f);
    EXPECT_TRUE(c->Flag2);

    // TakeDamage: i32, string, one-byte damage type, Vector, two entity references.
    ASSERT_TRUE(Call(c, 30, Bytes().I32(25).Str("head").U8(6).Raw(kVector125).U32(7).U32(0)));
    EXPECT_EQ(c->Int, 25);
    EXPECT_EQ(c->Text, "head");
    // The test expects damage type byte 6 to decode as Melee.
    EXPECT_EQ(c->Damage, KelvoDamageType::Melee);
    EXPECT_EQ(c->V1, (Vector{1.3f, 0, 0}));
    EXPECT_EQ(c->E1.Id, 7u);
    EXPECT_EQ(c->E2.Id, 0u);

    // The i32 3 arrives as collision value 3 unchanged.
    ASSERT_TRUE(Call(c, 16, Bytes().I32(3)));
    EXPECT_EQ(static_cast<int32_t>(c->Collision), 3);
    // Rule value 2 is expected to decode as SnapToTarget.
    ASSERT_TRUE(Call(c, 18, Bytes().U32(12).I32(2).Str("hand_r").F32(-1.0f)));
    EXPECT_EQ(c->E1.Id, 12u);
    EXPECT_EQ(c->Rule, AttachmentRule::SnapToTarget);
    EXPECT_EQ(c->Text, "hand_r");
    EXPECT_EQ(c->Floats[0], -1.0f);

    // An empty string is four zero bytes; bytes after the last argument are ignored.
    ASSERT_TRUE(Call(c, 92, Bytes().Str("").Raw({9, 9, 9})));
    // Id 92 reaches a method the probe does not override, so the count stays at the five calls
    // above. The true result shows that the trailing bytes did not make it fail.
    EXPECT_EQ(c->Calls, 5);
}

TEST_F(Invoke, PackedVectorsAndRotatorsDecodeFromGoldenBytes)
{
    ProbeCharacter* c = Make<ProbeCharacter>();
    // Both packed values follow each other with no alignment.
    ASSERT_TRUE(Call(c, 2, Bytes().Raw(kVector125).Raw(kRotator90)));
    EXPECT_EQ(c->V1, (Vector{1.3f, 0, 0}));
    EXPECT_EQ(c->R1, (Rotator{90, 0, 0}));
    // A single zero byte decodes as the zero rotator, so a packed rotator's length depends on its
    // value.
    ASSERT_TRUE(Call(c, 2, Bytes().Raw(kZeroVector).U8(0)));
    EXPECT_EQ(c->V1, Vector{});
    EXPECT_EQ(c->R1, Rotator{});

    ASSERT_TRUE(Call(c, 9, Bytes().Raw(kZeroVector)));
    EXPECT_EQ(c->V1, Vector{});
    ASSERT_TRUE(Call(c, 12, Bytes().F32(2.5f).Raw(kZeroNormal).Raw(kVector125).Raw(kZeroVector)));
    EXPECT_EQ(c->Floats[0], 2.5f);
    EXPECT_EQ(c->V1, Vector{});
    EXPECT_EQ(c->V2, (Vector{1.3f, 0, 0}));
    EXPECT_EQ(c->V3, Vector{});
    ASSERT_TRUE(Call(c, 22, Bytes().F32(1.0f).F32(2.0f).F32(3.0f).U8(1)));
    EXPECT_EQ(c->V1, (Vector{1, 2, 3}));
    EXPECT_TRUE(c->Flag);

    ProbeItems* w = Make<ProbeItems>();
    // Unlike the packed rotator, the short rotator always takes six bytes here, after the packed
    // vector.
    ASSERT_TRUE(Call(w, 42, Bytes().Raw(kZeroVector).Raw({0x00, 0x40, 0x00, 0x80, 0x00, 0x00})));
    EXPECT_EQ(w->Rotation.R, (Rotator{90, 180, 0}));
    ASSERT_TRUE(Call(w, 35, Bytes().U8(4)));
    EXPECT_EQ(static_cast<int>(w->Action), 4);
}

TEST_F(Invoke, RecordsListsAndMapsDecodeFromGoldenBytes)
{
    ProbeVehicle* v = Make<ProbeVehicle>();
    // The wheel record goes field by field: index, a 32-byte bone name, the offset vector, 15
    // float parameters, then 4 flag bytes.
    Bytes wheel;
    wheel.I32(2);
    for (int i = 0; i < 32; ++i)
        wheel.U8('B'); // a bone name without its terminator
    wheel.F32(1).F32(2).F32(3);
    for (int i = 0; i < 15; ++i)
        wheel.F32(static_cast<float>(i));
    wheel.Raw({1, 0, 7, 0}); // a flag byte other than 0 and 1 reads as true
    ASSERT_TRUE(Call(v, 34, wheel));
    EXPECT_EQ(v->Index, 2);
    EXPECT_EQ(std::string(v->Wheel.BoneName), std::string(31, 'B')); // terminated inside the field
    EXPECT_EQ(v->Wheel.Offset, (Vector{1, 2, 3}));
    EXPECT_EQ(v->Wheel.Parameters[14], 14.0f);
    uint8_t flagByte = 0;
    // Copying the raw byte shows what is stored; reading the bool would hide a non-canonical
    // value.
    std::memcpy(&flagByte, &v->Wheel.Flags[2], 1);
    EXPECT_EQ(flagByte, 1); // stored as a proper bool

    Bytes vehicle;
    // The vehicle record is 704 zero bytes, then the mesh string and a door count of 1.
    vehicle.Data.resize(704);
    vehicle.Str("mesh").I32(1);
    KelvoVehicleDoorData door;
    door.DoorIndex = 3;
    door.Argument5 = 1.5f;
    // The door is written as its in-memory bytes, so its wire form follows the struct layout.
    vehicle.Put(door);
    for (int i = 0; i < 12; ++i)
        vehicle.I32(0); // the eight maps and lists, empty (and six strings)
    // Twelve plus these two make fourteen zero words: eight empty maps or lists and six empty
    // strings.
    vehicle.I32(0).I32(0);
    ASSERT_TRUE(Call(v, 33, vehicle));
    ASSERT_EQ(v->Doors.size(), 1u);
    EXPECT_EQ(v->Doors[0].DoorIndex, 3);
    EXPECT_EQ(v->Doors[0].Argument5, 1.5f);

    ProbeCharacter* c = Make<ProbeCharacter>();
    Bytes construction;
    ConstructionDataCharacter record;
    record.Actor.Location = {1, 2, 3};
    // The socket is filled to its end with no terminator. The decoded copy is expected to end
    // inside the field, at 23 characters.
    std::memset(record.Actor.AttachSocket, 'S', sizeof(record.Actor.AttachSocket));
    // The record is written as raw struct bytes, so offsets into construction.Data match its
    // layout.
    construction.Put(record).Str("SK_Mannequin");
    construction.Data[105] = 0xFF; // the gravity flag of the actor part, not 0 or 1
    AttachedStaticMesh mesh;
    mesh.Image[0] = 0x5A;
    construction.I32(1).Str("hat").Put(mesh);                    // map string -> AttachedStaticMesh
    construction.I32(0);                                         // map string -> string
    construction.I32(2).Str("neck").Str("spine");                // list of string
    construction.I32(1).I32(-1).Str("M_Red");                    // map i32 -> string
    construction.I32(0);                                         // map string -> float
    construction.I32(1).Str("Tint").F32(1).F32(0).F32(0).F32(1); // map string -> Color
    // An empty string map, an empty string, an empty float map and three empty strings, matching
    // the unnamed parameters before the values map.
    construction.I32(0).Str("").I32(0).Str("").Str("").Str("");
    // The entity's values: a repeated key keeps its first value.
    construction.I32(2).Str("hp").Raw({1, 10, 0, 0, 0}).Str("hp").Raw({7});
    ASSERT_TRUE(Call(c, 43, construction));
    ASSERT_EQ(c->Calls, 1);
    EXPECT_EQ(c->Record.Actor.Location, (Vector{1, 2, 3}));
    EXPECT_EQ(std::string(c->Record.Actor.AttachSocket), std::string(23, 'S'));
    std::memcpy(&flagByte, &c->Record.Actor.GravityEnabled, 1);
    EXPECT_EQ(flagByte, 1);
    EXPECT_EQ(c->Text, "SK_Mannequin");
    EXPECT_EQ(c->Meshes.at("hat").Image[0], 0x5A);
    EXPECT_EQ(c->Bones, (StringList{"neck", "spine"}));
    EXPECT_EQ(c->Materials.at(-1), "M_Red");
    EXPECT_EQ(c->Colors.at("Tint"), (Color{1, 0, 0, 1}));
    // Two entries were sent under the same key, but only one survives.
    ASSERT_EQ(c->Values.size(), 1u);
    EXPECT_EQ(c->Values.at("hp").GetInteger(), 10);

    ProbeParticle* p = Make<ProbeParticle>();
    Bytes particle;
    // The particle record is 112 zero bytes, followed by the asset string.
    particle.Data.resize(112);
    particle.Str("P_Fire");
    particle.I32(0);
    particle.I32(1).Str("Wind").Raw(kVector125);
    particle.I32(1).Str("Rate").F32(2.0f);
    particle.I32(1).Str("Count").I32(-4);
    particle.I32(1).Str("On").U8(2); // a flag byte other than 0 and 1 reads as true
    particle.I32(0);
    // Id 22 is this particle's construction, while on the character it is OnMoveCompleted: method
    // ids are looked up per class.
    ASSERT_TRUE(Call(p, 22, particle));
    EXPECT_EQ(p->Asset, "P_Fire");
    EXPECT_EQ(p->Vectors.at("Wind"), (Vector{1.3f, 0, 0}));
    EXPECT_EQ(p->Floats.at("Rate"), 2.0f);
    EXPECT_EQ(p->Ints.at("Count"), -4);
    EXPECT_TRUE(p->Bools.at("On"));

    ProbePlayer* player = Make<ProbePlayer>();
    Bytes pc;
    pc.U32(77)
        .Str("Ann")
        .U64(0xDEADBEEFu)
        .U32(0)
        .F32(1)
        .F32(1)
        .U8(2)
        .Str("ann")
        .Str("123")
        .U64(76561198000000001ull)
        .U32(5)
        .I32(0);
    // Id 2 is the player's construction here, but Respawn on the character.
    ASSERT_TRUE(Call(player, 2, pc));
    EXPECT_EQ(player->PlayerId, 77u);
    EXPECT_EQ(player->Name, "Ann");
    EXPECT_EQ(player->Handle.Raw, 0xDEADBEEFu);
    // VOIP byte 2 is expected to decode as Muted.
    EXPECT_EQ(player->Voip, KelvoVOIPSetting::Muted);
    EXPECT_EQ(player->SteamId, 76561198000000001ull);
    EXPECT_EQ(player->Character.Id, 5u);
    // Count 3, then the three raw bytes, then the talking flag.
    ASSERT_TRUE(Call(player, 8, Bytes().I32(3).Raw({1, 2, 3}).U8(1)));
    EXPECT_EQ(player->Data, (ByteList{1, 2, 3}));
    EXPECT_TRUE(player->Talking);

    ProbeScenery* t = Make<ProbeScenery>();
    // The colour is read as four floats in the order the Color aggregate lists them.
    ASSERT_TRUE(Call(t, 28, Bytes().F32(0.5f).F32(0.25f).F32(0).F32(1)));
    EXPECT_EQ(t->Tint, (Color{0.5f, 0.25f, 0, 1}));
    // A font id above the int32 range round-trips, so it is read unsigned.
    ASSERT_TRUE(Call(t, 30, Bytes().U32(4000000000u)));
    EXPECT_EQ(t->Font, 4000000000u);
    ProbeLight* l = Make<ProbeLight>();
    ASSERT_TRUE(Call(l, 29, Bytes().I32(5)));
    EXPECT_EQ(static_cast<int32_t>(l->Profile), 5);
    ProbeCable* cable = Make<ProbeCable>();
    // Motions 0, 1 and 2 are followed by two floats, the flag byte, then two more floats; only the
    // final float 4 is kept in Last.
    ASSERT_TRUE(Call(cable, 33, Bytes().I32(0).I32(1).I32(2).F32(1).F32(2).U8(1).F32(3).F32(4)));
    EXPECT_EQ(cable->Motions[2], KelvoConstraintMotion::Locked);
    EXPECT_TRUE(cable->Flag);
    EXPECT_EQ(cable->Last, 4.0f);
}

TEST_F(Invoke, TextRenderCallsMayLackTheirLastFlag)
{
    ProbeScenery* t = Make<ProbeScenery>();
    // Two floats and one flag: the missing final flag reads as false instead of failing the call.
    ASSERT_TRUE(Call(t, 31, Bytes().F32(100).F32(50).U8(1)));
    EXPECT_EQ(t->Calls, 1);
    EXPECT_TRUE(t->Flags[0]);
    EXPECT_FALSE(t->Flags[1]);
    ASSERT_TRUE(Call(t, 31, Bytes().F32(100).F32(50).U8(1).U8(1)));
    EXPECT_TRUE(t->Flags[1]);
    // Only the last flag may be missing.
    ASSERT_TRUE(Call(t, 31, Bytes().F32(100).F32(50)));
    // Still two calls: the message without either flag was dropped.
    EXPECT_EQ(t->Calls, 2);
}

TEST_F(Invoke, UndecodableCallsAreDroppedWithOneLine)
{
    ProbeCharacter* c = Make<ProbeCharacter>();
    struct Case
    {
        const char* What;
        uint8_t Method;
        Bytes Args;
        const char* Line;
    };
    const Case cases[] = {
        {"no arguments at all", 59, Bytes(), "argument 1 runs past the end of the message"},
        {"truncated bool", 59, Bytes().U8(3), "argument 2 runs past the end of the message"},
        {"string longer than the message", 92, Bytes().I32(50).Raw({'a', 'b'}),
         "argument 1 runs past the end of the message"},
        {"truncated float", 91, Bytes().Str("a").I32(1).U8(1).F32(1).Raw({0, 0}),
         "argument 5 runs past the end of the message"},
        {"truncated packed vector", 2, Bytes().Raw({0xA3, 0x43}),
         "argument 1 runs past the end of the message"},
        {"negative string length", 92, Bytes().I32(-1),
         "Failed to Extract string from Network Data. String size out of bounds! Was it supposed to happen?"},
        {"negative list count", 43, Bytes().Put(ConstructionDataCharacter{}).Str("m").I32(0).I32(0).I32(-5),
         "argument 5 has a negative count"},
        {"oversized map count", 43, Bytes().Put(ConstructionDataCharacter{}).Str("m").I32(0x7fffffff),
         "argument 3 has a count larger than the message"},
        {"truncated record", 43, Bytes().Raw({1, 2, 3}), "argument 1 runs past the end of the message"},
    };
    // Each case starts from a clean log, so the counts below belong to that case alone.
    for (const Case& k : cases)
    {
        SCOPED_TRACE(k.What);
        CapturedLines().clear();
        const int before = c->Calls;
        // Call still returns true when decoding fails, because the entity was found.
        ASSERT_TRUE(Call(c, k.Method, k.Args));
        EXPECT_EQ(c->Calls, before);
        // A drop logs exactly one error line and nothing else at error level.
        EXPECT_EQ(CountLevel(KelvoLog::Error), 1);
        EXPECT_EQ(CountLines(k.Line, KelvoLog::Error), 1);
        // The next message is handled normally.
        ASSERT_TRUE(Call(c, 59, Bytes().U8(1).U8(0)));
        EXPECT_EQ(c->Calls, before + 1);
    }
    // This checks the lines from the final case and its follow-up call: the successful SetGaitMode
    // left no drop line.
    EXPECT_EQ(CountLines("Dropped a network call of 'SetGaitMode' on Entity 'Character'", KelvoLog::Error),
              0);
    // Neither failed nor successful decoding here sent anything through the sink.
    EXPECT_TRUE(Sink.Sent.empty());
}

TEST_F(Invoke, UnknownEntityAndUnknownMethod)
{
    ProbeCharacter* c = Make<ProbeCharacter>();
    // An unknown entity makes Receive return false and logs nothing.
    EXPECT_FALSE(Receive(3, MethodCall(999, 1)));
    EXPECT_TRUE(CapturedLines().empty());
    for (int id : {93, 255})
    {
        // Both ids give the same outdated-method error, yet Call returns true because the entity
        // exists.
        ASSERT_TRUE(Call(c, static_cast<uint8_t>(id), Bytes()));
        EXPECT_EQ(
            CountLines(
                "Invoked Method (ID '" + std::to_string(id) +
                    "') does not exist on Entity 'Character'! Was it supposed to happen? Maybe your game "
                    "or server is outdated!",
                KelvoLog::Error),
            1);
    }
}

TEST_F(Invoke, SafeMethodPermissionAndClientPolicies)
{
    ProbeCharacter* c = Make<ProbeCharacter>();
    c->SetHasNetworkAuthority(true, 5, 0); // authority 5, previous 0
    c->SetHasNetworkAuthority(true, 6, 0); // authority 6, previous 5
    // The authority changes above sent messages; clearing the sink and log isolates the cases.
    Sink.Sent.clear();
    CapturedLines().clear();

    const std::string refusedBy7 =
        "Attempt to call a safe method without permission! Entity: Character. Function: "
        "SetGaitMode. Client: 7. Network Authority: 6. Maybe beacuse of a player connection "
        "problem?";
    struct Case
    {
        const char* What;
        uint8_t Method;
        Bytes Args;
        uint32_t Caller;
        bool Runs;
    };
    const Case cases[] = {
        {"safe method from a third player", 59, Bytes().U8(1).U8(1), 7, false},
        {"safe method from the authority", 59, Bytes().U8(1).U8(1), 6, true},
        {"safe method from the previous authority", 59, Bytes().U8(1).U8(1), 5, true},
        {"safe method from the server", 59, Bytes().U8(1).U8(1), 0, true},
        {"not-safe method from anyone", 30, Bytes().I32(1).Str("").U8(0).Raw(kZeroVector).U32(0).U32(0), 7,
         true},
        {"visibility needs the authority", 15, Bytes().U8(1), 7, false},
        {"visibility from the authority", 15, Bytes().U8(1), 6, true},
        {"construction never from a client", 43, Bytes().Put(ConstructionDataCharacter{}), 6, false},
    };
    // A refused call gives one permission warning and no error, and does not run the method.
    for (const Case& k : cases)
    {
        SCOPED_TRACE(k.What);
        CapturedLines().clear();
        const int before = c->Calls;
        ASSERT_TRUE(Call(c, k.Method, k.Args, k.Caller));
        EXPECT_EQ(c->Calls - before, k.Runs ? 1 : 0);
        EXPECT_EQ(CountLines("Attempt to call a safe method without permission!", KelvoLog::Warning),
                  k.Runs ? 0 : 1);
        EXPECT_EQ(CountLevel(KelvoLog::Error), 0); // a refused call decodes nothing
    }
    CapturedLines().clear();
    // The exact warning names the caller, 7, and the current authority, 6.
    ASSERT_TRUE(Call(c, 59, Bytes().U8(1).U8(1), 7));
    EXPECT_EQ(CountLines(refusedBy7, KelvoLog::Warning), 1);

    // Only the server assigns authority, even a call from the authority itself is refused.
    ASSERT_TRUE(Call(c, 0, Bytes().U8(1).U32(6).U32(0), 6));
    EXPECT_EQ(CountLines("Function: SetHasNetworkAuthority. Client: 6.", KelvoLog::Warning), 1);
    // The refused call left the authority at 6.
    EXPECT_EQ(c->GetAuthorityPlayer(), 6u);
    EXPECT_TRUE(Sink.Sent.empty()); // nothing relayed

    // An entity received from the peer is never refused by the check.
    c->SetSpawnedHere(false);
    const int before = c->Calls;
    ASSERT_TRUE(Call(c, 59, Bytes().U8(1).U8(1), 7));
    // The same caller 7 that was refused above now runs SetGaitMode.
    EXPECT_EQ(c->Calls, before + 1);
}

TEST_F(Invoke, EntitiesBeingDestroyedOrNotInitialisedRefuseCalls)
{
    ProbeCharacter* c = Make<ProbeCharacter>();
    // Caller 5 is the authority, so only the validity check can refuse its call.
    c->SetHasNetworkAuthority(true, 5, 0);
    c->SetInitialised(false);
    ASSERT_TRUE(Call(c, 59, Bytes().U8(1).U8(1), 5));
    EXPECT_EQ(c->Calls, 0);
    // This refusal is logged at verbose level, not as an error.
    EXPECT_EQ(
        CountLines(
            "Attempting to invoke a method on a non-initialized/valid entity! Entity: Character. Function: "
            "SetGaitMode.",
            KelvoLog::Verbose),
        1);
    // Internal calls skip the validity check.
    const std::vector<uint8_t> args = {2, 1};
    // The args are mode 2 with flag true, passed straight to the method.
    c->InvokeNetworkMethod(0, 59, args, true);
    EXPECT_EQ(c->Calls, 1);
    c->SetInitialised(true);
    // The entity is initialised again, so only being destroyed can refuse the next call.
    c->Destroy();
    ASSERT_TRUE(Call(c, 59, Bytes().U8(1).U8(1), 5));
    // Calls stays at 1: the destroyed entity refused the method.
    EXPECT_EQ(c->Calls, 1);
}

TEST_F(Invoke, DestroyFromTheNetworkRunsOnce)
{
    // A real prop from Spawn, not a probe, so method 1 runs the entity model's own destroy.
    KelvoProp* prop = Spawn<KelvoProp>();
    prop->SetHasNetworkAuthority(true, 4, 0);
    Sink.Sent.clear();
    ASSERT_TRUE(Receive(4, MethodCall(prop->GetId(), 1)));
    // The second destroy still finds the entity, since it stays registered until pending destroys
    // are processed.
    ASSERT_TRUE(Receive(4, MethodCall(prop->GetId(), 1)));
    // The first destroy sent one message; the second one added nothing.
    EXPECT_EQ(Sink.Sent.size(), 1u);
    EXPECT_TRUE(prop->IsBeingDestroyed());
}
} // namespace
} // namespace kelvo::entities::test
