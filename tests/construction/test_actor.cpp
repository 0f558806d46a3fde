// The actor part every actor shares: its stored transform and the sends of its setters, the
// refusals, the actors registry, the children on destruction and the life span.
#include "ConstructionTestSupport.h"

#include <cstring>
#include <functional>

namespace kelvo::entities::construction_test
{
namespace
{
// Adds NewProp, which spawns a prop with the default spawn values under a chosen network id:
// SpawnAs sets the entity id counter to id − 1 first, so the spawn takes exactly that id and the
// expected bytes can name it.
class ConstructionActor : public ConstructionTest
{
  protected:
    KelvoProp* NewProp(uint32_t id) { return SpawnAs<KelvoProp>(id, PropSpawn{}); }
};

TEST_F(ConstructionActor, SetLocationFollowsTheAttachmentAndSendRule)
{
    KelvoProp* prop = NewProp(2);
    KelvoProp* parent = NewProp(3);
    // The qualified call takes KelvoActor's number for the method, which is what each call message
    // carries as a 32-bit value at byte 8.
    const uint8_t method = prop->KelvoActor::IdOf(KelvoActor::Method::SetLocation);
    // Starts a 2-second interpolation so the cases below can show which SetLocation calls stop it;
    // Take then drops the translate message so only the setter's message is counted.
    prop->TranslateTo(Vector{9, 9, 9}, 2.0f, 1.0f);
    Take();

    // Unattached, not sending: unreliable, byte 0, interpolation untouched.
    prop->SetLocation(Vector{1, 2, 3}, false);
    std::vector<Sent> sent = Take();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].Flags, 0);
    // Layout: byte 0 is 2, three zero bytes, entity id 2 at byte 4, the method id at byte 8, the
    // packed location, then a trailing byte that carries the send argument (0 here).
    std::vector<uint8_t> expected =
        Bytes().U8(2).U8(0).U8(0).U8(0).U32(2).U32(method).Append(Packed({1, 2, 3})).U8(0).Data;
    EXPECT_EQ(sent[0].Bytes, expected);
    EXPECT_EQ(prop->GetTranslateDuration(), 2.0f);
    EXPECT_EQ(prop->GetLocation(), (Vector{1, 2, 3}));

    // Unattached, sending: reliable, interpolation stopped.
    prop->SetLocation(Vector{4, 5, 6}, true);
    sent = Take();
    ASSERT_EQ(sent.size(), 1u);
    // Flags 8 is the reliable send, against 0 for the unsending call above; the trailing byte is
    // now 1 and the 2-second translate duration drops to 0.
    EXPECT_EQ(sent[0].Flags, 8);
    EXPECT_EQ(sent[0].Bytes.back(), 1);
    EXPECT_EQ(prop->GetTranslateDuration(), 0.0f);

    // Attached and not sending: stored only.
    prop->SetAttachParent(parent);
    // While attached, an unsending location is only stored, yet the sending SetRotation below
    // still goes out reliably.
    prop->SetLocation(Vector{7, 8, 9}, false);
    EXPECT_TRUE(Take().empty());
    EXPECT_EQ(prop->GetLocation(), (Vector{7, 8, 9}));
    prop->SetRotation(Rotator{0, 45, 0}, true);
    sent = Take();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].Flags, 8);
    prop->SetAttachParent(nullptr);
}

