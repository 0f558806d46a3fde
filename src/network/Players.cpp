// The join road of one player on the server, the signals clients send, the server information,
// kicks, bans and the map change.
#include "network/Players.h"

#include "content/AssetPack.h"
#include "content/AssetReference.h"
#include "content/ConfinedFile.h"
#include "content/Requirements.h"
#include "entities/EntityEvents.h"
#include "entities/EntityRegistry.h"
#include "entities/KelvoClasses.h"
#include "entities/construction/Construction.h"
#include "foundation/Globals.h"
#include "foundation/Log.h"
#include "foundation/MemoryRuns.h"
#include "foundation/ServerConfig.h"
#include "foundation/Utils.h"
#include "network/AuthorityBalancer.h"
#include "packages/KelvoPackage.h"
#include "packages/PackageConfig.h"
#include "packages/PackageList.h"
#include "network/KelvoServer.h"
#include "network/MessageKinds.h"
#include "network/PacketBuffer.h"
#include "network/Seams.h"
#include "platform/steam/GameServer.h"
#include "platform/steam/NetSockets.h"

#include <chrono>
#include <fstream>
#include <iterator>
#include <optional>
#include <sstream>
#include <thread>

namespace kelvo::network
{
namespace steam = kelvo::steam;
using kelvo::scripting::ScriptValue;

namespace
{
// The second byte of a signal message is the enum's own value, so ServerInfo writes 2 and
// InvalidFile writes 4.
constexpr uint8_t SignalByte(KelvoPacketSignalType t)
{
    return static_cast<uint8_t>(t);
}

// The record keeps its join state as a raw byte. The >= tests in this file depend on the JoinState
// enumerators' numeric order, so a new state must be placed at the right number.
JoinState StateOf(const ServerConnection& record)
{
    return static_cast<JoinState>(record.JoinState);
}

void SetState(ServerConnection& record, JoinState state)
{
    record.JoinState = static_cast<uint8_t>(state);
}

// Builds the behaviour each seam has in a running server. GetPlayerSeams hands these out until
// something assigns other seams, and ResetPlayerSeams brings them back.
PlayerSeams MakeDefaultPlayerSeams()
{
    PlayerSeams seams;
    // Splits the reference into pack and key. An empty pack, or one that does not load as a "Map"
    // pack, gives NoAssetPack. A loaded pack whose config has no such key among its maps gives
    // NotAMap. Only a listed key gives Ok.
    seams.CheckMap = [](const std::string& reference) {
        const auto [pack, key] = ParseAssetKey(reference);
        if (pack.empty() || !LoadAssetPack(pack, "Map"))
            return PlayerSeams::MapCheck::NoAssetPack;
        const KelvoAssetPackConfig* config = FindAssetPack(pack);
        if (config == nullptr || config->maps.count(key) == 0)
            return PlayerSeams::MapCheck::NotAMap;
        return PlayerSeams::MapCheck::Ok;
    };
    // Delegates to ReadConfinedFile, confined to the given folder, with the caller's limit passed
    // last. The returned file state is what HandleFileRequest branches on (Read, Missing or
    // another failure described in why).
    seams.ReadFile = [](const std::string& path, const std::string& folder, uint64_t limit, std::string& content,
                        std::string& why) {
        return ReadConfinedFile(path, folder, kMaxListedFileSize - 1, content, why, limit);
    };
    // Lists each loaded package that is neither a library nor a map package, paired with whether
    // its config type is GameMode. PerformMapChange rebuilds the configured game mode and package
    // list from it.
    seams.TopLevelPackages = [] {
        std::vector<std::pair<std::string, bool>> list;
        for (const KelvoPackage* package : GetLoadedPackages())
            if (!package->IsLibrary() && !package->IsMapPackage())
                list.emplace_back(package->GetName(), package->GetConfig().type == KelvoPackageType::GameMode);
        return list;
    };
    // Blocks the calling thread for two seconds. PerformMapChange calls it only after an unknown
    // asset pack, and a replaced seam can make it return at once.
    seams.InvalidMapPause = [] { std::this_thread::sleep_for(std::chrono::seconds(2)); };
    return seams;
}

// Requirement paths use a backslash between owner and relative path; the disk uses '/'.
std::string DiskPath(std::string path)
{
    // Rewrites every backslash, not only the first. For example "Pack\\Maps\\a.map" becomes
    // "Pack/Maps/a.map".
    for (char& c : path)
        if (c == '\\')
            c = '/';
    return path;
}
} // namespace

// A function-local static, built on the first call and shared from then on. Assigning through the
// returned reference changes the seams for every later caller.
PlayerSeams& GetPlayerSeams()
{
    static PlayerSeams seams = MakeDefaultPlayerSeams();
    return seams;
}

// Replaces whatever seams are set with a fresh default set, including any seam that was assigned
// alone.
void ResetPlayerSeams()
{
    GetPlayerSeams() = MakeDefaultPlayerSeams();
}

bool IsLoopbackAddress(const std::string& address)
{
    return address.rfind("127.", 0) == 0 || address == "::1" || address == "[::1]";
}

HostClaim JudgeHostClaim(bool localServer, const std::string& address, uint32_t currentHost, uint32_t connection)
{
    if (!localServer)
        return HostClaim::DedicatedServer;
    if (!IsLoopbackAddress(address))
        return HostClaim::RemoteAddress;
    if (currentHost != 0 && currentHost != connection)
        return HostClaim::HostTaken;
    return HostClaim::Granted;
}

void ClaimHostClient(uint32_t connection, const std::string& address)
{
    // The host client may run console commands, and through them any script: only the game client
    // that started this server for itself (a local server, same machine, asking for it) gets it.
    switch (JudgeHostClaim(ServerConfig.local_server, address, g_HostClient.load(), connection))
    {
    case HostClaim::Granted:
        // From this store on, HandlePlayerSignal runs this connection's console lines.
        // OnPlayerDisconnected clears it only for this connection, and PerformMapChange clears it
        // for all.
        g_HostClient = connection;
        Log(KelvoLog::Verbose, "Player '%s' is the host client.", address.c_str());
        return;
    case HostClaim::DedicatedServer:
        Log(KelvoLog::Warning, "Player '%s' asked to be the host client of a dedicated server; ignored.",
            address.c_str());
        return;
    case HostClaim::RemoteAddress:
        Log(KelvoLog::Warning, "Player '%s' asked to be the host client from a remote address; ignored.",
            address.c_str());
        return;
    case HostClaim::HostTaken:
        Log(KelvoLog::Warning, "Player '%s' asked to be the host client while another one is; ignored.",
            address.c_str());
        return;
    }
}

// Gates each client signal by join state. ConnectionInfo is accepted only while Identifying, so a
// second identification is dropped. ClientLoaded is accepted only once Informed. RequestFile stays
// open from Informed onward, so files can be fetched before and after loading. PlayerReady is
// accepted only in InGame, not again once Ready.
bool SignalAllowed(JoinState state, uint8_t signalType)
{
    switch (static_cast<KelvoPacketSignalType>(signalType))
    {
    case KelvoPacketSignalType::ConnectionInfo:
        return state == JoinState::Identifying;
    case KelvoPacketSignalType::ClientLoaded:
        return state == JoinState::Informed;
    case KelvoPacketSignalType::RequestFile:
        return state >= JoinState::Informed;
    case KelvoPacketSignalType::PlayerReady:
        return state == JoinState::InGame;
    case KelvoPacketSignalType::ChatMessage:
    case KelvoPacketSignalType::ConsoleCommand:
        return state >= JoinState::InGame;
    default:
        // Types clients do not send are ignored by the handler; before identification nothing
        // but the identification passes.
        return state >= JoinState::Identified;
    }
}

// Every kind other than Signal (method calls, remote events and the rest) needs InGame or a later
// state. Signals always pass here and are judged one by one in HandlePlayerSignal.
bool KindAllowed(JoinState state, uint8_t kind)
{
    if (kind == static_cast<uint8_t>(KelvoPacketType::Signal))
        return true; // judged per signal type
    return state >= JoinState::InGame;
}

// An unknown connection is refused without a log line. Any other refusal is logged with the kind
// and the raw join-state byte. RemoteEvent is let through here in every state and judged later by
// RemoteEventPlayer.
bool KelvoServer::AcceptsMessage(uint32_t connection, uint8_t kind)
{
    ServerConnection* record = FindConnection(connection);
    if (record == nullptr)
        return false;
    if (KindAllowed(StateOf(*record), kind))
        return true;
    // A remote event is judged once its name is read (RemoteEventPlayer), so that the line about
    // a connection that has no player yet names the event its script sent too early.
    if (kind == static_cast<uint8_t>(KelvoPacketType::RemoteEvent))
        return true;
    Log(KelvoLog::Warning, "Dropped a message of kind %d from connection %u: not allowed in its join state %d.",
        static_cast<int>(kind), static_cast<unsigned>(connection), static_cast<int>(record->JoinState));
    return false;
}

// Gives the sender's script object when the connection is InGame or later and the hook returns
// one. Otherwise it gives nullopt after the rate-limited error lines. A hook that finds no object
// for an in-game connection also falls through to that logging.
std::optional<kelvo::scripting::ScriptValue> KelvoServer::RemoteEventPlayer(uint32_t connection,
                                                                             const std::string& name)
{
    ServerConnection* record = FindConnection(connection);
    if (record == nullptr)
        return std::nullopt;
    if (KindAllowed(StateOf(*record), static_cast<uint8_t>(KelvoPacketType::RemoteEvent)))
        if (std::optional<kelvo::scripting::ScriptValue> player = Hooks().PlayerScriptObject(connection))
            return player;
    // A client's script may send events in a loop before its player exists: a few lines a second
    // per connection, and how many were held back.
    uint64_t heldBack = 0;
    // Allow decides whether this connection may log another early-event line now. heldBack is set
    // to how many lines were suppressed, so the next allowed line reports that count.
    if (!record->Reports.Allow(static_cast<uint8_t>(KelvoPacketType::RemoteEvent), ConnectionReports::Clock::now(),
                               heldBack))
        return std::nullopt;
    if (heldBack > 0)
        Log(KelvoLog::Error, "Held back %llu more early remote events of connection %u in the last second.",
            static_cast<unsigned long long>(heldBack), static_cast<unsigned>(connection));
    Log(KelvoLog::Error, "Player not found for RemoteEvent '%s'. Maybe it was called too early?",
        LogText(name).c_str());
    return std::nullopt;
}

// ---- server information ---------------------------------------------------------------------

// The settings keep to their share of the message (ServerConfig); what else it holds (a few numbers,
// the version and the public address) takes far less than the room left.
static_assert(kPacketBufferSize - kServerInfoSettingsLimit >= 4096);

// Layout: kind byte, signal byte, and a u32 player id written as 0 (SendServerInfo patches bytes 2
// to 5 for each recipient). Then come the public address, name, description, max players, map,
// version text, password hash and the asset pack names. An overflow returns an empty vector, which
// SendServerInfo detects by a size under 6.
std::vector<uint8_t> SerializeServerInfo(const std::string& publicAddress)
{
    OutgoingMessage msg;
    NetWriter& w = msg.Writer();
    w.WriteU8(static_cast<uint8_t>(KelvoPacketType::Signal));
    w.WriteU8(SignalByte(KelvoPacketSignalType::ServerInfo));
    w.WriteU32(0);
    w.WriteString(publicAddress);
    w.WriteString(ServerConfig.name);
    w.WriteString(ServerConfig.description);
    w.WriteU32(static_cast<uint32_t>(ServerConfig.max_players));
    w.WriteString(ServerConfig.map);
    w.WriteString(kServerVersionText);
    // Only a hash of the password goes out. An empty password is sent as 0 instead of being
    // hashed.
    w.WriteU32(ServerConfig.password.empty() ? 0u : Hash31(ServerConfig.password));
    w.WriteCount(ServerConfig.assets.size());
    for (const auto& pack : ServerConfig.assets)
        w.WriteString(pack);
    if (!msg.Fits())
        return {};
    return msg.Copy();
}

// Counts the records in m_Connections that are Informed or later. Identifying and Identified
// connections take no slot, so a peer that stalls before authentication does not fill the server.
int32_t KelvoServer::JoinedPlayers() const
{
    int32_t joined = 0;
    for (const auto& [handle, record] : m_Connections)
        if (static_cast<JoinState>(record->JoinState) >= JoinState::Informed)
            ++joined;
    return joined;
}

// Replaces the cached message each time. An overflow leaves it empty, and SendServerInfo treats
// that as not built.
void KelvoServer::BuildServerInfo()
{
    m_ServerInfo = SerializeServerInfo(m_PublicAddress);
}

void KelvoServer::SendServerInfo(uint32_t connection)
{
    ServerConnection* record = FindConnection(connection);
    if (record == nullptr)
        return;
    // Built on demand when Steam has not connected yet and no map change built it.
    if (m_ServerInfo.size() < 6)
        BuildServerInfo();
    // Six bytes are the two header bytes plus the u32 id slot patched below. A shorter cache means
    // building failed, so nothing is sent and the state stays as it is.
    if (m_ServerInfo.size() < 6)
        return;
    // Joining connections do not count against the player limit until they get here (idle ones must
    // not keep players out): the limit is checked again as one joins.
    if (StateOf(*record) < JoinState::Informed && JoinedPlayers() >= ServerConfig.max_players)
    {
        KickPlayer(connection, "Server is Full");
        return;
    }
    // Patches a copy so the shared cache keeps id 0. The loop writes the connection little-endian
    // into bytes 2 to 5, so connection 0x01020304 becomes 04 03 02 01.
    std::vector<uint8_t> bytes = m_ServerInfo;
    for (int i = 0; i < 4; ++i)
        bytes[2 + i] = static_cast<uint8_t>(connection >> (8 * i));
    // The state moves to Informed before the send. From here this connection counts in
    // JoinedPlayers, and a later call for it skips the full-server check above.
    SetState(*record, JoinState::Informed);
    // It proved who it is: the transport no longer makes room for newcomers at its expense.
    if (steam::NetSockets* sockets = steam::SteamGameServerNetworkingSockets())
        sockets->MarkConnectionJoined(connection);
    // The patched bytes go through a fresh OutgoingMessage, so the send passes the sink under the
    // send lock like any other message.
    OutgoingMessage msg;
    msg.Writer().WriteBytes(bytes.data(), bytes.size());
    if (msg.Fits())
        msg.SendTo(connection, kSendReliable);
}

// ---- the join road --------------------------------------------------------------------------

void KelvoServer::OnNewConnection(uint32_t connection, const std::string& address)
{
    // Runs on every new transport connection, before the client has identified itself.
    Log(KelvoLog::Verbose, "Player '%s' is attempting to connect...", address.c_str());
    // Only connections at Informed or later count. With max_players 10 and ten such players, the
    // newcomer is kicked before its record's state is touched.
    if (JoinedPlayers() >= ServerConfig.max_players)
    {
        KickPlayer(connection, "Server is Full");
        return;
    }
    ServerConnection* record = FindConnection(connection);
    if (record == nullptr)
        return;
    // Identifying is the only state in which SignalAllowed accepts ConnectionInfo. The two-byte
    // signal sent next asks the client for exactly that.
    SetState(*record, JoinState::Identifying);
    const uint8_t request[2] = {static_cast<uint8_t>(KelvoPacketType::Signal),
                                SignalByte(KelvoPacketSignalType::ConnectionInfo)};
    OutgoingMessage msg;
    msg.Writer().WriteBytes(request, sizeof(request));
    msg.SendTo(connection, kSendReliable);
}

void KelvoServer::OnPlayerConnecting(uint32_t connection, const std::string& name, const std::string& accountId,
                                     const std::string& steamIdText, const std::string& clientVersion,
                                     const std::string& ticket, uint8_t hostFlag)
{
    // Handles the client's ConnectionInfo. It runs the ban and size checks and the script veto,
    // stores the identity, and then either sends the information at once (offline) or starts Steam
    // authentication.
    ServerConnection* record = FindConnection(connection);
    if (record == nullptr)
        return;
    // Copied into a local, because the record pointer is looked up again after the script event
    // and may be gone by then.
    const std::string address = record->Address;
    // Set before any check, so the connection leaves Identifying even when it is kicked next, and
    // a repeated ConnectionInfo is refused by SignalAllowed.
    SetState(*record, JoinState::Identified);
    Log(KelvoLog::Display, "Player '%s' is connecting ('%s' - '%s' - client ver. '%s').", address.c_str(),
        LogText(name).c_str(), LogText(steamIdText).c_str(), LogText(clientVersion).c_str());
    // Each ban entry is compared with the address by exact string equality. Ban appends to this
    // list.
    for (const auto& banned : ServerConfig.banned_ips)
        if (banned == address)
        {
            KickPlayer(connection, "You are banned from this server.");
            return;
        }
    // Bad client input like any other: a player whose controller could not be sent would be
    // invisible to everyone who joins after it.
    if (!KelvoPlayerController::IdentityFits(name, accountId))
    {
        Log(KelvoLog::Warning, "Player '%s' was refused: its name (%lu bytes) and account id (%lu bytes) do not fit "
            "a player's spawn message.", address.c_str(), static_cast<unsigned long>(name.size()),
            static_cast<unsigned long>(accountId.size()));
        KickPlayer(connection, "Your name is too long!");
        return;
    }
    // Script handlers of "PlayerConnect" receive address, account id, name and Steam id text. A
    // false result ends in a kick once the record is found again.
    const bool allowed =
        Hooks().FireServerEvent("PlayerConnect", {ScriptValue::String(address), ScriptValue::String(accountId),
                                                  ScriptValue::String(name), ScriptValue::String(steamIdText)});
    // A handler may have kicked or closed the connection meanwhile: look the record up again.
    record = FindConnection(connection);
    if (record == nullptr)
        return;
    if (!allowed)
    {
        KickPlayer(connection, "You have been kicked!");
        return;
    }
    record->PlayerName = name;
    record->AccountId = accountId;
    record->ClientVersion = clientVersion;
    // Only a nonzero flag asks for host rights. ClaimHostClient may still refuse, and it logs the
    // reason.
    if (hostFlag != 0)
        ClaimHostClient(connection, address);
    // An offline server skips Steam and informs the player now. Otherwise
    // OnValidateAuthTicketResponse sends the information once the ticket is validated.
    if (ServerConfig.offline)
        SendServerInfo(connection);
    else
        BeginAuthSession(*record, ticket);
}

// With no Steam game server, the result is taken as InvalidTicket, so the player is kicked. Only
// OK returns true, and every other result kicks with the numeric reason logged.
bool KelvoServer::BeginAuthSession(ServerConnection& record, const std::string& ticket)
{
    steam::GameServer* gs = steam::SteamGameServer();
    const steam::BeginAuthResult result =
        gs ? gs->BeginAuthSession(ticket.data(), static_cast<int>(ticket.size()), record.SteamID)
           : steam::BeginAuthResult::InvalidTicket;
    if (result == steam::BeginAuthResult::OK)
        return true;
    Log(KelvoLog::Warning, "Player '%s' failed to init authentication! Reason %d.", record.Address.c_str(),
        static_cast<int>(result));
    KickPlayer(record.Connection, "Begin Auth Session failed!");
    return false;
}

// Finds the record by Steam id with a linear scan over the connections. A response whose player
// has already left is ignored.
void KelvoServer::OnValidateAuthTicketResponse(steam::AuthTicketResponse* response)
{
    ServerConnection* record = nullptr;
    for (auto& [handle, r] : m_Connections)
        if (r->SteamID == response->steamId)
        {
            record = r.get();
            break;
        }
    if (record == nullptr)
        return;
    const uint32_t connection = record->Connection;
    switch (response->response)
    {
    case steam::AuthResponse::OK:
        Log(KelvoLog::Debug, "Player '%s' has been successfully authenticated! Sending server files requirements.",
            record->Address.c_str());
        // Only a connection that is waiting for its verdict gets the information (once).
        if (StateOf(*record) == JoinState::Identified)
            SendServerInfo(connection);
        break;
    // A canceled ticket kicks whatever the join state, including players already in game.
    case steam::AuthResponse::TicketCanceled:
        KickPlayer(connection, "Auth Ticket Canceled!");
        break;
    default:
        Log(KelvoLog::Warning, "Player '%s' failed to authenticate! Reason %d.", record->Address.c_str(),
            static_cast<int>(response->response));
        KickPlayer(connection, "Auth failed!");
        break;
    }
}

// Runs on ClientLoaded, which is allowed only in the Informed state. The existing world goes to
// this connection alone first. Then the state becomes InGame, and then a fresh controller is
// spawned, constructed and broadcast.
void KelvoServer::OnPlayerConnected(uint32_t connection)
{
    ServerConnection* record = FindConnection(connection);
    if (record == nullptr)
        return;
    // The existing world first, to this connection alone (one spawn message per live entity).
    kelvo::entities::SendWorldToPlayer(connection);
    record->InGame = 1;
    SetState(*record, JoinState::InGame);
    Log(KelvoLog::Display, "Player '%s' (%s - %s) has connected!", LogText(record->PlayerName).c_str(),
        record->Address.c_str(), LogText(record->AccountId).c_str());

    // Spawned by class hash. A null result or an entity of another class ends the join here, with
    // the connection already InGame.
    auto* controller = dynamic_cast<KelvoPlayerController*>(
        kelvo::entities::SpawnEntity(KelvoPlayerController::kClassHash, 0));
    if (controller == nullptr)
        return;
    controller->SetSpawnedHere(true);
    // If construction throws, the player's registration and the entity are both removed before the
    // exception goes on, so no half-built controller stays findable by connection.
    try
    {
        controller->ConstructOnServer(connection, record->PlayerName, record, record->AccountId);
    }
    catch (...)
    {
        kelvo::entities::UnregisterPlayer(connection);
        kelvo::entities::detail::EraseEntity(controller->GetId());
        throw;
    }
    // The spawn is broadcast only after construction succeeded, and FinishSpawn then runs with an
    // empty argument list.
    kelvo::entities::detail::BroadcastSpawn(*controller);
    kelvo::entities::detail::FinishSpawn(*controller, {});
}

// Needs the player's controller: without one it logs and changes nothing, not even the state.
// Otherwise the record moves to Ready, and the Player entity's "Ready" event fires with the
// player's script object.
void KelvoServer::PlayerReady(uint32_t connection)
{
    KelvoPlayerController* controller = kelvo::entities::FindPlayerByConnection(connection);
    if (controller == nullptr)
    {
        Log(KelvoLog::Error, "PlayerReady: KelvoPlayerController not found. Was it supposed to happen?");
        return;
    }
    ServerConnection* record = FindConnection(connection);
    if (record != nullptr)
        SetState(*record, JoinState::Ready);
    Log(KelvoLog::Verbose, "Player '%s' (%s) is ready!", LogText(controller->GetPlayerName()).c_str(),
        record ? record->Address.c_str() : "");
    const kelvo::scripting::UserdataPair player = controller->GetScriptObject();
    kelvo::entities::FireEntityEvent("Player", player, "Ready", kelvo::entities::MakeEventArguments(player));
}

void KelvoServer::OnPlayerDisconnected(uint32_t connection, const std::string& address, int32_t code,
                                       const std::string& reason, const std::string&, const std::string& detail)
{
    KelvoPlayerController* controller = kelvo::entities::FindPlayerByConnection(connection);
    // compare_exchange clears g_HostClient only when it holds this connection, so another host is
    // left untouched.
    uint32_t expected = connection;
    g_HostClient.compare_exchange_strong(expected, 0);
    if (controller != nullptr)
    {
        // The record is gone already: the controller must not read it any more.
        controller->SetConnectionRecord(nullptr);
        // Name and account id are copied before Destroy, so the log line below does not read the
        // controller afterwards.
        const std::string name = controller->GetPlayerName();
        const std::string accountId = controller->GetAccountId();
        controller->Destroy();
        Log(KelvoLog::Display, "Player '%s' (%s - %s) has disconnected. Reason: %d (%s - %s)", LogText(name).c_str(),
            address.c_str(), LogText(accountId).c_str(), static_cast<int>(code), LogText(reason).c_str(),
            LogText(detail).c_str());
    }
    else
    {
        Log(KelvoLog::Display, "Player (%s) has disconnected. Reason: %d (%s - %s)", address.c_str(),
            static_cast<int>(code), LogText(reason).c_str(), LogText(detail).c_str());
        Log(KelvoLog::Debug, "KelvoPlayerController not found. Maybe didn't connect completely?");
    }
    // Queued whether or not a controller was found.
    QueueAuthorityHandOver(connection);
    // The last player has gone: what the players' connections, controllers and messages held is
    // free now, and an empty server allocates too little for the heap to give it back by itself.
    if (Connections().empty() && !g_IsStopping)
        kelvo::RequestHeapTrim();
}

// ---- kicks and bans -------------------------------------------------------------------------

namespace
{
// The controller and connection of a player a script names; a logged refusal when it left.
KelvoPlayerController* LivePlayer(KelvoServer& server, uint32_t playerId, const char* action)
{
    // A player id is the controller's connection. A controller being destroyed, or a connection
    // record already gone, counts as left. The warning names the action, for example "Cannot kick
    // player 7".
    KelvoPlayerController* controller = kelvo::entities::FindPlayerByConnection(playerId);
    if (controller == nullptr || controller->IsBeingDestroyed() || server.FindConnection(playerId) == nullptr)
    {
        Log(KelvoLog::Warning, "Cannot %s player %u: the player is no longer connected.", action,
            static_cast<unsigned>(playerId));
        return nullptr;
    }
    return controller;
}
} // namespace

// LivePlayer has just confirmed the connection record exists, so the second lookup is dereferenced
// without a check.
std::optional<std::string> PlayerAddress(KelvoServer& server, uint32_t playerId)
{
    if (LivePlayer(server, playerId, "get the address of") == nullptr)
        return std::nullopt;
    return server.FindConnection(playerId)->Address;
}

// Returns false only when LivePlayer refused. The reason reaches KickPlayer prefixed with "Kicked:
// ".
bool KelvoServer::Kick(uint32_t playerId, const std::string& reason)
{
    KelvoPlayerController* controller = LivePlayer(*this, playerId, "kick");
    if (controller == nullptr)
        return false;
    Log(KelvoLog::Display, "Player '%s' has been kicked (reason: %s).", LogText(controller->GetPlayerName()).c_str(),
        LogText(reason).c_str());
    KickPlayer(playerId, "Kicked: " + reason);
    return true;
}

bool KelvoServer::Ban(uint32_t playerId, const std::string& reason)
{
    KelvoPlayerController* controller = LivePlayer(*this, playerId, "ban");
    if (controller == nullptr)
        return false;
    Log(KelvoLog::Display, "Player '%s' has been banned (reason: %s).", LogText(controller->GetPlayerName()).c_str(),
        LogText(reason).c_str());
    // The address is read before KickPlayer, so the ban does not depend on the record after the
    // kick.
    const std::string address = FindConnection(playerId)->Address;
    KickPlayer(playerId, "Banned: " + reason);
    // The ban is added in memory, checked on later joins by exact address, and saved at once.
    // Banning the same address twice appends it twice.
    ServerConfig.banned_ips.push_back(address);
    // Written escaped, to a temporary file renamed over the old one.
    SaveConfig("Config.toml");
    return true;
}

// ---- signals --------------------------------------------------------------------------------

bool SendFileMessage(uint32_t connection, int32_t flags, uint8_t fileType, uint32_t hash,
                     const std::string& relativePath, const std::string& owner, const std::string& content)
{
    // Layout: File kind byte, file type (1 asset, 2 package), u32 hash, relative path, owner,
    // content. Content too large for the buffer makes Fits fail, so false is returned and the
    // caller answers with InvalidFile.
    OutgoingMessage msg;
    NetWriter& w = msg.Writer();
    w.WriteU8(static_cast<uint8_t>(KelvoPacketType::File));
    w.WriteU8(fileType);
    w.WriteU32(hash);
    w.WriteString(relativePath);
    w.WriteString(owner);
    w.WriteString(content);
    if (!msg.Fits())
    {
        Log(KelvoLog::Error, "File '%s\\%s' is too large to be sent as a small file.", owner.c_str(),
            relativePath.c_str());
        return false;
    }
    msg.SendTo(connection, flags);
    return true;
}

namespace
{
// Signal 4 carries the path exactly as the client requested it.
void SendInvalidFile(uint32_t connection, const std::string& path)
{
    OutgoingMessage msg;
    NetWriter& w = msg.Writer();
    w.WriteU8(static_cast<uint8_t>(KelvoPacketType::Signal));
    w.WriteU8(SignalByte(KelvoPacketSignalType::InvalidFile));
    w.WriteString(path);
    if (msg.Fits())
        msg.SendTo(connection, kSendReliable);
}

// Every request is answered with the file or signal 4: a client waits for one or the other, and a
// request left unanswered would hold its join for nothing.
void HandleFileRequest(uint32_t connection, NetReader& payload)
{
    // Path first, then type. A payload too short for both ends the handling here, and no reply is
    // sent.
    const std::string path = payload.ReadString();
    const uint8_t fileType = payload.ReadU8();
    if (payload.Failed())
        return;
    Log(KelvoLog::Verbose, "Client asked to download small file '%s'.", LogText(path).c_str());
    if (fileType != 1 && fileType != 2)
    {
        Log(KelvoLog::Error, "Invalid File Type asked! File: '%s' - Type: %d. Was it supposed to happen?",
            LogText(path).c_str(), static_cast<int>(fileType));
        SendInvalidFile(connection, path);
        return;
    }
    // Only files the current requirement lists name are ever served (never a path as sent).
    const auto snapshot = KelvoRequirements::Current();
    // Type 1 searches the asset lists and type 2 the package lists. Paths and hashes are parallel
    // arrays, and the loop stops at the shorter one. The first matching path is the one served.
    const auto& paths = fileType == 1 ? snapshot->lists.asset_paths : snapshot->lists.package_paths;
    const auto& hashes = fileType == 1 ? snapshot->lists.asset_hashes : snapshot->lists.package_hashes;
    for (std::size_t i = 0; i < paths.size() && i < hashes.size(); ++i)
    {
        if (paths[i] != path)
            continue;
        // Splits at the first backslash. "Pack\\Maps\\a.map" gives owner "Pack" and relative path
        // "Maps\\a.map". With no backslash the owner is empty and the whole path is relative.
        const std::size_t split = path.find('\\');
        const std::string owner = split == std::string::npos ? std::string() : path.substr(0, split);
        const std::string relative = split == std::string::npos ? path : path.substr(split + 1);
        const std::string root = fileType == 1 ? "Assets/" : "Packages/";
        // For example, an asset request for "Pack\\Maps\\a.map" reads "Assets/Pack/Maps/a.map",
        // confined below "Assets/Pack".
        const std::string disk = root + DiskPath(path);
        // A package file is sent as its package listed it: it need not lie under Packages/ by that
        // name (the map package's manifest is generated).
        const std::string* content = nullptr;
        std::string read;
        std::string why;
        // Only package requests consult package_files. Assets always come from disk.
        auto listed = fileType == 2 ? snapshot->package_files.find(DiskPath(path)) : snapshot->package_files.end();
        // Never more than was listed, nor than one message holds (one byte more shows it does not).
        const auto& sizes = fileType == 1 ? snapshot->lists.asset_sizes : snapshot->lists.package_sizes;
        // A missing size entry gives 0. A listed 2000 bytes gives a limit of 2000. A listed 5 MiB
        // gives 1048577, one byte past the buffer, so a file too large to send shows as such.
        const uint64_t listed_size = i < sizes.size() ? sizes[i] : 0;
        const uint64_t limit = std::min<uint64_t>(listed_size, kPacketBufferSize + 1);
        PersonFileState state = PersonFileState::Missing;
        // A package file listed with in-memory content is served from it. Otherwise the file is
        // read from disk under its root, or under root plus owner when an owner exists.
        if (listed != snapshot->package_files.end() && listed->second)
            content = listed->second.get();
        else if ((state = GetPlayerSeams().ReadFile(disk, owner.empty() ? root : root + owner, limit, read, why)) == PersonFileState::Read)
        {
            // Only assets that fit a message have their served bytes checked against the listed
            // hash.
            if (fileType == 1 && listed_size <= kPacketBufferSize)
                KelvoRequirements::CheckServedAssetBytes(DiskPath(path), hashes[i], read);
            content = &read;
        }
        else
        {
            if (state == PersonFileState::Missing)
                Log(KelvoLog::Error, "Failed to find file '%s' to send to client. Was it deleted?", disk.c_str());
            else
                Log(KelvoLog::Error, "Failed to read file '%s' to send to client (%s).", disk.c_str(), why.c_str());
            // The clients after this one are given lists without it.
            if (fileType == 1)
                KelvoRequirements::ReportChangedAssetFile(DiskPath(path));
        }
        // Nothing to send, or content that overflowed the message, is answered with InvalidFile,
        // so the client still gets a reply.
        if (content == nullptr ||
            !SendFileMessage(connection, kSendReliable, fileType, hashes[i], relative, owner, *content))
            SendInvalidFile(connection, path);
        return;
    }
    // A path on no list is never read from disk. It is logged by type and refused.
    if (fileType == 1)
        Log(KelvoLog::Error, "Invalid Asset file asked '%s'! Was it supposed to happen?", LogText(path).c_str());
    else
        Log(KelvoLog::Error, "Invalid Script file asked '%s'! Was it supposed to happen?", LogText(path).c_str());
    SendInvalidFile(connection, path);
}

// Chat reaches every player and every log file: one connection may send a short burst of lines and
// then a few a second, each of a bounded length. What is beyond is dropped, with one warning per
// connection every few seconds that counts what was dropped.
constexpr size_t kMaxChatLineBytes = 1024;
// Token bucket: four lines a second refill the allowance up to a burst of eight, and the drop
// warning repeats at most once every five seconds.
constexpr double kChatLinesPerSecond = 4.0;
constexpr double kChatBurst = 8.0;
constexpr int64_t kChatWarningEveryNs = 5'000'000'000;

// A negative allowance marks a record never charged, which starts with the full burst. Example:
// allowance 0.5, then 0.25 s later it is 0.5 + 0.25 × 4 = 1.5, so the line passes and 0.5 remains.
// A line over 1024 bytes is dropped without spending allowance.
bool ChatLineAllowed(ServerConnection& record, size_t bytes, int64_t nowNs)
{
    if (record.ChatAllowance < 0.0)
    {
        record.ChatAllowance = kChatBurst;
        record.ChatRefilledNs = nowNs;
    }
    record.ChatAllowance = std::min(
        kChatBurst, record.ChatAllowance + static_cast<double>(nowNs - record.ChatRefilledNs) * 1e-9 * kChatLinesPerSecond);
    record.ChatRefilledNs = nowNs;
    const bool tooLong = bytes > kMaxChatLineBytes;
    if (!tooLong && record.ChatAllowance >= 1.0)
    {
        record.ChatAllowance -= 1.0;
        return true;
    }
    ++record.ChatDropped;
    // A ChatWarnedNs of 0 means never warned. The warning counts every drop since the last
    // warning, then resets the count.
    if (record.ChatWarnedNs == 0 || nowNs - record.ChatWarnedNs >= kChatWarningEveryNs)
    {
        Log(KelvoLog::Warning,
            "Dropped %u chat line(s) from player '%s' (connection %u): at most %d lines a second of %d bytes each.",
            static_cast<unsigned>(record.ChatDropped), record.Address.c_str(), static_cast<unsigned>(record.Connection),
            static_cast<int>(kChatLinesPerSecond), static_cast<int>(kMaxChatLineBytes));
        record.ChatWarnedNs = nowNs;
        record.ChatDropped = 0;
    }
    return false;
}

// Order: read the line, then rate-limit (a line later vetoed still spends allowance), then find
// the controller. Next the "Chat" event runs and may veto. Only then is the line logged and
// broadcast, with the controller's id as sender.
void HandleChat(KelvoServer& server, uint32_t connection, NetReader& payload)
{
    const std::string message = payload.ReadString();
    if (payload.Failed())
        return;
    ServerConnection* record = server.FindConnection(connection);
    if (record == nullptr)
        return;
    const int64_t nowNs =
        std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch()).count();
    if (!ChatLineAllowed(*record, message.size(), nowNs))
        return;
    KelvoPlayerController* controller = kelvo::entities::FindPlayerByConnection(connection);
    if (controller == nullptr)
    {
        Log(KelvoLog::Error, "KelvoPlayerController not found for Chat! Was it supposed to happen?");
        return;
    }
    std::vector<ScriptValue> args{ScriptValue::String(message)};
    const kelvo::scripting::UserdataPair player = controller->GetScriptObject();
    // The player's script object is added only when it exists, so "Chat" handlers get one or two
    // arguments.
    if (player.pointer != nullptr)
        args.push_back(ScriptValue::Userdata(player));
    if (!Hooks().FireServerEvent("Chat", args))
        return;
    Log(KelvoLog::Chat, "%s", LogText(controller->GetPlayerName() + ": " + message).c_str());
    server.BroadcastChat(kSendReliable, static_cast<uint8_t>(KelvoPacketType::Signal),
                         SignalByte(KelvoPacketSignalType::ChatMessage), message, controller->GetId());
}
} // namespace

