// Relays of replicated state are coalesced per pass: a newer value of the same method on the same
// entity replaces the held one; events and one-shot calls always go out, in order per entity.
#include "EntityTestSupport.h"

#include "network/MessageKinds.h"

#include <algorithm>
#include <functional>

namespace kelvo::entities::test
{
namespace
{
class RelayCoalescing : public EntityTest
{
  protected:
    void SetUp() override
    {
        EntityTest::SetUp();
        kelvo::network::SetRelayCoalescing(true);
        Character = Spawn<KelvoCharacter>();
        Sink.Sent.clear();
    }
    void TearDown() override
    {
        kelvo::network::FlushCoalescedRelays();
        kelvo::network::SetRelayCoalescing(false);
        EntityTest::TearDown();
    }
    // Method calls sent so far: the entity id and method id of each, in order.
    std::vector<std::pair<uint32_t, uint8_t>> Calls() const
    {
        std::vector<std::pair<uint32_t, uint8_t>> calls;
        for (const SentMessage& m : Sink.Sent)
            if (m.Bytes.size() >= 12 && m.Bytes[0] == 2)
            {
                uint32_t id = 0;
                std::memcpy(&id, m.Bytes.data() + 4, 4);
                calls.emplace_back(id, m.Bytes[8]);
            }
        return calls;
    }
    uint8_t Id(KelvoCharacter::Method method) const { return Character->KelvoCharacter::IdOf(method); }
    uint8_t Id(KelvoActor::Method method) const { return Character->KelvoActor::IdOf(method); }

