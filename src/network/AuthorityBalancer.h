// Network authority of free actors: the best player for an actor (the nearest pawn among players
// whose ping is under 1000 ms), the balancer's once-a-second pass and the hand-over when a player
// leaves.
//
// Threads: the authority thread only paces the pass (it marks one due every second); the pass and
// the hand-over decide and apply on the main thread, in the tick, under the players lock then the
// actors lock. So neither ever races the main thread's own use of the entities.
#pragma once

#include <cstdint>
#include <functional>

class KelvoActor;
class KelvoEntity;

namespace kelvo::network
{

struct AuthoritySeams
{
    // The player's ping in milliseconds (default: its connection record's quick status; -1 when
    // it has none).
    std::function<int32_t(uint32_t playerId)> PlayerPing;
};
AuthoritySeams& GetAuthoritySeams();
void ResetAuthoritySeams();

// Gives the actor's authority to the best player, or to the server when there is none.
void AssignNetworkAuthority(KelvoActor& actor);
// One balancer pass over every distributed, initialised actor (cooldowns count down by 1000 ms).
void AuthorityPass();
// Hands every actor whose authority the leaving player held to the best remaining player.
void ReassignAuthorityOnDisconnect(uint32_t playerId);

// Worker side: marks a pass due (the authority thread, every second).
void RequestAuthorityPass();
// Main-thread side: queues a hand-over for a player who left.
void QueueAuthorityHandOver(uint32_t playerId);
// Main thread, every tick: runs the queued hand-overs, then the pass when one is due.
void RunPendingAuthorityWork();
// Runs what is still queued (shutdown) and forgets it.
void JoinAuthorityHandOvers();

} // namespace kelvo::network