// Runs only for a connection with a record. SignalAllowed is checked before any payload is read,
// and signal types clients do not send fall to the default branch and are ignored.
void HandlePlayerSignal(KelvoServer& server, uint32_t connection, uint8_t signalType, NetReader& payload)
{
    ServerConnection* record = server.FindConnection(connection);
    if (record == nullptr)
        return;
    if (!SignalAllowed(StateOf(*record), signalType))
    {
        Log(KelvoLog::Warning, "Dropped signal %d from connection %u: not allowed in its join state %d.",
            static_cast<int>(signalType), static_cast<unsigned>(connection), static_cast<int>(record->JoinState));
        return;
    }
    switch (static_cast<KelvoPacketSignalType>(signalType))
    {
    case KelvoPacketSignalType::ClientLoaded:
        server.OnPlayerConnected(connection);
        break;
    case KelvoPacketSignalType::RequestFile:
        HandleFileRequest(connection, payload);
        break;
    case KelvoPacketSignalType::ChatMessage:
        HandleChat(server, connection, payload);
        break;
    case KelvoPacketSignalType::PlayerReady:
        server.PlayerReady(connection);
        break;
    case KelvoPacketSignalType::ConnectionInfo:
    {
        // Read in wire order: version, name, account id, Steam id text, ticket, host flag. The
        // call passes them in OnPlayerConnecting's own order, which differs.
        const std::string version = payload.ReadString();
        const std::string name = payload.ReadString();
        const std::string accountId = payload.ReadString();
        const std::string steamIdText = payload.ReadString();
        const std::string ticket = payload.ReadString();
        const uint8_t hostFlag = payload.ReadU8();
        if (payload.Failed())
            return; // the dispatcher logs the short message
        server.OnPlayerConnecting(connection, name, accountId, steamIdText, version, ticket, hostFlag);
        break;
    }
    case KelvoPacketSignalType::ConsoleCommand:
    {
        const std::string line = payload.ReadString();
        if (payload.Failed())
            return;
        // Only the connection stored in g_HostClient runs console lines. Any other is logged with
        // its player name, which is empty when it has no controller.
        if (g_HostClient.load() == connection)
        {
            server.HandleConsoleCommand(line);
            return;
        }
        KelvoPlayerController* controller = kelvo::entities::FindPlayerByConnection(connection);
        Log(KelvoLog::Error, "An unautorized client '%s' tried to send a Server Console Command: '%s'. Was it supposed to happen?",
            LogText(controller ? controller->GetPlayerName() : std::string()).c_str(), LogText(line).c_str());
        break;
    }
    default:
        break;
    }
}

