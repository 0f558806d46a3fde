// The generic game-server host: callbacks, connections, the main loop, stop and shutdown.
#include "network/Server.h"

#include "foundation/Globals.h"
#include "foundation/Log.h"
#include "foundation/MainActivity.h"
#include "foundation/MemoryRuns.h"
#include "foundation/ServerConfig.h"
#include "foundation/StartServer.h"
#include "network/TickPacing.h"
#include "platform/steam/GameServer.h"
#include "platform/steam/NetSockets.h"
#include "platform/os/Signals.h"
#include "platform/steam/NetUtils.h"

#include <algorithm>
#include <cctype>
#include <iterator>
#include <chrono>
#include <thread>
#include <vector>

std::atomic<bool> g_IsStopping{false};
std::atomic<bool> g_ForceStop{false};
std::atomic<int32_t> g_MaxPendingConnections{0};

namespace
{
// The stop watchdog's view of the main loop. Process-wide like the stop flags: the watchdog thread is
// detached and must not hold a server object that a test may destroy.
std::atomic<bool> g_MainLoopRunning{false};
std::atomic<bool> g_StopTakenUp{false};
std::atomic<bool> g_StopWatchdogArmed{false};
// A "stop" typed while the main loop runs, not yet run from the queue.
std::atomic<bool> g_ConsoleStopAsked{false};
// The shutdown is firing "Stop" and unloading the packages.
std::atomic<bool> g_StopHandlersRunning{false};
// A stop request came while the handlers ran: their own requests end too.
std::atomic<bool> g_StopHandlerRequestsEnded{false};
} // namespace

bool StopAbandonsRequest(bool madeByStopHandlers)
{
    if (g_ForceStop || g_StopHandlerRequestsEnded)
        return true;
    return !madeByStopHandlers && (g_IsStopping || g_ConsoleStopAsked);
}

bool StopHandlersRunning()
{
    return g_StopHandlersRunning.load();
}

void EndStopHandlerRequests()
{
    g_StopHandlerRequestsEnded = true;
}

