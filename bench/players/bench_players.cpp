// Players load tool, one program in two roles that the script load_test.sh runs in separate
// processes pinned to separate cores (the server's figures must not include its clients' work):
//
//   bench_players --serve [--possessed]
//       starts the server in this process on free loopback ports and prints "listening <address>".
//       Commands on standard input: "record" starts a window, "report <label>" prints the window's
//       pass time (the main loop's whole pass: receive step, tick, end-of-pass flush), tick work
//       (entity tick to package pass), tick period (start to start), this process's CPU
//       use and how long the main loop thread ran and waited for a core, "quit" stops the server. A server that stalls is reported as stalled, with the time
//       since its last tick counted as a period, never as zeros.
//   bench_players --clients N --address A [--first N0] [--possessed]
//       joins N bots (steam ids and names from N0; JOINS_AT_ONCE at a time, each failure printed
//       with its step and reason, tried again up to three times), prints their join times, then each
//       sends a movement-sized method call 30 times a second on an entity it holds authority over
//       (its own controller: camera rotation, 12 + 9 bytes) until SIGUSR1 or SIGTERM. Between
//       SIGUSR2 and SIGUSR1 it counts the calls sent against those asked and what arrived (one
//       "window" line). The bots run on one thread with a socket each and keep nothing of what
//       they receive while playing but its count. With --possessed each player possesses a
//       character of its own (the server hands it over as it joins) and sends movement input
//       instead (MoveForward reliable, SetAxisTurn and SetLocation unreliable, 30 Hz).
//   bench_players --judge PLAYERS [--passes-per-second P]
//       reads the client processes' output on standard input and says whether they held the rate.
#include "foundation/Globals.h"
#include "foundation/InstallSubsystems.h"
#include "foundation/Log.h"
#include "foundation/ServerConfig.h"
#include "foundation/StartServer.h"
#include "foundation/Utils.h"
#include "entities/EntityHooks.h"
#include "entities/EntityRegistry.h"
#include "entities/KelvoClasses.h"
#include "entities/construction/Construction.h"
#include "network/WireForms.h"
#include "network/MessageKinds.h"
#include "platform/steam/Frames.h"
#include "platform/steam/SendBatch.h"
#include "network/KelvoServer.h"
#include "network/Players.h"
#include "network/Seams.h"
#include "tools/testclient/PlayerCommands.h"
#include "tools/testclient/TestClient.h"
#include "tools/testclient/BotSwarm.h"

#include <algorithm>
#include <array>
#include <enet/enet.h>
#include <optional>
#include <sys/wait.h>
#include <arpa/inet.h>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <netinet/in.h>
#include <random>
#include <string>
#include <sys/resource.h>
#include <csignal>
#include <iostream>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

using namespace kelvo::testclient;
using Clock = std::chrono::steady_clock;

namespace
{
std::mutex g_TickLock;
std::vector<double> g_TickWorkMs;
std::vector<double> g_TickPeriodMs;
Clock::time_point g_TickStart;
Clock::time_point g_LastTickStart;
bool g_Recording = false;
bool g_Possessed = false;
std::atomic<bool> g_StopPlaying{false};
std::atomic<pid_t> g_MainLoopThread{0};   // the thread that runs the ticks
std::function<void()> g_TickExtra;         // runs on the main loop thread at each entity tick
std::atomic<uint64_t> g_Calls{0};           // method calls that reached their entity (either path)
// Method ids, read from probe entities before anything starts.
uint8_t kPossess = 0, kMoveForward = 0, kSetAxisTurn = 0, kSetLocation = 0, kSetCameraRotation = 0;
void ReadMethodIds()
{
    // Ids given explicitly, so the probes take nothing from the entity id counter.
    const KelvoPlayerController controller(0xFFFFFF01u);
    const KelvoCharacter character(0xFFFFFF02u);
    kPossess = controller.IdOf(KelvoPlayerController::Method::Possess);
    kSetCameraRotation = controller.IdOf(KelvoPlayerController::Method::SetCameraRotation);
    kMoveForward = character.KelvoCharacter::IdOf(KelvoCharacter::Method::MoveForward);
    kSetAxisTurn = character.KelvoCharacter::IdOf(KelvoCharacter::Method::SetAxisTurn);
    kSetLocation = character.KelvoActor::IdOf(KelvoActor::Method::SetLocation);
}

// On the main thread, in the entity tick: every player without a character gets one of its own
// and possesses it (what a package's "Ready" handler would do).
void PossessForEveryPlayer()
{
    std::vector<KelvoPlayerController*> waiting;
    {
        std::lock_guard<std::recursive_mutex> lock(g_PlayersMutex);
        for (const auto& [id, controller] : g_Players)
            if (controller->GetPawn() == nullptr)
                waiting.push_back(controller);
    }
    for (KelvoPlayerController* controller : waiting)
    {
        auto* character = kelvo::entities::SpawnNetworkEntity<KelvoCharacter>(
            {}, [](KelvoCharacter& c) { kelvo::entities::ConstructWithDefaults(c, kelvo::entities::CharacterSpawn{}); });
        if (character != nullptr)
            controller->Possess(KelvoNetworkEntity{character->GetId()}, 0.0f, 0.0f);
    }
}

// One method call on an entity: the 12-byte header, then the arguments in their wire forms.
template <class... Args> std::vector<uint8_t> MethodCall(uint32_t entity, uint8_t method, const Args&... args)
{
    std::vector<uint8_t> bytes(64);
    kelvo::network::NetWriter w(bytes.data(), bytes.size());
    kelvo::network::WriteMethodCallHeader(w, entity, method);
    (w.WriteValue(args), ...);
    bytes.resize(w.Size());
    return bytes;
}

bool PortFree(uint16_t port, int type)
{
    int fd = ::socket(AF_INET, type, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    const bool ok = ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)) == 0;
    ::close(fd);
    return ok;
}

