// The HTTP file server against a real loopback socket: routes, the requirements body, streamed
// files, refused paths, keep-alive, consistent snapshots under load, a prompt stop and downloads
// cut short counted per reader.
#include "content/AssetPack.h"
#include "content/AssetReference.h"
#include "content/CutDownloads.h"
#include "content/HTTPServer.h"
#include "content/Requirements.h"
#include "foundation/Utils.h"

#include "ContentTestUtil.h"
#include "../e2e/harness/WaitScale.h"
#include "../foundation/PlacedFiles.h"

#include <gtest/gtest.h>
#include <httplib.h>

#include <algorithm>
#include <arpa/inet.h>
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstring>
#include <memory>
#include <optional>
#include <sys/resource.h>
#include <sys/stat.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <thread>

using namespace content_test;

// Named, not anonymous: the test classes, which are global, derive from its fixture.
namespace http_server_tests
{
constexpr size_t k16MiB = 16777216;

// A plain TCP connection that sends requests and reads whole responses (Content-Length bodies).
class RawConnection
{
public:
    // From the given loopback source address (127.x.y.z) when one is named.
    explicit RawConnection(int port, const std::string& source = {})
    {
        fd_ = socket(AF_INET, SOCK_STREAM, 0);
        if (!source.empty())
        {
            sockaddr_in from{};
            from.sin_family = AF_INET;
            inet_pton(AF_INET, source.c_str(), &from.sin_addr);
            bind(fd_, reinterpret_cast<sockaddr*>(&from), sizeof(from));
        }
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(static_cast<uint16_t>(port));
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        connected_ = connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0;
    }
    ~RawConnection() { close(fd_); }
    RawConnection(const RawConnection&) = delete;
    RawConnection& operator=(const RawConnection&) = delete;
    int fd() const { return fd_; }
    bool connected() const { return connected_; }
    bool Send(const std::string& text) { return send(fd_, text.data(), text.size(), MSG_NOSIGNAL) == ssize_t(text.size()); }
    // Reads one response; returns its status (0 when the connection ended first).
    int ReadResponse(std::string& body)
    {
        while (buffer_.find("\r\n\r\n") == std::string::npos)
            if (!Fill())
                return 0;
        const size_t end = buffer_.find("\r\n\r\n");
        const std::string head = buffer_.substr(0, end);
        buffer_.erase(0, end + 4);
        const int status = std::atoi(head.c_str() + 9);
        size_t length = 0;
        const size_t at = head.find("Content-Length: ");
        if (at != std::string::npos)
            length = std::strtoull(head.c_str() + at + 16, nullptr, 10);
        while (buffer_.size() < length)
            if (!Fill())
                return 0;
        body = buffer_.substr(0, length);
        buffer_.erase(0, length);
        return status;
    }
    // Reads whatever arrives next (at most `limit` bytes).
    size_t ReadSome(size_t limit)
    {
        std::string chunk(limit, '\0');
        const ssize_t got = recv(fd_, chunk.data(), limit, 0);
        return got > 0 ? static_cast<size_t>(got) : 0;
    }
    // Waits until the server closes the connection (true) or the time runs out.
    bool WaitClosed(std::chrono::milliseconds limit)
    {
        timeval tv{static_cast<time_t>(limit.count() / 1000), static_cast<suseconds_t>((limit.count() % 1000) * 1000)};
        setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
        char chunk[65536];
        const auto deadline = std::chrono::steady_clock::now() + limit;
        while (std::chrono::steady_clock::now() < deadline)
        {
            const ssize_t got = recv(fd_, chunk, sizeof(chunk), 0);
            if (got == 0 || (got < 0 && errno != EAGAIN && errno != EWOULDBLOCK))
                return true;
        }
        return false;
    }

private:
    bool Fill()
    {
        char chunk[65536];
        const ssize_t got = recv(fd_, chunk, sizeof(chunk), 0);
        if (got <= 0)
            return false;
        buffer_.append(chunk, static_cast<size_t>(got));
        return true;
    }
    int fd_ = -1;
    bool connected_ = false;
    std::string buffer_;
};

std::string Get(const std::string& path)
{
    return "GET " + path + " HTTP/1.1\r\nHost: localhost\r\n\r\n";
}

class HTTPServerTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        SetContentServerPresent(true);
        g_AssetPacks.clear();
        files_["pack/a.txt"] = "hello from a";
        files_["pack/sub/b.txt"] = PatternBytes(1000, 2);
        files_["pack/exact.bin"] = PatternBytes(k16MiB, 3);
        files_["pack/plus1.bin"] = PatternBytes(k16MiB + 1, 4);
        files_["pack/empty.bin"] = "";
        files_["pack/gone.txt"] = "deleted after listing";
        for (const auto& [path, content] : files_)
            WriteFile("Assets/" + path, content);
        WriteFile("Assets/pack/Assets.toml", "[asset_pack]\nname = \"Pack\"\n[assets]\n");
        WriteFile("Config.toml", "password = \"secret\"\n");
        WriteFile("Packages/pkg/Client/Index.lua", "-- client");
        WriteFile("Packages/pkg/Shared/x.lua", "-- shared");
        WriteFile("Packages/pkg/Server/Index.lua", "-- server secrets");
        WriteFile("Packages/pkg/PersistentData.toml", "token = \"secret\"\n");
        WriteFile("Packages/loading/index.html", "<html>loading</html>");
        WriteFile("Packages/loading/Server/Index.lua", "-- loading server");
        ASSERT_TRUE(LoadAssetPack("pack", "Config.toml"));
        WriteFile("Assets/pack/unlisted.txt", "added after the load");
        fs::remove("Assets/pack/gone.txt");
        // Even when a package's list names them, its server scripts and data stay private.
        SetPackageRequirementsCollector([](KelvoRequirementLists& lists) {
            for (const char* path : {"pkg\\Client\\Index.lua", "pkg\\Shared\\x.lua", "pkg\\Server\\Index.lua",
                                     "pkg\\PersistentData.toml"})
            {
                lists.package_paths.push_back(path);
                lists.package_hashes.push_back(1);
                // Served no larger than listed: listed with the size they have.
                std::string disk = std::string("Packages/") + path;
                std::replace(disk.begin(), disk.end(), '\\', '/');
                lists.package_sizes.push_back(static_cast<uint32_t>(fs::file_size(disk)));
                lists.package_contents.push_back(nullptr); // read from Packages/
            }
            // A file that lives only in its package's record (the map package's manifest).
            lists.package_paths.push_back("map-package\\Package.toml");
            lists.package_hashes.push_back(2);
            lists.package_sizes.push_back(10);
            lists.package_contents.push_back(std::make_shared<const std::string>("[package]\n"));
            lists.package_names.push_back("pkg");
        });
        KelvoRequirements::Rebuild();

