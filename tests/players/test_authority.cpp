// Network authority: the best player for a free actor, the balancer pass and the hand-over when
// a player leaves. The pass and hand-over run on the main thread in the tick; the authority
// thread only marks a pass due.
#include "PlayersFixture.h"

#include <atomic>
#include <map>
#include <thread>

using namespace kelvo::network;

namespace
{
KelvoProp* MakeActor(const Vector& at)
{
    auto* prop = dynamic_cast<KelvoProp*>(kelvo::entities::SpawnEntity(KelvoProp::kClassHash, 0));
    prop->SetSpawnedHere(true);
    prop->SetLocation(at, false);
    prop->SetInitialised(true);
    prop->SetNetworkDistributed(true);
    std::lock_guard<std::recursive_mutex> lock(g_ActorsMutex);
    g_Actors[prop->GetId()] = prop;
    return prop;
}

KelvoCharacter* GivePawn(KelvoPlayerController* player, const Vector& at)
{
    auto* pawn = dynamic_cast<KelvoCharacter*>(kelvo::entities::SpawnEntity(KelvoCharacter::kClassHash, 0));
    pawn->SetSpawnedHere(true);
    pawn->SetLocation(at, false);
    pawn->SetInitialised(true);
    player->Possess(KelvoNetworkEntity{pawn->GetId()}, 0, 0);
    return pawn;
}
} // namespace

class AuthorityTest : public PlayersTest
{
protected:
    void SetUp() override
    {
        PlayersTest::SetUp();
        GetAuthoritySeams().PlayerPing = [this](uint32_t id) { return pings.count(id) ? pings[id] : 10; };
    }
    std::map<uint32_t, int32_t> pings;
};

TEST_F(AuthorityTest, PingLimitAppliesOnlyWithSeveralPlayers)
{
    KelvoPlayerController* slow = Join(1, "slow");
    KelvoPlayerController* fast = Join(2, "fast");
    GivePawn(slow, Vector{10, 0, 0});
    GivePawn(fast, Vector{500, 0, 0});
    pings[1] = 1000;
    pings[2] = 999;
    KelvoProp* actor = MakeActor(Vector{0, 0, 0});
    AssignNetworkAuthority(*actor);
    EXPECT_EQ(actor->GetAuthorityPlayer(), 2u);
    EXPECT_TRUE(actor->HasNetworkAuthority());

    // Alone, a slow player still gets it.
    fast->Destroy();
    pings[1] = 1500;
    AssignNetworkAuthority(*actor);
    EXPECT_EQ(actor->GetAuthorityPlayer(), 1u);
}

TEST_F(AuthorityTest, APawnWinsOverNoneAndTheNearestWins)
{
    Join(1, "nopawn");
    KelvoPlayerController* far = Join(2, "far");
    KelvoPlayerController* near = Join(3, "near");
    GivePawn(far, Vector{1000, 0, 0});
    GivePawn(near, Vector{0, 100, 0});
    KelvoProp* actor = MakeActor(Vector{0, 0, 0});
    AssignNetworkAuthority(*actor);
    EXPECT_EQ(actor->GetAuthorityPlayer(), 3u);
}

TEST_F(AuthorityTest, LeavingPlayerHandsItsActorsToTheNearestOrTheServer)
{
    KelvoPlayerController* a = Join(1, "a");
    KelvoPlayerController* b = Join(2, "b");
    GivePawn(a, Vector{0, 0, 0});
    GivePawn(b, Vector{5000, 0, 0});
    KelvoProp* near = MakeActor(Vector{1, 0, 0});
    KelvoProp* other = MakeActor(Vector{4999, 0, 0});
    AssignNetworkAuthority(*near);
    AssignNetworkAuthority(*other);
    ASSERT_EQ(near->GetAuthorityPlayer(), 1u);
    ASSERT_EQ(other->GetAuthorityPlayer(), 2u);

    server->KickPlayer(1, "bye");
    // Decided and applied in the next tick, on the main thread.
    EXPECT_EQ(near->GetAuthorityPlayer(), 1u);
    RunPendingAuthorityWork();
    EXPECT_EQ(near->GetAuthorityPlayer(), 2u);
    EXPECT_EQ(other->GetAuthorityPlayer(), 2u);

    server->KickPlayer(2, "bye");
    RunPendingAuthorityWork();
    EXPECT_EQ(near->GetAuthorityPlayer(), 0u);
    EXPECT_FALSE(near->HasNetworkAuthority());
    EXPECT_EQ(other->GetAuthorityPlayer(), 0u);
}

