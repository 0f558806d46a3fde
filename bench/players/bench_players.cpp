// Players load tool, one program in two roles that the script load_test.sh runs in separate
// processes pinned to separate cores (the server's figures must not include its clients' work):
//
//   bench_players --serve [--possessed]
//       starts the server in this process on free loopback ports and prints "listening <address>".
//       Commands on standard input: "record" starts a window, "report <label>" prints the window's
//       tick work (entity tick to package pass), tick period (start to start), this process's CPU
//       use and how long the main loop thread ran and waited for a core, "quit" stops the server. A server that stalls is reported as stalled, with the time
//       since its last tick counted as a period, never as zeros.
//   bench_players --clients N --address A [--first N0] [--possessed]
//       joins N headless clients (steam ids and names from N0), prints their join times, then each
//       sends a movement-sized method call 30 times a second on an entity it holds authority over
//       (its own controller: camera rotation, 12 + 9 bytes) until SIGUSR1 or SIGTERM, and prints
//       what it sent and received. With --possessed each player possesses a character of its own
//       (the server hands it over as it joins) and sends movement input instead (MoveForward
//       reliable, SetAxisTurn and SetLocation unreliable, 30 Hz).
#include "foundation/Globals.h"
#include "foundation/Log.h"
#include "foundation/ServerConfig.h"
#include "foundation/StartServer.h"
#include "foundation/Utils.h"
#include "entities/EntityHooks.h"
#include "entities/EntityRegistry.h"
#include "entities/KelvoClasses.h"
#include "entities/construction/Construction.h"
#include "network/WireForms.h"
#include "network/KelvoServer.h"
#include "network/Players.h"
#include "network/Seams.h"
#include "tools/testclient/PlayerCommands.h"
#include "tools/testclient/TestClient.h"

#include <algorithm>
#include <arpa/inet.h>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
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
// Method ids, read from probe entities before anything starts.
uint8_t kPossess = 0, kMoveForward = 0, kSetAxisTurn = 0, kSetLocation = 0;
void ReadMethodIds()
{
    // Ids given explicitly, so the probes take nothing from the entity id counter.
    const KelvoPlayerController controller(0xFFFFFF01u);
    const KelvoCharacter character(0xFFFFFF02u);
    kPossess = controller.IdOf(KelvoPlayerController::Method::Possess);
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
            std::pair<uint64_t, uint64_t> scheduleAtStart)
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
    const Stats w = Summarise(work), p = Summarise(period);
    std::printf("report %s\n", label.c_str());
    std::printf("  ticks started     %zu in %.1f s\n", ticks, wall);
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
    std::printf("end %s\n", label.c_str());
    std::fflush(stdout);
}