        KelvoHTTPServerOptions options;
        options.ip = "127.0.0.1";
        options.port = 0;
        options.loading_screen = "loading";
        // Every refusal named at once: the cases here are what is refused, not how often a line goes.
        options.cut_report_interval_ms = 0;
        KelvoHTTPServer::SetHeartbeatHandler([this] { ++heartbeats; });
        port = KelvoHTTPServer::StartWithOptions(options);
        ASSERT_GT(port, 0);
        client = std::make_unique<httplib::Client>("127.0.0.1", port);
        client->set_url_encode(false);
        log.Clear();
    }
    void TearDown() override
    {
        client.reset();
        if (KelvoHTTPServer::IsRunning())
            KelvoHTTPServer::Stop();
        KelvoHTTPServer::SetHeartbeatHandler(nullptr);
        SetPackageRequirementsCollector(nullptr);
        KelvoRequirements::Reset();
        g_AssetPacks.clear();
        g_UsedAssets.clear();
        SetContentServerPresent(false);
    }

    // One GET through the test's client with its expected status and body.
    void ExpectGet(const std::string& path, int status, const std::string& body)
    {
        auto response = client->Get(path.c_str());
        ASSERT_TRUE(response) << path;
        EXPECT_EQ(response->status, status) << path;
        EXPECT_EQ(response->body, body) << path;
    }

    TempWorkDir dir;
    LogCapture log;
    std::map<std::string, std::string> files_;
    int port = -1;
    std::atomic<int> heartbeats{0};
    std::unique_ptr<httplib::Client> client;
};
} // namespace http_server_tests
using namespace http_server_tests;

TEST_F(HTTPServerTest, BannerHeartbeatAndLoadingScreen)
{
    auto root = client->Get("/");
    ASSERT_TRUE(root);
    EXPECT_EQ(root->status, 200);
    EXPECT_EQ(root->body, "kelvo world server");
    EXPECT_EQ(root->get_header_value("Content-Type"), "text/html");

    auto beat = client->Post("/heartbeat", "anything", "text/plain");
    ASSERT_TRUE(beat);
    EXPECT_EQ(beat->status, 200);
    EXPECT_EQ(heartbeats, 1);
    ExpectGet("/heartbeat", 404, "");
    EXPECT_EQ(heartbeats, 1);

    ExpectGet("/loading/", 200, "<html>loading</html>");
    ExpectGet("/loading/Server/Index.lua", 404, "");
    EXPECT_TRUE(log.HasContaining(KelvoLog::Warning, "private file of the Loading Screen"));
}

TEST_F(HTTPServerTest, EmptyLoadingRouteWithoutALoadingScreen)
{
    KelvoHTTPServer::Stop();
    KelvoHTTPServerOptions options;
    options.ip = "127.0.0.1";
    options.loading_screen = "no-such-package";
    port = KelvoHTTPServer::StartWithOptions(options);
    ASSERT_GT(port, 0);
    httplib::Client other("127.0.0.1", port);
    auto loading = other.Get("/loading");
    ASSERT_TRUE(loading);
    EXPECT_EQ(loading->status, 200);
    EXPECT_EQ(loading->body, "");
    EXPECT_EQ(loading->get_header_value("Content-Type"), "text/html");
    auto below = other.Get("/loading/index.html");
    ASSERT_TRUE(below);
    EXPECT_EQ(below->status, 404);
}

TEST_F(HTTPServerTest, RequirementsBodyIsTheSnapshot)
{
    auto response = client->Get("/requirements");
    ASSERT_TRUE(response);
    EXPECT_EQ(response->status, 200);
    EXPECT_EQ(response->get_header_value("Content-Type"), "application/octet-stream");
    EXPECT_EQ(response->body, KelvoRequirements::Current()->bytes);
    KelvoRequirementLists lists;
    ASSERT_TRUE(ParseRequirements(response->body, lists));
    const std::vector<std::string> expected_paths = {"pack\\Assets.toml", "pack\\a.txt", "pack\\empty.bin",
                                                     "pack\\exact.bin", "pack\\gone.txt", "pack\\plus1.bin",
                                                     "pack\\sub\\b.txt"};
    EXPECT_EQ(lists.asset_paths, expected_paths);
    EXPECT_EQ(lists.asset_sizes[3], k16MiB);
    EXPECT_EQ(lists.asset_hashes[1], Hash31(std::string_view("hello from a")));
    EXPECT_EQ(lists.package_names, std::vector<std::string>{"pkg"});
}

TEST_F(HTTPServerTest, ListedFilesStreamByteForByte)
{
    struct Case
    {
        std::string query;
        std::string file;
    };
    const Case cases[] = {
        {"path=pack\\a.txt&type=1", "pack/a.txt"},
        {"path=pack/a.txt&type=1", "pack/a.txt"},
        {"path=pack%5Csub%5Cb.txt&type=1", "pack/sub/b.txt"},
        {"path=pack/sub/b.txt&type=257", "pack/sub/b.txt"},
        {"path=pack\\exact.bin&type=1", "pack/exact.bin"},
        {"path=pack\\plus1.bin&type=1", "pack/plus1.bin"},
        {"path=pack\\empty.bin&type=1", "pack/empty.bin"},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.query);
        auto response = client->Get(("/file?" + c.query).c_str());
        ASSERT_TRUE(response);
        EXPECT_EQ(response->status, 200);
        EXPECT_EQ(response->get_header_value("Content-Type"), "application/octet-stream");
        EXPECT_EQ(response->get_header_value("Content-Length"), std::to_string(files_[c.file].size()));
        EXPECT_TRUE(response->body == files_[c.file]);
    }
    ExpectGet("/file?path=pkg\\Client\\Index.lua&type=2", 200, "-- client");
    ExpectGet("/file?path=pkg/Shared/x.lua&type=0", 200, "-- shared");
    ExpectGet("/file?path=map-package\\Package.toml&type=2", 200, "[package]\n");
}

