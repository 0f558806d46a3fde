// The game-server object: start-up, stored listing state, log-on callbacks and identity.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>

#include "platform/steam/GameServer.h"
#include "tests/steam/UdpSocket.h"

namespace kelvo::steam
{
namespace
{

struct LogOnReceiver
{
    void Connected(ServersConnected*) { order.push_back(101); }
    void Failure(ServerConnectFailure*) { order.push_back(102); }
    void Disconnected(ServersDisconnected*) { order.push_back(103); }
    void Policy(PolicyResponse* p)
    {
        order.push_back(115);
        secure = p->secure;
    }
    std::vector<int> order;
    int secure = -1;
};

TEST(SteamGameServer, StoresWhatTheServerAnnouncesAndLogsOnThroughCallbacks)
{
    EXPECT_EQ(SteamGameServer(), nullptr);
    ASSERT_TRUE(GameServerInit(0, 0, 0, 27016, ServerMode::AuthenticationAndSecure, "1.2.3.0"));
    EXPECT_FALSE(GameServerInit(0, 0, 0, 27016, ServerMode::AuthenticationAndSecure, "1.2.3.0"));
    GameServer& server = *SteamGameServer();
    ASSERT_NE(SteamGameServerNetworkingSockets(), nullptr);

    server.SetModDir("kelvo-world");
    server.SetProduct("kelvo-world");
    server.SetGameDescription("kelvo world server");
    server.SetDedicatedServer(true);
    server.SetAdvertiseServerActive(true);
    server.SetMaxPlayerCount(32);
    server.SetPasswordProtected(true);
    server.SetMapName("Meadow");
    server.SetServerName("My server");
    server.SetKeyValue("Version", "1.2.3");
    server.SetKeyValue("Packages", "a,b");
    server.SetKeyValue("Version", "1.2.4");
    GameServerState state = server.State();
    EXPECT_EQ(state.queryPort, 27016);
    EXPECT_EQ(state.mode, ServerMode::AuthenticationAndSecure);
    EXPECT_EQ(state.version, "1.2.3.0");
    EXPECT_EQ(state.modDir, "kelvo-world");
    EXPECT_EQ(state.product, "kelvo-world");
    EXPECT_EQ(state.description, "kelvo world server");
    EXPECT_TRUE(state.dedicated);
    EXPECT_TRUE(state.advertise);
    EXPECT_EQ(state.maxPlayers, 32);
    EXPECT_TRUE(state.passwordProtected);
    EXPECT_EQ(state.mapName, "Meadow");
    EXPECT_EQ(state.serverName, "My server");
    EXPECT_EQ(state.rules, (std::map<std::string, std::string>{{"Version", "1.2.4"}, {"Packages", "a,b"}}));
    server.ClearAllKeyValues();
    EXPECT_TRUE(server.State().rules.empty());

    LogOnReceiver receiver;
    {
        CallbackMember<LogOnReceiver, ServersConnected> a(&receiver, &LogOnReceiver::Connected);
        CallbackMember<LogOnReceiver, ServerConnectFailure> b(&receiver, &LogOnReceiver::Failure);
        CallbackMember<LogOnReceiver, ServersDisconnected> c(&receiver, &LogOnReceiver::Disconnected);
        CallbackMember<LogOnReceiver, PolicyResponse> d(&receiver, &LogOnReceiver::Policy);
        server.LogOnAnonymous();
        EXPECT_TRUE(receiver.order.empty());
        GameServerRunCallbacks();
        EXPECT_EQ(receiver.order, (std::vector<int>{101, 115}));
        EXPECT_EQ(receiver.secure, 1);
        EXPECT_TRUE(server.LoggedOn());
        server.LogOff();
        GameServerRunCallbacks();
        EXPECT_EQ(receiver.order, (std::vector<int>{101, 115, 103}));
        EXPECT_FALSE(server.LoggedOn());
    }
    // Unregistered receivers get nothing more.
    server.LogOnAnonymous();
    GameServerRunCallbacks();
    EXPECT_EQ(receiver.order.size(), 3u);

    GameServerShutdown();
    EXPECT_EQ(SteamGameServer(), nullptr);
    EXPECT_EQ(SteamGameServerNetworkingSockets(), nullptr);
    GameServerShutdown();   // twice is harmless
}

TEST(SteamGameServer, IdentityAndPublicAddressFollowSettingsAndListenSocket)
{
    unsetenv(kServerSteamIDVariable);
    unsetenv(kPublicIPVariable);
    ASSERT_TRUE(GameServerInit(0, 0, 0, 0, ServerMode::NoAuthentication, "1"));
    GameServer& server = *SteamGameServer();
    EXPECT_EQ(server.GetSteamID(), kDefaultServerSteamID);
    EXPECT_EQ(server.GetPublicIPText(), "127.0.0.1");

    NetAddress address;
    ASSERT_TRUE(address.ParseString("127.0.0.1:0"));
    ListenSocketHandle listen = SteamGameServerNetworkingSockets()->CreateListenSocketIP(address, 0, nullptr);
    ASSERT_NE(listen, kNoListenSocket);
    EXPECT_EQ(server.GetPublicIP(), 0x7F000001u);

    setenv(kServerSteamIDVariable, "90000000000000042", 1);
    setenv(kPublicIPVariable, "203.0.113.7", 1);
    EXPECT_EQ(server.GetSteamID(), 90000000000000042ull);
    EXPECT_EQ(server.GetPublicIPText(), "203.0.113.7");
    setenv(kServerSteamIDVariable, "not a number", 1);
    EXPECT_EQ(server.GetSteamID(), kDefaultServerSteamID);
    unsetenv(kServerSteamIDVariable);
    unsetenv(kPublicIPVariable);
    GameServerShutdown();
}

TEST(SteamGameServer, TheTransportRunsTheServiceThreadsTheEnvironmentAsksFor)
{
    const int automatic = NetSockets::DefaultServiceThreads();
    const struct
    {
        const char* value;   // null: unset
        int threads;
    } cases[] = {
        {nullptr, automatic}, {"", automatic}, {"auto", automatic}, {"1", 1},         {"3", 3},
        {"8", 8},             {"0", automatic}, {"9", automatic},  {"2x", automatic}, {"-1", automatic},
    };
    for (const auto& c : cases)
    {
        if (c.value == nullptr)
            unsetenv(kNetThreadsVariable);
        else
            setenv(kNetThreadsVariable, c.value, 1);
        ASSERT_TRUE(GameServerInit(0, 0, 0, 0, ServerMode::NoAuthentication, "1"));
        EXPECT_EQ(SteamGameServerNetworkingSockets()->ServiceThreads(), c.threads)
            << (c.value == nullptr ? "unset" : c.value);
        GameServerShutdown();
    }
    unsetenv(kNetThreadsVariable);
}

TEST(SteamGameServer, InitFailsWhenTheGamePortIsTaken)
{
    uint16_t port = 0;
    const int fd = testing::BindUdp(port, htonl(INADDR_ANY));
    ASSERT_GE(fd, 0);
    EXPECT_FALSE(GameServerInit(0, 0, port, port, ServerMode::NoAuthentication, "1"));
    EXPECT_EQ(SteamGameServer(), nullptr);
    ::close(fd);
    EXPECT_TRUE(GameServerInit(0, 0, port, port, ServerMode::NoAuthentication, "1"));
    GameServerShutdown();
}

} // namespace
} // namespace kelvo::steam