int Serve()
{
    char folder[] = "/tmp/kelvo-bench-players-XXXXXX";
    if (!::mkdtemp(folder))
        return 1;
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
    kelvo::entities::InstallEntityHooks();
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
        inner(delta);
    };
    hooks.TickPackages = [](float) {
        const auto now = Clock::now();
        std::lock_guard lock(g_TickLock);
        if (g_Recording)
            g_TickWorkMs.push_back(std::chrono::duration<double, std::milli>(now - g_TickStart).count());
    };

    std::thread server([] { StartServer(); });
    for (int i = 0; i < 200 && (g_Server == nullptr || g_Server->ListenSocket() == 0); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    if (g_Server == nullptr || g_Server->ListenSocket() == 0)
    {
        std::fprintf(stderr, "the server did not start listening\n");
        RequestShutdown(false);
        server.join();
        return 1;
    }
    std::printf("listening 127.0.0.1:%u\n", static_cast<unsigned>(port));
    std::fflush(stdout);

    Clock::time_point windowStart = Clock::now();
    double cpuAtStart = CpuSeconds();
    std::pair<uint64_t, uint64_t> scheduleAtStart{0, 0};
    std::string line;
    while (std::getline(std::cin, line))
    {
        if (line == "record")
        {
            std::lock_guard lock(g_TickLock);
            g_TickWorkMs.clear();
            g_TickPeriodMs.clear();
            g_Recording = true;
            windowStart = Clock::now();
            cpuAtStart = CpuSeconds();
            scheduleAtStart = ThreadSchedule(g_MainLoopThread.load());
        }
        else if (line.rfind("report", 0) == 0)
        {
            Report(line.size() > 7 ? line.substr(7) : "", windowStart, cpuAtStart, scheduleAtStart);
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
bool JoinBot(Bot& bot, const std::string& address, uint64_t steamId, int index)
{
    const auto start = Clock::now();
    bot.client = std::make_unique<TestClient>(steamId);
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

// Takes every waiting message of a bot's connection; the bytes received.
uint64_t DrainBot(Bot& bot)
{
    uint64_t bytes = 0;
    kelvo::steam::NetMessage* messages[256];
    for (;;)
    {
        const int n = bot.client->Sockets().ReceiveMessagesOnConnection(bot.client->Handle(), messages, 256);
        for (int i = 0; i < n; ++i)
        {
            bytes += messages[i]->size;
            messages[i]->Release();
        }
        if (n < 256)
            return bytes;
    }
}

extern "C" void OnStopSignal(int)
{
    g_StopPlaying = true;
}

int PlayClients(const std::string& address, int n, uint64_t firstId)
{
    std::signal(SIGUSR1, OnStopSignal);
    std::signal(SIGTERM, OnStopSignal);
    std::vector<Bot> bots(n);
    int failed = 0;
    for (int i = 0; i < n && !g_StopPlaying; ++i)
        if (!JoinBot(bots[i], address, firstId + static_cast<uint64_t>(i), static_cast<int>(firstId % 100000) + i))
            ++failed;
    int joined = 0;
    std::printf("joins");
    for (const Bot& b : bots)
        if (b.joined)
        {
            std::printf(" %.2f", b.joinMs);
            ++joined;
        }
    std::printf("\nplaying joined=%d failed=%d\n", joined, failed);
    std::fflush(stdout);

    // Camera rotation on the own controller: header, compressed rotator (3 bytes here), 2 floats.
    uint64_t sent = 0;
    const auto playStart = Clock::now();
    auto next = playStart;
    while (!g_StopPlaying)
    {
        for (Bot& b : bots)
        {
            if (!b.joined)
                continue;
            if (g_Possessed)
            {
                const float step = static_cast<float>(sent % 100);
                b.client->Send(MethodCall(b.character, kMoveForward, 1.0f), true);
                b.client->Send(MethodCall(b.character, kSetAxisTurn, 0.25f), false);
                b.client->Send(MethodCall(b.character, kSetLocation, Vector{step, 0.0f, 100.0f}, false), false);
            }
            else
            {
                std::vector<uint8_t> call{2, 0, 0, 0};
                for (int i = 0; i < 4; ++i)
                    call.push_back(static_cast<uint8_t>(b.entity >> (8 * i)));
                call.insert(call.end(), {6, 0, 0, 0, 0x40, 0x20, 0x10, 0, 0, 0x80, 0x3f, 0, 0, 0x80, 0x3f});
                b.client->Send(call, true);
            }
            b.received += DrainBot(b);
            ++sent;
        }
        next += std::chrono::milliseconds(33);
        std::this_thread::sleep_until(next);
    }
    const double wall = std::chrono::duration<double>(Clock::now() - playStart).count();
    uint64_t received = 0;
    for (Bot& b : bots)
    {
        received += b.received;
        if (b.client)
            b.client->Close();
    }
    std::printf("sent %llu calls in %.1f s; received %.0f bytes/s per player\n", static_cast<unsigned long long>(sent),
                wall, joined > 0 && wall > 0 ? static_cast<double>(received) / wall / joined : 0.0);
    std::fflush(stdout);
    return 0;
}
} // namespace

int main(int argc, char** argv)
{
    bool serve = false;
    int clients = 0;
    std::string address;
    uint64_t firstId = 76561190000100000ull;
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
        else
        {
            std::fprintf(stderr, "unknown argument '%s'\n", argv[i]);
            return 2;
        }
    }
    ReadMethodIds();
    if (serve)
        return Serve();
    if (clients > 0 && !address.empty())
        return PlayClients(address, clients, firstId);
    std::fprintf(stderr, "usage: bench_players --serve [--possessed]\n"
                         "       bench_players --clients N --address IP:PORT [--first N0] [--possessed]\n"
                         "(bench/players/load_test.sh runs both roles on separate cores)\n");
    return 2;
}
