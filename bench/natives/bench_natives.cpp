// Timer pass cost with 10 000 active intervals in one package (native countdown only, and with
// every interval firing into the package's Timer script), and sequential script HTTP requests to a
// loopback server (requests per second, and the process's thread count while they run).
#include "../../tests/natives/LocalHTTPServer.h"
#include "../../tests/scripting/Fakes.h"

#include "foundation/Globals.h"
#include "foundation/Log.h"
#include "packages/PackageList.h"
#include "scripting/ScriptClass.h"
#include "scripting/api/PackageHTTP.h"
#include "scripting/api/PackageTimers.h"
#include "scripting/api/SHTTP.h"
#include "scripting/api/STimer.h"

#include <benchmark/benchmark.h>

#include <filesystem>
#include <fstream>
#include <unistd.h>

using namespace kelvo::scripting;
namespace fs = std::filesystem;

namespace
{
constexpr int kTimers = 10000;
constexpr float kTick = 0.033f;

void QuietLog()
{
    g_LogFolder = fs::temp_directory_path().string();
    g_LogWarnings = false;
    g_LogVerbose = false;
    g_LogDebug = false;
    SetLogConsolePrinter([](const std::string&, int) {});
}

// Threads of this process, from /proc.
int ThreadCount()
{
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line))
        if (line.rfind("Threads:", 0) == 0)
            return std::stoi(line.substr(8));
    return -1;
}

// The pass over 10 000 intervals of which none is due: the countdown alone.
void BM_TimerPass_10kIdle(benchmark::State& state)
{
    QuietLog();
    fakes::FakeEngine engine;
    STimer timer(engine);
    for (int i = 0; i < kTimers; ++i)
        timer.Set_I(1.0e9f, false);
    for (auto _ : state)
        timer.Tick(kTick);
    state.counters["timers"] = static_cast<double>(timer.Count());
}
BENCHMARK(BM_TimerPass_10kIdle)->Unit(benchmark::kMicrosecond);

// A package in a temporary server folder, loaded with the service natives.
struct BenchPackage
{
    fs::path previous = fs::current_path();
    fs::path root = fs::temp_directory_path() / ("kelvo-natives-bench-" + std::to_string(::getpid()));
    KelvoPackage* package = nullptr;

    explicit BenchPackage(const std::string& code)
    {
        QuietLog();
        fs::remove_all(root);
        fs::create_directories(root / "Packages/bench/Server");
        std::ofstream(root / "Packages/bench/Package.toml") << "[package]\nname = \"bench\"\ntype = \"script\"\n";
        std::ofstream(root / "Packages/bench/Server/Index.lua") << code;
        fs::current_path(root);
        g_IsServerSide = true;
        g_LogFolder = root.string();
        kelvo::api::InstallServiceNativeHooks();
        PackageServices().register_server_classes = [](KelvoPackage& p) {
            RegisterScriptClasses(p.GetEngine()->GetRootNamespace(), false);
        };
        package = LoadPackage("bench", false, false, "");
    }
    ~BenchPackage()
    {
        UnloadAllPackages();
        PackageServices() = PackageServiceHooks{};
        SetLogConsolePrinter(nullptr);
        CloseLogFile();
        fs::current_path(previous);
        fs::remove_all(root);
    }
};

// 10 000 intervals set from the package's Lua: "all due" fire their callbacks every pass; "quarter
// due" have periods of 32 to 131 ms, so about a quarter of them fire per 33 ms pass.
void BM_TimerPass_10kLua(benchmark::State& state, const char* code)
{
    BenchPackage bench(code);
    if (bench.package == nullptr)
    {
        state.SkipWithError("package failed to load");
        return;
    }
    for (auto _ : state)
        kelvo::api::TickPackageTimers(*bench.package, kTick);
    state.counters["timers"] = static_cast<double>(kelvo::api::GetPackageTimer(*bench.package)->Count());
}
BENCHMARK_CAPTURE(BM_TimerPass_10kLua, all_due,
                  "count = 0\nfor i = 1, 10000 do Timer.SetInterval(function() count = count + 1 end, 0) end\n")
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_TimerPass_10kLua, quarter_due,
                  "for i = 1, 10000 do Timer.SetInterval(function() end, 33 * (1 + i % 4) - 1) end\n")
    ->Unit(benchmark::kMillisecond);

// 1 000 requests one after another: each is started, then delivered by ticking until its callback
// has run, as a script waiting on its previous result would see it.
void BM_SequentialRequests(benchmark::State& state)
{
    QuietLog();
    kelvo::test::LocalHTTPServer server;
    fakes::FakeEngine engine;
    SHTTP http(engine);
    int done = 0;
    auto callback = fakes::MakeFake([&done](const std::vector<ScriptValue>&) {
        ++done;
        return ScriptValue();
    });
    const int requests = static_cast<int>(state.range(0));
    int maxThreads = 0;
    for (auto _ : state)
    {
        for (int i = 0; i < requests; ++i)
        {
            const int before = done;
            http.Request(server.Uri(), "/ok", std::nullopt, std::nullopt, std::nullopt, std::nullopt, std::nullopt,
                         ScriptFunctionRef(callback));
            maxThreads = std::max(maxThreads, ThreadCount());
            while (done == before)
            {
                std::this_thread::yield();
                http.DeliverResults();
            }
        }
    }
    state.SetItemsProcessed(state.iterations() * requests);
    state.counters["requests/s"] = benchmark::Counter(static_cast<double>(state.iterations() * requests),
                                                      benchmark::Counter::kIsRate);
    state.counters["max_threads"] = maxThreads;
    state.counters["threads_after"] = ThreadCount();
    state.counters["unjoined"] = static_cast<double>(http.PendingRequestCount());
}
BENCHMARK(BM_SequentialRequests)->Arg(1000)->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();
} // namespace

BENCHMARK_MAIN();