TEST_F(HTTPServerTest, BadRequests)
{
    for (const char* query : {"/file?path=pack/a.txt", "/file?type=1", "/file"})
    {
        log.Clear();
        auto response = client->Get(query);
        ASSERT_TRUE(response);
        EXPECT_EQ(response->status, 400) << query;
        EXPECT_TRUE(response->body.empty());
        EXPECT_TRUE(log.Has(KelvoLog::Warning, "Client asked to download an invalid big file! Was it supposed to happen?"));
    }
    log.Clear();
    auto not_a_number = client->Get("/file?path=pack/a.txt&type=abc");
    ASSERT_TRUE(not_a_number);
    EXPECT_EQ(not_a_number->status, 400);
    EXPECT_TRUE(log.Has(KelvoLog::Warning, "Client asked to download an invalid big file! Was it supposed to happen?"));

    log.Clear();
    auto gone = client->Get("/file?path=pack\\gone.txt&type=1");
    ASSERT_TRUE(gone);
    EXPECT_EQ(gone->status, 404);
    EXPECT_TRUE(log.Has(KelvoLog::Error, "Client requested a non-existing file: './Assets/pack/gone.txt'."))
        << log.Dump();
}

// A listed file changed after the listing goes out as it is now, but never larger than it was
// listed (a client given the old hash refuses it), and the next rebuild lists it as it is: the next
// clients get the hash of its bytes.
TEST_F(HTTPServerTest, AFileChangedAfterTheListingIsListedAgain)
{
    const struct
    {
        const char* name;
        std::string path;
        std::optional<std::string> content; // nothing: removed
        size_t served;                      // bytes of it that go out before the relist
    } cases[] = {
        // First: every relist drops this file, removed since the load, from the listing.
        {"removed", "pack\\gone.txt", std::nullopt, 0},
        {"replaced, same size", "pack\\a.txt", std::string("HELLO FROM A"), 12},
        {"streamed, grown", "pack\\plus1.bin", PatternBytes(k16MiB + 2, 5), k16MiB + 1},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.name);
        std::string disk = "Assets/" + c.path;
        std::replace(disk.begin(), disk.end(), '\\', '/');
        if (c.content)
        {
            // As editors save: a new file renamed over the old one.
            WriteFile(disk + ".new", *c.content);
            fs::rename(disk + ".new", disk);
        }
        log.Clear();
        auto served = client->Get(("/file?path=" + c.path + "&type=1").c_str());
        ASSERT_TRUE(served);
        EXPECT_EQ(served->status, c.content ? 200 : 404);
        EXPECT_TRUE(served->body == c.content.value_or("").substr(0, c.served));
        std::string relative = c.path;
        std::replace(relative.begin(), relative.end(), '\\', '/');
        EXPECT_TRUE(log.HasContaining(KelvoLog::Warning, "Asset file '" + relative + "' changed since it was listed"))
            << log.Dump();

        ASSERT_TRUE(KelvoRequirements::RebuildIfDirty());
        const KelvoRequirementLists& lists = KelvoRequirements::Current()->lists;
        const auto at = std::find(lists.asset_paths.begin(), lists.asset_paths.end(), c.path);
        if (!c.content)
        {
            EXPECT_EQ(at, lists.asset_paths.end());
            continue;
        }
        ASSERT_NE(at, lists.asset_paths.end());
        const size_t i = static_cast<size_t>(at - lists.asset_paths.begin());
        EXPECT_EQ(lists.asset_hashes[i], Hash31(*c.content));
        EXPECT_EQ(lists.asset_sizes[i], c.content->size());
        // Served again as listed now: nothing to report.
        log.Clear();
        auto again = client->Get(("/file?path=" + c.path + "&type=1").c_str());
        ASSERT_TRUE(again);
        EXPECT_EQ(again->body, *c.content);
        EXPECT_EQ(log.Count(KelvoLog::Warning), 0u) << log.Dump();
        EXPECT_FALSE(g_RequirementsDirty);
    }
}

TEST_F(HTTPServerTest, PathsOutsideTheRequirementsAreRefused)
{
    const std::string refused[] = {
        "path=../Config.toml&type=1",
        "path=../Config.toml&type=2",
        "path=..%5C..%5CConfig.toml&type=1",
        "path=pack/../../Config.toml&type=1",
        "path=/etc/passwd&type=1",
        "path=%2Fetc%2Fpasswd&type=2",
        "path=C:/Windows/win.ini&type=1",
        "path=pack//a.txt&type=1",
        "path=./pack/a.txt&type=1",
        "path=pack/a.txt%00.png&type=1",
        "path=pack/unlisted.txt&type=1",
        "path=pack/a.txt&type=2",
        "path=pkg/Server/Index.lua&type=2",
        "path=pkg\\PersistentData.toml&type=2",
        "path=pkg/Client/Index.lua&type=1",
    };
    for (const std::string& query : refused)
    {
        SCOPED_TRACE(query);
        log.Clear();
        auto response = client->Get(("/file?" + query).c_str());
        ASSERT_TRUE(response);
        EXPECT_EQ(response->status, 404);
        EXPECT_TRUE(response->body.empty());
        EXPECT_TRUE(log.HasContaining(KelvoLog::Warning, "Client asked to download a file that is not in the requirements"))
            << log.Dump();
    }
}

TEST(NormaliseRequestedFilePathTest, Forms)
{
    const std::pair<std::string, std::string> cases[] = {
        {"pack\\a.txt", "pack/a.txt"}, {"pack/sub\\b", "pack/sub/b"}, {"a", "a"},
        {"", ""}, {"/etc/passwd", ""}, {"\\server\\share", ""}, {"../x", ""}, {"a/../b", ""},
        {"a/./b", ""}, {"a//b", ""}, {"a/", ""}, {"C:/x", ""}, {"a\nb", ""}, {std::string("a\0b", 3), ""},
        {"..", ""}, {"...", "..."}, {"a/..b", "a/..b"},
    };
    for (const auto& [input, output] : cases)
        EXPECT_EQ(NormaliseRequestedFilePath(input), output) << input;

    // Whatever comes in, what comes out is a plain relative path or nothing.
    const char alphabet[] = {'a', '.', '/', '\\', ':', '\0', '\n', '%', 'Z'};
    uint32_t x = 12345;
    for (int round = 0; round < 20000; ++round)
    {
        std::string input;
        const size_t length = (x >> 8) % 12;
        for (size_t i = 0; i < length; ++i)
        {
            x = x * 1103515245u + 12345u;
            input += alphabet[(x >> 16) % sizeof(alphabet)];
        }
        x = x * 1103515245u + 12345u;
        const std::string output = NormaliseRequestedFilePath(input);
        if (output.empty())
            continue;
        EXPECT_NE(output.front(), '/') << input;
        EXPECT_EQ(output.find_first_of(std::string("\\:\0\n", 4)), std::string::npos) << input;
        std::stringstream segments(output);
        for (std::string segment; std::getline(segments, segment, '/');)
            EXPECT_TRUE(!segment.empty() && segment != "." && segment != "..") << input;
    }
}

