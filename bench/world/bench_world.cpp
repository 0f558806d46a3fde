// The default world, measured on the built server: the time from starting the process until the
// testing map's "MapLoaded" reaches the game mode, and the bytes a joining player receives for
// that world (over the game connection until its own controller has arrived, and over HTTP for
// the requirements and package files).
//   build/bench/kelvo_world_bench [--benchmark_filter=...]
#include "ServerProcess.h"
#include "TestClient.h"
#include "tools/testclient/PlayerCommands.h"

#include "content/Requirements.h"
#include "foundation/Utils.h"

#include <benchmark/benchmark.h>
#include <httplib.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <thread>

using namespace kelvo::e2e;
using namespace kelvo::testclient;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

namespace
{
// The test game mode prints "WORLD-MAPLOADED" when the map's event reaches it.
ServerOptions WorldServer()
{
    ServerOptions o;
    // Every regular file under the fixture package goes into o.Files, keyed by its path relative
    // to the package root with forward slashes, so a file at a/b.lua becomes
    // "Packages/e2e-world-game-mode/a/b.lua".
    const fs::path root = fs::path(KELVO_SOURCE_DIR) / "tests/fixtures/packages/e2e-world-game-mode";
    for (const auto& entry : fs::recursive_directory_iterator(root))
        if (entry.is_regular_file())
        {
            // Read in binary so the bytes reach the server unchanged, with no line-ending
            // translation.
            std::ifstream in(entry.path(), std::ios::binary);
            o.Files["Packages/e2e-world-game-mode/" + entry.path().lexically_relative(root).generic_string()] =
                std::string(std::istreambuf_iterator<char>(in), {});
        }
    o.ConfigToml = "[server]\n    log_level = 1\n[world]\n    packages = [\"e2e-world-game-mode\"]\n";
    o.LogLevel = 1;
    // The store is out of reach at once, as in the tests.
    for (const char* name : {"KELVO_DEPOT_PACKAGES_URL", "KELVO_DEPOT_ASSETS_URL", "KELVO_RELEASES_URL"})
        o.Env[name] = "https://127.0.0.1:1/";
    return o;
}

// Polls the whole output gathered so far once a millisecond; the text is checked before the
// deadline, so text already present gives true even with a zero timeout.
bool WaitOutput(const ServerProcess& server, const std::string& text, std::chrono::milliseconds timeout)
{
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (server.Output().find(text) == std::string::npos)
    {
        if (std::chrono::steady_clock::now() > deadline)
            return false;
        std::this_thread::sleep_for(1ms);
    }
    return true;
}

void StopServer(ServerProcess& server)
{
    // Asks the server to stop through its console, then waits up to ten seconds for the process to
    // exit.
    server.WriteLine("stop");
    server.WaitExit(10s);
}

void BM_StartToMapLoaded(benchmark::State& state)
{
    for (auto _ : state)
    {
        ServerProcess server(WorldServer());
        // The clock starts before Start(), so launching the process counts in the measured time.
        const auto start = std::chrono::steady_clock::now();
        // A failed start or a missing marker ends the loop, so the remaining iterations never run.
        if (!server.Start() || !WaitOutput(server, "WORLD-MAPLOADED", 30s))
        {
            state.SkipWithError("the server did not reach MapLoaded");
            break;
        }
        // With manual time, only start-to-MapLoaded counts; stopping the server afterwards is
        // excluded.
        state.SetIterationTime(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
        StopServer(server);
    }
}
BENCHMARK(BM_StartToMapLoaded)->UseManualTime()->Iterations(5)->Unit(benchmark::kMillisecond);

// Copies four bytes in host byte order with memcpy, which needs no alignment; a read past the end
// gives 0, e.g. size 5 and at 2 need 6 bytes, so 0.
uint32_t U32At(const std::vector<uint8_t>& b, std::size_t at)
{
    uint32_t v = 0;
    if (at + 4 <= b.size())
        std::memcpy(&v, b.data() + at, 4);
    return v;
}

void BM_JoiningPlayerBytes(benchmark::State& state)
{
    // One server serves every iteration; each iteration joins it as a new player.
    ServerProcess server(WorldServer());
    if (!server.Start() || !WaitOutput(server, "Server successfully connected to Steam!", 30s))
    {
        state.SkipWithError("the server did not start");
        return;
    }
    // Incremented before each client, so every iteration joins under a different id; the first one
    // uses 76561190000009001.
    uint64_t steamId = 76561190000009000ull;
    // Each counter is reassigned in each iteration, so the reported values are those of the last
    // completed one.
    double gameBytes = 0, messages = 0, spawns = 0, httpBytes = 0;
    for (auto _ : state)
    {
        const auto start = std::chrono::steady_clock::now();
        TestClient client(++steamId);
        if (!client.Connect(server.Address(), 5s))
        {
            state.SkipWithError("no connection");
            break;
        }
        // Builds a matcher for messages whose first byte is 3 and whose second byte equals the
        // given type.
        const auto isSignal = [](uint8_t type) {
            return [type](const ClientEvent& ev) { return ev.data.size() >= 2 && ev.data[0] == 3 && ev.data[1] == type; };
        };
        const auto ask = client.WaitFor(isSignal(10), 5s);
        client.Send(IdentifyMessage("1.3.0", "bench", "acc-bench", std::to_string(client.SteamID()), "", 0));
        auto info = client.WaitFor(isSignal(2), 5s);
        if (!ask || !info)
        {
            state.SkipWithError("no server information");
            break;
        }
        // Bytes 2 to 5 of the server information give the handle that the player's own controller
        // must carry.
        const uint32_t handle = U32At(info->data, 2);

        // What the download fetches over HTTP: the requirements and every package file.
        httplib::Client http("127.0.0.1", server.Port());
        auto requirements = http.Get("/requirements");
        KelvoRequirementLists lists;
        if (!requirements || !ParseRequirements(requirements->body, lists))
        {
            state.SkipWithError("no requirements");
            break;
        }
        // A package file that fails to download is left out of the total; nothing stops the
        // iteration.
        httpBytes = static_cast<double>(requirements->body.size());
        for (const std::string& path : lists.package_paths)
            if (auto file = http.Get("/file?path=" + httplib::detail::encode_query_param(path) + "&type=0"))
                httpBytes += static_cast<double>(file->body.size());

        // Loaded is sent only after the HTTP downloads, so the measured time includes them.
        client.Send(LoadedMessage());
        const uint32_t playerHash = Hash31(std::string("Player"));
        const auto own = client.WaitFor(
            [&](const ClientEvent& ev) {
                // Needs at least 16 bytes: a first byte of 1, the "Player" hash at offset 8 and
                // this player's handle at offset 12.
                return ev.data.size() >= 16 && ev.data[0] == 1 && U32At(ev.data, 8) == playerHash &&
                       U32At(ev.data, 12) == handle;
            },
            10s);
        if (!own)
        {
            state.SkipWithError("no own controller");
            break;
        }
        // Timing stops once the own controller arrives, before the events are counted and the
        // client is closed.
        state.SetIterationTime(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
        // Everything up to and including the player's own controller.
        gameBytes = static_cast<double>(ask->data.size() + info->data.size() + own->data.size());
        // Starts at the three awaited messages; the own controller is the first spawn, and each
        // further message whose first byte is 1 adds one more.
        messages = 3;
        spawns = 1;
        for (const ClientEvent& ev : client.Events())
            if (ev.kind == ClientEvent::Kind::Message)
            {
                gameBytes += static_cast<double>(ev.data.size());
                ++messages;
                spawns += !ev.data.empty() && ev.data[0] == 1 ? 1 : 0;
            }
        client.Close(0, "done");
    }
    state.counters["game_bytes"] = gameBytes;
    state.counters["messages"] = messages;
    state.counters["spawns"] = spawns;
    state.counters["http_bytes"] = httpBytes;
    // The server is stopped only after all iterations have used it.
    StopServer(server);
}
BENCHMARK(BM_JoiningPlayerBytes)->UseManualTime()->Iterations(5)->Unit(benchmark::kMillisecond);
} // namespace

BENCHMARK_MAIN();
