// The cost of a server that nobody uses: starts the built server with its default settings on free
// ports in a temporary folder, lets it settle, then reads its CPU time from /proc/<pid>/stat over
// a window and counts its threads in /proc/<pid>/task. Prints each thread's wake-ups per second
// (voluntary context switches) and two "figure:" lines, against baselines measured in the same
// window (a bare loop at the tick period; the thread count when the window began). `--seconds N`
// sets the window (default 30, for a finer figure than the clock ticks of 10); `--server PATH`
// measures another build of the server (an older one, for a before figure).
#include "ServerProcess.h"

#include "../Figure.h"

#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <sys/wait.h>
#include <unistd.h>

namespace
{
namespace fs = std::filesystem;

// utime + stime of the process, in clock ticks; -1 when it cannot be read.
long long CpuTicks(pid_t pid)
{
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // The command name may hold spaces: the fields are counted after its closing parenthesis.
    const auto close = text.rfind(')');
    if (close == std::string::npos)
        return -1;
    std::istringstream fields(text.substr(close + 2));
    std::string field;
    long long utime = 0, stime = 0;
    // After the name: state is field 3, utime field 14, stime field 15.
    for (int index = 3; fields >> field; ++index)
    {
        if (index == 14)
            utime = std::atoll(field.c_str());
        if (index == 15)
        {
            stime = std::atoll(field.c_str());
            return utime + stime;
        }
    }
    return -1;
}

struct ThreadInfo
{
    std::string name;
    long long wakes = 0; // voluntary context switches
};

std::map<std::string, ThreadInfo> Threads(pid_t pid)
{
    std::map<std::string, ThreadInfo> out;
    const fs::path tasks = "/proc/" + std::to_string(pid) + "/task";
    std::error_code error;
    for (const auto& entry : fs::directory_iterator(tasks, error))
    {
        ThreadInfo info;
        std::ifstream(entry.path() / "comm") >> info.name;
        std::ifstream status(entry.path() / "status");
        for (std::string line; std::getline(status, line);)
            if (line.rfind("voluntary_ctxt_switches:", 0) == 0)
                info.wakes = std::atoll(line.c_str() + std::strlen("voluntary_ctxt_switches:"));
        out[entry.path().filename().string()] = info;
    }
    return out;
}
} // namespace

int main(int argc, char** argv)
{
    int seconds = 30;
    std::string program;
    for (int i = 1; i + 1 < argc; ++i)
    {
        if (std::strcmp(argv[i], "--seconds") == 0)
            seconds = std::max(1, std::atoi(argv[i + 1]));
        if (std::strcmp(argv[i], "--server") == 0)
            program = argv[i + 1];
    }

    kelvo::e2e::ServerOptions options;
    options.WriteConfig = false; // the server writes and uses its default Config.toml
    // The public store is never asked: its addresses point at a loopback port that refuses.
    options.Env = {{"KELVO_DEPOT_PACKAGES_URL", "https://127.0.0.1:1/packages"},
                   {"KELVO_DEPOT_ASSETS_URL", "https://127.0.0.1:1/assets"},
                   {"KELVO_RELEASES_URL", "https://127.0.0.1:1/releases"}};
    if (!program.empty())
    {
        // Another program gets only Args: the ports and the offline mode are passed here.
        const uint16_t port = kelvo::e2e::FindFreePortPair();
        options.Program = program;
        options.AutoPorts = false;
        options.Args = {"--port", std::to_string(port), "--query_port", std::to_string(port + 1), "--offline", "1"};
    }
    kelvo::e2e::ServerProcess server(options);
    if (!server.Start() || !server.WaitForLog("successfully connected to Steam", std::chrono::seconds(30)))
    {
        std::fprintf(stderr, "idle_server_bench: the server did not start:\n%s\n", server.Output().c_str());
        return 1;
    }
    // Start-up work (loading, the first log lines) is over well within this.
    std::this_thread::sleep_for(std::chrono::seconds(2));

    // The baseline runs beside the server over the same window: a bare loop that wakes at the
    // server's default tick period and does nothing else, the least an idle main loop can cost.
    const pid_t bare = ::fork();
    if (bare == 0)
    {
        const auto stop = std::chrono::steady_clock::now() + std::chrono::seconds(seconds + 2);
        auto next = std::chrono::steady_clock::now();
        while (next < stop)
        {
            next += std::chrono::milliseconds(33);
            std::this_thread::sleep_until(next);
        }
        ::_exit(0);
    }

    const auto before = Threads(server.Pid());
    const long long start = CpuTicks(server.Pid());
    const long long bareStart = bare > 0 ? CpuTicks(bare) : -1;
    const auto t0 = std::chrono::steady_clock::now();
    std::this_thread::sleep_for(std::chrono::seconds(seconds));
    const long long end = CpuTicks(server.Pid());
    const long long bareEnd = bare > 0 ? CpuTicks(bare) : -1;
    const double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    const auto after = Threads(server.Pid());
    if (bare > 0)
    {
        ::kill(bare, SIGTERM);
        ::waitpid(bare, nullptr, 0);
    }
    server.WriteLine("stop");
    server.WaitExit(std::chrono::seconds(15));
    if (start < 0 || end < 0)
    {
        std::fprintf(stderr, "idle_server_bench: /proc/%d/stat could not be read\n", static_cast<int>(server.Pid()));
        return 1;
    }

    std::printf("threads of the idle server, wake-ups per second:\n");
    for (const auto& [tid, info] : after)
    {
        const auto it = before.find(tid);
        const long long wakes = info.wakes - (it != before.end() ? it->second.wakes : 0);
        std::printf("  %-8s %-16s %8.1f\n", tid.c_str(), info.name.c_str(), static_cast<double>(wakes) / elapsed);
    }
    const double perCore = 100.0 / static_cast<double>(::sysconf(_SC_CLK_TCK)) / elapsed;
    const double cpu = static_cast<double>(end - start) * perCore;
    const auto threads = after.size();
    if (bareStart >= 0 && bareEnd >= 0)
    {
        // Clock ticks of 10 ms: a bare loop may show 0 over the window; the ratio then has no meaning.
        const double bareCpu = static_cast<double>(bareEnd - bareStart) * perCore;
        kelvo::bench::PrintFigure(
            "idle server, default settings, CPU",
            kelvo::bench::Format("%.2f%% of a core over %d s", cpu, seconds),
            kelvo::bench::Format("%.2f%% (a bare loop waking every 33 ms, same window)", bareCpu),
            bareCpu > 0 ? kelvo::bench::Format("%.1f", cpu / bareCpu) : std::string("- (baseline below the clock's resolution)"),
            "< 0.5% of a core", cpu < 0.5);
    }
    else
        kelvo::bench::PrintUnmeasured("idle server, default settings, CPU", "< 0.5% of a core",
                                      "the baseline loop could not be started or read");
    kelvo::bench::PrintFigure("idle server, default settings, threads",
                              kelvo::bench::Format("%zu after %d s idle", threads, seconds),
                              kelvo::bench::Format("%zu when the window began", before.size()),
                              kelvo::bench::Format("%.2f", before.empty() ? 0.0 : static_cast<double>(threads) /
                                                                                     static_cast<double>(before.size())),
                              "< 20, none added while idle", threads < 20 && threads <= before.size());
    return 0;
}