uint16_t FreePort()
{
    std::mt19937 rng(static_cast<unsigned>(::getpid()) ^ static_cast<unsigned>(Clock::now().time_since_epoch().count()));
    for (;;)
    {
        const uint16_t p = static_cast<uint16_t>(30000 + rng() % 25000);
        if (PortFree(p, SOCK_DGRAM) && PortFree(p, SOCK_STREAM) && PortFree(p + 1, SOCK_DGRAM))
            return p;
    }
}

struct Stats
{
    double median = 0, p99 = 0, max = 0;
};
Stats Summarise(std::vector<double> v)
{
    Stats s;
    if (v.empty())
        return s;
    std::sort(v.begin(), v.end());
    s.median = v[v.size() / 2];
    s.p99 = v[std::min(v.size() - 1, static_cast<std::size_t>(v.size() * 0.99))];
    s.max = v.back();
    return s;
}

double CpuSeconds()
{
    rusage u{};
    ::getrusage(RUSAGE_SELF, &u);
    return u.ru_utime.tv_sec + u.ru_stime.tv_sec + (u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

// Nanoseconds the thread has run and has waited, runnable, for a core (the scheduler's own counts; 0
// and 0 where they cannot be read). A server that waits for cores it shares with other programs
// ticks late however little it has to do: the report says how much of the window went that way.
std::pair<uint64_t, uint64_t> ThreadSchedule(pid_t thread)
{
    unsigned long long run = 0, wait = 0;
    const std::string path = "/proc/self/task/" + std::to_string(thread) + "/schedstat";
    if (FILE* f = std::fopen(path.c_str(), "r"))
    {
        if (std::fscanf(f, "%llu %llu", &run, &wait) != 2)
            run = wait = 0;
        std::fclose(f);
    }
    return {run, wait};
}

uint32_t U32At(const std::vector<uint8_t>& b, std::size_t at)
{
    uint32_t v = 0;
    if (at + 4 <= b.size())
        std::memcpy(&v, b.data() + at, 4);
    return v;
}

// ---------------------------------------------------------------- the server role

// The window's figures. The tick in progress counts as a period of at least the time since it
// started, so a server stuck in one pass shows that time instead of nothing.
void Report(const std::string& label, Clock::time_point windowStart, double cpuAtStart,
            std::pair<uint64_t, uint64_t> scheduleAtStart, const kelvo::steam::sendbatch::Totals& sendsAtStart,
            uint64_t broadcastAtStart)
{
    const auto now = Clock::now();
    std::vector<double> work, period;
    double sinceLastTickMs = 0;
    {
        std::lock_guard lock(g_TickLock);
        g_Recording = false;
        work = g_TickWorkMs;
        period = g_TickPeriodMs;
        const Clock::time_point from = std::max(g_LastTickStart, windowStart);
        sinceLastTickMs = std::chrono::duration<double, std::milli>(now - from).count();
    }
    const double wall = std::chrono::duration<double>(now - windowStart).count();
    const double cpu = CpuSeconds() - cpuAtStart;
    const std::size_t ticks = period.size();
    period.push_back(sinceLastTickMs);
    // The whole pass as the main loop runs it: receive step, tick and the end-of-pass flush.
    std::vector<double> passes = g_Server->TakePassTimesMs();
    g_Server->RecordPassTimes(false);
    const Stats w = Summarise(work), p = Summarise(period), whole = Summarise(passes);
    std::printf("report %s\n", label.c_str());
    std::printf("  ticks started     %zu in %.1f s\n", ticks, wall);
    if (passes.empty())
        std::printf("  pass time ms      none finished: the server is stalled (no pass for %.0f ms)\n",
                    sinceLastTickMs);
    else
        std::printf("  pass time ms      median %8.3f  p99 %8.3f  max %8.3f  (%zu passes)\n", whole.median,
                    whole.p99, whole.max, passes.size());
    if (work.empty())
        std::printf("  tick work ms      none finished: the server is stalled (no tick for %.0f ms)\n",
                    sinceLastTickMs);
    else
        std::printf("  tick work ms      median %8.3f  p99 %8.3f  max %8.3f  (%zu ticks)\n", w.median, w.p99, w.max,
                    work.size());
    std::printf("  tick period ms    median %8.2f  p99 %8.2f  max %8.2f%s\n", p.median, p.p99, p.max,
                ticks == 0 ? "  (stalled: the open tick counts)" : "");
    std::printf("  CPU (server)      %.1f%% of one core\n", wall > 0 ? 100.0 * cpu / wall : 0.0);
    const auto schedule = ThreadSchedule(g_MainLoopThread.load());
    if (wall > 0 && schedule.first > 0)
        std::printf("  main loop thread  ran %.1f%% of the window, waited for a core %.1f%%\n",
                    100.0 * static_cast<double>(schedule.first - scheduleAtStart.first) / (wall * 1e9),
                    100.0 * static_cast<double>(schedule.second - scheduleAtStart.second) / (wall * 1e9));
    // The datagrams the server wrote: how many a second, and how many went a system call.
    const kelvo::steam::sendbatch::Totals sends = kelvo::steam::sendbatch::Read();
    const uint64_t batched = sends.batched - sendsAtStart.batched, calls = sends.calls - sendsAtStart.calls;
    const uint64_t direct = sends.direct - sendsAtStart.direct, refused = sends.refused - sendsAtStart.refused;
    if (wall > 0)
        std::printf("  datagrams sent    %.0f/s, %.0f/s of them in batches (%.1f per system call, %llu refused), "
                    "batching %s\n",
                    static_cast<double>(batched + direct) / wall, static_cast<double>(batched) / wall,
                    calls > 0 ? static_cast<double>(batched) / static_cast<double>(calls) : 0.0,
                    static_cast<unsigned long long>(refused), kelvo::steam::sendbatch::Enabled() ? "on" : "off");
    // What the players were sent in all (the load script sets it beside what they received).
    if (wall > 0)
        std::printf("  relayed           %.0f messages/s to the players in all\n",
                    static_cast<double>(g_Server->BroadcastMessages() - broadcastAtStart) / wall);
    std::printf("end %s\n", label.c_str());
    std::fflush(stdout);
}

// Starts the server in this process (a fresh folder, free loopback ports, offline) with the entity
// hooks wrapped to time the tick; the thread runs it. 0 when it did not come up.
uint16_t StartBenchServer(std::string& folderOut, std::thread& server)
{
    char folder[] = "/tmp/kelvo-bench-players-XXXXXX";
    if (!::mkdtemp(folder))
        return 0;
    folderOut = folder;
    std::filesystem::current_path(folder);

    const uint16_t port = FreePort();
    ServerConfig.port = port;
    ServerConfig.query_port = port + 1;
    ServerConfig.ip = "127.0.0.1";
    ServerConfig.offline = true;
    ServerConfig.announce = false;
    ServerConfig.enables_input = false;
    ServerConfig.log_level = 1;
    ServerConfig.max_players = 999;
    // Every client of the tool comes from this machine, and a round's clients join all at once.
    ServerConfig.max_connections_per_address = 999;
    g_MaxPendingConnections = 1000;

    // The server's own console lines would drown the report.
    SetLogConsolePrinter([](const std::string&, int) {});
    // The entity model's hooks (method calls, the entity tick), wrapped to time the tick: it starts
    // with the entity tick and its work ends with the package pass.
    InstallSubsystems();
    auto& hooks = kelvo::network::Hooks();
    hooks.EntityTick = [inner = hooks.EntityTick](float delta) {
        const auto now = Clock::now();
        if (g_MainLoopThread.load(std::memory_order_relaxed) == 0)
            g_MainLoopThread = static_cast<pid_t>(::gettid());
        {
            std::lock_guard lock(g_TickLock);
            if (g_Recording && g_LastTickStart.time_since_epoch().count() != 0)
                g_TickPeriodMs.push_back(std::chrono::duration<double, std::milli>(now - g_LastTickStart).count());
            g_LastTickStart = now;
            g_TickStart = now;
        }
        if (g_Possessed)
            PossessForEveryPlayer();
        if (g_TickExtra)
            g_TickExtra();
        inner(delta);
    };
    hooks.TickPackages = [](float) {
        const auto now = Clock::now();
        std::lock_guard lock(g_TickLock);
        if (g_Recording)
            g_TickWorkMs.push_back(std::chrono::duration<double, std::milli>(now - g_TickStart).count());
    };

    // Calls that reached an entity method (the calls benchmark's count).
    hooks.InvokeEntityMethod = [inner = hooks.InvokeEntityMethod](uint32_t caller, uint32_t entity, uint8_t method,
                                                                  kelvo::network::NetReader& args) {
        const bool found = inner(caller, entity, method, args);
        if (found)
            g_Calls.fetch_add(1, std::memory_order_relaxed);
        return found;
    };

    server = std::thread([] { StartServer(); });
    for (int i = 0; i < 200 && (g_Server == nullptr || g_Server->ListenSocket() == 0); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    if (g_Server == nullptr || g_Server->ListenSocket() == 0)
    {
        std::fprintf(stderr, "the server did not start listening\n");
        RequestShutdown(false);
        server.join();
        return 0;
    }
    return port;
}

int Serve()
{
    std::string folder;
    std::thread server;
    const uint16_t port = StartBenchServer(folder, server);
    if (port == 0)
        return 1;
    std::printf("listening 127.0.0.1:%u\n", static_cast<unsigned>(port));
    std::fflush(stdout);

    Clock::time_point windowStart = Clock::now();
    double cpuAtStart = CpuSeconds();
    std::pair<uint64_t, uint64_t> scheduleAtStart{0, 0};
    kelvo::steam::sendbatch::Totals sendsAtStart;
    uint64_t broadcastAtStart = 0;
    std::string line;
    while (std::getline(std::cin, line))
    {
        if (line == "record")
        {
            std::lock_guard lock(g_TickLock);
            g_TickWorkMs.clear();
            g_TickPeriodMs.clear();
            g_Recording = true;
            g_Server->RecordPassTimes(true);
            windowStart = Clock::now();
            cpuAtStart = CpuSeconds();
            scheduleAtStart = ThreadSchedule(g_MainLoopThread.load());
            sendsAtStart = kelvo::steam::sendbatch::Read();
            broadcastAtStart = g_Server->BroadcastMessages();
        }
        else if (line.rfind("report", 0) == 0)
        {
            Report(line.size() > 7 ? line.substr(7) : "", windowStart, cpuAtStart, scheduleAtStart, sendsAtStart, broadcastAtStart);
        }
        else if (line == "quit")
        {
            break;
        }
    }
    RequestShutdown(false);
    server.join();
    std::filesystem::current_path("/");
    std::filesystem::remove_all(folder);
    return 0;
}

// ---------------------------------------------------------------- the client role

struct Bot
{
    std::unique_ptr<TestClient> client;
    uint32_t handle = 0;
    uint32_t entity = 0;
    uint32_t character = 0; // the possessed character (--possessed)
    uint64_t received = 0;  // bytes of the messages received while playing
    bool joined = false;
    double joinMs = 0;
};

// Joins one bot; false when any step did not arrive in time.
bool JoinBot(Bot& bot, const std::string& address, uint64_t steamId, int index,
             const std::shared_ptr<kelvo::testclient::ClientTransport>& transport)
{
    const auto start = Clock::now();
    bot.client = std::make_unique<TestClient>(steamId, transport);
    auto message = [&](std::vector<uint8_t> prefix) {
        return bot.client->WaitFor(
            [&](const ClientEvent& e) {
                return e.kind == ClientEvent::Kind::Message && e.data.size() >= prefix.size() &&
                       std::equal(prefix.begin(), prefix.end(), e.data.begin());
            },
            std::chrono::seconds(30));
    };
    if (!bot.client->Connect(address, std::chrono::seconds(30)) || !message({3, 10}))
        return false;
    const std::string name = "bot" + std::to_string(index);
    bot.client->Send(IdentifyMessage("1.3.0", name, "acc-" + name, std::to_string(steamId), "", 0));
    auto info = message({3, 2});
    if (!info)
        return false;
    bot.handle = U32At(info->data, 2);
    bot.client->Send(LoadedMessage());
    const uint32_t playerHash = Hash31(std::string("Player"));
    for (;;)
    {
        auto spawn = message({1});
        if (!spawn)
            return false;
        if (U32At(spawn->data, 8) == playerHash && U32At(spawn->data, 12) == bot.handle)
        {
            bot.entity = U32At(spawn->data, 4);
            break;
        }
    }
    bot.client->Send(ReadyMessage());
    if (g_Possessed)
    {
        // The controller's "Possess" call names the character.
        std::vector<uint8_t> prefix{2, 0, 0, 0};
        for (int i = 0; i < 4; ++i)
            prefix.push_back(static_cast<uint8_t>(bot.entity >> (8 * i)));
        prefix.push_back(kPossess);
        auto call = message(prefix);
        if (!call)
            return false;
        bot.character = U32At(call->data, 12);
    }
    bot.joinMs = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
    bot.joined = true;
    bot.client->TakeEvents();
    return true;
}

extern "C" void OnStopSignal(int)
{
    g_StopPlaying = true;
}

std::atomic<bool> g_Window{false};
extern "C" void OnWindowSignal(int)
{
    g_Window = true;
}

// The bots of one process: a BotSwarm (one thread, a socket per bot, nothing decoded while they
// play). SIGUSR2 opens the counting window, SIGUSR1 (or SIGTERM) closes it and ends the play.
int PlayClients(const std::string& address, int n, uint64_t firstId)
{
    std::signal(SIGUSR1, OnStopSignal);
    std::signal(SIGTERM, OnStopSignal);
    std::signal(SIGUSR2, OnWindowSignal);
    SwarmOptions options;
    options.address = address;
    options.firstSteamId = firstId;
    options.firstName = static_cast<int>(firstId % 100000);
    options.count = n;
    options.playerClassHash = Hash31(std::string("Player"));
    options.cameraMethod = kSetCameraRotation;
    if (const char* at = std::getenv("JOINS_AT_ONCE"))
        options.joinsAtOnce = std::max(1, std::atoi(at));
    if (g_Possessed)
    {
        options.possessMethod = kPossess;
        options.moveForward = kMoveForward;
        options.setAxisTurn = kSetAxisTurn;
        options.setLocation = kSetLocation;
    }
    BotSwarm swarm(options);
    swarm.JoinAll(g_StopPlaying);
    int joined = 0, failed = 0, retried = 0;
    std::printf("joins");
    for (const JoinResult& r : swarm.Joins())
        if (r.joined)
        {
            std::printf(" %.2f", r.ms);
            ++joined;
        }
    std::printf("\n");
    for (std::size_t i = 0; i < swarm.Joins().size(); ++i)
    {
        const JoinResult& r = swarm.Joins()[i];
        if (r.attempts > 1)
            ++retried;
        if (!r.failure.empty())
            std::printf("join of bot%llu: %s%s\n", static_cast<unsigned long long>(firstId % 100000 + i),
                        r.failure.c_str(), r.joined ? " (joined on a later attempt)" : "");
        if (!r.joined)
            ++failed;
    }
    std::printf("playing joined=%d failed=%d retried=%d\n", joined, failed, retried);
    std::fflush(stdout);

    const double cpuStart = CpuSeconds();
    const auto playStart = Clock::now();
    const PlayCounts counts = swarm.Play(g_StopPlaying, g_Window);
    const double wall = std::chrono::duration<double>(Clock::now() - playStart).count();
    std::printf("%s\n", FormatCounts(counts).c_str());
    std::printf("bots CPU %.1f%% of one core while playing\n", wall > 0 ? 100.0 * (CpuSeconds() - cpuStart) / wall : 0.0);
    std::fflush(stdout);
    swarm.LeaveAll();
    return 0;
}

// bench_players --judge PLAYERS [--passes-per-second P] [lines on standard input]: sums the "window"
// lines of the client processes and says whether the bots held their rate (P: the server's passes a
// second in the same window, which bound the relays a player can be due).
int Judge(int players, double passesPerSecond)
{
    PlayCounts sum;
    int processes = 0;
    std::string line;
    while (std::getline(std::cin, line))
    {
        PlayCounts counts;
        if (ParseCounts(line, counts))
        {
            sum = AddCounts(sum, counts);
            ++processes;
        }
    }
    if (processes == 0)
    {
        std::printf("rate not measured (no client process reported its window)\n");
        return 0;
    }
    const double seconds = sum.seconds > 0 ? sum.seconds : 1;
    std::printf("  clients           %llu calls sent of %llu asked (%.1f%%), %llu late ticks; per player received "
                "%.0f messages/s, %.0f bytes/s\n",
                static_cast<unsigned long long>(sum.callsSent), static_cast<unsigned long long>(sum.callsAsked),
                sum.callsAsked ? 100.0 * static_cast<double>(sum.callsSent) / static_cast<double>(sum.callsAsked) : 0.0,
                static_cast<unsigned long long>(sum.lateTicks),
                sum.joined ? static_cast<double>(sum.messagesReceived) / sum.joined / seconds : 0.0,
                sum.joined ? static_cast<double>(sum.bytesReceived) / sum.joined / seconds : 0.0);
    const RateVerdict verdict = JudgeRate(sum, players, sum.callsSent, passesPerSecond);
    if (verdict.held)
        std::printf("rate held\n");
    else
        std::printf("rate not held: %s\n", verdict.why.c_str());
    return 0;
}

// ---------------------------------------------------------------- the calls benchmark
//
// bench_players --calls [--rate R] [--seconds S] [--runs K]: what a client method call costs the
// server from the UDP socket to the entity method, per CPU-second of the whole server process. A
// client process (forked first, so its work is not the server's) joins the real server, then in
// each run sends R calls a second for S seconds on its own controller (the camera-rotation method,
// bundled and flushed every millisecond as a game client would), first to the real path, then to
// the baseline: a plain ENet host in the same server, taken in on the main loop thread at each tick,
// its datagrams split and decoded in place and handed straight to the same entity method of the
// same live entity. The baseline does the same work without the transport layer, its queues, the
// receive budget and the dispatcher. Each run also times the newest call of each pass from its send
// to the relay the server sends back (a CPU figure bought with calls that wait longer would show).

ENetHost* g_RawHost = nullptr;
std::atomic<uint32_t> g_RawCaller{0};

void ServiceRawHost()
{
    ENetEvent event;
    while (g_RawHost != nullptr && enet_host_service(g_RawHost, &event, 0) > 0)
    {
        if (event.type != ENET_EVENT_TYPE_RECEIVE)
            continue;
        const std::optional<kelvo::steam::frames::Frame> frame =
            kelvo::steam::frames::Decode(event.packet->data, event.packet->dataLength);
        const auto call = [](const uint8_t* bytes, size_t size) {
            if (size < 12 || bytes[0] != static_cast<uint8_t>(kelvo::network::KelvoPacketType::Method))
                return;
            kelvo::network::NetReader reader(bytes, size, 4);
            const uint32_t entity = reader.ReadU32();
            const uint8_t method = reader.ReadU8();
            reader.Skip(3);
            if (kelvo::entities::HandleMethodCall(g_RawCaller.load(std::memory_order_relaxed), entity, method, reader))
                g_Calls.fetch_add(1, std::memory_order_relaxed);
        };
        if (frame && frame->kind == kelvo::steam::frames::Kind::Hello)
        {
            uint8_t accept[kelvo::steam::frames::kAcceptSize];
            kelvo::steam::frames::WriteAccept(accept);
            enet_peer_send(event.peer, 0, enet_packet_create(accept, sizeof(accept), ENET_PACKET_FLAG_RELIABLE));
            enet_host_flush(g_RawHost);
        }
        else if (frame && frame->kind == kelvo::steam::frames::Kind::Data)
            call(frame->payload, frame->payloadSize);
        else if (frame && frame->kind == kelvo::steam::frames::Kind::Bundle)
            kelvo::steam::frames::ForEachBundled(frame->payload, frame->payloadSize, call);
        enet_packet_destroy(event.packet);
    }
}

bool ReadLine(int fd, std::string& line)
{
    line.clear();
    char c = 0;
    while (::read(fd, &c, 1) == 1)
    {
        if (c == '\n')
            return true;
        line += c;
    }
    return false;
}

void WriteLine(int fd, const std::string& line)
{
    const std::string text = line + "\n";
    [[maybe_unused]] ssize_t n = ::write(fd, text.data(), text.size());
}

// The client side: joins, then per run and path sends at the rate and says when it starts and ends.
int CallsClient(int in, int out, int rate, double seconds, int runs)
{
    std::string line;
    if (!ReadLine(in, line))
        return 1;
    unsigned realPort = 0, rawPort = 0;
    if (std::sscanf(line.c_str(), "ports %u %u", &realPort, &rawPort) != 2)
        return 1;
    Bot bot;
    if (!JoinBot(bot, "127.0.0.1:" + std::to_string(realPort), 76561190000900000ull, 0, nullptr))
    {
        WriteLine(out, "failed to join");
        return 1;
    }
    auto raw = std::make_unique<TestClient>(76561190000900001ull);
    if (!raw->Connect("127.0.0.1:" + std::to_string(rawPort), std::chrono::seconds(30)))
    {
        WriteLine(out, "failed to reach the baseline");
        return 1;
    }
    WriteLine(out, "caller " + std::to_string(bot.handle));
    // SetCameraRotation(rotation, 1, 1). The rotation tags the millisecond slice that sent it (its
    // angles travel as one byte each): the server relays the newest rotation of each pass back to
    // every player, this one too, so the tag it comes back with says how long the newest call taken
    // in by a pass had waited, plus the pass and the way back. A call that waits an extra pass (a
    // client held back by its window, a datagram left in the socket) shows as a pass more.
    std::vector<uint8_t> call{2, 0, 0, 0};
    for (int i = 0; i < 4; ++i)
        call.push_back(static_cast<uint8_t>(bot.entity >> (8 * i)));
    call.insert(call.end(), {6, 0, 0, 0});
    const size_t argsAt = call.size();
    const auto tagged = [&](uint32_t slice) {
        call.resize(argsAt + 16);
        kelvo::network::NetWriter w(call.data(), call.size(), argsAt);
        const auto angle = [](uint32_t step) { return static_cast<float>(1 + step % 255) * 360.0f / 256.0f; };
        w.WriteCompressedRotator(Rotator{angle(slice), angle(slice / 255), angle(0)});
        w.WriteFloat(1.0f);
        w.WriteFloat(1.0f);
        call.resize(w.Size());
    };
    const auto tagOf = [&](const uint8_t* data, uint32_t size) -> int64_t {
        if (size <= argsAt || std::memcmp(data, call.data(), argsAt) != 0)
            return -1;
        kelvo::network::NetReader reader(data, size, argsAt);
        const Rotator r = reader.ReadCompressedRotator();
        const auto step = [](float angle) { return static_cast<int64_t>(std::lround(angle * 256.0f / 360.0f)) - 1; };
        return reader.Failed() || step(r.Pitch) < 0 || step(r.Yaw) < 0 ? -1 : step(r.Pitch) + 255 * step(r.Yaw);
    };
    const int perSlice = std::max(1, rate / 1000);
    for (int run = 0; run < runs; ++run)
        for (const char* path : {"real", "baseline"})
        {
            TestClient& client = std::strcmp(path, "real") == 0 ? *bot.client : *raw;
            WriteLine(out, std::string("start ") + path);
            ReadLine(in, line);   // the server has taken its snapshot
            uint64_t sent = 0;
            const auto start = Clock::now();
            auto next = start;
            std::vector<Clock::time_point> sentAt;
            std::vector<double> waits;   // ms from a slice's send to its relay, once per relayed slice
            int64_t lastTag = -1;
            const auto drain = [&] {
                kelvo::steam::NetMessage* messages[256];
                int n = 0;
                do
                {
                    n = bot.client->Sockets().ReceiveMessagesOnConnection(bot.client->Handle(), messages, 256);
                    for (int i = 0; i < n; ++i)
                    {
                        const int64_t tag = tagOf(messages[i]->Bytes(), messages[i]->size);
                        if (tag > lastTag && tag < static_cast<int64_t>(sentAt.size()))
                        {
                            waits.push_back(std::chrono::duration<double, std::milli>(Clock::now() - sentAt[tag]).count());
                            lastTag = tag;
                        }
                        messages[i]->Release();
                    }
                } while (n == 256);
            };
            while (Clock::now() - start < std::chrono::duration<double>(seconds))
            {
                // Queued, then flushed together, as a game client sends its calls each frame.
                tagged(static_cast<uint32_t>(sentAt.size()));
                sentAt.push_back(Clock::now());
                for (int i = 0; i < perSlice; ++i)
                    sent += client.Queue(call, true) ? 1 : 0;
                client.Flush();
                drain();
                next += std::chrono::milliseconds(1);
                std::this_thread::sleep_until(next);
            }
            WriteLine(out, std::string("end ") + path + " " + std::to_string(sent));
            // The relays of the last passes (the server meanwhile takes its figures).
            for (const auto until = Clock::now() + std::chrono::milliseconds(200); Clock::now() < until;)
            {
                drain();
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            }
            std::sort(waits.begin(), waits.end());
            char figures[160] = "waits 0 0 0 0";
            if (!waits.empty())
                std::snprintf(figures, sizeof(figures), "waits %zu %.1f %.1f %.1f", waits.size(), waits[waits.size() / 2],
                              waits[std::min(waits.size() - 1, waits.size() * 99 / 100)], waits.back());
            WriteLine(out, figures);
            ReadLine(in, line);
        }
    WriteLine(out, "done");
    bot.client->Close();
    raw->Close();
    return 0;
}

double ProcessCpuSeconds()
{
    return CpuSeconds();
}

int CallsBench(int rate, double seconds, int runs)
{
    int toClient[2], toServer[2];
    if (::pipe(toClient) != 0 || ::pipe(toServer) != 0)
        return 1;
    const pid_t child = ::fork();
    if (child == 0)
    {
        ::close(toClient[1]);
        ::close(toServer[0]);
        std::_Exit(CallsClient(toClient[0], toServer[1], rate, seconds, runs));
    }
    ::close(toClient[0]);
    ::close(toServer[1]);

    enet_initialize();
    ENetAddress bind{};
    enet_address_set_host_ip(&bind, "127.0.0.1");
    bind.port = 0;
    g_RawHost = enet_host_create(&bind, 4, 2, 0, 0);
    ENetAddress rawAddress{};
    enet_socket_get_address(g_RawHost->socket, &rawAddress);
    g_TickExtra = [] { ServiceRawHost(); };

    std::string folder;
    std::thread server;
    const uint16_t port = StartBenchServer(folder, server);
    if (port == 0)
        return 1;
    WriteLine(toClient[1], "ports " + std::to_string(port) + " " + std::to_string(rawAddress.port));

    std::vector<double> real, baseline, realIntake, baselineIntake, realWaitP99, baselineWaitP99;
    double waitMedian = 0, waitP99 = 0, waitMax = 0;
    char path[16] = {};
    std::string line;
    double cpuStart = 0;
    uint64_t callsStart = 0;
    Clock::time_point wallStart;
    bool ok = true;
    while (ReadLine(toServer[0], line))
    {
        unsigned caller = 0;
        unsigned long long sent = 0;
        if (std::sscanf(line.c_str(), "caller %u", &caller) == 1)
            g_RawCaller = caller;
        else if (std::sscanf(line.c_str(), "start %15s", path) == 1)
        {
            cpuStart = ProcessCpuSeconds();
            callsStart = g_Calls.load();
            wallStart = Clock::now();
            WriteLine(toClient[1], "go");
        }
        else if (unsigned relayed = 0;
                 std::sscanf(line.c_str(), "waits %u %lf %lf %lf", &relayed, &waitMedian, &waitP99, &waitMax) == 4)
        {
            // The run just measured: the newest call of each pass, from its send to its relay's arrival.
            std::printf("           newest call of a pass, sent to relayed back (%u passes): median %.1f ms, p99 "
                        "%.1f ms, max %.1f ms\n",
                        relayed, waitMedian, waitP99, waitMax);
            std::fflush(stdout);
            (std::strcmp(path, "real") == 0 ? realWaitP99 : baselineWaitP99).push_back(relayed > 0 ? waitP99 : 1e9);
        }
        else if (std::sscanf(line.c_str(), "end %15s %llu", path, &sent) == 2)
        {
            // Until what was sent has been handled (or stopped arriving).
            uint64_t last = g_Calls.load();
            auto moved = Clock::now();
            while (g_Calls.load() - callsStart < sent && Clock::now() - moved < std::chrono::milliseconds(500))
            {
                std::this_thread::sleep_for(std::chrono::milliseconds(5));
                if (g_Calls.load() != last)
                {
                    last = g_Calls.load();
                    moved = Clock::now();
                }
            }
            const double cpu = ProcessCpuSeconds() - cpuStart;
            const double wall = std::chrono::duration<double>(Clock::now() - wallStart).count();
            const uint64_t calls = g_Calls.load() - callsStart;
            const double perCpu = cpu > 0 ? static_cast<double>(calls) / cpu : 0;
            std::printf("  run %-8s sent %8llu  handled %8llu  server CPU %.3f s  %9.0f calls per CPU-second  "
                        "%8.0f calls/s taken in\n",
                        path, sent, static_cast<unsigned long long>(calls), cpu, perCpu, calls / wall);
            std::fflush(stdout);
            const bool isReal = std::strcmp(path, "real") == 0;
            (isReal ? real : baseline).push_back(perCpu);
            (isReal ? realIntake : baselineIntake).push_back(static_cast<double>(calls) / static_cast<double>(sent ? sent : 1));
            WriteLine(toClient[1], "next");
        }
        else if (line == "done")
            break;
        else
        {
            std::printf("  client: %s\n", line.c_str());
            ok = false;
            break;
        }
    }
    int status = 0;
    ::waitpid(child, &status, 0);
    RequestShutdown(false);
    server.join();
    g_TickExtra = nullptr;
    std::filesystem::current_path("/");
    std::filesystem::remove_all(folder);

    const auto summary = [](std::vector<double> v) {
        std::sort(v.begin(), v.end());
        return v.empty() ? std::array<double, 3>{0, 0, 0} : std::array<double, 3>{v.front(), v[v.size() / 2], v.back()};
    };
    if (!ok || real.empty() || baseline.empty())
    {
        std::printf("figure: client method calls, UDP socket to entity method, per server CPU-second | - | - "
                    "| - | goal >= 1000000 | not measured (the client did not finish its runs)\n");
        return 1;
    }
    const auto r = summary(real), b = summary(baseline);
    // Each run's two paths follow each other within seconds: their ratio leaves out what the shared
    // machine did to both (the absolute figures of one path drift by half between minutes).
    std::vector<double> paired;
    for (size_t i = 0; i < real.size() && i < baseline.size(); ++i)
        paired.push_back(baseline[i] > 0 ? real[i] / baseline[i] : 0.0);
    const auto p = summary(paired);
    const bool met = r[0] >= 1e6;
    std::printf("figure: client method calls at %d/s, UDP socket to entity method, per server CPU-second "
                "(min/median/max of %zu runs) | %.0f / %.0f / %.0f | baseline (plain ENet, decode in place, same "
                "entity method) %.0f / %.0f / %.0f | %.2f (medians); each run against its baseline %.2f / %.2f / "
                "%.2f | goal >= 1000000 in every run | %s\n",
                rate, real.size(), r[0], r[1], r[2], b[0], b[1], b[2], b[1] > 0 ? r[1] / b[1] : 0.0, p[0], p[1],
                p[2], met ? "met" : "NOT met");
    const auto in = summary(realIntake);
    std::printf("figure: share of the calls sent at %d/s that the real path took in (min/median/max) | %.3f / %.3f / "
                "%.3f | all sent | %.3f | goal 1.0 (no fixed intake cap) | %s\n",
                rate, in[0], in[1], in[2], in[0], in[0] >= 0.999 ? "met" : "NOT met");
    // What a lower CPU figure must not cost: calls waiting longer for their pass.
    const auto w = summary(realWaitP99), bw = summary(baselineWaitP99);
    std::printf("figure: newest call of each pass at %d/s, sent to its relay back, p99 per run (min/median/max) | %.1f / "
                "%.1f / %.1f ms | baseline %.1f / %.1f / %.1f ms | - | goal < 33 ms in every run (no call waits an "
                "extra tick) | %s\n",
                rate, w[0], w[1], w[2], bw[0], bw[1], bw[2], !realWaitP99.empty() && w[2] < 33.0 ? "met" : "NOT met");
    return 0;
}
} // namespace

int main(int argc, char** argv)
{
    bool serve = false;
    int clients = 0;
    std::string address;
    uint64_t firstId = 76561190000100000ull;
    bool calls = false;
    int rate = 150000;
    double seconds = 4;
    int runs = 3;
    int judge = 0;
    double passesPerSecond = 0;
    for (int i = 1; i < argc; ++i)
    {
        if (std::strcmp(argv[i], "--serve") == 0)
            serve = true;
        else if (std::strcmp(argv[i], "--possessed") == 0)
            g_Possessed = true;
        else if (std::strcmp(argv[i], "--clients") == 0 && i + 1 < argc)
            clients = std::atoi(argv[++i]);
        else if (std::strcmp(argv[i], "--address") == 0 && i + 1 < argc)
            address = argv[++i];
        else if (std::strcmp(argv[i], "--first") == 0 && i + 1 < argc)
            firstId += std::strtoull(argv[++i], nullptr, 10);
        else if (std::strcmp(argv[i], "--judge") == 0 && i + 1 < argc)
            judge = std::atoi(argv[++i]);
        else if (std::strcmp(argv[i], "--passes-per-second") == 0 && i + 1 < argc)
            passesPerSecond = std::atof(argv[++i]);
        else if (std::strcmp(argv[i], "--calls") == 0)
            calls = true;
        else if (std::strcmp(argv[i], "--rate") == 0 && i + 1 < argc)
            rate = std::atoi(argv[++i]);
        else if (std::strcmp(argv[i], "--seconds") == 0 && i + 1 < argc)
            seconds = std::atof(argv[++i]);
        else if (std::strcmp(argv[i], "--runs") == 0 && i + 1 < argc)
            runs = std::atoi(argv[++i]);
        else
        {
            std::fprintf(stderr, "unknown argument '%s'\n", argv[i]);
            return 2;
        }
    }
    if (judge > 0)
        return Judge(judge, passesPerSecond);
    if (calls)
        return CallsBench(rate, seconds, runs);   // forks first: no thread may run yet
    ReadMethodIds();
    if (serve)
        return Serve();
    if (clients > 0 && !address.empty())
        return PlayClients(address, clients, firstId);
    std::fprintf(stderr, "usage: bench_players --serve [--possessed]\n"
                         "       bench_players --calls [--rate R] [--seconds S] [--runs K]\n"
                         "       bench_players --clients N --address IP:PORT [--first N0] [--possessed]\n"
                         "(bench/players/load_test.sh runs both roles on separate cores)\n");
    return 2;
}
