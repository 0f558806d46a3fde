// The main thread's share of idle packages in every tick: the "Tick" event of the class "Server"
// and the package work of the tick (timers, then finished HTTP requests), with 200 packages that
// do nothing beside the same tick with no package loaded, and the memory an idle package holds.
// Ticks come at the server's tick spacing, and between two ticks the rest of a server's pass is
// stood in for by a walk over more memory than the caches hold: each tick starts cold, as on a
// real server. Every case is run several times; the figures give min/median/max over the runs.
#include "../../tests/api/ApiWorld.h"
#include "network/Seams.h"

#include "../Figure.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <malloc.h>
#include <string>
#include <thread>
#include <sched.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace
{
using kelvo::test::ApiWorld;
using Clock = std::chrono::steady_clock;

constexpr int kIdlePackages = 200;
// The server's default tick spacing.
constexpr auto kTickSpacing = std::chrono::microseconds(33333);
// More than the last-level cache of the machines this runs on.
constexpr std::size_t kEvictBytes = 64u << 20;

void TickOnce()
{
    auto& hooks = kelvo::network::Hooks();
    hooks.FireServerEvent("Tick", {kelvo::scripting::ScriptValue::Number(0.033)});
    hooks.TickPackages(0.033f);
}

// Writes over a buffer larger than the caches, so that what the tick reads comes from memory.
void EvictCaches()
{
    static std::vector<unsigned char> buffer(kEvictBytes);
    static unsigned char round = 0;
    ++round;
    for (std::size_t i = 0; i < buffer.size(); i += 64)
        buffer[i] = static_cast<unsigned char>(buffer[i] + round);
}

// The resident memory of this process, in bytes.
double ResidentBytes()
{
    std::ifstream statm("/proc/self/statm");
    long long size = 0, resident = 0;
    statm >> size >> resident;
    return static_cast<double>(resident) * static_cast<double>(::sysconf(_SC_PAGESIZE));
}

using kelvo::bench::Stats;
using kelvo::bench::Summarise;

struct CaseResult
{
    double tickMedianUs = 0; // the median tick of one run
    double tickMaxUs = 0;
    long pageFaults = 0; // taken by the main thread inside the timed ticks
    double bytesPerPackage = 0;
    double mallocBytesPerPackage = 0; // of bytesPerPackage, what the C heap hands out
};

// The page faults this thread has taken so far.
long ThreadPageFaults()
{
    rusage usage{};
    ::getrusage(RUSAGE_THREAD, &usage);
    return usage.ru_minflt + usage.ru_majflt;
}

// Keeps the timing thread on one processor of those it may use while it lives (the world's own
// threads, started before, keep the others): a tick that moves to another processor halfway
// would pay for the move, which no server tick does.
class OnOneProcessor
{
public:
    OnOneProcessor()
    {
        if (::sched_getaffinity(0, sizeof allowed_, &allowed_) != 0)
            return;
        for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu)
            if (CPU_ISSET(cpu, &allowed_))
            {
                cpu_set_t one;
                CPU_ZERO(&one);
                CPU_SET(cpu, &one);
                pinned_ = ::sched_setaffinity(0, sizeof one, &one) == 0;
                return;
            }
    }
    ~OnOneProcessor()
    {
        if (pinned_)
            ::sched_setaffinity(0, sizeof allowed_, &allowed_);
    }
    OnOneProcessor(const OnOneProcessor&) = delete;
    OnOneProcessor& operator=(const OnOneProcessor&) = delete;

private:
    cpu_set_t allowed_{};
    bool pinned_ = false;
};

// One run of a case: a fresh world, the packages loaded, then `ticks` ticks at the tick spacing,
// each timed alone after the caches were evicted.
CaseResult RunCase(int packages, bool subscribed, int ticks)
{
    ApiWorld world;
    world.StartQuiet();
    const std::string script = subscribed ? "Server.Subscribe('Tick', function(delta) end)\n" : "local idle = true\n";
    // The first package's start-up fills the process's shared tables once: measured from the second.
    if (packages > 0)
        world.LoadScript("idle-0", script);
    for (int i = 0; i < 10; ++i)
        TickOnce();
    const double before = ResidentBytes();
    const double mallocBefore = static_cast<double>(mallinfo2().uordblks);
    for (int i = 1; i < packages; ++i)
        world.LoadScript("idle-" + std::to_string(i), script);
    const double after = ResidentBytes();
    const double mallocAfter = static_cast<double>(mallinfo2().uordblks);
    for (int i = 0; i < 10; ++i)
        TickOnce();

    std::vector<double> samples;
    samples.reserve(static_cast<std::size_t>(ticks));
    long pageFaults = 0;
    const OnOneProcessor pinned;
    auto next = Clock::now();
    for (int i = 0; i < ticks; ++i)
    {
        next += kTickSpacing;
        std::this_thread::sleep_until(next);
        EvictCaches();
        const long faults = ThreadPageFaults();
        const auto t0 = Clock::now();
        TickOnce();
        samples.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
        pageFaults += ThreadPageFaults() - faults;
    }
    world.Stop();
    CaseResult out;
    out.tickMedianUs = Summarise(samples).median;
    out.tickMaxUs = Summarise(samples).max;
    out.pageFaults = pageFaults;
    out.bytesPerPackage = packages > 1 ? (after - before) / (packages - 1) : 0;
    out.mallocBytesPerPackage = packages > 1 ? (mallocAfter - mallocBefore) / (packages - 1) : 0;
    return out;
}
} // namespace