TEST_F(HTTPServerTest, OneConnectionCarriesManyRequests)
{
    RawConnection connection(port);
    ASSERT_TRUE(connection.connected());
    for (const char* path : {"/", "/requirements", "/file?path=pack/a.txt&type=1", "/"})
    {
        ASSERT_TRUE(connection.Send(Get(path)));
        std::string body;
        EXPECT_EQ(connection.ReadResponse(body), 200) << path;
    }
}

TEST_F(HTTPServerTest, ParallelReadersSeeWholeSnapshotsWhileTheMainThreadRebuilds)
{
    g_UsedAssets = {"state::A"};
    const std::string first = KelvoRequirements::Rebuild()->bytes;
    g_UsedAssets = {"state::B", "state::B2"};
    const std::string second = KelvoRequirements::Rebuild()->bytes;
    ASSERT_NE(first, second);

    std::atomic<bool> done{false};
    std::atomic<int> good{0}, bad{0};
    std::vector<std::thread> readers;
    for (int t = 0; t < 8; ++t)
        readers.emplace_back([&] {
            httplib::Client reader("127.0.0.1", port);
            reader.set_keep_alive(true);
            for (int i = 0; i < 25; ++i)
            {
                auto response = reader.Get("/requirements");
                if (response && response->status == 200 && (response->body == first || response->body == second))
                    ++good;
                else
                    ++bad;
            }
        });
    std::thread rebuilder([&] {
        // Stands for the main thread: package loads and map changes rebuild again and again.
        for (int i = 0; !done; ++i)
        {
            g_UsedAssets = i % 2 ? std::vector<std::string>{"state::A"}
                                 : std::vector<std::string>{"state::B", "state::B2"};
            KelvoRequirements::Rebuild();
        }
    });
    for (auto& reader : readers)
        reader.join();
    done = true;
    rebuilder.join();
    EXPECT_EQ(good, 200);
    EXPECT_EQ(bad, 0);
}

TEST_F(HTTPServerTest, StopEndsIdleConnectionsAndRunningDownloadsPromptly)
{
    RawConnection idle(port);
    ASSERT_TRUE(idle.Send(Get("/")));
    std::string body;
    ASSERT_EQ(idle.ReadResponse(body), 200); // now idle on a keep-alive connection

    RawConnection download(port);
    ASSERT_TRUE(download.Send(Get("/file?path=pack/plus1.bin&type=1")));
    ASSERT_GT(download.ReadSome(65536), 0u); // the download runs; the client stops reading

    const auto start = std::chrono::steady_clock::now();
    KelvoHTTPServer::Stop();
    const auto took = std::chrono::steady_clock::now() - start;
    // The keep-alive and write time-outs are ten minutes: only an active stop ends these early.
    EXPECT_LT(took, kelvo::e2e::Scaled(std::chrono::seconds(20)));
    EXPECT_FALSE(KelvoHTTPServer::IsRunning());
    EXPECT_TRUE(idle.WaitClosed(kelvo::e2e::Scaled(std::chrono::milliseconds(2000))));
    EXPECT_TRUE(download.WaitClosed(kelvo::e2e::Scaled(std::chrono::milliseconds(5000))));

    log.Clear();
    KelvoHTTPServer::Stop();
    EXPECT_TRUE(log.Has(KelvoLog::Error, "Failed to close HTTPServer! Was it supposed to happen?"));
}

TEST_F(HTTPServerTest, OneServerAtATime)
{
    log.EnableVerbose();
    KelvoHTTPServerOptions options;
    options.ip = "127.0.0.1";
    EXPECT_EQ(KelvoHTTPServer::StartWithOptions(options), -1);
    EXPECT_TRUE(log.Has(KelvoLog::Verbose, "There is already a HTTP Server running! Was it supposed to happen?"));
    EXPECT_EQ(KelvoHTTPServer::BoundPort(), port);
}

namespace
{
// A server of the fixture's files with other options (the fixture's own is stopped).
int Restart(const KelvoHTTPServerOptions& changes)
{
    KelvoHTTPServer::Stop();
    KelvoHTTPServerOptions options = changes;
    options.ip = "127.0.0.1";
    return KelvoHTTPServer::StartWithOptions(options);
}

// Time of one "/requirements" on a new connection from 127.0.0.1, or a very long time on failure.
std::chrono::milliseconds TimeRequirements(int port)
{
    const auto start = std::chrono::steady_clock::now();
    RawConnection connection(port);
    std::string body;
    if (!connection.connected() || !connection.Send(Get("/requirements")) || connection.ReadResponse(body) != 200 ||
        body != KelvoRequirements::Current()->bytes)
        return std::chrono::hours(1);
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
}

std::string LoopbackAddress(int group, int index)
{
    return "127." + std::to_string(group) + "." + std::to_string(index / 250) + "." + std::to_string(1 + index % 250);
}
} // namespace

