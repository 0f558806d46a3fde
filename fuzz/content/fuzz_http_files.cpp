// libFuzzer target: requests to the HTTP file server, over a real socket to the real server on
// loopback. The listed files include a package's server script and its persistent data, and the
// loading screen is a package folder with both: whatever the request, their secret text must never
// come back, nor any file the requirements do not list.
// Input: first byte picks the request form, the rest is the request target's variable part, or
// (form 4) the whole raw request: every reply to it must be one well-formed status line first.
#include "common/FuzzSupport.h"
#include "content/HTTPServer.h"
#include "content/Requirements.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

namespace fs = std::filesystem;

namespace
{
constexpr const char* kSecret = "SECRET-6b1f";

void Put(const fs::path& path, const std::string& text)
{
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
}

int Setup()
{
    kelvo::fuzz::QuietLogging();
    const fs::path root = kelvo::fuzz::ScratchFolder();
    Put(root / "Packages/pkg/Client/Index.lua", "print('client')");
    Put(root / "Packages/pkg/Server/Index.lua", std::string("-- ") + kSecret);
    Put(root / "Packages/pkg/PersistentData.toml", std::string("k = '") + kSecret + "'");
    Put(root / "Packages/pkg/index.html", "<p>loading</p>");
    Put(root / "Packages/other/Shared/Index.lua", std::string("-- unlisted ") + kSecret);
    Put(root / "Assets/desert/Maps/Desert.umap", "map bytes");
    Put(root / "Config.toml", std::string("# ") + kSecret);
    // A link out of the loading screen's folder to a private file.
    std::error_code link_error;
    fs::create_symlink(root / "Config.toml", root / "Packages/pkg/link.html", link_error);
    SetPackageRequirementsCollector([](KelvoRequirementLists& lists) {
        // Listed by mistake on purpose: the refusal rules must hold even then.
        for (const char* path : {"pkg\\Client\\Index.lua", "pkg\\Server\\Index.lua", "pkg\\PersistentData.toml"})
        {
            lists.package_paths.push_back(path);
            lists.package_hashes.push_back(1);
            lists.package_sizes.push_back(1);
        }
    });
    KelvoRequirements::Rebuild();
    KelvoHTTPServerOptions options;
    options.ip = "127.0.0.1";
    options.port = 0;
    options.loading_screen = "pkg";
    // The server serves from folders below the working folder, which libFuzzer needs unchanged
    // (its corpus paths may be relative): reach the scratch folder from here.
    std::error_code ec;
    options.packages_folder = fs::relative(root / "Packages", fs::current_path(), ec).string();
    options.assets_folder = fs::relative(root / "Assets", fs::current_path(), ec).string();
    options.loop_threads = 2;
    const int port = KelvoHTTPServer::StartWithOptions(options);
    if (port <= 0)
    {
        std::fprintf(stderr, "the HTTP server did not start\n");
        std::abort();
    }
    return port;
}

std::string Exchange(int port, const std::string& request)
{
    const int fd = socket(AF_INET, SOCK_STREAM, 0);
    if (fd < 0)
        std::abort();
    timeval limit{5, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof(limit));
    setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof(limit));
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    std::string reply;
    if (connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0 &&
        send(fd, request.data(), request.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(request.size()))
    {
        // Nothing more comes from this side: the server answers and closes without waiting.
        shutdown(fd, SHUT_WR);
        char buffer[4096];
        // Bounded: the server closes after one reply; the biggest file here is a few bytes.
        for (int reads = 0; reads < 64; ++reads)
        {
            const ssize_t got = recv(fd, buffer, sizeof(buffer), 0);
            if (got <= 0)
                break;
            reply.append(buffer, static_cast<size_t>(got));
        }
    }
    close(fd);
    return reply;
}
} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static const int port = Setup();
    if (size == 0 || size > 2048)
        return 0;
    const std::string rest(reinterpret_cast<const char*>(data + 1), size - 1);
    std::string target;
    switch (data[0] % 5)
    {
    case 0: target = "/file?" + rest; break;
    case 1: target = "/file?type=0&path=" + rest; break;
    case 2: target = "/loading/" + rest; break;
    case 3: target = rest; break;
    default: break;
    }
    const std::string request =
        target.empty() ? rest : "GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n";
    const std::string reply = Exchange(port, request);
    if (reply.find(kSecret) != std::string::npos)
    {
        std::fprintf(stderr, "served a private file for '%s'\n", request.c_str());
        std::abort();
    }
    if (!reply.empty() && reply.rfind("HTTP/1.1 ", 0) != 0)
    {
        std::fprintf(stderr, "a reply that is not HTTP for '%s'\n", request.c_str());
        std::abort();
    }
    return 0;
}
