// Players load tool: starts the server in this process on free loopback ports, then for each N
// (default 10, 50, 200; or the numbers given as arguments) lets N headless clients join, stay in
// game for a few seconds sending a movement-sized method call 30 times a second on an entity they
// hold authority over (their own controller: camera rotation, 12 + 9 bytes) and leave.
// Reports per N: join time per client (median, p99, max), the server's tick work time and tick
// period (median, p99, max) while they play, and the process CPU use (server and clients share it).
// With --possessed each player is given a character of its own to possess as it joins and sends
// movement input instead (MoveForward reliable, SetAxisTurn and SetLocation unreliable, 30 Hz);
// the bytes every client receives per second are reported too.
//
//   build/bench/bench_players [N ...] [--seconds S] [--possessed]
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
std::atomic<bool> g_Recording{false};
bool g_Possessed = false;
// Method ids, read from probe entities before the server starts.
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

uint32_t U32At(const std::vector<uint8_t>& b, std::size_t at)
{
    uint32_t v = 0;
    if (at + 4 <= b.size())
        std::memcpy(&v, b.data() + at, 4);
    return v;
}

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
            std::chrono::seconds(20));
    };
    if (!bot.client->Connect(address, std::chrono::seconds(20)) || !message({3, 10}))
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

void RunRound(const std::string& address, int n, double seconds, uint64_t& nextSteamId)
{
    std::vector<Bot> bots(n);
    int failed = 0;
    for (int i = 0; i < n; ++i)
        if (!JoinBot(bots[i], address, nextSteamId++, i))
            ++failed;
    std::vector<double> joins;
    for (const Bot& b : bots)
        if (b.joined)
            joins.push_back(b.joinMs);

    {
        std::lock_guard lock(g_TickLock);
        g_TickWorkMs.clear();
        g_TickPeriodMs.clear();
    }
    g_Recording = true;
    const double cpuBefore = CpuSeconds();
    const auto playStart = Clock::now();
    // Camera rotation on the own controller: header, compressed rotator (3 bytes here), 2 floats.
    uint64_t sent = 0;
    auto next = Clock::now();
    while (Clock::now() - playStart < std::chrono::duration<double>(seconds))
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
            b.client->Pump(std::chrono::milliseconds(0));
            for (const ClientEvent& e : b.client->TakeEvents())
                b.received += e.data.size();
            ++sent;
        }
        next += std::chrono::milliseconds(33);
        std::this_thread::sleep_until(next);
    }
    const double wall = std::chrono::duration<double>(Clock::now() - playStart).count();
    const double cpu = CpuSeconds() - cpuBefore;
    g_Recording = false;
    for (Bot& b : bots)
        if (b.client)
            b.client->Close();

    std::vector<double> work, period;
    {
        std::lock_guard lock(g_TickLock);
        work = g_TickWorkMs;
        period = g_TickPeriodMs;
    }
    const Stats j = Summarise(joins), w = Summarise(work), p = Summarise(period);
    std::printf("N=%-4d joined=%d failed=%d calls=%llu\n", n, static_cast<int>(joins.size()), failed,
                static_cast<unsigned long long>(sent));
    std::printf("  join time ms      median %8.2f  p99 %8.2f  max %8.2f\n", j.median, j.p99, j.max);
    std::printf("  tick work ms      median %8.3f  p99 %8.3f  max %8.3f  (%zu ticks)\n", w.median, w.p99, w.max,
                work.size());
    std::printf("  tick period ms    median %8.2f  p99 %8.2f  max %8.2f\n", p.median, p.p99, p.max);
    std::printf("  CPU (process)     %.1f%% of one core\n", wall > 0 ? 100.0 * cpu / wall : 0.0);
    uint64_t received = 0;
    for (const Bot& b : bots)
        received += b.received;
    if (!joins.empty() && wall > 0)
        std::printf("  received          %.0f bytes/s per player\n",
                    static_cast<double>(received) / wall / static_cast<double>(joins.size()));
    std::fflush(stdout);
    // Let the server see every leave before the next round.
    std::this_thread::sleep_for(std::chrono::seconds(2));
}
} // namespace

int main(int argc, char** argv)
{
    std::vector<int> sizes;
    double seconds = 5.0;
    for (int i = 1; i < argc; ++i)
    {
        if (std::strcmp(argv[i], "--seconds") == 0 && i + 1 < argc)
            seconds = std::atof(argv[++i]);
        else if (std::strcmp(argv[i], "--possessed") == 0)
            g_Possessed = true;
        else if (std::atoi(argv[i]) > 0)
            sizes.push_back(std::atoi(argv[i]));
    }
    if (sizes.empty())
        sizes = {10, 50, 200};
    ReadMethodIds();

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
    // Every client of the tool comes from this machine.
    g_MaxConnectionsPerAddress = 1000;

    // Tick work: from the entity tick (start of the tick) to the package pass (its end).
    // The server's own console lines would drown the report.
    SetLogConsolePrinter([](const std::string&, int) {});
    // The entity model's hooks (method calls, the entity tick), wrapped to time the tick.
    kelvo::entities::InstallEntityHooks();
    auto& hooks = kelvo::network::Hooks();
    hooks.EntityTick = [inner = hooks.EntityTick](float delta) {
        const auto now = Clock::now();
        std::lock_guard lock(g_TickLock);
        if (g_Recording && g_LastTickStart.time_since_epoch().count() != 0)
            g_TickPeriodMs.push_back(std::chrono::duration<double, std::milli>(now - g_LastTickStart).count());
        g_LastTickStart = now;
        g_TickStart = now;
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
    // Wait for the listen socket.
    for (int i = 0; i < 200 && (g_Server == nullptr || g_Server->ListenSocket() == 0); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    const std::string address = "127.0.0.1:" + std::to_string(port);
    std::printf("players load tool: server on %s, %.1f s in game per round\n", address.c_str(), seconds);

    uint64_t steamId = 76561190000100000ull;
    for (int n : sizes)
        RunRound(address, n, seconds, steamId);

    RequestShutdown(false);
    server.join();
    std::filesystem::current_path("/");
    std::filesystem::remove_all(folder);
    return 0;
}
