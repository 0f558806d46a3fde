// The network-authority balancer and the hand-over of a leaving player's actors.
#include "network/AuthorityBalancer.h"

#include "entities/EntityRegistry.h"
#include "entities/KelvoClasses.h"
#include "foundation/Log.h"
#include "network/KelvoServer.h"

#include <atomic>
#include <cmath>
#include <mutex>
#include <vector>

namespace kelvo::network
{
namespace
{
// Set by RequestAuthorityPass on the authority thread and cleared by exchange in
// RunPendingAuthorityWork, so several requests made before one tick run a single pass.
std::atomic<bool> g_PassDue{false};
std::mutex g_HandOverLock;
// Players whose actors await a hand-over, guarded by g_HandOverLock; duplicates are kept, so a
// player queued twice is handed over twice.
std::vector<uint32_t> g_HandOvers;

AuthoritySeams MakeDefaultAuthoritySeams()
{
    AuthoritySeams seams;
    seams.PlayerPing = [](uint32_t playerId) -> int32_t {
        // With no server or no connection record the ping is -1, below the 1000 ms cut, so such a
        // player stays a candidate.
        if (g_Server == nullptr)
            return -1;
        const ServerConnection* record = g_Server->FindConnection(playerId);
        return record ? record->QuickStatus.ping : -1;
    };
    return seams;
}

float Distance(const Vector& a, const Vector& b)
{
    // Differences are taken in double, so large coordinates lose less precision before the square
    // root.
    const double dx = double(a.X) - b.X, dy = double(a.Y) - b.Y, dz = double(a.Z) - b.Z;
    return static_cast<float>(std::sqrt(dx * dx + dy * dy + dz * dz));
}
} // namespace

AuthoritySeams& GetAuthoritySeams()
{
    // Built on first use; callers may replace PlayerPing through the returned reference, and
    // ResetAuthoritySeams puts the default back.
    static AuthoritySeams seams = MakeDefaultAuthoritySeams();
    return seams;
}

void ResetAuthoritySeams()
{
    GetAuthoritySeams() = MakeDefaultAuthoritySeams();
}

void AssignNetworkAuthority(KelvoActor& actor)
{
    std::lock_guard<std::recursive_mutex> players(g_PlayersMutex);
    KelvoPlayerController* best = nullptr;
    KelvoPlayerController* fallback = nullptr;
    float bestDistance = -1.0f;
    const Vector location = actor.GetLocation();
    for (const auto& [id, player] : g_Players)
    {
        if (player == nullptr || player->IsBeingDestroyed())
            continue;
        // The ping cut applies only with more than one player, so a lone player keeps authority
        // however slow its link.
        if (g_Players.size() > 1 && GetAuthoritySeams().PlayerPing(player->GetPlayerId()) >= 1000)
            continue;
        KelvoPawn* pawn = player->GetPawn();
        if (pawn == nullptr)
        {
            if (best == nullptr && fallback == nullptr)
                fallback = player;
            continue;
        }
        if (!pawn->IsInitialised() || pawn->IsBeingDestroyed())
            continue;
        const float distance = Distance(location, pawn->GetLocation());
        // The -1 start lets the first pawn win outright; on equal distances the earlier player in
        // map order stays chosen.
        if (bestDistance < 0.0f || distance < bestDistance)
        {
            best = player;
            bestDistance = distance;
        }
    }
    KelvoPlayerController* chosen = best ? best : fallback;
    if (chosen != nullptr)
        actor.SetHasNetworkAuthority(true, chosen->GetPlayerId(), 0);
    else
        actor.SetHasNetworkAuthority(false, 0, 0);
}

void AuthorityPass()
{
    std::lock_guard<std::recursive_mutex> players(g_PlayersMutex);
    if (g_Players.empty())
        return;
    std::lock_guard<std::recursive_mutex> actors(g_ActorsMutex);
    for (const auto& [id, actor] : g_Actors)
    {
        if (actor == nullptr || !actor->IsNetworkDistributed() || !actor->IsInitialised() || actor->IsBeingDestroyed())
            continue;
        if (actor->GetAuthorityCooldown() > 0)
        {
            // A cooldown of 2500 goes to 1500, 500, then -500, and the actor is considered on the
            // fourth pass.
            actor->SetAuthorityCooldown(actor->GetAuthorityCooldown() - 1000);
            continue;
        }
        // Awake actors that already have a player keep it; only sleeping or unowned, unattached
        // ones are rebalanced.
        if (!actor->IsAttached() && (actor->IsSleeping() || actor->GetAuthorityPlayer() == 0))
            AssignNetworkAuthority(*actor);
    }
}

void ReassignAuthorityOnDisconnect(uint32_t playerId)
{
    std::lock_guard<std::recursive_mutex> players(g_PlayersMutex);
    std::lock_guard<std::recursive_mutex> actors(g_ActorsMutex);
    for (const auto& [id, actor] : g_Actors)
        if (actor != nullptr && actor->GetAuthorityPlayer() == playerId)
            AssignNetworkAuthority(*actor);
}

void RequestAuthorityPass()
{
    g_PassDue = true;
}

void QueueAuthorityHandOver(uint32_t playerId)
{
    std::lock_guard<std::mutex> lock(g_HandOverLock);
    g_HandOvers.push_back(playerId);
}

void RunPendingAuthorityWork()
{
    std::vector<uint32_t> handOvers;
    {
        std::lock_guard<std::mutex> lock(g_HandOverLock);
        // Swapping empties the queue under the lock, so QueueAuthorityHandOver is not held up
        // while the hand-overs run.
        handOvers.swap(g_HandOvers);
    }
    for (uint32_t player : handOvers)
        ReassignAuthorityOnDisconnect(player);
    // Hand-overs run before the pass, so the pass sees the actors already moved.
    if (g_PassDue.exchange(false))
        AuthorityPass();
}

void JoinAuthorityHandOvers()
{
    std::lock_guard<std::mutex> lock(g_HandOverLock);
    g_HandOvers.clear();
    g_PassDue = false;
}

} // namespace kelvo::network
