// Script requests and the stop, on the built server: a typed "stop" ends a synchronous request that
// holds the tick as a signal does; what the stop's own handlers ask for (a flush on unload) is
// carried out and answered, unless a second stop or the forced stop gives it up.
#include "ServerAssertions.h"
#include "ServerProcess.h"

#include <gtest/gtest.h>
#include <httplib.h>

#include <arpa/inet.h>
#include <chrono>
#include <csignal>
#include <mutex>
#include <netinet/in.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

using namespace kelvo::e2e;
using namespace std::chrono_literals;

namespace
{
// A loopback port that takes connections (the kernel's backlog) and never answers a byte.
struct SilentPort
{
    int fd = -1;
    std::string uri;
    SilentPort()
    {
        fd = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof(a);
        if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)) == 0 && ::listen(fd, 16) == 0 &&
            ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &length) == 0)
            uri = "http://127.0.0.1:" + std::to_string(ntohs(a.sin_port));
    }
    ~SilentPort() { ::close(fd); }
};

// Answers a POST of /flush with "saved" after 0.3 s, and keeps what it was sent.
class SlowAnsweringPeer
{
public:
    SlowAnsweringPeer()
    {
        server_.set_tcp_nodelay(true);
        server_.Post("/flush", [this](const httplib::Request& request, httplib::Response& response) {
            std::this_thread::sleep_for(300ms);
            {
                std::lock_guard lock(mutex_);
                bodies_.push_back(request.body);
            }
            response.set_content("saved", "text/plain");
        });
        port_ = server_.bind_to_any_port("127.0.0.1");
        thread_ = std::thread([this] { server_.listen_after_bind(); });
        const auto listening = std::chrono::steady_clock::now() + Scaled(1s);
        while (!server_.is_running() && std::chrono::steady_clock::now() < listening)
            std::this_thread::sleep_for(1ms);
    }
    ~SlowAnsweringPeer()
    {
        server_.stop();
        thread_.join();
    }
    std::string Uri() const { return "http://127.0.0.1:" + std::to_string(port_); }
    std::vector<std::string> Bodies()
    {
        std::lock_guard lock(mutex_);
        return bodies_;
    }

private:
    httplib::Server server_;
    int port_ = -1;
    std::thread thread_;
    std::mutex mutex_;
    std::vector<std::string> bodies_;
};

// A server with one script package whose server script is the given text.
ServerOptions WithStopScript(const std::string& script)
{
    ServerOptions o;
    o.Files["Packages/stopper/Package.toml"] = "[package]\nname = \"stopper\"\ntype = \"script\"\n";
    o.Files["Packages/stopper/Server/Index.lua"] = script;
    o.ConfigToml =
        "[server]\n    log_level = 3\n[world]\n    map = \"kelvo-world::BlankMap\"\n    packages = [\"stopper\"]\n";
    return o;
}

void ExpectInOrder(const ServerProcess& server, const std::vector<std::string>& lines)
{
    std::string missing;
    EXPECT_TRUE(ServerProcess::InOrder(server.LogLines(), lines, &missing)) << "missing or out of order: " << missing
                                                                            << "\n" << server.Output();
}
} // namespace

// A request that holds the tick keeps the typed "stop" in the queue; the console's thread still
// ends the request at once, the lines typed before the stop run first, and the server closes as a
// signal closes it (not by the watchdog's forced end).
TEST(StopRequestsE2E, ATypedStopEndsARequestHoldingTheTick)
{
    SilentPort silent;
    ASSERT_FALSE(silent.uri.empty());
    ServerProcess server(WithStopScript("Server.Subscribe('Console', function(line)\n"
                                        "  if line ~= 'hold' then return end\n"
                                        "  Package.Log('holding the tick')\n"
                                        "  local r = HTTP.RequestSync('" + silent.uri + "', '/held')\n"
                                        "  Package.Log('the held request returned ' .. r.Status)\n"
                                        "end)\n"));
    ASSERT_TRUE(Started(server));
    server.WriteLine("hold");
    ASSERT_TRUE(server.WaitForLog("holding the tick")) << server.Output();
    std::this_thread::sleep_for(200ms);
    server.WriteLine("chat typed before the stop");
    const auto asked = std::chrono::steady_clock::now();
    server.WriteLine("stop");
    const auto status = server.WaitExit(20s);
    ASSERT_TRUE(status) << server.Output();
    // Long before the stop watchdog's forced end (ten seconds).
    EXPECT_LT(std::chrono::steady_clock::now() - asked, ScaledBelow(5s, 10s)) << server.Output();
    EXPECT_TRUE(status->Exited && status->Code == 0) << server.Output();
    ExpectInOrder(server, {"holding the tick", "Request abandoned: ", "the held request returned 0",
                           "CONSOLE: typed before the stop", "Closing the server with love and peace...",
                           "Server was successfully closed with passion!"});
}

