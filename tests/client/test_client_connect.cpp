// Where a connect goes: the working address, the host-client flag, the port and the package folder
// of each server; host names through the lookup service (whose answer is bounded) or the system
// resolver.
#include "../content/MisbehavingPeer.h"
#include "../e2e/harness/WaitScale.h"
#include "../network/LogCapture.h"
#include "client/ClientState.h"
#include "client/ClientTransfer.h"
#include "client/KelvoClient.h"
#include "foundation/Globals.h"

#include <gtest/gtest.h>
#include <httplib.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <thread>

using namespace kelvo::client;

TEST(ClientConnect, AddressesGiveHostPortFlagAndAPackageFolderPerServer)
{
    struct Case
    {
        std::string address;
        std::string host;
        uint16_t port;
        bool hostClient;
    };
    const std::vector<Case> cases = {
        {"", "127.0.0.1", 7777, true},
        {"localhost", "127.0.0.1", 7777, true},
        {"localhost:7001", "127.0.0.1", 7001, false},
        {"127.0.0.1:7002", "127.0.0.1", 7002, false},
        {"127.0.0.2", "127.0.0.2", 7777, false},
    };
    std::vector<std::string> folders;
    for (const Case& c : cases)
    {
        g_IsHostClient = false;
        KelvoClient client(76561190000000008ull);
        client.Connect(c.address, "");
        EXPECT_EQ(g_ServerHost, c.host) << c.address;
        EXPECT_EQ(g_ServerPort, c.port) << c.address;
        EXPECT_EQ(g_IsHostClient, c.hostClient) << c.address;
        EXPECT_EQ(g_TransferState.load(), ClientTransferState::Connecting);
        // "" and "localhost" name the same server; every other address has its own folder.
        if (c.address != "localhost")
        {
            EXPECT_EQ(std::find(folders.begin(), folders.end(), g_PackagesFolder), folders.end())
                << c.address << " shares a package folder";
        }
        folders.push_back(g_PackagesFolder);
    }
    EXPECT_EQ(folders[0], folders[1]);
    g_IsHostClient = false;
    g_PackagesFolder = "Packages";
}

TEST(ClientConnect, HostNamesResolveThroughTheLookupServiceWhenOneIsSet)
{
    httplib::Server service;
    service.Get(R"(/json/(.*))", [](const httplib::Request& request, httplib::Response& response) {
        const std::string host = request.matches[1];
        if (host == "game.example")
            response.set_content(R"({"status":"success","address":"10.1.2.3"})", "application/json");
        else if (host == "array.example")
            response.set_content("[1]", "application/json");
        else
            response.set_content(R"({"status":"fail","message":"invalid query"})", "application/json");
    });
    const int port = service.bind_to_any_port("127.0.0.1");
    ASSERT_GT(port, 0);
    std::thread thread([&] { service.listen_after_bind(); });
    const auto listening = std::chrono::steady_clock::now() + kelvo::e2e::Scaled(std::chrono::seconds(1));
    while (!service.is_running() && std::chrono::steady_clock::now() < listening)
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    ::setenv("KELVO_IP_LOOKUP_URL", ("http://127.0.0.1:" + std::to_string(port)).c_str(), 1);
    const std::pair<const char*, const char*> cases[] = {
        {"game.example", "10.1.2.3"},
        {"unknown.example", ""},
        {"array.example", ""},
    };
    for (const auto& [host, address] : cases)
        EXPECT_EQ(LookupPublicIP(host), address) << host;
    ::unsetenv("KELVO_IP_LOOKUP_URL");
    service.stop();
    thread.join();

    // Without a service the system resolver answers (here from the hosts file, so nothing leaves
    // the machine), and a port after the name stays.
    EXPECT_EQ(LookupPublicIP("localhost:7003"), "127.0.0.1:7003");
}

// The lookup holds the join and the program's main thread: an answer without end fails at its byte
// bound with a line naming the request, and a stop of the program ends a lookup the service never
// answers at once, instead of after the socket's ten minutes.
TEST(ClientConnect, TheLookupIsBoundedAndEndsAtAStop)
{
    content_test::MisbehavingPeer<> service;
    const std::string url = "http://127.0.0.1:" + std::to_string(service.Port());
    ::setenv("KELVO_IP_LOOKUP_URL", url.c_str(), 1);
    {
        LogCapture log;
        service.AnswerOthersAs("/endless");
        EXPECT_EQ(LookupPublicIP("game.example"), "");
        EXPECT_EQ(log.Count("Failed to run HTTP Request: '" + url +
                                "/json/game.example'. The answer is larger than the 67108864 bytes allowed.",
                            "[error]"),
                  1);
    }
    {
        LogCapture log;
        service.AnswerOthersAs("/silent");
        const auto start = std::chrono::steady_clock::now();
        std::thread stopper([] {
            std::this_thread::sleep_for(std::chrono::milliseconds(200));
            SetClientStopping(true);
        });
        EXPECT_EQ(LookupPublicIP("game.example"), "");
        stopper.join();
        SetClientStopping(false);
        // Well before the lookup's silence bound.
        EXPECT_LT(std::chrono::steady_clock::now() - start,
                  kelvo::e2e::ScaledBelow(std::chrono::seconds(5),
                                          std::chrono::duration<float>(kFileAnswerTimeoutSeconds)));
        EXPECT_EQ(log.Count("HTTP Request abandoned: '" + url + "/json/game.example'.", "[error]"), 1);
    }
    {
        // A lookup service over https whose handshake trickles: the stop ends the handshake too.
        content_test::RawPeer trickling(content_test::RawPeer::Behaviour::TlsTrickle, std::chrono::milliseconds(200));
        const std::string tls_url = trickling.Url("https");
        ::setenv("KELVO_IP_LOOKUP_URL", tls_url.c_str(), 1);
        LogCapture log;
        const auto start = std::chrono::steady_clock::now();
        std::thread stopper([] {
            std::this_thread::sleep_for(std::chrono::milliseconds(300));
            SetClientStopping(true);
        });
        EXPECT_EQ(LookupPublicIP("game.example"), "");
        stopper.join();
        SetClientStopping(false);
        // Well before the lookup's connect bound (its silence bound, at most 10 s).
        EXPECT_LT(std::chrono::steady_clock::now() - start,
                  kelvo::e2e::ScaledBelow(std::chrono::seconds(2), std::chrono::seconds(10)));
        EXPECT_EQ(log.Count("HTTP Request abandoned: '" + tls_url + "/json/game.example'.", "[error]"), 1);
    }
    ::unsetenv("KELVO_IP_LOOKUP_URL");
}

// What --connect and a launch line may name: an address the transport reads or a host name, each
// with an optional port; anything else is refused before a connect is tried.
TEST(ClientConnect, OnlyAddressesAndHostNamesWithAPortInRangeNameAServer)
{
    const std::pair<const char*, bool> cases[] = {
        {"127.0.0.1", true},
        {"127.0.0.1:7777", true},
        {"127.0.0.1:65535", true},
        {"[::1]:7777", true},
        {"::1", true},
        {"localhost", true},
        {"localhost:7001", true},
        {"game-1.example:0", true},
        {"", false},
        {"127.0.0.1:notaport", false},
        {"127.0.0.1:65536", false},
        {"127.0.0.1:", false},
        {"127.0.0.1:-1", false},
        {"game.example:+7", false},
        {":7777", false},
        {"game server", false},
        {"game.example:1:2", false},
        {"game/example", false},
    };
    for (const auto& [text, valid] : cases)
        EXPECT_EQ(IsServerAddressForm(text), valid) << "'" << text << "'";
}
