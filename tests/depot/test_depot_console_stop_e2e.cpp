// A "stop" typed on the server's console while its start waits for a store that does not answer
// ends the start at once, as a stop signal does: the requests are abandoned, a partial download is
// removed, and the server closes with the stop's lines and exit status. Other lines typed during
// the start are run once it has started.
#include "DepotTestStore.h"
#include "ServerProcess.h"
#include "WaitScale.h"

#include <gtest/gtest.h>

#include <csignal>
#include <functional>

using namespace depot_test;
using kelvo::e2e::ServerOptions;
using kelvo::e2e::ServerProcess;
using namespace std::chrono_literals;

namespace
{
// Waits (bounded) until check() holds.
bool WaitUntil(const std::function<bool()>& check, std::chrono::milliseconds timeout)
{
    const auto deadline = std::chrono::steady_clock::now() + kelvo::e2e::Scaled(timeout);
    while (!check())
    {
        if (std::chrono::steady_clock::now() > deadline)
            return false;
        std::this_thread::sleep_for(10ms);
    }
    return true;
}
// The stop's lines follow the abandoned request's own line, in that order.
void ExpectAbandonedThenClosed(ServerProcess& server)
{
    std::string missing;
    EXPECT_TRUE(ServerProcess::InOrder(server.LogLines(),
                                       {"Request abandoned: ", "Closing the server with love and peace...",
                                        "Server was successfully closed with passion!"},
                                       &missing))
        << missing << "\n"
        << server.Output();
}
} // namespace

TEST(DepotConsoleStopE2E, AStopTypedDuringAStalledStartEndsItAsASignalDoes)
{
    if (!TestAuthority::Get().ok)
        GTEST_SKIP() << "openssl could not make the test authority";
    SilentStore silent;
    SilentStore trickling(true);
    TestStore lists;
    lists.SetReply("packages", R"([{"path": "a", "version": "1.0.0", "download_url": ")" +
                                   trickling.URL("/a.zip") + R"("}])");
    lists.SetReply("assets", "[]");

    struct Stall
    {
        const char* what;
        std::map<std::string, std::string> env;
        std::vector<std::string> args;
        // Whether the start is now waiting on the store.
        std::function<bool(const ServerProcess&)> waiting;
    };
    const std::map<std::string, std::string> silentEnv = silent.Environment();
    const Stall stalls[] = {
        {"the lists never answer", silentEnv, {}, [&](const ServerProcess&) { return silent.Requests() > 0; }},
        {"an archive trickles in",
         lists.Environment(),
         {"--auto_download", "1", "--packages", "a"},
         [](const ServerProcess& s) { return fs::exists(s.Folder() + "/Packages/.downloads/a.zip.download"); }},
    };
    struct Stop
    {
        const char* what;
        std::function<void(ServerProcess&)> stop;
    };
    const Stop stops[] = {
        {"SIGTERM", [](ServerProcess& s) { s.SendSignal(SIGTERM); }},
        {"typed stop", [](ServerProcess& s) { s.WriteLine("stop"); }},
        {"typed stop after another line", [](ServerProcess& s) { s.WriteLine("chat hello\n  stop now  "); }},
    };
    for (const Stall& stall : stalls)
    {
        std::optional<kelvo::e2e::ExitStatus> bySignal;
        for (const Stop& stop : stops)
        {
            SCOPED_TRACE(std::string(stall.what) + ", " + stop.what);
            ServerOptions options;
            options.Env = stall.env;
            options.Args = stall.args;
            ServerProcess server(options);
            ASSERT_TRUE(server.Start());
            ASSERT_TRUE(WaitUntil([&] { return stall.waiting(server); }, 20s)) << server.Output();
            const auto asked = std::chrono::steady_clock::now();
            stop.stop(server);
            const auto status = server.WaitExit(20s);
            ASSERT_TRUE(status.has_value()) << server.Output();
            // Long before the store's own bounds would end the request (its abandon line, checked
            // below, says the stop ended it); a sanitized process on a busy machine needs seconds
            // more to exit.
            EXPECT_LT(std::chrono::steady_clock::now() - asked, kelvo::e2e::Scaled(6s)) << server.Output();
            if (!bySignal)
                bySignal = status;
            EXPECT_EQ(status->Exited, bySignal->Exited) << server.Output();
            EXPECT_EQ(status->Code, bySignal->Code) << server.Output();
            EXPECT_TRUE(status->Exited && status->Code == 0) << server.Output();
            ExpectAbandonedThenClosed(server);
            EXPECT_FALSE(server.HasLog("Nothing arrived for")) << server.Output();
            EXPECT_FALSE(server.HasLog("CONSOLE: hello")) << server.Output();
            EXPECT_FALSE(fs::exists(server.Folder() + "/Packages/.downloads")) << server.Output();
        }
    }
}