// The resident growth per idle package, measured in a child process that loads nothing before:
// in this process, memory that an earlier case freed would be reused and hide the growth.
CaseResult MeasureBytesPerPackage(int ticks)
{
    CaseResult out;
    out.bytesPerPackage = -1;
    int pipeFds[2];
    if (::pipe(pipeFds) != 0)
        return out;
    const pid_t child = ::fork();
    if (child == 0)
    {
        ::close(pipeFds[0]);
        const CaseResult result = RunCase(kIdlePackages, true, ticks);
        const ssize_t written = ::write(pipeFds[1], &result, sizeof result);
        ::_exit(written == sizeof result ? 0 : 1);
    }
    ::close(pipeFds[1]);
    if (child < 0 || ::read(pipeFds[0], &out, sizeof out) != sizeof out)
        out.bytesPerPackage = -1;
    ::close(pipeFds[0]);
    if (child > 0)
        ::waitpid(child, nullptr, 0);
    return out;
}

int main(int argc, char** argv)
{
    int runs = 5;
    int ticks = 60;
    // --memory-only: the memory figure alone (no tick cases), for quick looks at what a package holds.
    bool memoryOnly = false;
    for (int i = 1; i < argc; ++i)
        if (std::strcmp(argv[i], "--memory-only") == 0)
            memoryOnly = true;
    for (int i = 1; i + 1 < argc; ++i)
    {
        if (std::strcmp(argv[i], "--runs") == 0)
            runs = std::max(1, std::atoi(argv[i + 1]));
        if (std::strcmp(argv[i], "--ticks") == 0)
            ticks = std::max(1, std::atoi(argv[i + 1]));
    }
    // Per run, the three cases one after the other, so that machine noise meets them alike; the
    // extra of a run is its case's median tick less the same run's baseline.
    std::vector<double> base, extraIdle, extraTick, memory, mallocMemory;
    // First, while this process has loaded nothing (a child per run forks from it).
    for (int r = 0; r < runs; ++r)
        if (const CaseResult m = MeasureBytesPerPackage(1); m.bytesPerPackage >= 0)
        {
            memory.push_back(m.bytesPerPackage / 1024.0);
            mallocMemory.push_back(m.mallocBytesPerPackage / 1024.0);
        }
    for (int r = 0; r < runs && !memoryOnly; ++r)
    {
        const CaseResult none = RunCase(0, false, ticks);
        const CaseResult idle = RunCase(kIdlePackages, false, ticks);
        const CaseResult tick = RunCase(kIdlePackages, true, ticks);
        // The slowest tick and the page faults inside the timed ticks tell a run slowed by the
        // machine (every case slower, the baseline too) from one slowed by this process.
        std::printf("run %d: median tick %.1f us (no package), %.1f us (200 idle), %.1f us (200 with an empty "
                    "\"Tick\"); slowest tick %.1f / %.1f / %.1f us; page faults in timed ticks %ld / %ld / %ld\n",
                    r + 1, none.tickMedianUs, idle.tickMedianUs, tick.tickMedianUs, none.tickMaxUs, idle.tickMaxUs,
                    tick.tickMaxUs, none.pageFaults, idle.pageFaults, tick.pageFaults);
        base.push_back(none.tickMedianUs);
        extraIdle.push_back((idle.tickMedianUs - none.tickMedianUs) / 1e3);
        extraTick.push_back((tick.tickMedianUs - none.tickMedianUs) / 1e3);
    }
    const Stats b = Summarise(base);
    const auto print = [&](const char* what, const std::vector<double>& extras, double goalMs) {
        const Stats e = Summarise(extras);
        kelvo::bench::PrintFigure(
            what,
            kelvo::bench::Format("extra %.3f ms per tick (min %.3f, max %.3f over %d runs of %d ticks)", e.median,
                                 e.min, e.max, runs, ticks),
            kelvo::bench::Format("tick with no package %.1f us (min %.1f, max %.1f)", b.median, b.min, b.max),
            kelvo::bench::Format("%.2f of the goal (max %.2f)", e.median / goalMs, e.max / goalMs),
            kelvo::bench::Format("extra < %.1f ms in every run", goalMs), e.max < goalMs);
    };
    if (!memoryOnly)
    {
        print("200 idle packages, extra main-thread time per tick at the tick spacing, caches cold, no subscription",
              extraIdle, 0.1);
        print("200 idle packages, extra main-thread time per tick at the tick spacing, caches cold, each subscribes "
                  "an empty \"Tick\"",
              extraTick, 0.3);
    }
    const Stats m = Summarise(memory);
    if (memory.empty())
    {
        kelvo::bench::PrintUnmeasured("memory of one idle package (an empty \"Tick\" handler, no objects)",
                                      "< 200 KB in every run", "the measuring child process failed");
        return 0;
    }
    kelvo::bench::PrintFigure(
        "memory of one idle package (an empty \"Tick\" handler, no objects), resident growth per package",
        kelvo::bench::Format("%.0f KB (min %.0f, max %.0f over %d runs; %.0f KB of it from the C heap)", m.median,
                             m.min, m.max, runs, Summarise(mallocMemory).median),
        "0 KB (no package)", kelvo::bench::Format("%.2f of the goal", m.median / 200.0), "< 200 KB in every run",
        m.max < 200.0);
    return 0;
}