namespace kelvo::network
{
namespace steam = kelvo::steam;

ConnectionSlots SlotsFor(int32_t maxPlayers, int32_t pendingOverride)
{
    ConnectionSlots slots;
    const int32_t players = std::max(1, maxPlayers);
    slots.pending = pendingOverride > 0 ? pendingOverride : std::max(kMinPendingConnections, players / 4);
    slots.total = players + slots.pending + 16;
    return slots;
}

Server::Server()
{
    m_CbPolicy = std::make_unique<Member<steam::PolicyResponse>>(this, &Server::OnPolicyResponse);
    m_CbConnected = std::make_unique<Member<steam::ServersConnected>>(this, &Server::OnSteamServersConnected);
    m_CbDisconnected =
        std::make_unique<Member<steam::ServersDisconnected>>(this, &Server::OnSteamServersDisconnected);
    m_CbConnectFailure =
        std::make_unique<Member<steam::ServerConnectFailure>>(this, &Server::OnSteamServersConnectFailure);
    m_CbStatus = std::make_unique<Member<steam::ConnectionStatusChanged>>(this, &Server::OnNetConnectionStatusChanged);
    m_CbAuth = std::make_unique<Member<steam::AuthTicketResponse>>(this, &Server::ForwardAuthResponse);
    SetMessageSink(this);
}

Server::~Server()
{
    if (GetMessageSink() == this)
        SetMessageSink(nullptr);
    if (m_ConsoleThread && m_ConsoleThread->joinable())
    {
        g_IsStopping = true;
        WakeConsoleThread();
        m_ConsoleThread->join();
    }
}

ServerConnection* Server::FindConnection(uint32_t connection)
{
    auto it = m_Connections.find(connection);
    return it == m_Connections.end() ? nullptr : it->second.get();
}

// ---- Steam callbacks ------------------------------------------------------------------

void Server::OnPolicyResponse(steam::PolicyResponse* response)
{
    steam::GameServer* gs = steam::SteamGameServer();
    const unsigned long long id = gs ? static_cast<unsigned long long>(gs->GetSteamID()) : 0ull;
    if (response->secure)
        Log(KelvoLog::Success, "Server successfully connected to Steam! VAC Secure! (Server SteamID '%llu' - IP '%s')",
            id, m_PublicAddress.c_str());
    else
        Log(KelvoLog::Display,
            "Server successfully connected to Steam! VAC not Secure! (Server SteamID '%llu' - IP '%s')", id,
            m_PublicAddress.c_str());
}

void Server::OnSteamServersConnected(steam::ServersConnected*)
{
    Log(KelvoLog::Verbose, "Server has connected to Steam!");
    SetServerRules();
}

void Server::OnSteamServersDisconnected(steam::ServersDisconnected* disconnected)
{
    Log(KelvoLog::Warning, "Server has been disconnected from Steam! Reason '%d'.", static_cast<int>(disconnected->result));
}

void Server::OnSteamServersConnectFailure(steam::ServerConnectFailure* failure)
{
    Log(KelvoLog::Warning, "Failed to connect to Steam Servers! Reason '%d'. %s", static_cast<int>(failure->result),
        failure->stillRetrying ? "Retrying..." : "");
}

void Server::OnNetConnectionStatusChanged(steam::ConnectionStatusChanged* change)
{
    steam::NetSockets* sockets = steam::SteamGameServerNetworkingSockets();
    if (!sockets)
        return;
    const uint32_t connection = change->connection;
    switch (change->info.state)
    {
    case steam::ConnectionState::Connecting:
    {
        Log(KelvoLog::Verbose, "Connection request from %s.", change->info.description.c_str());
        if (sockets->AcceptConnection(connection) != steam::Result::OK)
        {
            sockets->CloseConnection(connection, 2001, nullptr, false);
            Log(KelvoLog::Warning, "Couldn't accept the connection. (It was already closed?).");
            return;
        }
        if (!sockets->SetConnectionPollGroup(connection, m_PollGroup))
        {
            sockets->CloseConnection(connection, 2001, nullptr, false);
            Log(KelvoLog::Error, "Failed to set poll group. Was it supposed to happen?");
            return;
        }
        char address[48];
        steam::NetUtils::AddressToString(change->info.addressRemote, address, sizeof(address), false);
        auto record = std::make_unique<ServerConnection>();
        record->Connection = connection;
        record->SteamID = change->info.identityRemote.GetSteamID64();
        record->Address = address;
        // A handle that already has a record keeps it.
        m_Connections.emplace(connection, std::move(record));
        OnNewConnection(connection, address);
        break;
    }
    case steam::ConnectionState::ClosedByPeer:
    case steam::ConnectionState::ProblemDetectedLocally:
    {
        auto it = m_Connections.find(connection);
        if (it != m_Connections.end())
        {
            const std::string address = it->second->Address;
            const uint64_t steamId = it->second->SteamID;
            // Records of connections that never got connected are dropped too, so half-open
            // connections never count against the player limit.
            m_Connections.erase(it);
            ForgetLogSource(connection);
            if (change->oldState == steam::ConnectionState::Connected)
            {
                if (!ServerConfig.offline)
                    if (steam::GameServer* gs = steam::SteamGameServer())
                        gs->EndAuthSession(steamId);
                OnPlayerDisconnected(connection, address, change->info.endReason,
                                     change->info.state == steam::ConnectionState::ClosedByPeer
                                         ? "Closed by Peer"
                                         : "Problem Detected Locally",
                                     change->info.description, change->info.endDebug);
            }
        }
        sockets->CloseConnection(connection, 0, nullptr, false);
        break;
    }
    default:
        break;
    }
}

// ---- sending --------------------------------------------------------------------------

void Server::Broadcast(const uint8_t* data, uint32_t size, int32_t flags)
{
    BroadcastExcept(data, size, flags, nullptr, 0);
}

void Server::BroadcastExcept(const uint8_t* data, uint32_t size, int32_t flags, const uint32_t* except,
                             size_t exceptCount)
{
    steam::NetSockets* sockets = steam::SteamGameServerNetworkingSockets();
    if (!sockets)
        return;
    // One packet for every in-game player, handed over under one transport lock. The lists are the
    // calling thread's own (broadcasts come from the main thread and the authority balancer).
    thread_local std::vector<steam::ConnectionHandle> targets;
    thread_local std::vector<steam::Result> results;
    if (!InGameTargets(targets))
        return;
    if (exceptCount != 0)
    {
        const uint32_t* end = except + exceptCount;
        std::erase_if(targets, [&](steam::ConnectionHandle handle) { return std::find(except, end, handle) != end; });
        if (targets.empty())
            return;
    }
    results.assign(targets.size(), steam::Result::OK);
    sockets->SendMessageToConnections(targets.data(), static_cast<int>(targets.size()), data, size, flags,
                                      results.data());
    m_BroadcastMessages.fetch_add(targets.size(), std::memory_order_relaxed);
    ReportBroadcastErrors(targets, results, size);
}

void Server::BroadcastAll(const Message* messages, size_t count)
{
    steam::NetSockets* sockets = steam::SteamGameServerNetworkingSockets();
    if (!sockets || count == 0)
        return;
    thread_local std::vector<steam::ConnectionHandle> targets;
    thread_local std::vector<steam::Result> results;
    thread_local std::vector<steam::NetSockets::Outgoing> outgoing;
    if (!InGameTargets(targets))
        return;
    outgoing.clear();
    uint32_t size = 0;
    for (size_t i = 0; i < count; ++i)
    {
        outgoing.push_back({messages[i].data, messages[i].size, static_cast<int>(messages[i].flags)});
        size += messages[i].size;
    }
    results.assign(targets.size(), steam::Result::OK);
    sockets->SendMessagesToConnections(targets.data(), static_cast<int>(targets.size()), outgoing.data(),
                                       static_cast<int>(outgoing.size()), results.data());
    m_BroadcastMessages.fetch_add(targets.size() * count, std::memory_order_relaxed);
    ReportBroadcastErrors(targets, results, size);
}

bool Server::InGameTargets(std::vector<steam::ConnectionHandle>& targets) const
{
    targets.clear();
    for (const auto& [handle, record] : m_Connections)
        if (record->InGame)
            targets.push_back(handle);
    return !targets.empty();
}

void Server::ReportBroadcastErrors(const std::vector<steam::ConnectionHandle>& targets,
                                   const std::vector<steam::Result>& results, uint32_t size)
{
    for (size_t i = 0; i < targets.size(); ++i)
        if (results[i] != steam::Result::OK && results[i] != steam::Result::NoConnection)
            Log(KelvoLog::Error, "Error sending message - Code: %d. Size: %d. Client: %u! Was it supposed to happen?!",
                static_cast<int>(results[i]), static_cast<int>(size), static_cast<unsigned>(targets[i]));
}

int32_t Server::SendToClient(uint32_t connection, const uint8_t* data, uint32_t size, int32_t flags)
{
    steam::NetSockets* sockets = steam::SteamGameServerNetworkingSockets();
    if (!sockets)
        return 0;
    const auto result = sockets->SendMessageToConnection(connection, data, size, flags, nullptr);
    if (result != steam::Result::OK && result != steam::Result::NoConnection)
    {
        Log(KelvoLog::Error, "Error sending message - Code: %d. Size: %d. Client: %u! Was it supposed to happen?!",
            static_cast<int>(result), static_cast<int>(size), static_cast<unsigned>(connection));
        return 0;
    }
    return static_cast<int32_t>(result);
}

void Server::KickPlayer(uint32_t connection, const std::string& reason)
{
    auto it = m_Connections.find(connection);
    if (it == m_Connections.end())
        return;
    const std::string address = it->second->Address;
    if (!ServerConfig.offline)
        if (steam::GameServer* gs = steam::SteamGameServer())
            gs->EndAuthSession(it->second->SteamID);
    m_Connections.erase(it);
    ForgetLogSource(connection);
    OnPlayerDisconnected(connection, address, 1002, "Kicked", "", reason);
    if (steam::NetSockets* sockets = steam::SteamGameServerNetworkingSockets())
        sockets->CloseConnection(connection, 1002, reason.c_str(), false);
}

// ---- the loop ---------------------------------------------------------------------------

void Server::ReceiveMessages()
{
    steam::NetSockets* sockets = steam::SteamGameServerNetworkingSockets();
    if (!sockets)
        return;
    // Take what the transport holds (up to a multiple of the budget) into per-connection queues,
    // then handle them in turns within the budget: the tick comes after every pass, whatever
    // the clients send.
    const int64_t receiveStart = NowNanoseconds();
    struct Timed
    {
        int64_t start;
        int64_t& out;
        ~Timed() { out = NowNanoseconds() - start; }
    } timed{receiveStart, m_LastReceiveNs};
    m_Received.BeginPass();
    steam::NetMessage* batch[64];
    while (const uint32_t want = m_Received.PullBatch(64))
    {
        const int count = sockets->ReceiveMessagesOnPollGroup(m_PollGroup, batch, static_cast<int>(want));
        if (count < 0)
        {
            Log(KelvoLog::Error, "Error checking for messages. Maybe the Connection Handle wasn't yet established.");
            break;
        }
        for (int i = 0; i < count; ++i)
            m_Received.Hold(batch[i]);
        if (static_cast<uint32_t>(count) < want)
            break;
    }
    m_Received.Drain(
        [this](steam::NetMessage& message) {
            ServerConnection* record = FindConnection(message.connection);
            if (record == nullptr)
                return;
            // What this message makes the server log counts against its sender.
            ScopedLogSource source(message.connection);
            OnMessage(*record, message.Bytes(), message.size);
        },
        [] { return !g_IsStopping.load(); });
    for (const FairReceiveQueue::Offender& offender :
         m_Received.EndPass([this](uint32_t connection) { return FindConnection(connection) != nullptr; }))
        CloseFlooder(offender.Connection, offender.HeldBytes, offender.HeldMessages);
    ReportSuppressedLogLines();
}

void Server::RecordPassTimes(bool on)
{
    std::lock_guard lock(m_PassLock);
    m_PassTimesMs.clear();
    m_RecordPasses = on;
}

std::vector<double> Server::TakePassTimesMs()
{
    std::lock_guard lock(m_PassLock);
    std::vector<double> out;
    out.swap(m_PassTimesMs);
    return out;
}

void Server::CloseFlooder(uint32_t connection, uint64_t heldBytes, size_t heldMessages)
{
    const ServerConnection* record = FindConnection(connection);
    Log(KelvoLog::Warning,
        "Closing connection %u (%s): it kept sending more than the server takes in per tick (%llu messages, %llu "
        "bytes waiting).",
        static_cast<unsigned>(connection), record ? record->Address.c_str() : "", static_cast<unsigned long long>(heldMessages),
        static_cast<unsigned long long>(heldBytes));
    KickPlayer(connection, "Too many messages");
}

void Server::UpdateConnectionStatuses()
{
    steam::NetSockets* sockets = steam::SteamGameServerNetworkingSockets();
    if (!sockets)
        return;
    for (auto& [handle, record] : m_Connections)
        sockets->GetQuickConnectionStatus(handle, &record->QuickStatus);
}

void Server::RunPassPrologue()
{
    ReceiveMessages();
    steam::GameServerRunCallbacks();
    ProcessConsoleInput();
    UpdateConnectionStatuses();
}

void Server::EndPass()
{
    // The state relays held during the pass (the latest value of each), then everything this pass
    // queued leaves now, in as few datagrams as the transport can make. The transport's own thread
    // writes the datagrams, so this thread can sleep while they go out.
    FlushCoalescedRelays();
    if (steam::NetSockets* sockets = steam::SteamGameServerNetworkingSockets())
        sockets->HandOffPendingMessages();
}

void Server::MainLoop()
{
    float delta = static_cast<float>(m_TickPeriod) / 1000.0f;
    int32_t sleepMicros = 0;
    int64_t last = NowNanoseconds();
    int64_t now = last;
    g_StopTakenUp = false;
    g_ConsoleStopAsked = false;
    g_MainLoopRunning = true;
    SetRelayCoalescing(true);
    // The loop's thread makes and frees most of the server's blocks: it hands its cache of freed
    // blocks back before each give-back of the heap.
    HeapTrimServer trimServer;
    while (!g_IsStopping)
    {
        const int64_t passStart = NowNanoseconds();
        RunPassPrologue();
        Tick(delta);
        EndPass();
        trimServer.ServeHeapTrim();
        const int64_t passNs = NowNanoseconds() - passStart;
        // The next receive step gets what the period leaves after the rest of this pass.
        m_Received.FitToPass(std::chrono::milliseconds(m_TickPeriod), std::chrono::nanoseconds(passNs - m_LastReceiveNs));
        if (m_RecordPasses.load(std::memory_order_relaxed))
        {
            std::lock_guard lock(m_PassLock);
            m_PassTimesMs.push_back(static_cast<double>(passNs) / 1e6);
        }
        PaceTick(delta, sleepMicros, last, now, m_TickPeriod);
        std::this_thread::sleep_for(std::chrono::microseconds(sleepMicros));
    }
    // From here on (the shutdown) relays go out as they are made.
    SetRelayCoalescing(false);
    FlushCoalescedRelays();
    g_StopTakenUp = true;
    g_MainLoopRunning = false;
    g_ConsoleStopAsked = false;
}

void Server::TakeUpConsoleStop()
{
    if (g_MainLoopRunning)
        g_ConsoleStopAsked = true;
    ArmStopWatchdog();
}

void Server::ArmStopWatchdog()
{
    // Only a running main loop can take a stop up; one watchdog per run is enough.
    if (!g_MainLoopRunning || g_StopWatchdogArmed.exchange(true))
        return;
    std::thread([] {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kStopTakeUpMs);
        while (!g_StopTakenUp && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        if (g_StopTakenUp)
        {
            g_StopWatchdogArmed = false;
            return;
        }
        // The main thread is stuck (a script that never returns, most likely): say where, then end
        // the process like the forced stop, since the main thread will never run the shutdown.
        const std::string activity = DescribeMainActivity();
        Log(KelvoLog::Error, "The stop request was not taken up within %d seconds: the main thread is running %s.",
            kStopTakeUpMs / 1000, activity.empty() ? "no package event" : activity.c_str());
        Log(KelvoLog::Warning, "Closing the Server with anger and hate!");
        Log(KelvoLog::Warning, "Server was abruptly pwned in Sodom and Gomorrah style!");
        g_LogSynchronous = true;
        FlushAllLogLines();
        kelvo::platform::os::EndProcessAsForcedStop();
    }).detach();
}

// ---- stop and shutdown ----------------------------------------------------------------------

void Server::Stop(bool force)
{
    g_IsStopping = true;
    if (!force)
    {
        ArmStopWatchdog();
        return;
    }
    g_ForceStop = true;
    // The terminal went away. The main thread owns the world and every script, so it performs
    // the shutdown; this thread only waits for it, for a bounded time, before the process ends.
    Log(KelvoLog::Warning, "Closing the Server with anger and hate!");
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kForceStopWaitMs);
    while (!m_ShutdownFinished && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    Log(KelvoLog::Warning, "Server was abruptly pwned in Sodom and Gomorrah style!");
}

void Server::Shutdown()
{
    Log(KelvoLog::Display, "Closing connections...");
    steam::GameServer* gs = steam::SteamGameServer();
    steam::NetSockets* sockets = steam::SteamGameServerNetworkingSockets();
    if (gs)
        gs->SetAdvertiseServerActive(false);
    m_Received.Clear();
    // Each player leaves through the same road as a disconnect, so its controller and script
    // object are released like any other player's.
    std::vector<uint32_t> handles;
    handles.reserve(m_Connections.size());
    for (const auto& [handle, record] : m_Connections)
        handles.push_back(handle);
    for (uint32_t handle : handles)
    {
        auto it = m_Connections.find(handle);
        if (it == m_Connections.end())
            continue;
        const std::string address = it->second->Address;
        Log(KelvoLog::Debug, "Closing connections for Player '%s' (%s)...", LogText(it->second->PlayerName).c_str(),
            address.c_str());
        if (!ServerConfig.offline && gs)
            gs->EndAuthSession(it->second->SteamID);
        m_Connections.erase(it);
        OnPlayerDisconnected(handle, address, 1002, "Server Shutdown", "", "Server Shutdown");
        ForgetLogSource(handle);
        if (sockets)
            sockets->CloseConnection(handle, 1002, "Server Shutdown", false);
    }
    m_Connections.clear();
    if (sockets)
    {
        sockets->CloseListenSocket(m_ListenSocket);
        m_ListenSocket = 0;
        sockets->DestroyPollGroup(m_PollGroup);
        m_PollGroup = 0;
    }
    Log(KelvoLog::Verbose, "Killing SteamGameServer...");
    if (gs)
        gs->LogOff();
    steam::GameServerShutdown();
}

void NetworkDebugOutput(int detailLevel, const char* text)
{
    // The layer's warnings are all about peers (turned away, silent, sending garbage): an operator
    // whose slots are being taken must see them at the default level. The layer limits their rate.
    const int level = detailLevel == 1 || detailLevel == 2 ? KelvoLog::Error
                      : detailLevel == 3                   ? KelvoLog::Debug
                      : detailLevel == 4                   ? KelvoLog::Warning
                                                           : KelvoLog::Verbose;
    Log(level, "[network] %s", text ? text : "");
}

} // namespace kelvo::network