// Idle connections and requests that never finish their head used to hold the server's workers
// for minutes, and "/requirements" stopped answering. They cost nothing now, and the short time-out
// ends them.
TEST_F(HTTPServerTest, IdleAndHalfSentConnectionsDoNotDelayOthers)
{
    rlimit files{};
    getrlimit(RLIMIT_NOFILE, &files);
    files.rlim_cur = std::max<rlim_t>(files.rlim_cur, std::min<rlim_t>(files.rlim_max, 4096));
    setrlimit(RLIMIT_NOFILE, &files);
    ASSERT_GE(files.rlim_cur, 2000u) << "the test needs about 1700 descriptors";
    KelvoHTTPServerOptions options;
    options.request_timeout_ms = 3000;
    port = Restart(options);
    ASSERT_GT(port, 0);

    // Several connections per address (below the cap), from many loopback addresses.
    std::vector<std::unique_ptr<RawConnection>> idle, half;
    for (int i = 0; i < 500; ++i)
        idle.push_back(std::make_unique<RawConnection>(port, LoopbackAddress(2, i / 5)));
    for (int i = 0; i < 300; ++i)
    {
        half.push_back(std::make_unique<RawConnection>(port, LoopbackAddress(3, i / 5)));
        half.back()->Send("GET /requirements HTTP/1.1\r\nHost: localhost\r\nX-Slow: ");
    }
    for (const auto& c : idle)
        ASSERT_TRUE(c->connected());
    for (const auto& c : half)
        ASSERT_TRUE(c->connected());

    std::vector<std::chrono::milliseconds> times;
    for (int i = 0; i < 20; ++i)
    {
        times.push_back(TimeRequirements(port));
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    std::sort(times.begin(), times.end());
    // A loaded machine may delay one answer; the server itself never queues behind the others.
    EXPECT_LT(times[times.size() / 2], kelvo::e2e::Scaled(std::chrono::milliseconds(100)));
    EXPECT_LT(times.back(), kelvo::e2e::Scaled(std::chrono::milliseconds(1000)));

    // The held connections end by the request time-out, not by the client.
    EXPECT_TRUE(idle.front()->WaitClosed(std::chrono::milliseconds(options.request_timeout_ms) +
                                         kelvo::e2e::Scaled(std::chrono::milliseconds(3000))));
    EXPECT_TRUE(half.back()->WaitClosed(kelvo::e2e::Scaled(std::chrono::milliseconds(1000))));
}

TEST_F(HTTPServerTest, OneAddressCannotTakeEveryConnection)
{
    KelvoHTTPServerOptions options;
    options.max_connections_per_address = 4;
    port = Restart(options);
    ASSERT_GT(port, 0);
    std::vector<std::unique_ptr<RawConnection>> held;
    for (int i = 0; i < 4; ++i)
        held.push_back(std::make_unique<RawConnection>(port, "127.0.0.9"));
    std::string body;
    ASSERT_TRUE(held.back()->Send(Get("/")));
    ASSERT_EQ(held.back()->ReadResponse(body), 200);

    RawConnection refused(port, "127.0.0.9");
    EXPECT_TRUE(refused.WaitClosed(kelvo::e2e::Scaled(std::chrono::milliseconds(2000))));
    EXPECT_TRUE(log.HasContaining(KelvoLog::Warning, "'127.0.0.9' already holds 4 connections")) << log.Dump();

    RawConnection other(port, "127.0.0.10");
    ASSERT_TRUE(other.Send(Get("/")));
    EXPECT_EQ(other.ReadResponse(body), 200);

    // Once one closes, the address gets a connection again.
    held.pop_back();
    std::this_thread::sleep_for(kelvo::e2e::Scaled(std::chrono::milliseconds(200)));
    RawConnection again(port, "127.0.0.9");
    ASSERT_TRUE(again.Send(Get("/")));
    EXPECT_EQ(again.ReadResponse(body), 200);
}

// One header line had a limit, their number and total size had none: a client could make the
// server hold gigabytes.
TEST_F(HTTPServerTest, RequestHeadsBeyondTheLimitsAreRefused)
{
    std::string many_headers = "GET / HTTP/1.1\r\n";
    for (int i = 0; i < 65; ++i)
        many_headers += "X-" + std::to_string(i) + ": 1\r\n";
    many_headers += "\r\n";
    std::string long_head = "GET / HTTP/1.1\r\nX-Long: " + std::string(16400, 'a') + "\r\n\r\n";
    std::string endless = "GET / HTTP/1.1\r\n";
    while (endless.size() < 200000)
        endless += "X: 1\r\n"; // short lines, never an end
    struct Case
    {
        std::string name;
        std::string request;
        int status;
    };
    const Case cases[] = {
        {"too many headers", many_headers, 431},
        {"too large a head", long_head, 431},
        {"a head that never ends", endless, 431},
        {"a header without a colon", "GET / HTTP/1.1\r\nBroken header\r\n\r\n", 400},
        {"not a request line", "HELLO\r\n\r\n", 400},
        {"another protocol", "GET / SPDY/3\r\n\r\n", 400},
        {"a chunked body", "POST /heartbeat HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n", 501},
        {"too large a body", "POST /heartbeat HTTP/1.1\r\nHost: x\r\nContent-Length: 100000000\r\n\r\n", 413},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        RawConnection connection(port);
        connection.Send(c.request);
        std::string body;
        EXPECT_EQ(connection.ReadResponse(body), c.status);
        EXPECT_TRUE(connection.WaitClosed(kelvo::e2e::Scaled(std::chrono::milliseconds(2000))));
    }
    EXPECT_EQ(heartbeats, 0);
    // Within the limits, a full head is still served.
    std::string fine = "GET / HTTP/1.1\r\nHost: 127.0.0.1\r\n";
    for (int i = 0; i < 59; ++i)
        fine += "X-" + std::to_string(i) + ": " + std::string(200, 'v') + "\r\n";
    RawConnection connection(port);
    connection.Send(fine + "\r\n");
    std::string body;
    EXPECT_EQ(connection.ReadResponse(body), 200);
    EXPECT_EQ(body, "kelvo world server");
}

// Requests parsed as HTTP/1.1 asks, over a real socket: what a proxy in front could read another
// way is refused, absolute targets are taken, and refusals are read by the client before the close.
TEST_F(HTTPServerTest, RawRequestsAreParsedStrictly)
{
    using namespace std::string_literals;
    const std::string host = "Host: 127.0.0.1:" + std::to_string(port) + "\r\n";
    std::string huge_headers = "GET / HTTP/1.1\r\n" + host;
    while (huge_headers.size() < (2u << 20))
        huge_headers += "X-Fill: " + std::string(1000, 'h') + "\r\n";
    huge_headers += "\r\n";
    struct Case
    {
        std::string name;
        std::string request;
        int status;
        std::string body; // of a 200
    };
    const Case cases[] = {
        {"two lengths that disagree",
         "POST /heartbeat HTTP/1.1\r\n" + host + "Content-Length: 0\r\nContent-Length: 36\r\n\r\n"
         "GET /smuggled HTTP/1.1\r\n" + host + "\r\n", 400, ""},
        {"the same length twice", "POST /heartbeat HTTP/1.1\r\n" + host + "Content-Length: 3\r\nContent-Length: 3\r\n\r\nabc",
         200, ""},
        {"a NUL in a header name", "GET / HTTP/1.1\r\n" + host + "X-A\0b: 1\r\n\r\n"s, 400, ""},
        {"a NUL in a header value", "GET / HTTP/1.1\r\n" + host + "X-A: 1\0 2\r\n\r\n"s, 400, ""},
        {"a lone CR in a value", "GET / HTTP/1.1\r\n" + host + "X-A: 1\r2\r\n\r\n", 400, ""},
        {"a NUL in the target", "GET /\0 HTTP/1.1\r\n"s + host + "\r\n", 400, ""},
        {"HTTP/1.1 without Host", "GET / HTTP/1.1\r\n\r\n", 400, ""},
        {"HTTP/1.0 without Host", "GET / HTTP/1.0\r\n\r\n", 200, "kelvo world server"},
        {"two Host headers", "GET / HTTP/1.1\r\n" + host + host + "\r\n", 400, ""},
        {"an absolute target",
         "GET http://127.0.0.1:" + std::to_string(port) + "/requirements HTTP/1.1\r\n" + host + "\r\n", 200,
         KelvoRequirements::Current()->bytes},
        {"an absolute target with a query", "GET HTTP://example/file?path=pack/a.txt&type=1 HTTP/1.1\r\n" + host + "\r\n",
         200, "hello from a"},
        {"an absolute target without a path", "GET http://127.0.0.1 HTTP/1.1\r\n" + host + "\r\n", 200,
         "kelvo world server"},
        {"another scheme", "GET ftp://127.0.0.1/ HTTP/1.1\r\n" + host + "\r\n", 400, ""},
        {"an unknown method", "BREW /pot HTTP/1.1\r\n" + host + "\r\n", 501, ""},
        {"a method not served here", "DELETE / HTTP/1.1\r\n" + host + "\r\n", 501, ""},
        {"a URI over 16 KiB", "GET /" + std::string(17000, 'u') + " HTTP/1.1\r\n" + host + "\r\n", 414, ""},
        {"a body over 64 KiB, sent whole",
         "POST /heartbeat HTTP/1.1\r\n" + host + "Content-Length: 70000\r\n\r\n" + std::string(70000, 'b'), 413, ""},
        {"2 MB of headers", huge_headers, 431, ""},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        RawConnection connection(port);
        ASSERT_TRUE(connection.connected());
        // Everything is sent before anything is read, as a client that writes its whole request does.
        connection.Send(c.request);
        std::string body;
        ASSERT_EQ(connection.ReadResponse(body), c.status);
        if (c.status == 200)
        {
            EXPECT_TRUE(body == c.body);
            continue;
        }
        // A refusal ends the connection: nothing hidden behind it is answered.
        EXPECT_EQ(connection.ReadResponse(body), 0);
        EXPECT_TRUE(connection.WaitClosed(kelvo::e2e::Scaled(std::chrono::milliseconds(5000))));
    }
    EXPECT_EQ(heartbeats, 1); // the one with two equal lengths
}

// Only regular files whose real path stays in their folder are listed and served: a link to the
// system's files inside an asset pack or the loading screen is not.
TEST_F(HTTPServerTest, LinksOutOfTheirFolderAreNeitherListedNorServed)
{
    WriteFile("Assets/links/Assets.toml", "[asset_pack]\nname = \"Links\"\n[assets]\n");
    WriteFile("Assets/links/inside.txt", "inside");
    WriteFile("outside.txt", "outside the pack");
    fs::create_symlink("/etc/passwd", "Assets/links/passwd");
    fs::create_symlink(fs::absolute("outside.txt"), "Assets/links/outside.txt");
    fs::create_symlink("inside.txt", "Assets/links/alias.txt");
    ASSERT_TRUE(LoadAssetPack("links", "Config.toml"));
    KelvoRequirements::Rebuild();
    KelvoRequirementLists lists;
    ASSERT_TRUE(ParseRequirements(KelvoRequirements::Current()->bytes, lists));
    std::vector<std::string> listed;
    for (const std::string& path : lists.asset_paths)
        if (path.rfind("links\\", 0) == 0)
            listed.push_back(path);
    EXPECT_EQ(listed, (std::vector<std::string>{"links\\Assets.toml", "links\\alias.txt", "links\\inside.txt"}));
    EXPECT_TRUE(log.HasContaining(KelvoLog::Warning, "leads outside its Asset Pack"));
    ExpectGet("/file?path=links/alias.txt&type=1", 200, "inside");

    // A listed file that became a link afterwards is not served either.
    fs::remove("Assets/pack/a.txt");
    fs::create_symlink("/etc/passwd", "Assets/pack/a.txt");
    ExpectGet("/file?path=pack/a.txt&type=1", 404, "");
    fs::create_symlink("/etc/passwd", "Packages/loading/passwd.html");
    fs::create_symlink(fs::absolute("outside.txt"), "Packages/loading/outside.html");
    ExpectGet("/loading/passwd.html", 404, "");
    ExpectGet("/loading/outside.html", 404, "");
    ExpectGet("/loading/index.html", 200, "<html>loading</html>");
}

// A download keeps its connection for as long as it moves, however long that takes; one that
// stops moving is dropped after the download stall time.
TEST_F(HTTPServerTest, SlowDownloadsCompleteAndStalledOnesAreDropped)
{
    const size_t size = 64u * 1024 * 1024;
    const std::string big = PatternBytes(size, 9);
    WriteFile("Assets/big/Assets.toml", "[asset_pack]\nname = \"Big\"\n[assets]\n");
    WriteFile("Assets/big/huge.bin", big);
    ASSERT_TRUE(LoadAssetPack("big", "Config.toml"));
    KelvoRequirements::Rebuild();
    KelvoHTTPServerOptions options;
    options.request_timeout_ms = 300;
    options.response_stall_timeout_ms = 300;
    port = Restart(options);
    ASSERT_GT(port, 0);

    RawConnection slow(port);
    ASSERT_TRUE(slow.Send(Get("/file?path=big/huge.bin&type=1")));
    std::string received;
    const auto start = std::chrono::steady_clock::now();
    // Reads in small pieces with pauses: far longer than the short time-outs in all.
    while (received.size() < size + 1024)
    {
        std::string piece(1 << 20, '\0');
        const ssize_t got = recv(slow.fd(), piece.data(), piece.size(), MSG_WAITALL);
        if (got <= 0)
            break;
        received.append(piece.data(), static_cast<size_t>(got));
        if (received.find("\r\n\r\n") != std::string::npos &&
            received.size() - received.find("\r\n\r\n") - 4 >= size)
            break;
        std::this_thread::sleep_for(std::chrono::milliseconds(30));
        // The others are answered meanwhile.
        if (received.size() > size / 2 && received.size() < size / 2 + (1 << 20))
        {
            EXPECT_LT(TimeRequirements(port), kelvo::e2e::Scaled(std::chrono::milliseconds(1000)));
        }
    }
    const auto took = std::chrono::steady_clock::now() - start;
    EXPECT_GT(took, std::chrono::milliseconds(600)) << "slower than the short time-outs";
    const size_t body_at = received.find("\r\n\r\n");
    ASSERT_NE(body_at, std::string::npos);
    EXPECT_EQ(received.size() - body_at - 4, size);
    EXPECT_TRUE(received.compare(body_at + 4, size, big) == 0);

    // With a short stall time, a reader that stops is let go.
    options.download_stall_timeout_ms = 1500;
    port = Restart(options);
    ASSERT_GT(port, 0);
    RawConnection stalled(port);
    const int small = 65536;
    setsockopt(stalled.fd(), SOL_SOCKET, SO_RCVBUF, &small, sizeof(small));
    ASSERT_TRUE(stalled.Send(Get("/file?path=big/huge.bin&type=1")));
    ASSERT_GT(stalled.ReadSome(65536), 0u);
    // It stops reading: after the stall time the server lets it go (its socket buffers still
    // hold what was sent; reading them drains to the close).
    const auto stalled_at = std::chrono::steady_clock::now();
    std::this_thread::sleep_for(std::chrono::milliseconds(options.download_stall_timeout_ms) +
                                kelvo::e2e::Scaled(std::chrono::milliseconds(1000)));
    EXPECT_TRUE(stalled.WaitClosed(kelvo::e2e::Scaled(std::chrono::milliseconds(5000))));
    EXPECT_GT(std::chrono::steady_clock::now() - stalled_at, std::chrono::milliseconds(1500));
}

// A listed file found as something else when it is asked for (a FIFO, a device, a folder) is
// refused like a deleted one, named, and listed again; no event loop waits on it.
TEST_F(HTTPServerTest, AListedFileThatIsNoLongerARegularFileIsRefusedWithoutWaiting)
{
    const struct
    {
        const char* name;
        std::function<void(const fs::path&)> make;
        const char* why;
    } cases[] = {
        {"a FIFO", [](const fs::path& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0644), 0); }, "it is not a regular file"},
        {"a link to a device", [](const fs::path& p) { fs::create_symlink("/dev/zero", p); }, "it is not a regular file"},
        {"a folder", [](const fs::path& p) { fs::create_directories(p); }, "it is a folder, not a file"},
    };
    client->set_read_timeout(20, 0);
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.name);
        // Listed as the regular file it was at the load, then replaced.
        const fs::path file = "Assets/pack/a.txt";
        fs::remove_all(file);
        WriteFile(file, "hello from a");
        RequestAssetPackRelist();
        KelvoRequirements::Rebuild();
        ASSERT_TRUE(KelvoRequirements::Current()->asset_files.count("pack/a.txt"));
        fs::remove_all(file);
        c.make(file);
        log.Clear();
        int status = 0;
        EXPECT_TRUE(kelvo::test::EndsWithoutWaitingOn({file}, [&] {
            if (auto response = client->Get("/file?path=pack/a.txt&type=1"))
                status = response->status;
        }));
        EXPECT_EQ(status, 404);
        EXPECT_TRUE(log.Has(KelvoLog::Error, std::string("Client requested a file that cannot be sent: "
                                                         "'./Assets/pack/a.txt' (") + c.why + ")."))
            << log.Dump();
        EXPECT_TRUE(log.HasContaining(KelvoLog::Warning, "Asset file 'pack/a.txt' changed since it was listed"))
            << log.Dump();
    }
}

