// Package.GetFiles over a package of 20,000 files (KELVO_BENCH_PACKAGE_FILES), the real native in a
// real package, beside the listing the build before the confinement of package files made: a
// plain walk of the same tree keeping every regular file's relative path with the same filter.
// The goal is that build's speed within 1.5x: a check that resolves the folder once per list, and
// only links among the entries, costs little beside the walk. Runs are repeated; the figure gives
// min/median/max over them.
#include "../../tests/api/ApiWorld.h"
#include "foundation/Utils.h"
#include "packages/SPackage.h"

#include "../Figure.h"

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

namespace
{
namespace fs = std::filesystem;
using kelvo::test::ApiWorld;
using Clock = std::chrono::steady_clock;

constexpr double kGoal = 1.5;

size_t FileCount()
{
    const char* value = std::getenv("KELVO_BENCH_PACKAGE_FILES");
    return value ? std::max<size_t>(1, std::strtoull(value, nullptr, 10)) : 20000;
}

// 500 files a folder, as a package of many assets would hold them.
void MakeTree(const fs::path& package, size_t files)
{
    for (size_t i = 0; i < files; ++i)
    {
        const fs::path path = package / "Shared" / "data" / ("dir" + std::to_string(i / 500)) /
                              ("file" + std::to_string(i) + ".lua");
        if (i % 500 == 0)
            fs::create_directories(path.parent_path());
        std::ofstream(path) << "-- " << i << "\n";
    }
}

// The earlier build's listing: every regular file below the folder, by its relative path with
// '/' separators, leaving out the temporary copies of the manifest and the data file.
std::vector<std::string> EarlierListing(const std::string& folder)
{
    std::vector<std::string> out;
    const fs::path root(folder);
    for (const auto& entry : fs::recursive_directory_iterator(root))
    {
        if (!entry.is_regular_file())
            continue;
        const std::string name = entry.path().filename().string();
        if (IsTempCopyOf(name, "PersistentData.toml") || IsTempCopyOf(name, "Package.toml"))
            continue;
        std::string rel = entry.path().lexically_relative(root).generic_string();
        std::replace(rel.begin(), rel.end(), '\\', '/');
        out.push_back(std::move(rel));
    }
    return out;
}

template <class List>
double TimedMs(List list, size_t& count)
{
    const auto t0 = Clock::now();
    count = list().size();
    return std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
}
} // namespace

int main(int argc, char** argv)
{
    const int runs = kelvo::bench::RunsOption(argc, argv, 9);
    const size_t files = FileCount();
    const std::string what = "Package.GetFiles() over " + std::to_string(files) + " files";
    const std::string goal = kelvo::bench::Format("ratio <= %.1f (median)", kGoal);

    ApiWorld world;
    world.StartQuiet();
    KelvoPackage* package = world.LoadScript("files-bench", "");
    if (package == nullptr || package->GetPackageObject() == nullptr)
    {
        kelvo::bench::PrintUnmeasured(what, goal, "the package did not load");
        world.Stop();
        return 0;
    }
    MakeTree(package->GetFolder(), files);
    SPackage& natives = *package->GetPackageObject();
    const std::string folder = package->GetFolder();

    std::vector<double> measured;
    std::vector<double> baseline;
    size_t listed = 0;
    size_t expected = 0;
    // Warm: the tree is in the file system's caches for both.
    TimedMs([&] { return natives.GetFiles(std::nullopt, std::nullopt); }, listed);
    TimedMs([&] { return EarlierListing(folder); }, expected);
    for (int run = 0; run < runs; ++run)
    {
        measured.push_back(TimedMs([&] { return natives.GetFiles(std::nullopt, std::nullopt); }, listed));
        baseline.push_back(TimedMs([&] { return EarlierListing(folder); }, expected));
    }
    world.Stop();
    if (listed != expected)
    {
        kelvo::bench::PrintUnmeasured(what, goal,
                                      "the two listings differ: " + std::to_string(listed) + " against " +
                                          std::to_string(expected) + " files");
        return 0;
    }
    const kelvo::bench::Stats m = kelvo::bench::Summarise(measured);
    const kelvo::bench::Stats b = kelvo::bench::Summarise(baseline);
    const double ratio = b.median > 0 ? m.median / b.median : 0;
    kelvo::bench::PrintFigure(
        what, kelvo::bench::Format("%.2f ms (min %.2f, max %.2f over %d runs)", m.median, m.min, m.max, runs),
        kelvo::bench::Format("earlier build's walk %.2f ms (min %.2f, max %.2f)", b.median, b.min, b.max),
        kelvo::bench::Format("%.2f", ratio), goal, b.median > 0 && ratio <= kGoal);
    return 0;
}