namespace kelvo::network
{
namespace
{
void SteamDebugHook(kelvo::steam::DebugLevel level, const char* text)
{
    NetworkDebugOutput(static_cast<int>(level), text);
}
} // namespace

void InstallNetworkDebugOutput()
{
    steam::NetworkingUtils().SetDebugOutputFunction(steam::DebugLevel::Msg, SteamDebugHook);
}

void Server::Run(const std::string& ip, uint16_t port)
{
    Log(KelvoLog::Display, "kelvo world dedicated server - version %s", kServerVersionText);
    g_IsStopping = false;
    g_StopHandlersRunning = false;
    g_StopHandlerRequestsEnded = false;
    m_ShutdownFinished = false;
    m_StartFailed = false;
    // A stop signal that came while the settings were read has nobody else to take it up.
    const bool stopAskedEarly = TakeStopRequestedBeforeRun();
    if (stopAskedEarly)
    {
        Log(KelvoLog::Display, "A stop was requested while the server was starting: it stops once started.");
        g_IsStopping = true;
    }

    // The console is read from the start on, so that a "stop" typed while content loads (a store
    // that answers slowly, or not at all) ends the start as a stop signal does. Other lines wait in
    // the queue for the main loop.
    m_Starting = true;
    if (m_InputSwitch)
        StartConsoleThread();

    Initialize();

    if (steam::GameServer* gs = steam::SteamGameServer())
    {
        gs->SetModDir("kelvo-world");
        gs->SetProduct("kelvo-world");
        gs->SetGameDescription("kelvo world server");
        gs->SetDedicatedServer(true);
        Log(KelvoLog::Verbose, "Connecting anonymously to Steam Public...");
        gs->LogOnAnonymous();
    }
    else
    {
        Log(KelvoLog::Error, "Failed to retrieve Steam Game Server.");
        std::this_thread::sleep_for(std::chrono::seconds(2));
    }

    InstallNetworkDebugOutput();

    if (steam::NetSockets* sockets = steam::SteamGameServerNetworkingSockets())
    {
        steam::NetAddress address;
        steam::NetUtils::ParseAddress(&address, ip.c_str());
        address.port = port;
        Log(KelvoLog::Verbose, "Initializing Network Listen Sockets...");
        const ConnectionSlots slots = SlotsFor(ServerConfig.max_players, g_MaxPendingConnections.load());
        const steam::ConfigValue options[] = {
            {steam::ConfigKey::SendRateMin, 8388608},
            {steam::ConfigKey::SendRateMax, 16777216},
            {steam::ConfigKey::SendBufferSize, 16777216},
            {steam::ConfigKey::TimeoutInitial, 300000},
            {steam::ConfigKey::MaxConnectionsPerAddress, ServerConfig.max_connections_per_address},
            {steam::ConfigKey::MaxConnections, slots.total},
            {steam::ConfigKey::MaxPendingConnections, slots.pending},
        };
        m_ListenSocket = sockets->CreateListenSocketIP(address, static_cast<int>(std::size(options)), options);
        m_PollGroup = sockets->CreatePollGroup();
        if (m_ListenSocket == 0)
        {
            // Without a listen socket no player can ever join: stop instead of idling unreachable.
            Log(KelvoLog::Error, "Failed to open the listen socket on '%s' port %d. Closing the server...", ip.c_str(),
                static_cast<int>(port));
            m_StartFailed = true;
            Stop(false);
        }
    }

    StartWorkers();

    // From here a typed "stop" is queued for the loop like every other line.
    m_Starting = false;
    MainLoop();

    if (m_ConsoleThread && m_ConsoleThread->joinable())
    {
        Log(KelvoLog::Verbose, "Waiting HandleConsoleInputThread to stop...");
        WakeConsoleThread();
        m_ConsoleThread->join();
    }

    // A forced stop waits for this same shutdown on its own thread (see Stop).
    Log(KelvoLog::Display, "Closing the server with love and peace...");
    g_StopHandlersRunning = true;
    StopWorkers();
    g_StopHandlersRunning = false;
    Shutdown();
    Log(KelvoLog::Display, "Server was successfully closed with passion!");
    m_ShutdownFinished = true;
    // Requests made during this run were taken up by it, not by a next one.
    TakeStopRequestedBeforeRun();
    // A failed start pauses once, at the exit that reports it.
    if (!m_StartFailed)
        std::this_thread::sleep_for(std::chrono::seconds(1));
}

} // namespace kelvo::network