// A package file is a download like an asset file: a reader that pauses longer than a response may
// stall (and shorter than a download may) gets the whole body; one that stops reading for longer
// than a download may stall is let go, and the server names the body it cut.
TEST_F(HTTPServerTest, PackageFilesAreDownloadsThatAPauseDoesNotCut)
{
    // Listed only in its package's record: the bytes can come from nowhere else.
    const std::string big = PatternBytes(16u * 1024 * 1024, 11);
    SetPackageRequirementsCollector([&big](KelvoRequirementLists& lists) {
        lists.package_paths.push_back("pkg\\Shared\\big.bin");
        lists.package_hashes.push_back(1);
        lists.package_sizes.push_back(static_cast<uint32_t>(big.size()));
        lists.package_contents.push_back(std::make_shared<const std::string>(big));
        lists.package_names.push_back("pkg");
    });
    KelvoRequirements::Rebuild();
    KelvoHTTPServerOptions options;
    options.response_stall_timeout_ms = 300;
    port = Restart(options);
    ASSERT_GT(port, 0);
    const int small = 65536;

    RawConnection paused(port);
    setsockopt(paused.fd(), SOL_SOCKET, SO_RCVBUF, &small, sizeof(small));
    // Reads end within a bound whatever the server does.
    const auto patience_ms = kelvo::e2e::Scaled(std::chrono::seconds(10)).count();
    const timeval patience{static_cast<time_t>(patience_ms / 1000), static_cast<suseconds_t>(patience_ms % 1000 * 1000)};
    setsockopt(paused.fd(), SOL_SOCKET, SO_RCVTIMEO, &patience, sizeof(patience));
    ASSERT_TRUE(paused.Send(Get("/file?path=pkg\\Shared\\big.bin&type=2")));
    std::string received;
    auto take = [&](size_t limit) {
        std::string piece(limit, '\0');
        const ssize_t got = recv(paused.fd(), piece.data(), piece.size(), 0);
        if (got > 0)
            received.append(piece.data(), static_cast<size_t>(got));
        return got > 0;
    };
    ASSERT_TRUE(take(65536));
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    const auto whole = [&] {
        const size_t at = received.find("\r\n\r\n");
        return at != std::string::npos && received.size() - at - 4 >= big.size();
    };
    while (!whole() && take(1 << 20))
    {
    }
    const size_t body_at = received.find("\r\n\r\n");
    ASSERT_NE(body_at, std::string::npos);
    EXPECT_EQ(received.compare(0, 15, "HTTP/1.1 200 OK"), 0);
    EXPECT_EQ(received.size() - body_at - 4, big.size());
    EXPECT_TRUE(received.compare(body_at + 4, std::string::npos, big) == 0);
    EXPECT_FALSE(log.HasContaining(KelvoLog::Warning, "was cut short")) << log.Dump();

    options.download_stall_timeout_ms = 1000;
    port = Restart(options);
    ASSERT_GT(port, 0);
    RawConnection stopped(port);
    setsockopt(stopped.fd(), SOL_SOCKET, SO_RCVBUF, &small, sizeof(small));
    ASSERT_TRUE(stopped.Send(Get("/file?path=pkg/Shared/big.bin&type=2")));
    ASSERT_GT(stopped.ReadSome(65536), 0u);
    std::this_thread::sleep_for(std::chrono::milliseconds(options.download_stall_timeout_ms) +
                                kelvo::e2e::Scaled(std::chrono::milliseconds(500)));
    EXPECT_TRUE(stopped.WaitClosed(kelvo::e2e::Scaled(std::chrono::milliseconds(5000))));
    EXPECT_TRUE(log.HasContaining(KelvoLog::Warning,
                                  "HTTP Server: './Packages/pkg/Shared/big.bin' was cut short for '127.0.0.1' after "))
        << log.Dump();
}