// Lines typed while the start waits are neither lost nor run early: the started server runs them,
// in order, and a "stop" among them is then taken as the stop it is.
TEST(DepotConsoleStopE2E, OtherLinesTypedDuringTheStartRunOnceStarted)
{
    if (!TestAuthority::Get().ok)
        GTEST_SKIP() << "openssl could not make the test authority";
    SilentStore silent;
    ServerOptions options;
    options.Env = silent.Environment("1");
    options.Args = {"--packages", "typed"};
    options.Files["Packages/typed/Package.toml"] = "[package]\nname = \"typed\"\nversion = \"1.0.0\"\ntype = \"script\"\n";
    options.Files["Packages/typed/Server/Index.lua"] =
        "Server.Subscribe('Start', function() print('STARTED') end)\n"
        "Server.Subscribe('Console', function(line) print('TYPED ' .. line) end)\n";
    ServerProcess server(options);
    ASSERT_TRUE(server.Start());
    ASSERT_TRUE(WaitUntil([&] { return silent.Requests() > 0; }, 20s)) << server.Output();
    server.WriteLine("first line");
    server.WriteLine("second line");
    ASSERT_TRUE(server.WaitForLog("TYPED second line", 30s)) << server.Output();
    std::string missing;
    EXPECT_TRUE(ServerProcess::InOrder(server.LogLines(),
                                       {"Nothing arrived for 1.0 seconds.", "STARTED", "TYPED first line",
                                        "TYPED second line"},
                                       &missing))
        << missing << "\n"
        << server.Output();
    server.WriteLine("stop");
    const auto status = server.WaitExit(20s);
    ASSERT_TRUE(status.has_value()) << server.Output();
    EXPECT_TRUE(status->Exited && status->Code == 0) << server.Output();
}

// A map change waits for the store's lists on the main thread, so a "stop" typed meanwhile waits in
// the queue behind it; the console's thread still ends the list request at once, and the server
// closes long before the lists' bounds would have let it.
TEST(DepotConsoleStopE2E, AStopTypedDuringAMapChangeEndsItsStoreRequest)
{
    if (!TestAuthority::Get().ok)
        GTEST_SKIP() << "openssl could not make the test authority";
    SilentStore silent;
    ServerOptions options;
    const std::chrono::seconds stall(3);
    options.Env = silent.Environment(std::to_string(stall.count()).c_str());
    ServerProcess server(options);
    ASSERT_TRUE(server.Start());
    ASSERT_TRUE(server.WaitForLog("Server has connected to Steam!", 30s)) << server.Output();
    const int atStart = silent.Requests();
    server.WriteLine("map kelvo-world::BlankMap");
    ASSERT_TRUE(WaitUntil([&] { return silent.Requests() > atStart; }, 20s)) << server.Output();
    std::this_thread::sleep_for(200ms);
    const auto asked = std::chrono::steady_clock::now();
    server.WriteLine("stop");
    const auto status = server.WaitExit(20s);
    ASSERT_TRUE(status.has_value()) << server.Output();
    // The two lists would hold it about six seconds; the stop itself takes about one.
    EXPECT_LT(std::chrono::steady_clock::now() - asked, kelvo::e2e::ScaledBelow(4s, 2 * stall)) << server.Output();
    EXPECT_TRUE(status->Exited && status->Code == 0) << server.Output();
    ExpectAbandonedThenClosed(server);
}