TEST_F(AuthorityTest, PassCountsDownCooldownsAndMovesSleepingActors)
{
    KelvoPlayerController* a = Join(1, "a");
    KelvoPlayerController* b = Join(2, "b");
    GivePawn(a, Vector{0, 0, 0});
    GivePawn(b, Vector{9000, 0, 0});
    KelvoProp* actor = MakeActor(Vector{10, 0, 0});
    actor->SetHasNetworkAuthority(true, 2, 1500);

    // Awake and owned: kept.
    actor->SetAuthorityCooldown(0);
    RequestAuthorityPass();
    RunPendingAuthorityWork();
    EXPECT_EQ(actor->GetAuthorityPlayer(), 2u);

    // Sleeping: the cooldown runs out first (1500 -> 500 -> -500), then it moves.
    actor->SetSleeping(true);
    actor->SetAuthorityCooldown(1500);
    AuthorityPass();
    EXPECT_EQ(actor->GetAuthorityCooldown(), 500);
    EXPECT_EQ(actor->GetAuthorityPlayer(), 2u);
    AuthorityPass();
    EXPECT_EQ(actor->GetAuthorityPlayer(), 2u);
    AuthorityPass();
    EXPECT_EQ(actor->GetAuthorityPlayer(), 1u);

    // Attached actors are never balanced; nothing runs without a request.
    KelvoProp* parent = MakeActor(Vector{0, 0, 0});
    actor->SetAttachParent(parent);
    actor->SetHasNetworkAuthority(true, 2, 0);
    RunPendingAuthorityWork();
    AuthorityPass();
    EXPECT_EQ(actor->GetAuthorityPlayer(), 2u);
    actor->SetAttachParent(nullptr);
}

TEST_F(AuthorityTest, PassRequestsFromAnotherThreadNeverTouchTheWorld)
{
    // The worker thread only marks passes due; joins, leaves, spawns and the passes themselves
    // all run here. (Run under ThreadSanitizer with the tsan preset to check.)
    std::atomic<bool> stop{false};
    std::thread worker([&] {
        while (!stop)
        {
            RequestAuthorityPass();
            std::this_thread::yield();
        }
    });
    for (uint32_t round = 0; round < 50; ++round)
    {
        KelvoPlayerController* p = Join(100 + round, "cycler");
        GivePawn(p, Vector{float(round), 0, 0});
        KelvoProp* actor = MakeActor(Vector{0, 0, 0});
        RequestAuthorityPass();
        RunPendingAuthorityWork();
        EXPECT_EQ(actor->GetAuthorityPlayer(), 100 + round);
        server->KickPlayer(100 + round, "cycle");
        actor->Destroy();
        RunPendingAuthorityWork();
        kelvo::entities::EntityTick(0.033f);
    }
    stop = true;
    worker.join();
}

// A client holds the server's entities as not spawned here: when the server hands their authority
// over, the client takes the change and tells no one (it once tried to send it back, and each
// hand-over of another player's character logged a "no authority" warning).
TEST_F(AuthorityTest, AnEntityOfTheServerTakesAnAuthorityChangeWithoutSendingIt)
{
    LogCapture log;
    Join(2, "b");
    auto* character = dynamic_cast<KelvoCharacter*>(kelvo::entities::SpawnEntity(KelvoCharacter::kClassHash, 0));
    character->SetInitialised(true);
    sent.Sent.clear();
    character->SetHasNetworkAuthority(true, 2, 0);
    character->SetHasNetworkAuthority(false, 3, 0);
    EXPECT_EQ(character->GetAuthorityPlayer(), 3u);
    EXPECT_FALSE(character->HasNetworkAuthority());
    EXPECT_TRUE(sent.Sent.empty());
    EXPECT_EQ(log.Count("authority to call remote"), 0);
}