TEST_F(ConstructionActor, RefusalsLogAndLeaveTheStateAlone)
{
    KelvoProp* prop = NewProp(2);
    KelvoProp* parent = NewProp(3);
    Take();
    // A relative location needs a parent, so on an unattached prop the call is refused and the
    // value stays at the zero vector from the spawn.
    prop->SetRelativeLocation(Vector_NetQuantize100{Vector{1, 1, 1}});
    EXPECT_EQ(prop->GetRelativeLocation(), (Vector{}));
    EXPECT_EQ(CountLines("Actor is not attached to any other Actor!", KelvoLog::Warning), 1);

    prop->SetAttachParent(parent);
    // Translate, rotate and gravity are each refused while attached, with one warning each; the
    // translate target and gravity keep their spawn values.
    EXPECT_FALSE(prop->TranslateTo(Vector{1, 1, 1}, 1.0f, 1.0f));
    EXPECT_FALSE(prop->RotateTo(Rotator{1, 1, 1}, 1.0f, 1.0f));
    prop->SetGravityEnabled(false);
    EXPECT_EQ(CountLines("Can't Translate an Actor if it's attached!", KelvoLog::Warning), 1);
    EXPECT_EQ(CountLines("Can't Rotate an Actor if it's attached!", KelvoLog::Warning), 1);
    EXPECT_EQ(CountLines("Can't Set Gravity on an Actor if it's attached!", KelvoLog::Warning), 1);
    EXPECT_EQ(prop->GetTranslateTarget(), (Vector{}));
    EXPECT_TRUE(prop->IsGravityEnabled());
    prop->SetAttachParent(nullptr);

    // With gravity off the prop does not simulate physics, so both the impulse and the force are
    // refused and nothing is sent.
    prop->SetGravityEnabled(false);
    Take();
    prop->AddImpulse(Vector{1, 0, 0}, false);
    prop->SetForce(Vector{1, 0, 0}, true);
    EXPECT_TRUE(Take().empty());
    EXPECT_EQ(CountLines("You can only AddImpulse on Actors simulating physics (with Gravity Enabled)",
                         KelvoLog::Warning),
              1);
    EXPECT_EQ(CountLines("You can only SetForce on Actors simulating physics (with Gravity Enabled)!",
                         KelvoLog::Warning),
              1);
    EXPECT_EQ(prop->GetForce(), (Vector{}));

    // With gravity, an impulse stops interpolation before it goes out.
    prop->SetGravityEnabled(true);
    // The 3-second rotation gives the impulse an interpolation to stop; Take drops the RotateTo
    // message so the one message counted after it is the impulse.
    prop->RotateTo(Rotator{0, 90, 0}, 3.0f, 1.0f);
    Take();
    prop->AddImpulse(Vector{0, 0, 100}, true);
    EXPECT_EQ(prop->GetRotateDuration(), 0.0f);
    EXPECT_EQ(Take().size(), 1u);
}

TEST_F(ConstructionActor, SpawnedActorsAreRegisteredUntilDestroyed)
{
    // The registry maps the network id to the actor and is read only under its recursive mutex;
    // each brace block keeps the lock just for the lookup.
    KelvoProp* prop = NewProp(4);
    {
        std::lock_guard<std::recursive_mutex> lock(g_ActorsMutex);
        ASSERT_EQ(g_Actors.count(4), 1u);
        EXPECT_EQ(g_Actors.at(4), prop);
    }
    prop->Destroy();
    {
        std::lock_guard<std::recursive_mutex> lock(g_ActorsMutex);
        EXPECT_EQ(g_Actors.count(4), 0u);
    }
    EXPECT_EQ(CountLines("Destroying entity 'Prop' #4.", KelvoLog::Debug), 1);

    // An actor that never entered the registry is destroyed all the same, with a Debug line.
    KelvoProp* other = NewProp(5);
    {
        std::lock_guard<std::recursive_mutex> lock(g_ActorsMutex);
        // Erasing id 5 by hand makes an actor the registry never holds, so Destroy takes its
        // not-found path but still marks the actor as being destroyed.
        g_Actors.erase(5);
    }
    other->Destroy();
    EXPECT_EQ(CountLines("DESTRUCTING KelvoActor - NOT FOUND", KelvoLog::Debug), 1);
    EXPECT_TRUE(other->IsBeingDestroyed());
}

TEST_F(ConstructionActor, ChildrenLeaveWithTheirDetachLifeSpans)
{
    KelvoProp* parent = NewProp(1);
    KelvoProp* gone = NewProp(2);
    KelvoProp* stays = NewProp(3);
    for (KelvoProp* child : {gone, stays})
    {
        child->SetAttachParent(parent);
        parent->AddAttachedChild(child);
    }
    // A detach life span of 0 destroys the child with its parent; 5 detaches it and hands it that
    // life span instead, and either way the parent's child list ends empty.
    gone->SetDetachLifeSpan(0.0f);
    stays->SetDetachLifeSpan(5.0f);
    parent->Destroy();
    EXPECT_TRUE(gone->IsBeingDestroyed());
    EXPECT_FALSE(stays->IsBeingDestroyed());
    EXPECT_EQ(stays->GetLifeSpan(), 5.0f);
    EXPECT_FALSE(stays->IsAttached());
    EXPECT_TRUE(parent->Children().empty());
}