namespace
{
// Asks for a file far larger than the socket buffers from the given loopback address, takes the
// head and a little of the body, and resets the connection: one download cut short.
void CutOneDownload(int port, const std::string& source)
{
    RawConnection reader(port, source);
    ASSERT_TRUE(reader.connected());
    const int small = 65536;
    setsockopt(reader.fd(), SOL_SOCKET, SO_RCVBUF, &small, sizeof(small));
    ASSERT_TRUE(reader.Send(Get("/file?path=pack/exact.bin&type=1")));
    ASSERT_GT(reader.ReadSome(65536), 0u);
    const linger reset{1, 0};
    setsockopt(reader.fd(), SOL_SOCKET, SO_LINGER, &reset, sizeof(reset));
}

// The downloads the log reports cut short for a reader address, and the lines that report them.
struct CutsNamed
{
    uint64_t cuts = 0;
    size_t lines = 0;
};
CutsNamed CutsNamedFor(LogCapture& log, const std::string& address)
{
    CutsNamed named;
    for (const LoggedLine& line : log.All())
    {
        if (line.level != KelvoLog::Warning || line.text.find(" for '" + address + "'") == std::string::npos)
            continue;
        if (line.text.find("' was cut short for '") != std::string::npos)
            named.cuts += 1;
        else if (const size_t more = line.text.find(" more downloads were cut short"); more != std::string::npos)
            named.cuts += std::stoull(line.text.substr(std::strlen("HTTP Server: "), more));
        else
            continue;
        ++named.lines;
    }
    return named;
}
} // namespace

