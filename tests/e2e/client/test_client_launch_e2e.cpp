// The headless client's launch forms against the real server: the launch line's "+connect", the
// ready it sends by itself once its world is loaded (or, with --manual-ready, only when told), and
// the server ping over the game transport.
#include "ServerProcess.h"
#include "ServerAssertions.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

using namespace kelvo::e2e;
using namespace std::chrono_literals;

namespace
{
ServerOptions ServerThatReportsReady()
{
    ServerOptions o;
    o.Files["Packages/ready-report/Package.toml"] = "[package]\nname = \"ready-report\"\ntype = \"script\"\n";
    o.Files["Packages/ready-report/Server/Index.lua"] =
        "Player.Subscribe('Ready', function(player) print('LAUNCH-READY ' .. player:GetName()) end)\n";
    o.ConfigToml = "[server]\n    log_level = 3\n[world]\n    map = \"kelvo-world::BlankMap\"\n"
                   "    packages = [\"ready-report\"]\n";
    return o;
}

std::unique_ptr<ServerProcess> StartProgram(std::vector<std::string> args)
{
    ServerOptions o;
    o.Program = ClientBinary();
    o.WriteConfig = false;
    o.AutoPorts = false;
    o.Offline = false;
    o.Args = std::move(args);
    auto client = std::make_unique<ServerProcess>(o);
    if (!client->Start())
        return nullptr;
    return client;
}

// A loopback UDP port held open by a socket that never answers; port 0 when none could be had.
struct SilentPort
{
    int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
    int port = 0;
    SilentPort()
    {
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof(address);
        if (fd >= 0 && ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0 &&
            ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) == 0)
            port = ntohs(address.sin_port);
    }
    ~SilentPort()
    {
        if (fd >= 0)
            ::close(fd);
    }
    SilentPort(const SilentPort&) = delete;
    SilentPort& operator=(const SilentPort&) = delete;
};

void QuitWithZero(ServerProcess& client)
{
    client.WriteLine("quit");
    const auto status = client.WaitExit(15s);
    ASSERT_TRUE(status.has_value()) << client.Output();
    EXPECT_TRUE(status->Exited && status->Code == 0) << client.Output();
}
} // namespace

TEST(ClientLaunchE2E, TheLaunchLineJoinsAndTheClientSaysReadyByItself)
{
    ServerProcess server(ServerThatReportsReady());
    ASSERT_TRUE(Started(server));
    // Both shapes of the launch line: the address as the next word and in the same word.
    const std::vector<std::vector<std::string>> lines = {
        {"+connect", server.Address(), "--name", "Launched"},
        {"+connect " + server.Address(), "--name", "Joined"},
    };
    for (const auto& line : lines)
    {
        SCOPED_TRACE(line[0]);
        std::vector<std::string> args = line;
        args.insert(args.end(), {"--folder", ".", "--debug"});
        auto client = StartProgram(args);
        ASSERT_NE(client, nullptr);
        ASSERT_TRUE(client->WaitForOutput("the server was told", 30s)) << client->Output();
        ASSERT_TRUE(client->WaitForOutput("Told the server this player is ready.", 10s)) << client->Output();
        EXPECT_TRUE(server.WaitForLog("LAUNCH-READY " + line[line.size() - 1], 10s)) << server.Output();
        QuitWithZero(*client);
    }
}

TEST(ClientLaunchE2E, WithManualReadyOnlyTheReadyLineMakesThePlayerReady)
{
    ServerProcess server(ServerThatReportsReady());
    ASSERT_TRUE(Started(server));
    auto client = StartClient(server, {"--manual-ready", "--name", "Waiter"});
    ASSERT_NE(client, nullptr);
    ASSERT_TRUE(client->WaitForOutput("the server was told", 30s)) << client->Output();
    ASSERT_TRUE(server.WaitForLog("has connected!", 10s)) << server.Output();
    // The connection is ordered: a ready sent with the load would reach the server before this.
    client->WriteLine("chat still waiting");
    ASSERT_TRUE(server.WaitForLog("still waiting", 10s)) << server.Output();
    EXPECT_FALSE(server.HasLog("LAUNCH-READY")) << server.Output();
    client->WriteLine("ready");
    EXPECT_TRUE(server.WaitForLog("LAUNCH-READY Waiter", 10s)) << server.Output();
    QuitWithZero(*client);
}

TEST(ClientLaunchE2E, ALaunchLineWithoutAnAddressIsAUsageError)
{
    auto client = StartProgram({"+connect", "--folder", "."});
    ASSERT_NE(client, nullptr);
    const auto status = client->WaitExit(15s);
    ASSERT_TRUE(status.has_value()) << client->Output();
    EXPECT_TRUE(status->Exited && status->Code == 2) << client->Output();
}

