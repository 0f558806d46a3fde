// KelvoServer: the game's server on the generic host. It applies the settings, runs the worker
// threads, ticks the world, executes console commands and owns the pending package and map work.
#pragma once

#include "network/KelvoNetworkBase.h"
#include "network/Server.h"

#include <atomic>
#include <cstdint>
#include <deque>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace kelvo::network
{

class KelvoServer : public Server, public KelvoNetwork<KelvoServer>
{
public:
    KelvoServer();
    ~KelvoServer() override;

    // ---- host slots ----
    void Tick(float seconds) override;
    void Run(const std::string& ip, uint16_t port) override;
    void OnMessage(ServerConnection& record, const uint8_t* data, uint32_t size) override;
    void StartWorkers() override;
    void Initialize() override;
    void StopWorkers() override;
    void HandleConsoleCommand(const std::string& line) override;
    void SetServerRules() override;
    // Prepares the server information message (with the current public address).
    virtual void BuildServerInfo();

    // ---- the join road and the players' levers (network/Players.cpp) ----
    void OnNewConnection(uint32_t connection, const std::string& address) override;
    void OnPlayerDisconnected(uint32_t connection, const std::string& address, int32_t code,
                              const std::string& reason, const std::string& description,
                              const std::string& detail) override;
    void SendServerInfo(uint32_t connection) override;
    // Connections past identification (informed, in game or ready): what the player limit counts.
    int32_t JoinedPlayers() const;
    bool AcceptsMessage(uint32_t connection, uint8_t kind) override;
    std::optional<kelvo::scripting::ScriptValue> RemoteEventPlayer(uint32_t connection, const std::string& name) override;
    virtual void OnPlayerConnecting(uint32_t connection, const std::string& name, const std::string& accountId,
                                    const std::string& steamIdText, const std::string& clientVersion,
                                    const std::string& ticket, uint8_t hostFlag);
    virtual bool BeginAuthSession(ServerConnection& record, const std::string& ticket);
    virtual void OnPlayerConnected(uint32_t connection);
    virtual void PlayerReady(uint32_t connection);
    // Kick and ban by player id (the controller's connection); false when that player is gone.
    virtual bool Kick(uint32_t playerId, const std::string& reason);
    virtual bool Ban(uint32_t playerId, const std::string& reason);
    // The server information message as last built (player id field 0).
    const std::vector<uint8_t>& ServerInfoMessage() const { return m_ServerInfo; }

    // ---- network role ----
    bool IsServer() const override { return true; }
    void HandleSignal(uint32_t connection, uint8_t signalType, NetReader& payload) override;

    // Writes {header byte 0, header byte 1, text message, u32 sender} and broadcasts it.
    void BroadcastChat(int32_t flags, uint8_t header0, uint8_t header1, const std::string& message, uint32_t sender);
    // Performs the pending map change (end of a tick).
    virtual void ChangeMap();

    // Bytes of every file clients download from this server (set by the requirements rebuild).
    uint64_t TotalDownloadSize = 0;

    // ---- pending work (main thread) ----
    std::string PendingMap;
    std::vector<std::string> PendingUnloads;
    std::vector<std::string> PendingLoads;
    std::vector<std::string> PendingReloads;

    // Local-server heartbeat: reset to 30 s by every HTTP "/heartbeat" (any thread).
    void ResetHeartbeat() { m_Heartbeat.store(kHeartbeatSeconds); }
    float Heartbeat() const { return m_Heartbeat.load(); }
    static constexpr float kHeartbeatSeconds = 30.0f;

    // After an exception escaped the run: stops and joins the worker threads, so the queued log
    // lines are written and logging is immediate again before the entry point reports the crash.
    void JoinWorkersAfterFailure();

    // ---- worker threads ----
    void HandleLogThread();
    void HandleNetworkingAuthorityThread();
    void HandleTriggerThread();

protected:
    void OnValidateAuthTicketResponse(kelvo::steam::AuthTicketResponse* response) override;

private:
    std::atomic<float> m_Heartbeat{0.0f};
    std::vector<uint8_t> m_ServerInfo;
    std::unique_ptr<std::thread> m_AuthorityThread;
    std::unique_ptr<std::thread> m_LogThread;
    std::unique_ptr<std::thread> m_TriggerThread;
    // Whether this run started the HTTP file server (main thread): only then does its stop close it.
    bool m_HttpServerStarted = false;
};

// Forwards one queued log entry: the "LogEntry" event (its own lines are not forwarded again)
// and, when there is a host client, signal 13 to it.
void ForwardLogEntry(const std::string& line, int level);

// Sleeps up to `ms` milliseconds, waking early once the server is stopping (worker threads).
void SleepUnlessStopping(int ms);
// Wakes every SleepUnlessStopping at once (after g_IsStopping was set).
void WakeSleepers();

} // namespace kelvo::network

// The one server object (never destroyed while the process runs); null before the start.
extern kelvo::network::KelvoServer* g_Server;
// Connection of the host client (may send console lines, receives log lines); 0 when none.
extern std::atomic<uint32_t> g_HostClient;
