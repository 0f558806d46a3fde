// The generic game-server host: the Steam game server, its listen socket and poll group, the
// connection records, the console line queue, the main loop and the ordered shutdown.
#pragma once

#include "foundation/RateLimiter.h"
#include "network/PacketBuffer.h"
#include "network/ReceiveBudget.h"
#include "platform/steam/Callbacks.h"
#include "platform/steam/SteamTypes.h"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

// The server is stopping: set once by a stop request, read by every thread.
extern std::atomic<bool> g_IsStopping;
// The stop came from the forced path (the terminal went away).
extern std::atomic<bool> g_ForceStop;
// Whether a stop ends an outgoing request under way (a script's, the store's). A request made before
// the stop runs its handlers ends as soon as a stop is asked: by a signal, or by a "stop" typed at
// the console while a request holds the tick and the line still waits in the queue. A request made
// by those handlers ("Stop", each package's "Unload": a flush on unload) is carried out within its
// own bounds; only a second stop request or the forced stop ends it.
bool StopAbandonsRequest(bool madeByStopHandlers);
// Whether the stop is running the script handlers right now (main thread's shutdown, before the
// packages are gone).
bool StopHandlersRunning();
// A stop asked again from outside while the handlers run: the requests they wait for end as well.
void EndStopHandlerRequests();
// Connections that have not yet joined (no proven ticket) the game port holds at once; 0: a quarter
// of the player slots, at least kMinPendingConnections. Read when the listen socket opens. Load
// tools that join hundreds of clients at the same moment raise it.
extern std::atomic<int32_t> g_MaxPendingConnections;

namespace kelvo::network
{

// The transport's slots for a player limit: every player, the joining ones up to the pending cap,
// and a few for handshakes still on their way in or out. So joining players never find the slots
// taken by connections that never join.
struct ConnectionSlots
{
    int32_t pending = 0;
    int32_t total = 0;
};
inline constexpr int32_t kMinPendingConnections = 16;
ConnectionSlots SlotsFor(int32_t maxPlayers, int32_t pendingOverride);

// Abstract network host.
class Network
{
public:
    virtual ~Network() = default;
    virtual void ReceiveMessages() = 0;
    virtual void Tick(float seconds) = 0;
};

// Lines about one connection's refused messages, counted per message kind.
using ConnectionReports = RateLimiter<uint8_t>;
inline constexpr int kConnectionReportsPerSecond = 5;

// One record per accepted connection, owned by the server's connection map.
struct ServerConnection
{
    uint32_t Connection = 0; // also the player's id everywhere in the protocol
    uint64_t SteamID = 0;
    kelvo::steam::QuickConnectionStatus QuickStatus;
    std::string Address;       // remote IP without port
    std::string ClientVersion;
    std::string PlayerName;
    std::string AccountId;
    uint8_t InGame = 0;        // broadcasts reach only records with this set
    // Join state (network/Players.h, JoinState): which messages the connection may send now.
    uint8_t JoinState = 0;
    // Lines about this connection's refused messages, per message kind: a few a second, so that a
    // client cannot fill the log.
    ConnectionReports Reports{kConnectionReportsPerSecond, std::chrono::seconds(1)};
    // Chat budget (network/Players.cpp): lines the connection may still send now, refilled with time,
    // and the lines dropped since the last warning about it.
    double ChatAllowance = -1.0;   // < 0: not started (a full burst)
    int64_t ChatRefilledNs = 0;
    int64_t ChatWarnedNs = 0;
    uint32_t ChatDropped = 0;
};

class Server : public Network, public MessageSink
{
public:
    Server();
    ~Server() override;
    Server(const Server&) = delete;
    Server& operator=(const Server&) = delete;