    KelvoCharacter* Character = nullptr;
};

TEST_F(RelayCoalescing, EachMethodCalledTwiceInOnePass)
{
    struct Case
    {
        const char* what;
        std::function<void(KelvoCharacter&, float)> call;
        size_t relayed;
    };
    const Case cases[] = {
        {"location (teleport form)", [](KelvoCharacter& c, float v) { c.SetLocation(Vector{v, 0, 0}, true); }, 1},
        {"location (moving form)", [](KelvoCharacter& c, float v) { c.SetLocation(Vector{v, 0, 0}, false); }, 1},
        {"rotation", [](KelvoCharacter& c, float v) { c.SetRotation(Rotator{v, 0, 0}, false); }, 1},
        {"control rotation", [](KelvoCharacter& c, float v) { c.SetControlRotation(Rotator{0, v, 0}); }, 1},
        {"forward input", [](KelvoCharacter& c, float v) { c.MoveForward(v); }, 1},
        {"turn input", [](KelvoCharacter& c, float v) { c.SetAxisTurn(v); }, 1},
        {"aim", [](KelvoCharacter& c, float v) { c.SetAimingAt(Vector{v, 1, 1}, false); }, 1},
        // One-shot calls and events: every one is relayed.
        {"jump", [](KelvoCharacter& c, float) { c.Jump(true); }, 2},
        {"punch", [](KelvoCharacter& c, float) { c.Punch(1); }, 2},
        {"hit", [](KelvoCharacter& c, float v) { c.OnHit(v, {}, {}, {}); }, 2},
        // A state that is not on the coalesced list keeps its per-call relay.
        {"health", [](KelvoCharacter& c, float v) { c.SetHealth(static_cast<int32_t>(v)); }, 2},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.what);
        Sink.Sent.clear();
        c.call(*Character, 10.0f);
        c.call(*Character, 20.0f);
        kelvo::network::FlushCoalescedRelays();
        EXPECT_EQ(Calls().size(), c.relayed);
    }
}

TEST_F(RelayCoalescing, TheLatestValueGoesOutAtTheEndOfThePass)
{
    // What a single call sends, without coalescing.
    kelvo::network::SetRelayCoalescing(false);
    Character->SetLocation(Vector{3, 4, 5}, true);
    ASSERT_EQ(Sink.Sent.size(), 1u);
    const SentMessage expected = Sink.Sent[0];
    Sink.Sent.clear();

    kelvo::network::SetRelayCoalescing(true);
    Character->SetLocation(Vector{1, 1, 1}, true);
    Character->SetLocation(Vector{3, 4, 5}, true);
    EXPECT_TRUE(Sink.Sent.empty()) << "held until the pass ends";
    kelvo::network::FlushCoalescedRelays();
    ASSERT_EQ(Sink.Sent.size(), 1u);
    EXPECT_EQ(Sink.Sent[0].Bytes, expected.Bytes);
    EXPECT_EQ(Sink.Sent[0].Flags, kelvo::network::kSendReliable) << "our flag never reaches the connection layer";
    EXPECT_TRUE(Sink.Sent[0].Broadcast);
    // Nothing is held twice.
    kelvo::network::FlushCoalescedRelays();
    EXPECT_EQ(Sink.Sent.size(), 1u);
}

TEST_F(RelayCoalescing, BothFormsOfALocationKeepTheirOwnLatest)
{
    Character->SetLocation(Vector{1, 0, 0}, true);
    Character->SetLocation(Vector{2, 0, 0}, false);
    Character->SetLocation(Vector{3, 0, 0}, false);
    kelvo::network::FlushCoalescedRelays();
    ASSERT_EQ(Sink.Sent.size(), 2u);
    EXPECT_EQ(Sink.Sent[0].Flags, kelvo::network::kSendReliable);
    EXPECT_EQ(Sink.Sent[1].Flags, kelvo::network::kSendUnreliable);
}

TEST_F(RelayCoalescing, AnyOtherMessageOfTheEntityGoesAfterWhatIsHeldForIt)
{
    KelvoCharacter* other = Spawn<KelvoCharacter>();
    Sink.Sent.clear();
    other->MoveForward(1.0f);
    Character->SetLocation(Vector{1, 0, 0}, true);
    Character->Jump(true);
    // The location is out before the jump; the other character's input still waits for the pass.
    const auto early = Calls();
    ASSERT_EQ(early.size(), 2u);
    EXPECT_EQ(early[0], std::make_pair(Character->GetId(), Id(KelvoActor::Method::SetLocation)));
    EXPECT_EQ(early[1], std::make_pair(Character->GetId(), Id(KelvoCharacter::Method::Jump)));

    // A destroy comes after the entity's last location.
    Character->SetLocation(Vector{2, 0, 0}, true);
    const uint32_t id = Character->GetId();
    Character->Destroy();
    kelvo::network::FlushCoalescedRelays();
    const auto all = Calls();
    ASSERT_EQ(all.size(), 5u);
    EXPECT_EQ(all[2].first, id);
    EXPECT_EQ(all[2].second, Id(KelvoActor::Method::SetLocation));
    EXPECT_EQ(all[3].first, id);
    EXPECT_EQ(all[4], std::make_pair(other->GetId(), Id(KelvoCharacter::Method::MoveForward)));
}

// A message that names another entity (a parent, a vehicle, a pawn) goes after what that entity
// changed earlier in the pass: its receivers meet the named entity as the script left it.
TEST_F(RelayCoalescing, AMessageNamingAnotherEntityGoesAfterThatEntitysHeldState)
{
    KelvoProp* parent = Spawn<KelvoProp>();
    KelvoProp* child = Spawn<KelvoProp>();
    KelvoVehicle* vehicle = Spawn<KelvoVehicle>();
    KelvoCharacter* pawn = Spawn<KelvoCharacter>();
    KelvoPlayerController* controller = Spawn<KelvoPlayerController>();
    struct Case
    {
        const char* what;
        std::function<void()> call;
        std::pair<uint32_t, uint8_t> held;  // what the named entity changed first
        std::pair<uint32_t, uint8_t> named; // the message that names it
    };
    const Case cases[] = {
        {"attach to a rescaled parent",
         [&] {
             parent->SetScale(Vector_NetQuantize100{Vector{2, 2, 2}});
             child->AttachTo(KelvoNetworkEntity{parent->GetId()}, AttachmentRule::SnapToTarget, "", 5.0f);
         },
         {parent->GetId(), Id(KelvoActor::Method::SetScale)},
         {child->GetId(), Id(KelvoActor::Method::AttachTo)}},
        {"enter a moved vehicle",
         [&] {
             vehicle->SetLocation(Vector{10, 0, 0}, true);
             Character->EnterVehicle(KelvoNetworkEntity{vehicle->GetId()}, 0, true);
         },
         {vehicle->GetId(), Id(KelvoActor::Method::SetLocation)},
         {Character->GetId(), Id(KelvoCharacter::Method::EnterVehicle)}},
        {"possess a moved pawn",
         [&] {
             pawn->SetLocation(Vector{0, 10, 0}, true);
             controller->Possess(KelvoNetworkEntity{pawn->GetId()}, 0.0f, 0.0f);
         },
         {pawn->GetId(), Id(KelvoActor::Method::SetLocation)},
         {controller->GetId(), controller->IdOf(KelvoPlayerController::Method::Possess)}},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.what);
        Sink.Sent.clear();
        c.call();
        const auto calls = Calls();
        const auto held = std::find(calls.begin(), calls.end(), c.held) - calls.begin();
        const auto named = std::find(calls.begin(), calls.end(), c.named) - calls.begin();
        ASSERT_LT(named, std::ssize(calls)) << "the naming message is sent at once";
        EXPECT_LT(held, named) << "the named entity's change goes first";
        kelvo::network::FlushCoalescedRelays();
    }
}

