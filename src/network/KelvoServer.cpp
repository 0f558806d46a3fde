// KelvoServer: settings, worker threads, the tick and its pending work, the chat broadcast.
#include "network/KelvoServer.h"

#include "content/AssetPack.h"
#include "entities/TriggerOverlaps.h"
#include "foundation/Globals.h"
#include "foundation/Log.h"
#include "foundation/ServerConfig.h"
#include "network/AuthorityBalancer.h"
#include "network/MessageKinds.h"
#include "network/Players.h"
#include "network/Seams.h"
#include "packages/KelvoPackage.h"
#include "packages/PackageList.h"
#include "platform/steam/GameServer.h"

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <functional>
#include <thread>

kelvo::network::KelvoServer* g_Server = nullptr;
std::atomic<uint32_t> g_HostClient{0};

namespace kelvo::network
{
using kelvo::scripting::ScriptValue;
namespace steam = kelvo::steam;

namespace
{
std::mutex g_SleepLock;
std::condition_variable g_SleepWake;
} // namespace

void SleepUnlessStopping(int ms)
{
    // Worker periods are long (up to a second); the stop wakes the sleepers (WakeSleepers), so
    // they are joined at once without waking in slices meanwhile.
    std::unique_lock lock(g_SleepLock);
    g_SleepWake.wait_for(lock, std::chrono::milliseconds(ms), [] { return g_IsStopping.load(); });
}

void WakeSleepers()
{
    {
        std::lock_guard lock(g_SleepLock);
    }
    g_SleepWake.notify_all();
}

KelvoServer::KelvoServer()
{
    g_Network = this;
}

KelvoServer::~KelvoServer()
{
    if (g_Server == this)
        g_Server = nullptr;
    JoinWorkersAfterFailure();
}

void KelvoServer::Run(const std::string& ip, uint16_t port)
{
    g_LogWarnings = true;
    g_LogSynchronous = false;
    g_LogDebug = ServerConfig.log_level != 1;
    g_LogVerbose = ServerConfig.log_level != 1 && ServerConfig.log_level != 2;
    m_TickPeriod = ServerConfig.tick_rate;
    m_Heartbeat = kHeartbeatSeconds;
    m_InputSwitch = ServerConfig.enables_input;
    Server::Run(ip, port);
}

void KelvoServer::Initialize()
{
    if (!m_LogThread)
        m_LogThread = std::make_unique<std::thread>([this] { HandleLogThread(); });
    Log(KelvoLog::Display, "Starting Server at Port: %d. Version: %s. Map: '%s'%s.", static_cast<int>(ServerConfig.port),
        kServerVersionText, ServerConfig.map.c_str(), ServerConfig.offline ? ". Offline Mode" : "");
    // A map that cannot load fails the start like a port that cannot be bound (the stop was asked).
    if (!Hooks().LoadPackagesAndAssets())
        m_StartFailed = true;
}

void KelvoServer::StartWorkers()
{
    // A failed start only shuts down: nothing to serve, no "Start" for scripts.
    if (m_StartFailed)
        return;
    if (!m_AuthorityThread)
        m_AuthorityThread = std::make_unique<std::thread>([this] { HandleNetworkingAuthorityThread(); });
    if (!m_TriggerThread)
        m_TriggerThread = std::make_unique<std::thread>([this] { HandleTriggerThread(); });
    // Without its file server no client can download what joining needs: the start fails as it
    // does for a taken game port, instead of running a server nobody can join.
    if (!Hooks().StartHttpServer(ServerConfig.ip, static_cast<uint16_t>(ServerConfig.port)))
    {
        Log(KelvoLog::Error, "The HTTP file server could not start on port %d. Closing the server...",
            static_cast<int>(ServerConfig.port));
        m_StartFailed = true;
        Stop(false);
        return;
    }
    m_HttpServerStarted = true;
    Hooks().FireServerEvent("Start", {});
}

void KelvoServer::StopWorkers()
{
    // A file server that never started has nothing to close (its stop would report a fault).
    if (m_HttpServerStarted)
        Hooks().StopHttpServer();
    m_HttpServerStarted = false;
    Hooks().FireServerEvent("Stop", {});
    Hooks().UnloadAllPackages();
    struct Worker
    {
        std::unique_ptr<std::thread>& thread;
        const char* name;
    } workers[] = {
        {m_TriggerThread, "HandleTriggerThread"},
        {m_AuthorityThread, "HandleNetworkingAuthorityThread"},
        {m_LogThread, "HandleLogThread"},
    };
    // The disconnect hand-overs still running are joined first (they hold the registry locks).
    JoinAuthorityHandOvers();
    WakeSleepers();
    WakeLogWriter();
    for (auto& w : workers)
    {
        if (w.thread && w.thread->joinable())
        {
            Log(KelvoLog::Verbose, "Waiting %s to stop...", w.name);
            w.thread->join();
        }
        Log(KelvoLog::Verbose, "Stopped %s...", w.name);
    }
}

void KelvoServer::SetServerRules()
{
    steam::GameServer* gs = steam::SteamGameServer();
    if (gs)
        m_PublicAddress = gs->GetPublicIPText();
    if (gs && ServerConfig.announce)
    {
        const std::vector<KelvoPackage*> packages = GetLoadedPackages();
        gs->SetAdvertiseServerActive(true);
        gs->SetMaxPlayerCount(ServerConfig.max_players);
        gs->SetPasswordProtected(!ServerConfig.password.empty());
        gs->SetMapName(ServerConfig.map.c_str());
        gs->SetServerName(ServerConfig.name.c_str());
        gs->SetKeyValue("Description", ServerConfig.description.c_str());
        gs->SetKeyValue("Version", kServerVersionText);
        gs->SetKeyValue("FilesTotalSize", std::to_string(TotalDownloadSize).c_str());
        const std::string gameMode =
            !ServerConfig.game_mode.empty() ? ServerConfig.game_mode : !packages.empty() ? packages.front()->GetName() : "unknown";
        gs->SetKeyValue("GameMode", gameMode.c_str());
        gs->SetKeyValue("Logo", ServerConfig.logo.c_str());
        gs->SetKeyValue("Packages", JoinLoadedPackageNames().c_str());
        gs->SetKeyValue("AssetPacks", JoinLoadedAssetPackNames().c_str());
    }
    BuildServerInfo();
}

void KelvoServer::JoinWorkersAfterFailure()
{
    bool joined = false;
    for (auto* thread : {&m_TriggerThread, &m_AuthorityThread, &m_LogThread})
        if (*thread && (*thread)->joinable())
        {
            g_IsStopping = true;
            WakeSleepers();
            WakeLogWriter();
            (*thread)->join();
            joined = true;
        }
    if (joined)
    {
        g_LogSynchronous = true;
        FlushAllLogLines();
    }
}

// ---- worker threads -------------------------------------------------------------------------

void KelvoServer::HandleLogThread()
{
    while (!g_IsStopping)
    {
        // Asleep until a line comes (or the stop wakes it); then everything queued is written at
        // once, and a short pause lets a burst gather before the next batch. An idle log wakes
        // only every few seconds.
        WaitForLogLines(5000);
        if (FlushQueuedLogLines() > 0)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    g_LogSynchronous = true;
    FlushAllLogLines();
    Log(KelvoLog::Verbose, "Finished HandleLogThread!");
}

void KelvoServer::HandleNetworkingAuthorityThread()
{
    Log(KelvoLog::Verbose, "Starting Thread to handle networking authorities...");
    while (!g_IsStopping)
    {
        // Marks a pass due; the main loop runs it between ticks (it moves entities the tick owns).
        RequestAuthorityPass();
        SleepUnlessStopping(1000);
    }
    Log(KelvoLog::Verbose, "Finished HandleNetworkingAuthorityThread!");
}

void KelvoServer::HandleTriggerThread()
{
    Log(KelvoLog::Verbose, "Starting Thread to handle Trigger...");
    while (!g_IsStopping)
    {
        kelvo::entities::CheckTriggerOverlaps();
        SleepUnlessStopping(100);
    }
    Log(KelvoLog::Verbose, "Finished HandleTriggerThread!");
}

// ---- messages -------------------------------------------------------------------------------

void KelvoServer::OnMessage(ServerConnection& record, const uint8_t* data, uint32_t size)
{
    HandlePacket(record.Connection, data, size);
}

void KelvoServer::HandleSignal(uint32_t connection, uint8_t signalType, NetReader& payload)
{
    // The join sequence's signals, chat, small files and host console lines (network/Players.cpp).
    HandlePlayerSignal(*this, connection, signalType, payload);
}

void KelvoServer::BroadcastChat(int32_t flags, uint8_t header0, uint8_t header1, const std::string& message,
                                uint32_t sender)
{
    OutgoingMessage msg;
    NetWriter& w = msg.Writer();
    w.WriteU8(header0);
    w.WriteU8(header1);
    w.WriteString(message);
    w.WriteU32(sender);
    msg.Broadcast(flags);
}

void ForwardLogEntry(const std::string& line, int level)
{
    g_InLogEntryCallback = true;
    Hooks().FireServerEvent("LogEntry", {ScriptValue::String(line), ScriptValue::Integer(level)});
    g_InLogEntryCallback = false;
    const uint32_t host = g_HostClient.load();
    if (host == 0)
        return;
    OutgoingMessage msg;
    NetWriter& w = msg.Writer();
    w.WriteU8(static_cast<uint8_t>(KelvoPacketType::Signal));
    w.WriteU8(static_cast<uint8_t>(KelvoPacketSignalType::LogEntry));
    w.WriteString(line);
    w.WriteI32(level);
    msg.SendTo(host, kSendReliable);
}

// ---- the tick -------------------------------------------------------------------------------

void KelvoServer::ChangeMap()
{
    // Closing every connection, rebuilding the world (network/Players.cpp); the request is
    // always consumed so it is not repeated every tick.
    PerformMapChange(*this);
}

void KelvoServer::Tick(float seconds)
{
    KelvoNetworkBase::Tick(seconds);
    // Authority hand-overs of players who left, and the balancer's pass when its thread marked one.
    RunPendingAuthorityWork();
    // One argument list for every tick, so firing "Tick" allocates nothing.
    static std::vector<ScriptValue> tickArguments(1);
    tickArguments[0] = ScriptValue::Number(static_cast<double>(seconds));
    Hooks().FireServerEvent("Tick", tickArguments);
    Hooks().TickPackages(seconds);
    FlushLogEntries([](const std::string& line, int level) {
        if (Hooks().ForwardLogEntry)
            Hooks().ForwardLogEntry(line, level);
        else
            ForwardLogEntry(line, level);
    });

    if (ServerConfig.local_server)
    {
        const float left = m_Heartbeat.fetch_sub(seconds) - seconds;
        if (left <= 0.0f)
        {
            Log(KelvoLog::Error, "Closing server as it stopped receiving Client's Heartbeat, did the client crashed?");
            Stop(false);
            return;
        }
    }

    if (!PendingMap.empty())
        ChangeMap();

    // Each list is emptied from the front; a load or reload list that was not empty sends the
    // scripting-files requirements once, even when no package changed.
    auto drain = [](std::vector<std::string>& names, bool wantLoaded, const std::function<void(const std::string&)>& act) {
        const bool any = !names.empty();
        while (!names.empty())
        {
            const std::string name = names.front();
            names.erase(names.begin());
            if (Hooks().IsPackageLoaded(name) == wantLoaded)
                act(name);
        }
        return any;
    };
    drain(PendingUnloads, true, Hooks().UnloadPackage);
    if (drain(PendingLoads, false, [](const std::string& name) { Hooks().LoadPackage(name); }))
        Hooks().SendScriptingFilesRequirements();
    if (drain(PendingReloads, true, Hooks().ReloadPackage))
        Hooks().SendScriptingFilesRequirements();
}

} // namespace kelvo::network
