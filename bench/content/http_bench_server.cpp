// A stand-alone HTTP file server for the side-by-side figures of http_bench.sh: serves the asset
// pack "bench" of the given folder on the given port until standard input closes.
#include "content/AssetPack.h"
#include "content/HTTPServer.h"
#include "content/Requirements.h"
#include "foundation/Log.h"

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <string>

int main(int argc, char** argv)
{
    if (argc < 3)
    {
        std::fprintf(stderr, "usage: %s <folder holding Assets/bench> <port>\n", argv[0]);
        return 2;
    }
    std::filesystem::current_path(argv[1]);
    g_LogVerbose = false;
    g_LogDebug = false;
    SetContentServerPresent(true);
    if (!LoadAssetPack("bench", "bench"))
        return 1;
    KelvoRequirements::Rebuild();
    KelvoHTTPServerOptions options;
    options.ip = "127.0.0.1";
    options.port = std::atoi(argv[2]);
    // Every load connection comes from the loopback address: the per-address cap would refuse them.
    options.max_connections_per_address = options.max_connections;
    if (KelvoHTTPServer::StartWithOptions(options) < 0)
        return 1;
    std::printf("ready\n");
    std::fflush(stdout);
    std::string line;
    while (std::getline(std::cin, line))
    {
    }
    KelvoHTTPServer::Stop();
    return 0;
}
