// The road of one player: the per-connection join states, the signals a client sends (identify,
// loaded, ready, chat, small files, host console lines), the server information, kicks, bans and
// the map change. The KelvoServer members of the join road are defined in Players.cpp.
#pragma once

#include "foundation/PersonFile.h"
#include "network/WireForms.h"

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace kelvo::network
{
class KelvoServer;

// Where a connection stands on its way in. Each state admits only some messages (AcceptsMessage):
// before identification only signal 10; signal 1 once and only after the server information;
// method calls, remote events, chat and ready only in game.
enum class JoinState : uint8_t
{
    Connecting = 0,   // record made, identify request not sent yet
    Identifying = 1,  // identify request (signal 10) sent
    Identified = 2,   // signal 10 received, passed the checks, authenticating or about to be informed
    Informed = 3,     // server information sent; the client downloads what it lacks
    InGame = 4,       // signal 1 handled, controller spawned
    Ready = 5,        // signal 9 handled
};

// Whether this signal type may come from a connection in this state (the state machine above).
bool SignalAllowed(JoinState state, uint8_t signalType);
// Whether this message kind may come from a connection in this state (signals are judged per type).
bool KindAllowed(JoinState state, uint8_t kind);

// The server's handling of one signal from a client (called by KelvoServer::HandleSignal).
void HandlePlayerSignal(KelvoServer& server, uint32_t connection, uint8_t signalType, NetReader& payload);
// The pending map change (called by KelvoServer::ChangeMap); always clears the pending map.
void PerformMapChange(KelvoServer& server);

// The address of a connected player's connection; nullopt after a logged refusal when the player
// has left (scripts acting on a player who left get this instead of a stale record).
std::optional<std::string> PlayerAddress(KelvoServer& server, uint32_t playerId);

// True for an IPv4 or IPv6 loopback address text ("127.x.x.x", "::1").
bool IsLoopbackAddress(const std::string& address);

// The verdict on a connection that asks to be the host client (the one that may run console
// commands): only on a local server, only from loopback, and one at a time.
enum class HostClaim
{
    Granted,
    DedicatedServer,
    RemoteAddress,
    HostTaken,
};
HostClaim JudgeHostClaim(bool localServer, const std::string& address, uint32_t currentHost, uint32_t connection);
// Applies the verdict to g_HostClient; a refusal logs a Warning.
void ClaimHostClient(uint32_t connection, const std::string& address);

// Signal 2's bytes with the player id field 0 (from the current settings and public address).
std::vector<uint8_t> SerializeServerInfo(const std::string& publicAddress);

// Writes and sends message kind 4 (a small file) to one connection; false when it does not fit.
bool SendFileMessage(uint32_t connection, int32_t flags, uint8_t fileType, uint32_t hash,
                     const std::string& relativePath, const std::string& owner, const std::string& content);

// Replaceable pieces of the players' road that reach other subsystems.
struct PlayerSeams
{
    // Result of checking a requested map reference before a map change.
    enum class MapCheck
    {
        Ok,
        NoAssetPack, // no pack in the reference, or it cannot be loaded
        NotAMap,
    };
    // The default splits at "::" and loads the pack for the requester "Map".
    std::function<MapCheck(const std::string& reference)> CheckMap;
    // Reads a small file's content from disk (asset packs: Assets/<path>) as a regular file whose
    // real path lies inside folder (its pack or package), opened without blocking, and no more than
    // `limit` bytes of it. Missing, or Refused with the reason in why, leaves content untouched.
    std::function<PersonFileState(const std::string& path, const std::string& folder, uint64_t limit,
                                  std::string& content, std::string& why)>
        ReadFile;
    // The loaded packages in load order that were not loaded by inclusion (nor as the map's own
    // package): folder name and whether it is a game mode.
    std::function<std::vector<std::pair<std::string, bool>>()> TopLevelPackages;
    // The pause after an invalid map pack (2 s in the server; tests set it to nothing).
    std::function<void()> InvalidMapPause;
};
PlayerSeams& GetPlayerSeams();
void ResetPlayerSeams();

} // namespace kelvo::network