    void ReceiveMessages() override;
    // Asks the main loop to stop. With force (the terminal went away) it also waits, a bounded
    // time, for the main thread to finish the same ordered shutdown: Lua and entity code never
    // run on a second thread.
    virtual void Stop(bool force);
    void Broadcast(const uint8_t* data, uint32_t size, int32_t flags) override;
    void BroadcastAll(const Message* messages, size_t count) override;
    void BroadcastExcept(const uint8_t* data, uint32_t size, int32_t flags, const uint32_t* except,
                         size_t exceptCount) override;
    int32_t SendToClient(uint32_t connection, const uint8_t* data, uint32_t size, int32_t flags) override;
    virtual void KickPlayer(uint32_t connection, const std::string& reason);
    virtual void Run(const std::string& ip, uint16_t port);
    virtual void OnMessage(ServerConnection& record, const uint8_t* data, uint32_t size) = 0;
    virtual void OnPlayerDisconnected(uint32_t connection, const std::string& address, int32_t code,
                                      const std::string& reason, const std::string& description,
                                      const std::string& detail) = 0;
    virtual void OnNewConnection(uint32_t connection, const std::string& address) = 0;
    virtual void StartWorkers() = 0;
    virtual void Initialize() = 0;
    virtual void StopWorkers() = 0;
    virtual void SetServerRules() = 0;
    virtual void HandleConsoleCommand(const std::string& line) = 0;
    virtual void Shutdown();
    virtual void SendServerInfo(uint32_t connection) = 0;
    virtual void ProcessConsoleInput();
    virtual void UpdateConnectionStatuses();

    // Takes the next non-blank console line (trimmed) off the queue.
    bool PopConsoleLine(std::string& line);
    // Appends a line as read (the console reader, and tests). A "stop" is taken up at once by the
    // reading thread (TakeUpConsoleStop), or, while the run is still starting, stops it at once.
    void PushConsoleLine(std::string line);
    // Body of the console reader thread.
    void HandleConsoleInputThread();
    // Starts the console reader thread (when the input switch is on).
    void StartConsoleThread();
    // Ends the console reader's wait (before it is joined).
    static void WakeConsoleThread();

    // One pass of the main loop's work before the tick (receive, callbacks, console, statuses).
    void RunPassPrologue();
    // The end of a pass, after the tick: what the pass sent leaves in one flush.
    void EndPass();
    // The main loop: passes until g_IsStopping is set. Returns when the last pass has ended.
    void MainLoop();

    int32_t GetTickPeriod() const { return m_TickPeriod; }
    void SetTickPeriod(int32_t ms) { m_TickPeriod = ms; }
    bool InputEnabled() const { return m_InputSwitch.load(); }
    void SetInputEnabled(bool on) { m_InputSwitch.store(on); }
    const std::string& PublicAddress() const { return m_PublicAddress; }
    uint32_t ListenSocket() const { return m_ListenSocket; }
    uint32_t PollGroup() const { return m_PollGroup; }
    // The connection map (main thread only).
    std::unordered_map<uint32_t, std::unique_ptr<ServerConnection>>& Connections() { return m_Connections; }
    ServerConnection* FindConnection(uint32_t connection);

    // The receive step's budget per pass (tests narrow it).
    ReceiveBudget& GetReceiveBudget() { return m_Received.Budget(); }
    // Closes a connection that keeps sending more than the receive step takes (a logged kick).
    virtual void CloseFlooder(uint32_t connection, uint64_t heldBytes, size_t heldMessages);

    // Whole pass times (receive step, callbacks, tick and the end-of-pass flush; not the sleep), kept
    // while recording is on, for load tools. Take from any thread.
    void RecordPassTimes(bool on);
    std::vector<double> TakePassTimesMs();
    // Messages handed to the transport for every in-game player, once per recipient (load tools
    // compare what players received with it). Read from any thread.
    uint64_t BroadcastMessages() const { return m_BroadcastMessages.load(std::memory_order_relaxed); }

    // Set by the run when its shutdown has finished (the forced stop waits for it).
    bool ShutdownFinished() const { return m_ShutdownFinished.load(); }
    // Set when the run could not complete its start (its map could not be loaded, or a port it needs
    // could not be bound): it shut down at once, and the start is reported as failed.
    bool StartFailed() const { return m_StartFailed.load(); }