// ---- map change -----------------------------------------------------------------------------

void PerformMapChange(KelvoServer& server)
{
    // PendingMap is cleared before the check, so a rejected map does not stay pending.
    const std::string pending = server.PendingMap;
    server.PendingMap.clear();
    switch (GetPlayerSeams().CheckMap(pending))
    {
    case PlayerSeams::MapCheck::NoAssetPack:
        Log(KelvoLog::Error, "Invalid Map Asset! Could not find Asset Pack! '%s'.", pending.c_str());
        // Only the missing-pack case pauses, and the map stays as it was in both refusals.
        GetPlayerSeams().InvalidMapPause();
        return;
    case PlayerSeams::MapCheck::NotAMap:
        Log(KelvoLog::Error, "Invalid Map Asset! Could not find Map or it is an Invalid Type! '%s'.", pending.c_str());
        return;
    case PlayerSeams::MapCheck::Ok:
        break;
    }
    // From here the change is committed. The config, the cached server information and the Steam
    // map name name the new map before any player is closed.
    ServerConfig.map = pending;
    server.BuildServerInfo();
    steam::GameServer* gs = steam::SteamGameServer();
    if (gs)
        gs->SetMapName(ServerConfig.map.c_str());
    Log(KelvoLog::Display, "Travelling to map '%s'...", ServerConfig.map.c_str());
    steam::NetSockets* sockets = steam::SteamGameServerNetworkingSockets();
    // Every connection's auth session is ended, and the connection is closed with code 2006 and
    // "Server Changing Map".
    for (const auto& [handle, record] : server.Connections())
    {
        if (gs)
            gs->EndAuthSession(record->SteamID);
        if (sockets)
            sockets->CloseConnection(handle, 2006, "Server Changing Map", true);
    }
    // No host client survives the change. A reconnecting local client has to claim it again
    // through ConnectionInfo.
    g_HostClient = 0;
    // No controller may keep a record that is about to go.
    for (const auto& [handle, record] : server.Connections())
        if (KelvoPlayerController* controller = kelvo::entities::FindPlayerByConnection(handle))
            controller->SetConnectionRecord(nullptr);
    // Records are cleared only after every controller has dropped its pointer to one. Then every
    // entity is destroyed.
    server.Connections().clear();
    kelvo::entities::DestroyAllEntities();
    // The top-level packages of the old map come back on the new one (the game mode by its key).
    ServerConfig.game_mode.clear();
    ServerConfig.packages.clear();
    for (const auto& [name, isGameMode] : GetPlayerSeams().TopLevelPackages())
    {
        if (isGameMode)
            ServerConfig.game_mode = name;
        else
            ServerConfig.packages.push_back(name);
    }
    Hooks().UnloadAllPackages();
    Hooks().LoadPackagesAndAssets();
}

} // namespace kelvo::network