TEST_F(ConstructionActor, LifeSpanDestroysInTheTickThatRunsItOut)
{
    KelvoProp* prop = NewProp(6);
    // With 0.5 seconds to live, the first 0.3 tick leaves 0.2 and the second brings the total to
    // 0.6, so the prop is destroyed in that second tick.
    prop->SetLifeSpan(0.5f);
    Take();
    EntityTick(0.3f);
    EXPECT_FALSE(prop->IsBeingDestroyed());
    EXPECT_TRUE(Take().empty());
    EntityTick(0.3f);
    EXPECT_TRUE(prop->IsBeingDestroyed());
    const std::vector<Sent> sent = Take();
    ASSERT_EQ(sent.size(), 1u); // the one "Destroy" call
    // Byte 8 is the method id; the single call is the Destroy one, whose id is 1 here.
    EXPECT_EQ(sent[0].Bytes[8], 1);
    // A third tick removes the destroyed entity from the id lookup without sending anything more.
    EntityTick(0.3f);
    EXPECT_EQ(FindEntityByNetworkId(6), nullptr);
    EXPECT_TRUE(Take().empty());
}

// An actor with nothing to count down leaves the entity tick; whatever gives it a life span later
// must bring it back, or it would never be destroyed.
TEST_F(ConstructionActor, AnIdleActorComesBackToTheTickWhenItGetsALifeSpan)
{
    KelvoProp* direct = NewProp(6);
    KelvoProp* parent = NewProp(7);
    KelvoProp* detached = NewProp(8);
    detached->SetAttachParent(parent);
    parent->AddAttachedChild(detached);
    detached->SetDetachLifeSpan(0.5f);
    // Three ticks with nothing to count down let both props leave the tick; the detach life span
    // does not run while the child is still attached.
    for (int tick = 0; tick < 3; ++tick)
        EntityTick(0.1f);

    // One life span is set directly and one arrives through the parent's destruction; 0.3 + 0.3 =
    // 0.6 reaches 0.5 for both in the second tick, which only happens if each call put its actor
    // back into the tick.
    direct->SetLifeSpan(0.5f);
    parent->Destroy(); // the child leaves with its detach life span
    ASSERT_FALSE(detached->IsBeingDestroyed());
    EntityTick(0.3f);
    EXPECT_FALSE(direct->IsBeingDestroyed());
    EXPECT_FALSE(detached->IsBeingDestroyed());
    EntityTick(0.3f);
    EXPECT_TRUE(direct->IsBeingDestroyed());
    EXPECT_TRUE(detached->IsBeingDestroyed());
}

TEST_F(ConstructionActor, ConstructionStoresPlacementAndSendsOnlyTheSpawnMessage)
{
    // Location, rotation, mesh "m", collision type 2 and gravity off; scale, life span and
    // visibility keep their defaults.
    KelvoProp* prop = SpawnAs<KelvoProp>(1, PropSpawn{Vector{1, 2, 3}, Rotator{0, 90, 0}, "m", 2, false});
    EXPECT_EQ(prop->GetLocation(), (Vector{1, 2, 3}));
    EXPECT_EQ(prop->GetInitialLocation(), (Vector{1, 2, 3}));
    EXPECT_EQ(prop->GetRotation(), (Rotator{0, 90, 0}));
    EXPECT_EQ(prop->GetCollisionType(), 2);
    EXPECT_FALSE(prop->IsGravityEnabled());
    EXPECT_EQ(prop->GetScale(), (Vector{1, 1, 1}));
    EXPECT_EQ(prop->GetLifeSpan(), 0.0f);
    EXPECT_TRUE(prop->IsVisible());
    std::vector<Sent> sent = Take();
    ASSERT_EQ(sent.size(), 1u); // the spawn message alone
    EXPECT_EQ(sent[0].Bytes[0], 1);

    KelvoTextRender* text =
        SpawnAs<KelvoTextRender>(2, TextRenderSpawn{{}, {}, "t", Vector{1, 1, 2}, Color{}, 0, 0});
    EXPECT_EQ(text->GetScale(), (Vector{1, 1, 2}));
    // A scale that is not one travels in the spawn message (at byte 24 of the block): a call of
    // its own would reach clients before they know the entity.
    sent = Take();
    ASSERT_EQ(sent.size(), 1u);
    ASSERT_EQ(sent[0].Bytes[0], 1);
    float z = 0.0f;
    // The block starts at byte 12 and the scale at byte 24 of it, so its Z component sits at 12 +
    // 24 + 8 = 44, after X and Y.
    std::memcpy(&z, sent[0].Bytes.data() + 12 + 24 + 8, 4);
    EXPECT_EQ(z, 2.0f);
}
} // namespace
} // namespace kelvo::entities::construction_test