// A flush on unload (or on "Stop") to a peer that answers in 0.3 s gets its answer, whichever stop
// started the shutdown; the peer has the data.
TEST(StopRequestsE2E, AFlushMadeByTheStopsHandlersIsAnswered)
{
    struct Flush
    {
        const char* what;
        const char* script; // %s: the peer's address
    };
    const Flush flushes[] = {
        {"a synchronous POST on Unload",
         "Package.Subscribe('Unload', function()\n"
         "  local r = HTTP.RequestSync('%s', '/flush', 'POST', 'unsaved state')\n"
         "  Package.Log('flush answered ' .. r.Status .. ' ' .. r.Data)\n"
         "end)\n"},
        {"a request with a callback on Stop",
         "Server.Subscribe('Stop', function()\n"
         "  HTTP.Request('%s', '/flush', 'POST', 'unsaved state', 'text/plain', false, {}, function(status, data)\n"
         "    Package.Log('flush answered ' .. status .. ' ' .. data)\n"
         "  end)\n"
         "end)\n"},
    };
    struct Stop
    {
        const char* what;
        void (*stop)(ServerProcess&);
    };
    const Stop stops[] = {
        {"SIGTERM", [](ServerProcess& s) { s.SendSignal(SIGTERM); }},
        {"typed stop", [](ServerProcess& s) { s.WriteLine("stop"); }},
    };
    for (const Flush& flush : flushes)
        for (const Stop& stop : stops)
        {
            SCOPED_TRACE(std::string(flush.what) + ", " + stop.what);
            SlowAnsweringPeer peer;
            std::string script = flush.script;
            script.replace(script.find("%s"), 2, peer.Uri());
            ServerProcess server(WithStopScript(script));
            ASSERT_TRUE(Started(server));
            stop.stop(server);
            const auto status = server.WaitExit(20s);
            ASSERT_TRUE(status) << server.Output();
            EXPECT_TRUE(status->Exited && status->Code == 0) << server.Output();
            ExpectInOrder(server, {"Closing the server with love and peace...", "flush answered 200 saved",
                                   "Server was successfully closed with passion!"});
            EXPECT_EQ(peer.Bodies(), std::vector<std::string>{"unsaved state"});
        }
}

// A flush that hangs holds the stop only until a second stop signal or the hang-up: the request is
// abandoned with its line and the shutdown goes on.
TEST(StopRequestsE2E, ASecondStopEndsAFlushThatHangs)
{
    struct Case
    {
        int second;
        bool exits; // true: exit status 0; false: ended by SIGHUP
    };
    for (const Case c : {Case{SIGTERM, true}, Case{SIGINT, true}, Case{SIGHUP, false}})
    {
        SCOPED_TRACE(c.second);
        SilentPort silent;
        ASSERT_FALSE(silent.uri.empty());
        ServerProcess server(WithStopScript("Package.Subscribe('Unload', function()\n"
                                            "  Package.Log('flushing')\n"
                                            "  local r = HTTP.RequestSync('" + silent.uri +
                                            "', '/flush', 'POST', 'unsaved state')\n"
                                            "  Package.Log('flush answered ' .. r.Status)\n"
                                            "end)\n"));
        ASSERT_TRUE(Started(server));
        server.SendSignal(SIGTERM);
        ASSERT_TRUE(server.WaitForLog("flushing")) << server.Output();
        // The first stop lets the flush run: it is still waiting for its peer.
        std::this_thread::sleep_for(700ms);
        EXPECT_FALSE(server.HasLog("flush answered")) << server.Output();
        const auto asked = std::chrono::steady_clock::now();
        server.SendSignal(c.second);
        const auto status = server.WaitExit(20s);
        ASSERT_TRUE(status) << server.Output();
        // Long before the stop watchdog's forced end (ten seconds).
        EXPECT_LT(std::chrono::steady_clock::now() - asked, ScaledBelow(5s, 10s)) << server.Output();
        if (c.exits)
            EXPECT_TRUE(status->Exited && status->Code == 0) << server.Output();
        else
            EXPECT_TRUE(!status->Exited && status->Signal == SIGHUP) << server.Output();
        ExpectInOrder(server, {"flushing", "Request abandoned: ", "flush answered 0",
                               "Server was successfully closed with passion!"});
    }
}