    // How long the forced stop waits for the main thread's shutdown.
    static constexpr int kForceStopWaitMs = 10000;
    // How long a stop request may wait for the main loop to take it up before the process is ended
    // like the forced stop (a script stuck in an endless loop never returns to the loop).
    static constexpr int kStopTakeUpMs = 10000;
    // Starts the watchdog of a stop request while the main loop runs (once per request; any thread).
    static void ArmStopWatchdog();
    // A "stop" read by the console thread while the main loop runs: the line waits in the queue
    // behind the lines typed before it, but a request holding the tick ends at once, and the
    // watchdog counts from now.
    static void TakeUpConsoleStop();

protected:
    // Steam callbacks, delivered on the main thread by the callback pass.
    void OnPolicyResponse(kelvo::steam::PolicyResponse* response);
    void OnSteamServersConnected(kelvo::steam::ServersConnected* connected);
    void OnSteamServersDisconnected(kelvo::steam::ServersDisconnected* disconnected);
    void OnSteamServersConnectFailure(kelvo::steam::ServerConnectFailure* failure);
    void OnNetConnectionStatusChanged(kelvo::steam::ConnectionStatusChanged* change);
    virtual void OnValidateAuthTicketResponse(kelvo::steam::AuthTicketResponse* response) = 0;

    uint32_t m_ListenSocket = 0;
    uint32_t m_PollGroup = 0;
    std::unique_ptr<std::thread> m_ConsoleThread;
    std::mutex m_ConsoleMutex;
    std::deque<std::string> m_ConsoleLines;
    int32_t m_TickPeriod = 33;
    std::atomic<bool> m_InputSwitch{true};
    // From the run's begin until its main loop starts: a "stop" typed meanwhile stops the start at
    // once (as a stop signal does) instead of waiting in the queue for a loop that is not there yet.
    std::atomic<bool> m_Starting{false};
    std::string m_PublicAddress;
    std::unordered_map<uint32_t, std::unique_ptr<ServerConnection>> m_Connections;
    std::atomic<bool> m_ShutdownFinished{false};
    std::atomic<bool> m_StartFailed{false};
    // Received messages waiting for their turn (main thread).
    FairReceiveQueue m_Received;
    int64_t m_LastReceiveNs = 0;   // how long the last receive step took
    std::atomic<bool> m_RecordPasses{false};
    std::atomic<uint64_t> m_BroadcastMessages{0};
    std::mutex m_PassLock;
    std::vector<double> m_PassTimesMs;   // m_PassLock

private:
    // The connections of every in-game player; false when there is none.
    bool InGameTargets(std::vector<kelvo::steam::ConnectionHandle>& targets) const;
    static void ReportBroadcastErrors(const std::vector<kelvo::steam::ConnectionHandle>& targets,
                                      const std::vector<kelvo::steam::Result>& results, uint32_t size);
    template <class P> using Member = kelvo::steam::CallbackMember<Server, P>;
    std::unique_ptr<Member<kelvo::steam::PolicyResponse>> m_CbPolicy;
    std::unique_ptr<Member<kelvo::steam::ServersConnected>> m_CbConnected;
    std::unique_ptr<Member<kelvo::steam::ServersDisconnected>> m_CbDisconnected;
    std::unique_ptr<Member<kelvo::steam::ServerConnectFailure>> m_CbConnectFailure;
    std::unique_ptr<Member<kelvo::steam::ConnectionStatusChanged>> m_CbStatus;
    std::unique_ptr<Member<kelvo::steam::AuthTicketResponse>> m_CbAuth;
    void ForwardAuthResponse(kelvo::steam::AuthTicketResponse* response) { OnValidateAuthTicketResponse(response); }
};

// Logs the transport layer's diagnostics with the "[network] %s" format.
void NetworkDebugOutput(int detailLevel, const char* text);
// Routes the game transport's own lines (a bad KELVO_NET_THREADS, a port it cannot bind, peers it
// turns away) into the server's log; installed before the transport starts, so none is lost.
void InstallNetworkDebugOutput();

} // namespace kelvo::network