namespace kelvo::entities::construction_test
{
namespace
{
TEST_F(ConstructionActor, EachSetterSendsItsMethodWithItsFlags)
{
    // One row per setter: the call, the method it must name, the expected flags (8 reliable, 0
    // unreliable) and the argument bytes expected after the 12-byte header, left empty where they
    // are not checked.
    struct Case
    {
        const char* Name;
        std::function<void(KelvoProp&)> Run;
        KelvoActor::Method Method;
        int32_t Flags;
        std::vector<uint8_t> Tail;
    };
    const Case cases[] = {
        {"sleeping", [](KelvoProp& p) { p.SetSleeping(true); }, KelvoActor::Method::SetSleeping, 8, {1}},
        {"visibility",
         [](KelvoProp& p) { p.SetVisibility(false); },
         KelvoActor::Method::SetVisibility,
         8,
         {0}},
        {"collision", [](KelvoProp& p) { p.SetCollision(static_cast<CollisionType>(2)); },
         KelvoActor::Method::SetCollision, 8, Bytes().I32(2).Data},
        {"in water", [](KelvoProp& p) { p.SetIsInWater(true); }, KelvoActor::Method::SetIsInWater, 8, {1}},
        {"gravity",
         [](KelvoProp& p) { p.SetGravityEnabled(false); },
         KelvoActor::Method::SetGravityEnabled,
         8,
         {0}},
        {"translate",
         [](KelvoProp& p) {
             p.TranslateTo(Vector{1, 2, 3}, 2.0f, 1.5f);
         },
         KelvoActor::Method::TranslateTo, 8, Bytes().Append(Packed({1, 2, 3})).F32(2.0f).F32(1.5f).Data},
        {"force",
         [](KelvoProp& p) {
             p.SetForce(Vector{0, 0, 5}, true);
         },
         KelvoActor::Method::SetForce, 8, Bytes().Append(Packed({0, 0, 5})).U8(1).Data},
        {"hit",
         [](KelvoProp& p) { p.OnHit(1.0f, Vector_NetQuantizeNormal{}, Vector{}, Vector{}); },
         KelvoActor::Method::OnHit,
         0,
         {}},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.Name);
        // Each case starts from a fresh world so id 2 is free again and earlier calls leave no
        // state behind.
        ResetEntityWorld();
        KelvoProp* prop = NewProp(2);
        Take();
        c.Run(*prop);
        const std::vector<Sent> sent = Take();
        ASSERT_EQ(sent.size(), 1u);
        EXPECT_EQ(sent[0].Flags, c.Flags);
        EXPECT_EQ(sent[0].Bytes[8], prop->KelvoActor::IdOf(c.Method));
        if (!c.Tail.empty())
        {
            // Only the argument bytes are compared; the header is checked through the flags and
            // the method id at byte 8.
            EXPECT_EQ(std::vector<uint8_t>(sent[0].Bytes.begin() + 12, sent[0].Bytes.end()), c.Tail);
        }
    }

    // Respawn: the new respawn point, then a sending location and rotation.
    ResetEntityWorld();
    KelvoProp* prop = NewProp(2);
    Take();
    // Respawn stores the new initial location, then sends a location and a rotation, the rotation
    // ending with the send byte 1.
    prop->Respawn(Vector{4, 4, 4}, Rotator{0, 10, 0});
    EXPECT_EQ(prop->GetInitialLocation(), (Vector{4, 4, 4}));
    const std::vector<Sent> sent = Take();
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_EQ(sent[0].Bytes[8], prop->KelvoActor::IdOf(KelvoActor::Method::SetLocation));
    EXPECT_EQ(sent[1].Bytes[8], prop->KelvoActor::IdOf(KelvoActor::Method::SetRotation));
    EXPECT_EQ(sent[1].Bytes.back(), 1);
}
} // namespace
} // namespace kelvo::entities::construction_test

namespace kelvo::entities::construction_test
{
namespace
{
TEST_F(ConstructionActor, ReferencesResolveOnlyToLiveActors)
{
    KelvoProp* prop = NewProp(1);
    auto* player = dynamic_cast<KelvoPlayerController*>(SpawnEntity(KelvoPlayerController::kClassHash, 2));
    ASSERT_NE(player, nullptr);
    player->SetInitialised(true);
    // FindActor returns only entities that are actors and alive: the player controller at id 2, id
    // 0, an unknown id and a prop being destroyed all give null.
    EXPECT_EQ(FindActor(KelvoNetworkEntity{1}), prop);
    EXPECT_EQ(FindActor(KelvoNetworkEntity{2}), nullptr); // not an actor
    EXPECT_EQ(FindActor(KelvoNetworkEntity{0}), nullptr);
    EXPECT_EQ(FindActor(KelvoNetworkEntity{99}), nullptr);
    prop->Destroy();
    EXPECT_EQ(FindActor(KelvoNetworkEntity{1}), nullptr); // being destroyed
}
} // namespace
} // namespace kelvo::entities::construction_test