// An attachment's relative transform leaves with it, and a child's relative transform reaches the
// clients while the child still rides on its parent: a Destroy of the parent detaches it there.
TEST_F(RelayCoalescing, AChildsRelativeTransformComesBeforeItsParentsDestroy)
{
    struct Case
    {
        const char* what;
        bool attachInTheSamePass;
    };
    const Case cases[] = {{"attached in the same pass", true}, {"moved on its parent in a later pass", false}};
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.what);
        KelvoProp* parent = Spawn<KelvoProp>();
        KelvoProp* child = Spawn<KelvoProp>();
        const uint32_t parentId = parent->GetId();
        if (!c.attachInTheSamePass)
        {
            child->AttachTo(KelvoNetworkEntity{parentId}, AttachmentRule::KeepRelative, "", 5.0f);
            kelvo::network::FlushCoalescedRelays();
        }
        Sink.Sent.clear();
        if (c.attachInTheSamePass)
            child->AttachTo(KelvoNetworkEntity{parentId}, AttachmentRule::KeepRelative, "", 5.0f);
        else
        {
            child->SetRelativeLocation(Vector_NetQuantize100{Vector{1, 2, 3}});
            child->SetRelativeRotation(Rotator{0, 90, 0});
        }
        parent->Destroy();
        kelvo::network::FlushCoalescedRelays();

        std::vector<uint8_t> childCalls;
        for (const auto& [id, method] : Calls())
        {
            if (id == child->GetId())
                childCalls.push_back(method);
            else if (id == parentId)
                break; // the parent's Destroy
        }
        std::vector<uint8_t> expected = {Id(KelvoActor::Method::SetRelativeLocation),
                                         Id(KelvoActor::Method::SetRelativeRotation)};
        if (c.attachInTheSamePass)
            expected.insert(expected.begin(), Id(KelvoActor::Method::AttachTo));
        EXPECT_EQ(childCalls, expected);
    }
}

TEST_F(RelayCoalescing, OffSendsEveryRelayAtOnce)
{
    kelvo::network::SetRelayCoalescing(false);
    Character->MoveForward(1.0f);
    Character->MoveForward(0.5f);
    EXPECT_EQ(Calls().size(), 2u);
}
} // namespace
} // namespace kelvo::entities::test
