// An entity's spawn message always fits the outgoing buffer: every call that makes it bigger is
// refused, with nothing changed and nothing sent, once it would not; a player who was not sent an
// entity gets nothing else about it; and what one entity's clients see keeps the order in which
// the script made the changes, coalescing or not.
#include "EntityTestSupport.h"

#include "entities/EntityValues.h"
#include "entities/construction/Construction.h"
#include "network/MessageKinds.h"
#include "network/WireForms.h"

#include <functional>
#include <stdexcept>

namespace kelvo::entities::test
{
namespace
{
using kelvo::network::kPacketBufferSize;
using kelvo::scripting::ScriptValue;

std::vector<uint8_t> SpawnBytes(const KelvoEntity& entity)
{
    std::vector<uint8_t> buffer(kPacketBufferSize + 1024);
    kelvo::network::NetWriter w(buffer.data(), buffer.size());
    entity.WriteSpawnMessage(w);
    buffer.resize(w.Size());
    return buffer;
}

// A sink that also records what leaves some players out.
class ExceptSink : public RecordingSink
{
  public:
    void BroadcastExcept(const uint8_t* data, uint32_t size, int32_t flags, const uint32_t* except,
                         size_t count) override
    {
        Sent.push_back({true, 0, flags, std::vector<uint8_t>(data, data + size)});
        Except.emplace_back(except, except + count);
        ExceptAt.push_back(Sent.size() - 1);
    }
    std::vector<std::vector<uint32_t>> Except;
    std::vector<size_t> ExceptAt;
};

// A player's controller as the server makes one for a joining player.
KelvoPlayerController* SpawnPlayer(uint32_t playerId)
{
    return SpawnNetworkEntity<KelvoPlayerController>(
        {}, [&](KelvoPlayerController& p) { p.ConstructOnServer(playerId, "player", nullptr, "acc"); });
}

// One row of a table of calls: the entity it is made on, and the call.
struct Case
{
    const char* name;
    std::function<KelvoEntity*()> spawn;
    std::function<void(KelvoEntity&)> call;
};
KelvoEntity* SpawnProp() { return SpawnWithDefaults<KelvoProp>(PropSpawn{}); }
KelvoEntity* SpawnCharacter() { return SpawnWithDefaults<KelvoCharacter>(CharacterSpawn{}); }

class SpawnGrowth : public EntityTest
{
  protected:
    // Fills the entity's synced values until its spawn message leaves only `slack` bytes of the
    // buffer free.
    void Fill(KelvoEntity& entity, std::size_t slack)
    {
        const std::size_t bare = MeasureSpawnMessage(entity);
        std::size_t length = kPacketBufferSize - bare - 64;
        entity.SyncedValues()["filler"] = ScriptValue::String(std::string(length, 'f'));
        length += kPacketBufferSize - slack - MeasureSpawnMessage(entity);
        entity.SyncedValues()["filler"] = ScriptValue::String(std::string(length, 'f'));
        ASSERT_EQ(MeasureSpawnMessage(entity), kPacketBufferSize - slack);
    }
};

TEST_F(SpawnGrowth, EveryCallThatGrowsTheSpawnMessageIsRefusedOnceItWouldNotFit)
{
    // Each case grows its entity's message by more than the 16 bytes left, within the bounds of
    // its collection (texts of 200 bytes).
    const std::string text(200, 'a');
    auto weapon = [] { return SpawnWithDefaults<KelvoWeapon>(WeaponSpawn{}); };
    const std::vector<Case> cases = {
        {"player name", [] { return SpawnPlayer(7); },
         [&](KelvoEntity& e) { dynamic_cast<KelvoPlayerController&>(e).SetName(text); }},
        {"synced value", SpawnProp,
         [&](KelvoEntity& e) { SetEntityValue(e, "k", ScriptValue::String(text), true); }},
        {"material texture parameter", SpawnProp,
         [&](KelvoEntity& e) { dynamic_cast<KelvoProp&>(e).SetMaterialTextureParameter(text, "t"); }},
        {"material colour parameter", SpawnProp,
         [&](KelvoEntity& e) {
             dynamic_cast<KelvoProp&>(e).SetMaterialVectorParameter(text, Color{1, 0, 0, 1});
         }},
        {"material scalar parameter", SpawnProp,
         [&](KelvoEntity& e) { dynamic_cast<KelvoProp&>(e).SetMaterialScalarParameter(text, 1.0f); }},
        {"material", SpawnProp, [&](KelvoEntity& e) { dynamic_cast<KelvoProp&>(e).SetMaterial(text, 2); }},
        {"physical material", SpawnProp,
         [&](KelvoEntity& e) { dynamic_cast<KelvoProp&>(e).SetPhysicalMaterial(text); }},
        {"attached skeletal mesh", SpawnCharacter,
         [&](KelvoEntity& e) { dynamic_cast<KelvoCharacter&>(e).AddSkeletalMeshAttached("id", text); }},
        {"attached static mesh", SpawnCharacter,
         [&](KelvoEntity& e)
         { dynamic_cast<KelvoCharacter&>(e).AddStaticMeshAttached("id", "m", "s", {}, {}); }},
        {"hidden bone", SpawnCharacter, [&](KelvoEntity& e) { dynamic_cast<KelvoCharacter&>(e).HideBone(text); }},
        {"morph target", SpawnCharacter,
         [&](KelvoEntity& e) { dynamic_cast<KelvoCharacter&>(e).SetMorphTarget(text, 1.0f); }},
        {"character mesh", SpawnCharacter,
         [&](KelvoEntity& e) { dynamic_cast<KelvoCharacter&>(e).SetMesh(text); }},
        {"death sound", SpawnCharacter,
         [&](KelvoEntity& e) { dynamic_cast<KelvoCharacter&>(e).SetDeathSound(text); }},
        {"pain sound", SpawnCharacter,
         [&](KelvoEntity& e) { dynamic_cast<KelvoCharacter&>(e).SetPainSound(text); }},
        {"parachute texture", SpawnCharacter,
         [&](KelvoEntity& e) { dynamic_cast<KelvoCharacter&>(e).SetParachuteTexture(text); }},
        {"particle parameter", [] { return SpawnWithDefaults<KelvoParticle>(ParticleSpawn{}); },
         [&](KelvoEntity& e) { dynamic_cast<KelvoParticle&>(e).SetParameterFloat(text, 1.0f); }},
        {"vehicle door", [] { return SpawnWithDefaults<KelvoVehicle>(VehicleSpawn{}); },
         [&](KelvoEntity& e) { dynamic_cast<KelvoVehicle&>(e).SetDoor(3, {}, {}, {}, 1.0f, 2.0f); }},
        {"horn sound", [] { return SpawnWithDefaults<KelvoVehicle>(VehicleSpawn{}); },
         [&](KelvoEntity& e) { dynamic_cast<KelvoVehicle&>(e).SetHornSound(text); }},
        {"weapon sound", weapon, [&](KelvoEntity& e) { dynamic_cast<KelvoWeapon&>(e).SetSoundFire(text); }},
        {"crosshair", weapon,
         [&](KelvoEntity& e) { dynamic_cast<KelvoWeapon&>(e).SetCrosshairMaterial(text); }},
        {"item socket", weapon,
         [&](KelvoEntity& e) { dynamic_cast<KelvoWeapon&>(e).SetAttachmentSettings({}, {}, text); }},
        {"melee sound", [] { return SpawnWithDefaults<KelvoMelee>(MeleeSpawn{}); },
         [&](KelvoEntity& e) { dynamic_cast<KelvoMelee&>(e).SetSoundUse(text); }},
        {"text", [] { return SpawnWithDefaults<KelvoTextRender>(TextRenderSpawn{}); },
         [&](KelvoEntity& e) { dynamic_cast<KelvoTextRender&>(e).SetText(text); }},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        ResetEntityWorld();
        KelvoEntity* entity = c.spawn();
        ASSERT_NE(entity, nullptr);
        Fill(*entity, 16);
        const std::vector<uint8_t> before = SpawnBytes(*entity);
        Sink.Sent.clear();
        EXPECT_THROW(c.call(*entity), std::length_error);
        EXPECT_EQ(SpawnBytes(*entity), before) << "nothing changed";
        EXPECT_TRUE(Sink.Sent.empty()) << "nothing sent";

        // With room the same call goes through, and its entity can still be sent.
        entity->SyncedValues().erase("filler");
        const std::size_t roomy = MeasureSpawnMessage(*entity);
        EXPECT_NO_THROW(c.call(*entity));
        EXPECT_GT(MeasureSpawnMessage(*entity), roomy);
        EXPECT_FALSE(Sink.Sent.empty());
    }
}

TEST_F(SpawnGrowth, APlayersOwnCallThatWouldNotFitIsDroppedWithAWarning)
{
    KelvoPlayerController* player = SpawnPlayer(7);
    Fill(*player, 16);
    const std::vector<uint8_t> before = SpawnBytes(*player);
    Sink.Sent.clear();
    CapturedLines().clear();
    const uint8_t setName = player->IdOf(KelvoPlayerController::Method::SetName);
    ASSERT_TRUE(Receive(7, MethodCall(player->GetId(), setName, Bytes().Str(std::string(200, 'n')).Data)));
    EXPECT_EQ(player->GetPlayerName(), "player");
    EXPECT_EQ(SpawnBytes(*player), before);
    EXPECT_TRUE(Sink.Sent.empty());
    EXPECT_EQ(CountLines("Dropped a network call of 'SetName' on Entity 'Player' from Client 7", KelvoLog::Warning),
              1);

    // A name that fits is the player's to choose, and reaches everyone.
    player->SyncedValues().erase("filler");
    ASSERT_TRUE(Receive(7, MethodCall(player->GetId(), setName, Bytes().Str("renamed").Data)));
    EXPECT_EQ(player->GetPlayerName(), "renamed");
    EXPECT_EQ(Sink.Sent.size(), 1u);
}

// Texts a call carries beyond what the entity's spawn message keeps of them (an animation, a
// socket, a bone that was hit), and entries a bounded collection cannot take: each is a script
// error before anything changes, never a warning after a normal return or a message dropped for its
// size.
TEST_F(SpawnGrowth, EveryRefusedSizeIsAnErrorThatChangesNothing)
{
    const std::string huge(1100 * 1024, 'h');
    const std::string long_(kMaxCollectionText + 1, 'l');
    auto particle = [] { return SpawnWithDefaults<KelvoParticle>(ParticleSpawn{}); };
    const auto asProp = [](KelvoEntity& e) -> KelvoProp& { return dynamic_cast<KelvoProp&>(e); };
    const auto asCharacter = [](KelvoEntity& e) -> KelvoCharacter& { return dynamic_cast<KelvoCharacter&>(e); };
    const auto asParticle = [](KelvoEntity& e) -> KelvoParticle& { return dynamic_cast<KelvoParticle&>(e); };
    // Entities that take something to attach to: the actor is made first, so the call names it.
    KelvoNetworkEntity target;
    const auto withTarget = [&target](std::function<KelvoEntity*()> spawn)
    {
        return [&target, spawn]
        {
            target = KelvoNetworkEntity{SpawnProp()->GetId()};
            return spawn();
        };
    };
    const auto asCable = [](KelvoEntity& e) -> KelvoCable& { return dynamic_cast<KelvoCable&>(e); };
    const auto cable = [] { return SpawnWithDefaults<KelvoCable>(CableSpawn{}); };
    const std::vector<Case> cases = {
        {"scalar parameter name", SpawnProp, [&](KelvoEntity& e) { asProp(e).SetMaterialScalarParameter(huge, 1.0f); }},
        {"colour parameter name", SpawnProp,
         [&](KelvoEntity& e) { asProp(e).SetMaterialVectorParameter(long_, Color{}); }},
        {"texture parameter texture", SpawnProp,
         [&](KelvoEntity& e) { asProp(e).SetMaterialTextureParameter("p", huge); }},
        {"material", SpawnProp, [&](KelvoEntity& e) { asProp(e).SetMaterial(huge, 0); }},
        {"physical material", SpawnProp, [&](KelvoEntity& e) { asProp(e).SetPhysicalMaterial(huge); }},
        {"particle parameter name", particle, [&](KelvoEntity& e) { asParticle(e).SetParameterBool(huge, true); }},
        {"morph target name", SpawnCharacter, [&](KelvoEntity& e) { asCharacter(e).SetMorphTarget(long_, 1.0f); }},
        {"hidden bone", SpawnCharacter, [&](KelvoEntity& e) { asCharacter(e).HideBone(huge); }},
        {"attached skeletal mesh", SpawnCharacter,
         [&](KelvoEntity& e) { asCharacter(e).AddSkeletalMeshAttached("id", long_); }},
        {"attached static mesh socket", SpawnCharacter,
         [&](KelvoEntity& e) { asCharacter(e).AddStaticMeshAttached("id", "m", huge, {}, {}); }},
        {"animation to play", SpawnCharacter,
         [&](KelvoEntity& e) { asCharacter(e).PlayAnimation(huge, 0, false, 0.25f, 0.25f, 1.0f, false); }},
        {"animation to stop", SpawnCharacter, [&](KelvoEntity& e) { asCharacter(e).StopAnimation(huge); }},
        {"redirect address", [] { return SpawnPlayer(7); },
         [&](KelvoEntity& e) { dynamic_cast<KelvoPlayerController&>(e).RedirectToServer(huge, ""); }},
        {"attach socket", withTarget(SpawnProp),
         [&](KelvoEntity& e) { asProp(e).AttachTo(target, AttachmentRule::SnapToTarget, huge, -1.0f); }},
        {"cable start socket", withTarget(cable),
         [&](KelvoEntity& e) { asCable(e).AttachCableTo(target, huge, {}, true, {}, {}); }},
        {"cable end socket", withTarget(cable),
         [&](KelvoEntity& e) { asCable(e).AttachCableTo(target, huge, {}, false, {}, {}); }},
        {"cable attached as an actor", withTarget(cable),
         [&](KelvoEntity& e) { asCable(e).AttachTo(target, AttachmentRule::SnapToTarget, huge, -1.0f); }},
        {"damage to a bone", SpawnCharacter,
         [&](KelvoEntity& e) { asCharacter(e).TakeDamage(10, huge, KelvoDamageType::Shot, {}, {}, {}); }},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        ResetEntityWorld();
        KelvoEntity* entity = c.spawn();
        ASSERT_NE(entity, nullptr);
        const std::vector<uint8_t> before = SpawnBytes(*entity);
        Sink.Sent.clear();
        CapturedLines().clear();
        EXPECT_THROW(c.call(*entity), std::length_error);
        EXPECT_EQ(SpawnBytes(*entity), before) << "nothing changed";
        EXPECT_TRUE(Sink.Sent.empty()) << "nothing sent";
        EXPECT_EQ(CountLevel(KelvoLog::Warning) + CountLevel(KelvoLog::Error), 0) << "a refusal, not a report";
    }
}

TEST_F(SpawnGrowth, AFullCollectionRefusesANewEntryAsAnError)
{
    KelvoProp* prop = SpawnWithDefaults<KelvoProp>(PropSpawn{});
    for (std::size_t i = 0; i < kMaxCollectionEntries; ++i)
        prop->SetMaterialScalarParameter("p" + std::to_string(i), 1.0f);
    Sink.Sent.clear();
    try
    {
        prop->SetMaterialScalarParameter("one too many", 2.0f);
        ADD_FAILURE() << "accepted";
    }
    catch (const std::length_error& e)
    {
        EXPECT_EQ(std::string(e.what()),
                  "Entity 'Prop' #1 cannot take 'one too many' into its scalar parameters: at most 128 entries of at "
                  "most 256 bytes each, so that its spawn message always fits. Nothing was changed.");
    }
    EXPECT_EQ(prop->ScalarParameters.size(), kMaxCollectionEntries);
    EXPECT_TRUE(Sink.Sent.empty());
    // Replacing an entry of a full collection is no growth.
    EXPECT_NO_THROW(prop->SetMaterialScalarParameter("p0", 3.0f));
}

TEST_F(SpawnGrowth, WhatDoesNotGrowTheMessageIsNeverRefused)
{
    KelvoProp* prop = SpawnWithDefaults<KelvoProp>(PropSpawn{});
    prop->SetMaterialScalarParameter("p", 1.0f);
    prop->SetMaterialTextureParameter("t", "long-texture");
    Fill(*prop, 0);
    Sink.Sent.clear();
    EXPECT_NO_THROW(prop->SetMaterialScalarParameter("p", 2.0f));
    EXPECT_NO_THROW(prop->SetMaterialTextureParameter("t", "short"));
    EXPECT_EQ(prop->ScalarParameters.at("p"), 2.0f);
    EXPECT_EQ(Sink.Sent.size(), 2u);
}

TEST_F(SpawnGrowth, APlayerNotSentAnEntityGetsNothingElseAboutIt)
{
    ExceptSink sink;
    kelvo::network::SetMessageSink(&sink);
    KelvoProp* sent = SpawnWithDefaults<KelvoProp>(PropSpawn{});
    KelvoProp* tooBig = SpawnWithDefaults<KelvoProp>(PropSpawn{});
    // Stored past every check, as an older world could hold it.
    tooBig->SyncedValues()["huge"] = ScriptValue::String(std::string(kPacketBufferSize, 'x'));
    const uint32_t joiner = 7;
    const WorldSnapshot snapshot = SendWorldToPlayer(joiner);
    EXPECT_EQ(snapshot.Entities, 1u);
    EXPECT_EQ(snapshot.Refused, 1u);
    EXPECT_EQ(CountLines("does not fit the outgoing buffer"), 1);
    EXPECT_TRUE(kelvo::network::IsEntityWithheld(tooBig->GetId(), joiner));
    EXPECT_FALSE(kelvo::network::IsEntityWithheld(sent->GetId(), joiner));
    sink.Sent.clear();

    // Broadcasts about it leave the joiner out; the other entity's reach everyone.
    tooBig->SetLocation(Vector{1, 2, 3}, true);
    sent->SetLocation(Vector{1, 2, 3}, true);
    ASSERT_EQ(sink.Sent.size(), 2u);
    ASSERT_EQ(sink.ExceptAt, std::vector<size_t>{0});
    EXPECT_EQ(sink.Except[0], std::vector<uint32_t>{joiner});

    // What is addressed to the joiner alone (its authority over the entity) is not sent at all.
    sink.Sent.clear();
    tooBig->SetHasNetworkAuthority(false, joiner, 0);
    for (const SentMessage& m : sink.Sent)
        EXPECT_FALSE(!m.Broadcast && m.Target == joiner);

    // Held relays of the entity leave the joiner out as well.
    kelvo::network::SetRelayCoalescing(true);
    sink.Sent.clear();
    sink.ExceptAt.clear();
    tooBig->SetLocation(Vector{4, 5, 6}, false);
    sent->SetLocation(Vector{4, 5, 6}, false);
    kelvo::network::FlushCoalescedRelays();
    kelvo::network::SetRelayCoalescing(false);
    ASSERT_EQ(sink.Sent.size(), 2u);
    EXPECT_EQ(sink.ExceptAt, std::vector<size_t>{1});

    // Once the entity is gone, so is the record; a new join starts afresh.
    const uint32_t id = tooBig->GetId();
    detail::EraseEntity(id);
    EXPECT_FALSE(kelvo::network::IsEntityWithheld(id, joiner));
    kelvo::network::WithholdEntity(sent->GetId(), joiner);
    SendWorldToPlayer(joiner);
    EXPECT_FALSE(kelvo::network::IsEntityWithheld(sent->GetId(), joiner));
    kelvo::network::SetMessageSink(&Sink);
}

// ---- the order of what one entity's clients see ----

class EntityOrder : public EntityTest
{
  protected:
    void SetUp() override
    {
        EntityTest::SetUp();
        kelvo::network::SetRelayCoalescing(true);
    }
    void TearDown() override
    {
        kelvo::network::FlushCoalescedRelays();
        kelvo::network::SetRelayCoalescing(false);
        EntityTest::TearDown();
    }
    // Each message as (kind, entity id, method id for kind 2).
    struct Seen
    {
        uint8_t Kind;
        uint32_t Entity;
        uint8_t Method;
        bool operator==(const Seen&) const = default;
    };
    std::vector<Seen> Messages() const
    {
        std::vector<Seen> seen;
        for (const SentMessage& m : Sink.Sent)
        {
            uint32_t id = 0;
            const std::size_t at = m.Bytes[0] == 6 ? 1 : 4;
            std::memcpy(&id, m.Bytes.data() + at, 4);
            seen.push_back({m.Bytes[0], id, m.Bytes[0] == 2 ? m.Bytes[8] : uint8_t{0}});
        }
        return seen;
    }
};

TEST_F(EntityOrder, ASyncedValueArrivesAfterTheStateSetBeforeIt)
{
    KelvoProp* p = Spawn<KelvoProp>();
    KelvoProp* other = Spawn<KelvoProp>();
    Sink.Sent.clear();
    other->SetLocation(Vector{9, 0, 0}, true);
    p->SetLocation(Vector{1, 0, 0}, true);
    p->SetLocation(Vector{2, 0, 0}, true);
    p->SetScale(Vector_NetQuantize100{Vector{2, 2, 2}});
    SetEntityValue(*p, "a", ScriptValue::Integer(1), true);
    const uint8_t location = p->KelvoActor::IdOf(KelvoActor::Method::SetLocation);
    const uint8_t scale = p->KelvoActor::IdOf(KelvoActor::Method::SetScale);
    // The location (the latest of the two) and the scale go ahead of the value; the other
    // entity's location still waits for the pass.
    ASSERT_EQ(Messages(),
              (std::vector<Seen>{{2, p->GetId(), location}, {2, p->GetId(), scale}, {6, p->GetId(), 0}}));
    Vector x;
    kelvo::network::NetReader r(Sink.Sent[0].Bytes.data() + 12, Sink.Sent[0].Bytes.size() - 12);
    x = r.ReadVector();
    EXPECT_EQ(x.X, 2.0f);

    kelvo::network::FlushCoalescedRelays();
    ASSERT_EQ(Messages().size(), 4u);
    EXPECT_EQ(Messages()[3], (Seen{2, other->GetId(), location}));
}
} // namespace
} // namespace kelvo::entities::test