// Readers that cut downloads short in a burst are counted, each address apart: the first cut is
// named at once, the rest in one line per interval with their count, and what is still counted
// when the server stops goes out then. The counts add up to the cuts.
TEST_F(HTTPServerTest, DownloadsCutShortAreCountedPerReaderNotNamedEach)
{
    // A file sent to a reset connection raises SIGPIPE; the server program ignores it, as here.
    std::signal(SIGPIPE, SIG_IGN);
    KelvoHTTPServerOptions options;
    options.max_connections_per_address = 1000;
    // No interval passes during the burst: what the first line did not name waits for the stop.
    options.cut_report_interval_ms = 600000;
    port = Restart(options);
    ASSERT_GT(port, 0);
    log.Clear();
    for (int i = 0; i < 40; ++i)
        CutOneDownload(port, i % 4 == 0 ? "127.0.0.3" : "127.0.0.2");
    KelvoHTTPServer::Stop();
    const CutsNamed busy = CutsNamedFor(log, "127.0.0.2");
    const CutsNamed other = CutsNamedFor(log, "127.0.0.3");
    EXPECT_EQ(busy.cuts, 30u) << log.Dump();
    EXPECT_EQ(other.cuts, 10u) << log.Dump();
    EXPECT_EQ(busy.lines, 2u) << log.Dump();
    EXPECT_EQ(other.lines, 2u) << log.Dump();
    EXPECT_TRUE(log.HasContaining(KelvoLog::Warning, "HTTP Server: 29 more downloads were cut short for '127.0.0.2'; "
                                                     "the latest: './Assets/pack/exact.bin' after "))
        << log.Dump();

    // With a short interval the server's own round writes the counts, at most one line per
    // interval for the reader, without a stop or another cut.
    options.cut_report_interval_ms = 300;
    port = Restart(options);
    ASSERT_GT(port, 0);
    log.Clear();
    const auto start = std::chrono::steady_clock::now();
    CutOneDownload(port, "127.0.0.4");
    const auto named = [&](size_t cuts) {
        const auto deadline = std::chrono::steady_clock::now() + kelvo::e2e::Scaled(std::chrono::seconds(30));
        while (CutsNamedFor(log, "127.0.0.4").cuts < cuts && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
    };
    named(1);
    EXPECT_EQ(CutsNamedFor(log, "127.0.0.4").lines, 1u) << "the first cut is named at once\n" << log.Dump();
    for (int i = 1; i < 25; ++i)
        CutOneDownload(port, "127.0.0.4");
    named(25);
    const auto took = std::chrono::steady_clock::now() - start;
    const CutsNamed counted = CutsNamedFor(log, "127.0.0.4");
    EXPECT_EQ(counted.cuts, 25u) << log.Dump();
    EXPECT_LE(counted.lines, 2u + static_cast<size_t>(took / std::chrono::milliseconds(300))) << log.Dump();
}

// The count itself, on a clock of the test's making: a cut past the interval carries what was
// counted before it; readers past those counted apart share one count; a flush forgets the readers
// it has nothing for, so later ones are counted apart again.
TEST(CutDownloadsTest, CountsAreCarriedSharedAndForgotten)
{
    LogCapture log;
    log.Clear();
    KelvoCutDownloads cuts(std::chrono::seconds(5));
    const auto t0 = std::chrono::steady_clock::now();
    auto cut = [&](const std::string& address, std::chrono::milliseconds at) {
        cuts.Count({"./Assets/pack/a.bin", address, 10, 20, "the client closed the connection"}, t0 + at);
    };
    auto warnings = [&] { return log.All().size(); };

    cut("10.0.0.1", std::chrono::milliseconds(0));
    cut("10.0.0.1", std::chrono::milliseconds(1000));
    cut("10.0.0.1", std::chrono::milliseconds(2000));
    EXPECT_EQ(warnings(), 1u) << log.Dump();
    cut("10.0.0.1", std::chrono::milliseconds(5000));
    EXPECT_TRUE(log.Has(KelvoLog::Warning, "HTTP Server: 3 more downloads were cut short for '10.0.0.1'; the latest: "
                                           "'./Assets/pack/a.bin' after 10 of 20 bytes: the client closed the "
                                           "connection."))
        << log.Dump();

    log.Clear();
    const size_t most = KelvoCutDownloads::kMostReaders;
    for (size_t i = 0; i < most + 3; ++i)
        cut("10.1." + std::to_string(i / 250) + "." + std::to_string(i % 250), std::chrono::milliseconds(6000));
    EXPECT_EQ(warnings(), most) << "one reader was already counted apart";
    EXPECT_TRUE(log.Has(KelvoLog::Warning, "HTTP Server: './Assets/pack/a.bin' was cut short for '10.1.16.95' and "
                                           "other readers after 10 of 20 bytes: the client closed the connection."))
        << log.Dump();
    cuts.Flush(t0 + std::chrono::milliseconds(10000), false);
    cuts.Flush(t0 + std::chrono::milliseconds(11000), false);
    EXPECT_TRUE(log.Has(KelvoLog::Warning, "HTTP Server: 3 more downloads were cut short for '10.1.16.98' and other "
                                           "readers; the latest: './Assets/pack/a.bin' after 10 of 20 bytes: the "
                                           "client closed the connection."))
        << log.Dump();
    cut("10.2.0.1", std::chrono::milliseconds(11000));
    EXPECT_TRUE(log.HasContaining(KelvoLog::Warning, "was cut short for '10.2.0.1' after")) << log.Dump();
}
