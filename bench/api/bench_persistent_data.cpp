// The main thread's cost of Package.SetPersistentData beside a large value: a package holds a
// 2 MB text, and one tick makes 100 small calls; against the same package writing the 2 MB value
// once. Each case is timed from the script call to the end of the tick's package work (where the
// tick hands the save to the file writer), through the real package API in a real package; the
// disk write itself runs on the writer's thread and is waited for between runs, untimed. A second
// figure takes twenty 2 MB values set in one handler against twenty single writes. Every case is run
// several times; the figures give min/median/max over the runs.
#include "../../tests/api/ApiWorld.h"
#include "foundation/FileWriter.h"
#include "network/Seams.h"

#include "../Figure.h"

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace
{
using kelvo::test::ApiWorld;
using Clock = std::chrono::steady_clock;

using kelvo::bench::Stats;
using kelvo::bench::Summarise;

// Milliseconds of the main thread for the code and the tick after it; the writer is then waited for.
double TimedTick(KelvoPackage& package, const std::string& code)
{
    const auto t0 = Clock::now();
    package.RunScript(code, "bench");
    kelvo::network::Hooks().TickPackages(0.033f);
    const double ms = std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
    kelvo::WaitForFileWrites();
    return ms;
}

const char* kScript = R"(
BIG = string.rep("x", 2 * 1024 * 1024)
function WriteBig(n) Package.SetPersistentData("big", BIG .. n) end
function SmallBeside(n)
    for i = 1, 100 do Package.SetPersistentData("small" .. (i % 10), n + i) end
end
function TwentyBig(n)
    for i = 1, 20 do Package.SetPersistentData("big" .. i, BIG .. (n + i)) end
end
)";

void PrintRatio(const char* what, const std::vector<double>& measured, const std::vector<double>& baseline,
                const char* baselineWhat, double goal, int runs)
{
    const Stats m = Summarise(measured);
    const Stats b = Summarise(baseline);
    const double ratio = b.median > 0 ? m.median / b.median : 0;
    kelvo::bench::PrintFigure(
        what, kelvo::bench::Format("%.2f ms (min %.2f, max %.2f over %d runs)", m.median, m.min, m.max, runs),
        kelvo::bench::Format("%s %.2f ms (min %.2f, max %.2f)", baselineWhat, b.median, b.min, b.max),
        kelvo::bench::Format("%.2f", ratio), kelvo::bench::Format("ratio <= %.1f (median)", goal),
        b.median > 0 && ratio <= goal);
}
} // namespace

int main(int argc, char** argv)
{
    const int runs = kelvo::bench::RunsOption(argc, argv, 15);

    ApiWorld world;
    world.StartQuiet();
    KelvoPackage* package = world.LoadScript("persist-bench", kScript);
    if (package == nullptr)
    {
        kelvo::bench::PrintUnmeasured("100 small SetPersistentData calls beside a held 2 MB value, main thread",
                                      "ratio <= 1.0 (median)", "the package did not load");
        world.Stop();
        return 0;
    }
    // Warm: the large value is held and the small keys exist.
    TimedTick(*package, "WriteBig(0) SmallBeside(0)");

    std::vector<double> oneWrite, smallBeside, twentyBig;
    for (int r = 1; r <= runs; ++r)
    {
        const std::string n = std::to_string(r);
        oneWrite.push_back(TimedTick(*package, "WriteBig(" + n + ")"));
        smallBeside.push_back(TimedTick(*package, "SmallBeside(" + n + ")"));
    }
    // Fewer runs: each holds 40 MB of text in the package and as many in the file.
    const int bigRuns = std::max(1, runs / 3);
    for (int r = 1; r <= bigRuns; ++r)
        twentyBig.push_back(TimedTick(*package, "TwentyBig(" + std::to_string(r * 100) + ")"));
    world.Stop();

    PrintRatio("100 small SetPersistentData calls beside a held 2 MB value, main thread from the calls to the end of "
               "the tick",
               smallBeside, oneWrite, "one write of the 2 MB value", 1.0, runs);
    std::vector<double> twentyWrites;
    for (double ms : oneWrite)
        twentyWrites.push_back(20 * ms);
    PrintRatio("twenty 2 MB values set in one handler, main thread from the calls to the end of the tick", twentyBig,
               twentyWrites, "twenty single writes of a 2 MB value (20 x median)", 1.5, bigRuns);
    return 0;
}
