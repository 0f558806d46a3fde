// The client's connection steps and the server's connection-wide signals: connect, identify,
// server information, chat, redirection, forwarded log lines, the package signals and the tick.
#include "client/KelvoClient.h"

#include "client/ClientPaths.h"
#include "client/ClientTransfer.h"
#include "client/steam/SteamAchievements.h"
#include "content/AssetPack.h"
#include "content/HTTPClient.h"
#include "content/Version.h"
#include "entities/EntityRegistry.h"
#include "entities/KelvoPlayerController.h"
#include "entities/construction/ReceivedConstruction.h"
#include "entities/remote/KelvoDelegate.h"
#include "foundation/Globals.h"
#include "foundation/Log.h"
#include "foundation/Utils.h"
#include "network/MessageKinds.h"
#include "network/ScriptWire.h"
#include "network/Seams.h"
#include "packages/PackageList.h"
#include "platform/steam/SteamTypes.h"
#include "scripting/api/ScriptEntity.h"

#include <netdb.h>
#include <nlohmann/json.hpp>
#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <memory>
#include <mutex>
#include <optional>
#include <regex>
#include <string_view>
#include <sys/socket.h>
#include <system_error>
#include <thread>

namespace kelvo::client
{
using kelvo::network::KelvoPacketSignalType;
using kelvo::network::KelvoPacketType;
using kelvo::network::NetReader;
using kelvo::network::OutgoingMessage;
using kelvo::scripting::ScriptValue;

namespace
{
KelvoClient* g_Client = nullptr;
// The id of a class's construction method (its place differs per class), or nothing.
std::optional<uint8_t> ConstructionMethodId(const KelvoEntity& entity)
{
    for (unsigned id = 0; id <= 255; ++id)
    {
        const KelvoDelegate* method = entity.FindNetworkMethod(static_cast<uint8_t>(id));
        if (method != nullptr && std::strcmp(method->MethodName, "OnConstruction") == 0)
            return static_cast<uint8_t>(id);
    }
    return std::nullopt;
}

constexpr uint8_t SignalByte(KelvoPacketSignalType type)
{
    return static_cast<uint8_t>(type);
}

// Resolves a host name through the system resolver: the first IPv4 address, or "".
std::string ResolveWithSystem(const std::string& host)
{
    addrinfo hints{};
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_DGRAM;
    addrinfo* found = nullptr;
    if (getaddrinfo(host.c_str(), nullptr, &hints, &found) != 0 || found == nullptr)
        return std::string();
    char text[NI_MAXHOST] = {};
    const int rc = getnameinfo(found->ai_addr, found->ai_addrlen, text, sizeof(text), nullptr, 0, NI_NUMERICHOST);
    freeaddrinfo(found);
    return rc == 0 ? std::string(text) : std::string();
}

// The system resolver cannot be interrupted: a name server that never answers holds it for its whole
// time-out. It runs on a thread of its own that owns its copies of what it needs, and the client
// waits for it only while no stop is asked for; a stop leaves it behind (none when it stopped), and
// its answer then goes nowhere.
std::optional<std::string> ResolveWithSystemUntilAStop(const std::string& host)
{
    struct Lookup
    {
        std::mutex lock;
        std::condition_variable ended;
        bool done = false;
        std::string address;
    };
    const auto lookup = std::make_shared<Lookup>();
    try
    {
        std::thread([lookup, host] {
            std::string address = ResolveWithSystem(host);
            std::lock_guard guard(lookup->lock);
            lookup->address = std::move(address);
            lookup->done = true;
            lookup->ended.notify_all();
        }).detach();
    }
    catch (const std::system_error&)
    {
        // No thread to be had: the lookup still happens, on this one.
        return ResolveWithSystem(host);
    }
    std::unique_lock guard(lookup->lock);
    while (!lookup->ended.wait_for(guard, std::chrono::milliseconds(20), [&] { return lookup->done; }))
        if (ClientStopping())
            return std::nullopt;
    return lookup->address;
}
} // namespace

KelvoClient* GetClient()
{
    return g_Client;
}

std::string LookupPublicIP(const std::string& host)
{
    const char* service = std::getenv("KELVO_IP_LOOKUP_URL");
    if (service == nullptr || *service == '\0')
    {
        // Without a lookup service the system resolver answers; a port written after the name stays.
        std::string name = host;
        std::string port;
        const size_t colon = host.rfind(':');
        if (colon != std::string::npos && host.find(':') == colon)
        {
            name = host.substr(0, colon);
            port = host.substr(colon);
        }
        const std::optional<std::string> address = ResolveWithSystemUntilAStop(name);
        if (!address)
        {
            Log(KelvoLog::Error, "Abandoned the lookup of the server's host name '%s': the client is stopping.",
                name.c_str());
            return std::string();
        }
        if (address->empty())
        {
            Log(KelvoLog::Error, "Failed to resolve the server's host name '%s'!", name.c_str());
            return std::string();
        }
        return *address + port;
    }
    nlohmann::json reply;
    try
    {
        // The lookup holds the join (and the program's main thread): bounded like every answer the
        // client reads, and ended at once by a stop.
        const KelvoHTTPBounds bounds = ClientHTTPBounds(kFileAnswerTimeoutSeconds, kAnswerMaxBytes, false);
        reply = KelvoHTTP::Run(service, "/json/" + host, "GET", nlohmann::json(), KelvoHTTPHeaders{}, &bounds);
    }
    catch (const std::exception& e)
    {
        Log(KelvoLog::Error, "Failed to comunicate to DNS LookUp Server! %s: %s", "error", e.what());
        return std::string();
    }
    if (reply.is_null() || (reply.is_object() && reply.empty()) || (reply.is_array() && reply.empty()) ||
        !reply.is_object())
    {
        Log(KelvoLog::Error, "Failed to comunicate to DNS LookUp Server!");
        return std::string();
    }
    auto text = [&](const char* key) {
        auto it = reply.find(key);
        return it != reply.end() && it->is_string() ? it->get<std::string>() : std::string();
    };
    const std::string status = text("status");
    if (status == "success")
        return text("address");
    Log(KelvoLog::Error, "Failed to comunicate to DNS LookUp Server! %s: %s", LogText(status).c_str(),
        LogText(text("message")).c_str());
    return std::string();
}

bool IsServerAddressForm(const std::string& text)
{
    kelvo::steam::NetAddress parsed;
    if (parsed.ParseString(text.c_str()))
        return true;
    const size_t colon = text.find(':');
    const std::string_view name = std::string_view(text).substr(0, colon);
    if (colon != std::string::npos && !WholeNumber<uint16_t>(std::string_view(text).substr(colon + 1)))
        return false;
    return !name.empty() && std::all_of(name.begin(), name.end(), [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '-';
    });
}

KelvoClient::KelvoClient(uint64_t steamId) : Client(steamId), m_Mailbox(NewTransferMailbox())
{
    g_Client = this;
    g_Network = this;
    kelvo::network::SetMessageSink(this);
    m_PreviousRemoteEventSender = kelvo::network::Hooks().SendRemoteEventToServer;
    kelvo::network::Hooks().SendRemoteEventToServer = [this](const std::string& name, const std::vector<ScriptValue>& args) {
        return SendRemoteEvent(name, args);
    };
}

KelvoClient::~KelvoClient()
{
    g_ClientConnected = false;
    JoinValidation();
    // Downloads on their threads see the flag and end; their results go to the mailbox, which
    // outlives this object.
    KelvoHTTP::ReleaseSharedClient();
    kelvo::network::Hooks().SendRemoteEventToServer = m_PreviousRemoteEventSender;
    if (kelvo::network::GetMessageSink() == this)
        kelvo::network::SetMessageSink(nullptr);
    if (g_Network == this)
        g_Network = nullptr;
    if (g_Client == this)
        g_Client = nullptr;
}

// ---- connection ---------------------------------------------------------------------------

void KelvoClient::Connect(const std::string& address, const std::string& password)
{
    // Entities this client makes itself are numbered from 2^31 up, never meeting the server's ids.
    kelvo::entities::EntityIdCounter() = 2147483647u;
    kelvo::api::g_SuppressSpawnEvents = true;

    std::string working =
        address.empty() ? std::string("127.0.0.1") : std::regex_replace(address, std::regex("localhost"), "127.0.0.1");
    kelvo::steam::NetAddress parsed;
    if (!parsed.ParseString(working.c_str()))
    {
        working = LookupPublicIP(address);
        if (working.empty())
        {
            Disconnect(ServerNotFound, "Server not found! '" + address + "'", std::string(), std::string());
            return;
        }
    }
    if (working == "127.0.0.1")
        g_IsHostClient = true;

    g_TransferState = ClientTransferState::Connecting;
    g_TransferDone = 0;
    g_TransferTotal = 1;
    g_CurrentFileProgress = 1;
    g_CurrentFileSize = 1;
    g_ServerUsedAssets.clear();
    g_ServerAssetPacks.clear();
    {
        std::lock_guard lock(g_TransferMutex);
        g_PendingFiles.clear();
        m_DownloadBusy = false;
        g_AskNextFile = false;
    }
    m_SmallFilesInFlight = 0;
    m_BytesInFlight = 0;
    m_RequestedFiles.clear();
    m_Loaded = false;
    NextTransferGeneration(*m_Mailbox);

    g_ServerAddressHash = Hash31(working);
    g_PackagesFolder = PackagesFolderFor(g_ServerAddressHash);
    ConnectToAddress(working, password);
}

bool KelvoClient::JoinFromLaunchCommandLine(const std::string& commandLine)
{
    if (commandLine.empty())
        return false;
    const std::string address = GetConnectArgument(commandLine);
    if (address.empty())
    {
        Log(KelvoLog::Error, "Failed to Parse IP from Command Line '%s'.", commandLine.c_str());
        return false;
    }
    CloseConnection(0, "Conneting to another Server");
    Connect(address, std::string());
    return true;
}

void KelvoClient::OnConnected()
{
    g_ClientConnected = true;
    m_HeartbeatCountdown = 10.0f;
    Log(KelvoLog::Display, "Connected to server!");
}

void KelvoClient::Disconnect(int32_t reason, const std::string& status, const std::string& description,
                             const std::string& debug)
{
    g_ClientConnected = false;
    Log(KelvoLog::Display, "Disconnected. Connection %s %s, reason %d: %s", LogText(description).c_str(),
        LogText(status).c_str(), static_cast<int>(reason), LogText(debug).c_str());
    JoinValidation();
    m_AuthTicket = 0;
    if (reason == ServerChangingMap)
    {
        g_ReconnectAddress = g_ServerHost + ":" + std::to_string(g_ServerPort);
        g_ReconnectPassword.clear();
    }
    g_IsStopping = true;
    UnloadAllPackages();
    UnloadAllAssetPacks();
    ResetConnection();
    KelvoHTTP::ReleaseSharedClient();
    DiscardWorkerResults();
    kelvo::entities::DestroyAllEntities();
    m_World.clear();
    m_Loaded = false;
    m_QueuedRemoteEvents.clear();
    g_ReloadQueue.clear();
    g_HotReloadQueue.clear();
}

void KelvoClient::Tick(float seconds)
{
    TakeWorkerResults();
    // A stage that failed has closed the connection: the join ends there. The transfer state stays
    // as it was until the next connect, but nothing more is asked for and the map is not loaded.
    const ClientTransferState state = g_TransferState;
    const bool transferring = state == ClientTransferState::Transferring || state == ClientTransferState::Installing;
    // A file the server leaves unanswered ends the join as a refused one does; checked first, so
    // that nothing more is asked for on the connection that closes.
    if (g_ClientConnected && transferring)
        CheckFileAnswers(seconds);
    if (g_ClientConnected && transferring)
    {
        std::lock_guard lock(g_TransferMutex);
        while (g_AskNextFile && m_SmallFilesInFlight < kMaxSmallFilesInFlight && !m_DownloadBusy)
            AskNextFile();
    }
    if (g_LocalServerMode && g_ClientConnected)
    {
        m_HeartbeatCountdown -= seconds;
        if (m_HeartbeatCountdown <= 0.0f)
        {
            // A local server closes itself when these stop.
            const KelvoHTTPBounds bounds = ClientHTTPBounds(kFileAnswerTimeoutSeconds, kAnswerMaxBytes, true);
            KelvoHTTP::RunAsync(g_ServerHost + ":" + std::to_string(g_ServerPort), "/heartbeat", "POST", std::string(),
                                KelvoHTTPHeaders{}, KelvoHTTPJsonCallback{}, &bounds);
            m_HeartbeatCountdown = 10.0f;
        }
    }
    m_StatisticsCountdown -= seconds;
    if (m_StatisticsCountdown <= 0.0f)
    {
        bool pending = false;
        if (g_SteamAchievementsInstance)
            pending = g_SteamAchievementsInstance->StorePendingStats();
        m_StatisticsCountdown = pending ? 60.0f : 15.0f;
    }
    RunCallbacks();
    PollMessages();
    FlushSends();
}

void KelvoClient::PollMessages()
{
    if (ConnectionHandle() != 0)
        ReceiveMessages();
}

void KelvoClient::OnMessage(const uint8_t* data, uint32_t size)
{
    // Everything on this connection comes from the server, which the entity code knows as caller 0
    // (its method calls on server-made entities pass the checks meant for players' calls).
    HandlePacket(0, data, size);
}

// ---- sending --------------------------------------------------------------------------------

void KelvoClient::Broadcast(const uint8_t*, uint32_t, int32_t)
{
    Log(KelvoLog::Verbose, "A message for every player stays on this client: a client has no players to send to.");
}

int32_t KelvoClient::SendToClient(uint32_t connection, const uint8_t*, uint32_t, int32_t)
{
    // Shared entity code addresses players by id; on a client there are none to reach, and the
    // server must never receive what was meant for them.
    Log(KelvoLog::Verbose, "A message for player %u stays on this client.", static_cast<unsigned>(connection));
    return 0;
}

bool KelvoClient::SendBuilt(OutgoingMessage& msg, int32_t flags)
{
    if (!msg.Fits())
        return false;
    const int32_t result = SendToServer(msg.Data(), msg.Size(), flags);
    if (result == static_cast<int32_t>(kelvo::steam::Result::OK))
        return true;
    Log(KelvoLog::Error, "Failed to send a message of %u bytes to the server (result %d).",
        static_cast<unsigned>(msg.Size()), static_cast<int>(result));
    return false;
}

void KelvoClient::SendConnectionInfo()
{
    const std::string ticket = GetAuthSessionTicket(m_AuthTicket);
    OutgoingMessage msg;
    auto& w = msg.Writer();
    w.WriteU8(static_cast<uint8_t>(KelvoPacketType::Signal));
    w.WriteU8(SignalByte(KelvoPacketSignalType::ConnectionInfo));
    w.WriteString(g_ClientVersionText);
    w.WriteString(g_PlayerName);
    w.WriteString(g_AccountId);
    w.WriteString(std::to_string(SteamID()));
    w.WriteString(ticket);
    w.WriteU8(g_IsHostClient ? 1 : 0);
    SendBuilt(msg, kelvo::network::kSendReliable);
}

bool KelvoClient::SendRemoteEvent(const std::string& name, const std::vector<ScriptValue>& args)
{
    if (!g_ClientConnected)
    {
        Log(KelvoLog::Error, "Cannot call the remote event '%s': not connected to a server.", name.c_str());
        return false;
    }
    OutgoingMessage msg;
    auto& w = msg.Writer();
    w.WriteU8(static_cast<uint8_t>(KelvoPacketType::RemoteEvent));
    w.WriteString(name);
    kelvo::network::WriteScriptValueArray(w, args);
    return SendBuilt(msg, kelvo::network::kSendReliable);
}

bool KelvoClient::SendChat(const std::string& text)
{
    OutgoingMessage msg;
    msg.Writer().WriteU8(static_cast<uint8_t>(KelvoPacketType::Signal));
    msg.Writer().WriteU8(SignalByte(KelvoPacketSignalType::ChatMessage));
    msg.Writer().WriteString(text);
    return SendBuilt(msg, kelvo::network::kSendReliable);
}

bool KelvoClient::SendPlayerReady()
{
    OutgoingMessage msg;
    msg.Writer().WriteU8(static_cast<uint8_t>(KelvoPacketType::Signal));
    msg.Writer().WriteU8(SignalByte(KelvoPacketSignalType::PlayerReady));
    return SendBuilt(msg, kelvo::network::kSendReliable);
}

// ---- signals --------------------------------------------------------------------------------

void KelvoClient::HandleSignal(uint32_t, uint8_t signalType, NetReader& payload)
{
    switch (static_cast<KelvoPacketSignalType>(signalType))
    {
    case KelvoPacketSignalType::ServerInfo:
        HandleServerInfo(payload);
        break;
    case KelvoPacketSignalType::InvalidFile:
    {
        const std::string path = payload.ReadString();
        if (payload.Failed())
            return;
        Log(KelvoLog::Error, "You asked an invalid file '%s'! Was it supposed to happen?", LogText(path).c_str());
        FailRequestedFile(path);
        break;
    }
    case KelvoPacketSignalType::HotReloadPackage:
    case KelvoPacketSignalType::ReloadPackage:
    {
        const std::string name = payload.ReadString();
        if (payload.Failed())
            return;
        if (signalType == SignalByte(KelvoPacketSignalType::HotReloadPackage))
        {
            g_HotReloadQueue.push_back(name);
            Log(KelvoLog::Debug, "Server wants to HotReload Package '%s'.", LogText(name).c_str());
        }
        else
        {
            g_ReloadQueue.push_back(name);
            Log(KelvoLog::Debug, "Server wants to Reload Package '%s'.", LogText(name).c_str());
        }
        break;
    }
    case KelvoPacketSignalType::HotUnloadPackage:
    {
        const std::string name = payload.ReadString();
        const bool reloading = payload.ReadU8() != 0;
        if (payload.Failed())
            return;
        KelvoPackage* package = FindLoadedPackage(name);
        if (package == nullptr)
        {
            Log(KelvoLog::Error, "Failed to find Package '%s' to HotUnload!", LogText(name).c_str());
            return;
        }
        package->Unload(true, reloading);
        g_HotReloadPending = reloading;
        break;
    }
    case KelvoPacketSignalType::ChatMessage:
    {
        const std::string text = payload.ReadString();
        const uint32_t sender = payload.ReadU32();
        if (payload.Failed())
            return;
        KelvoPlayerController* player = nullptr;
        if (sender != 0)
        {
            auto it = g_Entities.find(sender);
            if (it != g_Entities.end())
            {
                auto* controller = dynamic_cast<KelvoPlayerController*>(it->second.get());
                if (controller && controller->IsInitialised() && !controller->IsBeingDestroyed())
                    player = controller;
            }
        }
        OnChatMessage(player, text);
        break;
    }
    case KelvoPacketSignalType::ConnectionInfo:
        SendConnectionInfo();
        break;
    case KelvoPacketSignalType::Redirect:
    {
        const std::string address = payload.ReadString();
        const std::string password = payload.ReadString();
        if (payload.Failed())
            return;
        g_ReconnectAddress = address;
        g_ReconnectPassword = password;
        Log(KelvoLog::Display, "Server sent redirection to server '%s'.", LogText(address).c_str());
        CloseConnection(Redirect, "Server Redirection");
        break;
    }
    case KelvoPacketSignalType::LogEntry:
    {
        const std::string text = payload.ReadString();
        const int32_t level = payload.ReadI32();
        if (payload.Failed())
            return;
        // An unknown level makes the formatter throw; the dispatcher logs it.
        PrintConsole(FormatLogLine(level, text), level, false);
        break;
    }
    case KelvoPacketSignalType::ScriptingFilesRequirements:
        HandleScriptingFilesRequirements(payload);
        break;
    default:
        break;
    }
}

void KelvoClient::HandleServerInfo(NetReader& payload)
{
    const uint32_t playerId = payload.ReadU32();
    std::string publicIp = payload.ReadString();
    std::string name = payload.ReadString();
    std::string description = payload.ReadString();
    const uint32_t maxPlayers = payload.ReadU32();
    std::string map = payload.ReadString();
    const std::string versionText = payload.ReadString();
    const uint32_t passwordHash = payload.ReadU32();
    std::vector<std::string> packs;
    const uint32_t count = payload.ReadCount(4);
    for (uint32_t i = 0; i < count && !payload.Failed(); ++i)
        packs.push_back(payload.ReadString());
    if (payload.Failed())
        return;

    g_LocalPlayerId = playerId;
    g_ServerPublicIP = std::move(publicIp);
    g_ServerName = std::move(name);
    g_ServerDescription = std::move(description);
    g_ServerMaxPlayers = maxPlayers;
    g_ServerMap = std::move(map);
    g_ServerAssetPacks = std::move(packs);

    bool sameVersion = false;
    try
    {
        const KelvoVersion server = ParseVersion(versionText);
        const KelvoVersion own = ParseVersion(g_ClientVersionText);
        sameVersion = server.major == own.major && server.minor == own.minor;
    }
    catch (const std::exception&)
    {
        sameVersion = false; // a version text that does not parse never matches
    }
    if (!sameVersion)
    {
        const std::string text = "Error: Version mismatch! You must update your client to at least the same Major "
                                 "and Minor versions of the server! Server Version: " +
                                 versionText + ". Your Version: " + g_ClientVersionText + ".";
        Log(KelvoLog::Error, "%s", LogText(text).c_str());
        CloseConnection(VersionMismatch, text);
        return;
    }
    if (passwordHash != 0 && passwordHash != g_PasswordHash)
    {
        Log(KelvoLog::Error, "%s", "Invalid Password!");
        CloseConnection(InvalidPassword, "Invalid Password!");
        return;
    }
    RequestRequirements(m_Mailbox, g_ServerHost + ":" + std::to_string(g_ServerPort), m_FileAnswerTimeout);
}

void KelvoClient::DispatchRemoteEvent(const std::string& name, const std::vector<ScriptValue>& args)
{
    KelvoNetworkBase::DispatchRemoteEvent(name, args);
    if (g_HotReloadPending)
    {
        Log(KelvoLog::Verbose, "Enqueueing Remote Event '%s' while Packages are reloading.", LogText(name).c_str());
        m_QueuedRemoteEvents.push_back({name, args});
    }
}

// ---- the world ------------------------------------------------------------------------------

void KelvoClient::HandleNewClass(uint32_t classHash, uint32_t entityId, NetReader& payload)
{
    // Entities of the server keep the server's ids; a known class makes the entity, any other
    // hash is refused by the factory with its Error line.
    KelvoEntity* entity = kelvo::entities::SpawnEntity(classHash, entityId);
    if (entity == nullptr)
        return;
    // The rest of a spawn message is the arguments of the class's construction method (id 1),
    // sent by the server itself (caller 0): the entity reads its state through it, bounded.
    static std::unordered_map<uint32_t, std::optional<uint8_t>> constructionIds;
    auto known = constructionIds.find(classHash);
    if (known == constructionIds.end())
        known = constructionIds.emplace(classHash, ConstructionMethodId(*entity)).first;
    if (!known->second)
    {
        Log(KelvoLog::Error, "Entity class '%s' has no construction method; entity #%lu dropped.",
            entity->GetClassName(), static_cast<unsigned long>(entityId));
        kelvo::entities::detail::EraseEntity(entityId);
        payload.Skip(payload.Remaining());
        return;
    }
    // internal: the entity is not initialised until its construction has run.
    entity->InvokeNetworkMethod(0, *known->second, std::span<const uint8_t>(payload.Current(), payload.Remaining()),
                                true);
    payload.Skip(payload.Remaining());
    // The server numbers players by their connection, which its information told this client.
    if (auto* controller = dynamic_cast<KelvoPlayerController*>(entity))
        controller->SetLocalPlayer(g_LocalPlayerId != 0 && controller->GetPlayerId() == g_LocalPlayerId);
    kelvo::entities::detail::FinishSpawn(*entity, kelvo::scripting::UserdataPair{});
    // Its scale, attachment and relations, and those of entities received before it that named it.
    kelvo::entities::ApplyReceivedConstruction(*entity);
    m_World[entityId] = ClientEntityRecord{entityId, classHash};
    Log(KelvoLog::Debug, "Entity #%lu of class '%s' received.", static_cast<unsigned long>(entityId),
        entity->GetClassName());
}

// ---- what the host application watches ------------------------------------------------------

void KelvoClient::OnChatMessage(KelvoPlayerController* player, const std::string& text)
{
    Log(KelvoLog::Chat, "%s", LogText((player ? player->GetPlayerName() + ": " : std::string()) + text).c_str());
}

void KelvoClient::OnFileRequested(const std::string& path, size_t filesLeft, uint8_t kind)
{
    Log(KelvoLog::Verbose, "Transfer: '%s' (type %d), %lu file(s) left.", LogText(path).c_str(), static_cast<int>(kind),
        static_cast<unsigned long>(filesLeft));
}

void KelvoClient::OnRequirementsReceived()
{
    Log(KelvoLog::Verbose, "Server requirements received: %lu script file(s), %lu asset file(s), %lu Depot pack(s).",
        static_cast<unsigned long>(m_ScriptPaths.size()), static_cast<unsigned long>(m_AssetPaths.size()),
        static_cast<unsigned long>(m_DepotNames.size()));
}

} // namespace kelvo::client