// Options that cannot be followed stop the program before it starts, with exit status 2, a line
// naming the option and the usage text: an unknown option, a value that is missing (or is itself
// an option), and a value of the wrong form.
TEST(ClientLaunchE2E, BadOptionsAreUsageErrors)
{
    const struct
    {
        std::vector<std::string> args;
        const char* message;
    } rows[] = {
        {{"--connect", "127.0.0.1:notaport"}, "Invalid value '127.0.0.1:notaport' for option '--connect'."},
        {{"--connect", "127.0.0.1:70000"}, "Invalid value '127.0.0.1:70000' for option '--connect'."},
        {{"--connect", "game server"}, "Invalid value 'game server' for option '--connect'."},
        {{"+connect 127.0.0.1:notaport"}, "Invalid value '127.0.0.1:notaport' for option '+connect'."},
        {{"--connect", "127.0.0.1:7777", "--steamid", "12ab"}, "Invalid value '12ab' for option '--steamid'."},
        {{"--connect", "--folder", "."}, "Invalid or incomplete option '--connect'."},
        {{"--folder", ".", "--connect"}, "Invalid or incomplete option '--connect'."},
        {{"+connect", "--folder", "."}, "Invalid or incomplete option '+connect'."},
        {{"--connect", "127.0.0.1:7777", "--name", "--folder", "."}, "Invalid or incomplete option '--name'."},
        {{"--connect", "127.0.0.1:7777", "--bogus"}, "Invalid or incomplete option '--bogus'."},
    };
    for (const auto& row : rows)
    {
        std::string shown;
        for (const std::string& arg : row.args)
            shown += arg + " ";
        SCOPED_TRACE(shown);
        auto client = StartProgram(row.args);
        ASSERT_NE(client, nullptr);
        const auto status = client->WaitExit(15s);
        ASSERT_TRUE(status.has_value()) << client->Output();
        EXPECT_TRUE(status->Exited && status->Code == 2) << client->Output();
        EXPECT_NE(client->Output().find(row.message), std::string::npos) << client->Output();
        EXPECT_NE(client->Output().find("Usage: KelvoClient"), std::string::npos) << client->Output();
    }
}

TEST(ClientLaunchE2E, ThePingMeasuresTheRoundTripWithoutJoining)
{
    ServerProcess server(ServerThatReportsReady());
    ASSERT_TRUE(Started(server));
    auto ping = StartProgram({"--ping", server.Address()});
    ASSERT_NE(ping, nullptr);
    auto status = ping->WaitExit(15s);
    ASSERT_TRUE(status.has_value()) << ping->Output();
    EXPECT_TRUE(status->Exited && status->Code == 0) << ping->Output();
    EXPECT_NE(ping->Output().find("answered the ping in"), std::string::npos) << ping->Output();

    // A port where something holds the socket but never answers.
    SilentPort silent;
    ASSERT_NE(silent.port, 0);
    auto unanswered = StartProgram({"--ping", "127.0.0.1:" + std::to_string(silent.port)});
    ASSERT_NE(unanswered, nullptr);
    status = unanswered->WaitExit(30s);
    ASSERT_TRUE(status.has_value()) << unanswered->Output();
    EXPECT_TRUE(status->Exited && status->Code == 1) << unanswered->Output();
    EXPECT_NE(unanswered->Output().find("did not answer the ping"), std::string::npos) << unanswered->Output();

    // The ping never became a connection the server counts or reports.
    std::this_thread::sleep_for(Scaled(200ms));
    EXPECT_FALSE(server.HasLog("hello")) << server.Output();
    EXPECT_FALSE(server.HasLog("has connected!")) << server.Output();
    StopWithExitZero(server);
}

// The status texts say why a connection ended: one that never came up, and one the server closed.
TEST(ClientLaunchE2E, TheStatusTextsTellWhyAConnectionEnded)
{
    SilentPort silent;
    ASSERT_NE(silent.port, 0);
    auto unanswered = StartProgram({"--connect", "127.0.0.1:" + std::to_string(silent.port), "--folder", "."});
    ASSERT_NE(unanswered, nullptr);
    auto status = unanswered->WaitExit(60s);
    ASSERT_TRUE(status.has_value()) << unanswered->Output();
    EXPECT_TRUE(status->Exited && status->Code == 1) << unanswered->Output();
    EXPECT_NE(unanswered->Output().find("Couldn't connect to the server"), std::string::npos) << unanswered->Output();

    ServerProcess server(ServerThatReportsReady());
    ASSERT_TRUE(Started(server));
    auto client = StartClient(server);
    ASSERT_NE(client, nullptr);
    ASSERT_TRUE(client->WaitForOutput("the server was told", 30s)) << client->Output();
    StopWithExitZero(server);
    status = client->WaitExit(30s);
    ASSERT_TRUE(status.has_value()) << client->Output();
    EXPECT_TRUE(status->Exited && status->Code == 1) << client->Output();
    EXPECT_NE(client->Output().find("The server has closed the connection"), std::string::npos) << client->Output();
}
