// A download from a working local peer through KelvoHTTP::GetFile, next to the curl command on the
// same URL: a 200 MiB file served with a length by a cpp-httplib peer on loopback, written to disk
// by both. Prints the speed of each (min/median/max over the runs) and one figure line: the median
// of the client against curl's median, goal 0.9 of curl's speed or better.
#include "../Figure.h"
#include "content/HTTPClient.h"
#include "foundation/Log.h"

#include <httplib.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

namespace
{
constexpr size_t kFileBytes = size_t{200} << 20;

// Entries of a /proc/self folder: the process's open descriptors or threads.
size_t Entries(const char* folder)
{
    size_t n = 0;
    for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator(folder))
        ++n;
    return n;
}

double MiBPerSecond(std::chrono::steady_clock::duration took)
{
    return static_cast<double>(kFileBytes) / (1 << 20) / std::chrono::duration<double>(took).count();
}
} // namespace

int main(int argc, char** argv)
{
    using namespace kelvo::bench;
    const int runs = RunsOption(argc, argv, 5);
    const std::string what = "download of 200 MiB from a local peer, GetFile vs curl (MiB/s, median)";
    if (std::system("command -v curl > /dev/null") != 0)
    {
        PrintUnmeasured(what, ">= 0.9", "curl is not installed");
        return 0;
    }
    g_LogVerbose = false;
    g_LogDebug = false;
    const std::string piece(1 << 20, 'k');
    httplib::Server peer;
    peer.Get("/big.bin", [&](const httplib::Request&, httplib::Response& res) {
        res.set_content_provider(kFileBytes, "application/octet-stream",
                                 [&](size_t offset, size_t length, httplib::DataSink& sink) {
                                     const size_t at = offset % piece.size();
                                     const size_t n = std::min(length, piece.size() - at);
                                     return sink.write(piece.data() + at, n);
                                 });
    });
    const int port = peer.bind_to_any_port("127.0.0.1");
    std::thread serving([&] { peer.listen_after_bind(); });
    while (!peer.is_running())
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    const std::string host = "http://127.0.0.1:" + std::to_string(port);
    const std::filesystem::path folder = std::filesystem::temp_directory_path() /
                                         ("kelvo_http_download_bench_" + std::to_string(::getpid()));
    std::filesystem::create_directories(folder);
    const std::string target = (folder / "big.bin").string();

    std::vector<double> ours;
    std::vector<double> theirs;
    bool failed = false;
    for (int run = 0; run < runs && !failed; ++run)
    {
        // Taken in turns, so a change in the machine's load falls on both alike.
        KelvoHTTPBounds bounds;
        bounds.max_bytes = kFileBytes;
        bool ok = false;
        auto start = std::chrono::steady_clock::now();
        KelvoHTTP::GetFile(host, "/big.bin", target, [&](bool done) { ok = done; }, nullptr, true, &bounds);
        ours.push_back(MiBPerSecond(std::chrono::steady_clock::now() - start));
        failed = !ok || std::filesystem::file_size(target) != kFileBytes;
        std::filesystem::remove(target);

        const std::string command = "curl -s -f -o '" + target + "' '" + host + "/big.bin'";
        start = std::chrono::steady_clock::now();
        failed = std::system(command.c_str()) != 0 || failed;
        theirs.push_back(MiBPerSecond(std::chrono::steady_clock::now() - start));
        std::filesystem::remove(target);
    }

    // Nothing of a request stays behind it: 1,000 requests, made one after another, leave no
    // descriptor and no thread (the peer's own idle threads are let go first).
    peer.Get("/small", [](const httplib::Request&, httplib::Response& res) { res.set_content("ok", "text/plain"); });
    KelvoHTTP::Run(host, "/small", "GET", "", "", {}, false);
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    const size_t descriptors = Entries("/proc/self/fd");
    const size_t threads = Entries("/proc/self/task");
    int answered = 0;
    for (int i = 0; i < 1000; ++i)
        answered += KelvoHTTP::Run(host, "/small", "GET", "", "", {}, false).first == 200 ? 1 : 0;
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    const long left_descriptors = static_cast<long>(Entries("/proc/self/fd")) - static_cast<long>(descriptors);
    const long left_threads = static_cast<long>(Entries("/proc/self/task")) - static_cast<long>(threads);
    peer.stop();
    serving.join();
    if (answered != 1000)
        PrintUnmeasured("descriptors and threads left after 1,000 requests", "0 and 0",
                        Format("%d of 1000 answered", answered));
    else
        PrintFigure("descriptors and threads left after 1,000 requests",
                    Format("%ld and %ld", left_descriptors, left_threads), "0 and 0", "-", "0 and 0",
                    left_descriptors <= 0 && left_threads <= 0);
    std::filesystem::remove_all(folder);
    if (failed)
    {
        PrintUnmeasured(what, ">= 0.9", "a download failed");
        return 1;
    }
    const Stats a = Summarise(ours);
    const Stats b = Summarise(theirs);
    std::printf("GetFile: min %.0f, median %.0f, max %.0f MiB/s; curl: min %.0f, median %.0f, max %.0f MiB/s (%d runs)\n",
                a.min, a.median, a.max, b.min, b.median, b.max, runs);
    const double ratio = a.median / b.median;
    PrintFigure(what, Format("%.0f (%.0f-%.0f)", a.median, a.min, a.max), Format("%.0f (%.0f-%.0f)", b.median, b.min, b.max),
                Format("%.2f", ratio), ">= 0.9", ratio >= 0.9);
    return 0;
}
