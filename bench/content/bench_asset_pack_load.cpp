// Time to load (walk and hash) an asset pack of many small files and of one large file, beside a
// plain read of the same bytes, so hashing speed can be compared with the disk's read speed.
// Sizes: KELVO_BENCH_SMALL_FILES (default 10000) and KELVO_BENCH_LARGE_MB (default 1024).
#include "content/AssetPack.h"
#include "foundation/Log.h"

#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <unistd.h>
#include <vector>

namespace fs = std::filesystem;

namespace
{
// Returns the variable parsed as a base-10 number, or the fallback when it is unset; text with no
// leading digits parses as 0, not as the fallback.
size_t EnvSize(const char* name, size_t fallback)
{
    const char* value = std::getenv(name);
    return value ? std::strtoull(value, nullptr, 10) : fallback;
}

// One working folder for the whole run, removed at exit.
struct BenchFolder
{
    fs::path root;
    BenchFolder()
    {
        // mkdtemp rewrites the trailing XXXXXX in place, which is why the pattern lives in a
        // writable std::string and root takes the name it created.
        std::string pattern = (fs::temp_directory_path() / "kelvo-bench-XXXXXX").string();
        root = mkdtemp(pattern.data());
        // Every later relative path ("Assets/...") and the pack loader resolve inside this folder.
        fs::current_path(root);
        g_LogSynchronous = true;
        g_LogVerbose = false;
        g_LogDebug = false;
        SetContentServerPresent(true);
    }
    ~BenchFolder()
    {
        std::error_code error;
        // Steps out of the folder before removing it; the error_code forms keep the destructor
        // from throwing.
        fs::current_path(fs::temp_directory_path(), error);
        fs::remove_all(root, error);
    }
};
BenchFolder& Folder()
{
    // A function-local static, so whichever benchmark runs first creates the folder, all three
    // share it, and it is removed at exit.
    static BenchFolder folder;
    return folder;
}

void MakeSmallPack(size_t files)
{
    // Built once per run and reused by later benchmarks; the size is not checked again, so a pack
    // already present is used as it is.
    if (fs::exists("Assets/small-files"))
        return;
    std::string content(512, 'x');
    for (size_t i = 0; i < files; ++i)
    {
        // 500 files per directory, so the default 10000 files fill dir0 to dir19.
        const fs::path path = fs::path("Assets/small-files") / ("dir" + std::to_string(i / 500)) /
                              ("file" + std::to_string(i) + ".bin");
        fs::create_directories(path.parent_path());
        // The first byte follows i (mod 256), so neighbouring files differ in content.
        content[0] = static_cast<char>(i);
        std::ofstream(path, std::ios::binary) << content;
    }
}

void MakeLargePack(size_t megabytes)
{
    if (fs::exists("Assets/large-file"))
        return;
    fs::create_directories("Assets/large-file");
    std::ofstream out("Assets/large-file/large.bin", std::ios::binary);
    std::vector<char> block(1 << 20);
    // The byte pattern is set once; the same 1 MiB block is written megabytes times, giving
    // megabytes x 2^20 bytes.
    for (size_t i = 0; i < block.size(); ++i)
        block[i] = static_cast<char>(i * 131 + 7);
    for (size_t i = 0; i < megabytes; ++i)
        out.write(block.data(), static_cast<std::streamsize>(block.size()));
}

void LoadPack(benchmark::State& state, const std::string& name, uint64_t bytes)
{
    for (auto _ : state)
    {
        // Empties the loaded packs, so every iteration loads from the same starting state.
        g_AssetPacks.clear();
        if (!LoadAssetPack(name, "bench"))
            state.SkipWithError("the pack did not load");
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes));
}

void BM_LoadPackOfSmallFiles(benchmark::State& state)
{
    Folder();
    const size_t files = EnvSize("KELVO_BENCH_SMALL_FILES", 10000);
    MakeSmallPack(files);
    // Each file holds 512 bytes, so 10000 files count as 5 120 000 bytes per load.
    LoadPack(state, "small-files", files * 512);
    state.counters["files"] = static_cast<double>(files);
}

void BM_LoadPackOfOneLargeFile(benchmark::State& state)
{
    Folder();
    const size_t megabytes = EnvSize("KELVO_BENCH_LARGE_MB", 1024);
    MakeLargePack(megabytes);
    // For the default 1024 MB: 1024 << 20 = 1 073 741 824 bytes per load.
    LoadPack(state, "large-file", static_cast<uint64_t>(megabytes) << 20);
}

// The same large file read in 32 MiB blocks without hashing: the disk's (or cache's) read speed.
void BM_ReadLargeFile(benchmark::State& state)
{
    Folder();
    const size_t megabytes = EnvSize("KELVO_BENCH_LARGE_MB", 1024);
    MakeLargePack(megabytes);
    std::vector<char> buffer(32 << 20);
    for (auto _ : state)
    {
        std::ifstream in("Assets/large-file/large.bin", std::ios::binary);
        // The last partial block makes read fail but leaves gcount above zero, so it is still
        // taken; the loop ends on the first read that yields nothing.
        while (in.read(buffer.data(), static_cast<std::streamsize>(buffer.size())) || in.gcount() > 0)
            benchmark::DoNotOptimize(buffer.data());
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * (static_cast<uint64_t>(megabytes) << 20)));
}
} // namespace

// Exactly three iterations each, so each large pack is read three times, not as often as the
// runner would choose.
BENCHMARK(BM_LoadPackOfSmallFiles)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_LoadPackOfOneLargeFile)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_ReadLargeFile)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK_MAIN();
