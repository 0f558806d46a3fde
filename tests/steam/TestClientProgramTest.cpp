// KelvoTestClient driven over its standard input and output against a loopback echo server.
#include <gtest/gtest.h>

#include <algorithm>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <sstream>

#include "tests/steam/LoopbackServer.h"
#include "tools/testclient/Commands.h"

namespace kelvo::steam
{
namespace
{
using namespace std::chrono_literals;
using testing::HasStatus;
using testing::LoopbackServer;

// Runs the program with the given input; returns its output lines.
std::vector<std::string> RunProgram(const std::string& input, std::chrono::seconds timeout)
{
    // The path comes from the KELVO_BINARY_DIR compile definition, so the test runs the program
    // built alongside it.
    std::string program = std::string(KELVO_BINARY_DIR) + "/KelvoTestClient";
    int in[2], out[2];
    // `in` carries the script to the child's standard input and `out` brings its standard output
    // back; a failed pipe comes back as one odd line, so the caller's comparison of lines fails.
    if (pipe(in) != 0 || pipe(out) != 0)
        return {"pipe failed"};
    pid_t pid = fork();
    // In the child, fd 0 and fd 1 are rewired to the pipes, and the ends the child does not use
    // are closed; `_exit(127)` runs only if exec fails, and skips the parent's exit handlers.
    if (pid == 0)
    {
        dup2(in[0], 0);
        dup2(out[1], 1);
        close(in[1]);
        close(out[0]);
        execl(program.c_str(), program.c_str(), static_cast<char*>(nullptr));
        _exit(127);
    }
    // The parent must drop its copy of `out[1]`, or `read` would never see end of file after the
    // child exits.
    close(in[0]);
    close(out[1]);
    // Ignoring SIGPIPE makes a write to a child that already quit fail with an error instead of
    // killing the test process.
    signal(SIGPIPE, SIG_IGN);
    [[maybe_unused]] ssize_t written = write(in[1], input.data(), input.size());
    // Closing `in[1]` right after the script gives the child end of file once it has read every
    // command.
    close(in[1]);

    std::string output;
    auto end = std::chrono::steady_clock::now() + kelvo::e2e::Scaled(timeout);
    char buffer[4096];
    for (;;)
    {
        pollfd fd{out[0], POLLIN, 0};
        // The time left is worked out again on each pass, so all reads together stay within the
        // scaled timeout; a deadline or a poll timeout kills the child.
        int left = static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                        end - std::chrono::steady_clock::now())
                                        .count());
        if (left <= 0 || poll(&fd, 1, left) <= 0)
        {
            kill(pid, SIGKILL);
            break;
        }
        // A zero return is end of file, and the loop stops.
        ssize_t n = read(out[0], buffer, sizeof(buffer));
        if (n <= 0)
            break;
        output.append(buffer, static_cast<size_t>(n));
    }
    close(out[0]);
    int status = 0;
    waitpid(pid, &status, 0);
    std::vector<std::string> lines;
    std::istringstream stream(output);
    // `getline` drops each newline, and it keeps a last line that has none.
    for (std::string line; std::getline(stream, line);)
        lines.push_back(line);
    return lines;
}

TEST(KelvoTestClientProgram, EchoesOverStandardInputAndOutput)
{
    LoopbackServer server;
    server.echo = true;
    server.Start();
    std::string script = "connect " + server.Address() + " 76561190000000042\n"
                         "send 0102ff\n"
                         "send 00 unreliable\n"
                         "send zz\n"
                         "bogus\n"
                         "wait 500\n"
                         "close 1000 done here\n"
                         "quit\n";
    std::vector<std::string> lines = RunProgram(script, 20s);
    // The two errors come out while the commands are read, and the echoes only during `wait 500`;
    // each line is the byte count then the hex.
    EXPECT_EQ(lines, (std::vector<std::string>{"connected", "error bad hex", "error unknown command bogus",
                                               "recv 3 0102ff", "recv 1 00"}));

    ASSERT_TRUE(server.WaitUntil([&] { return HasStatus(server.statuses, ConnectionState::ClosedByPeer); }, 5s));
    server.Stop();
    auto statuses = server.Statuses();
    EXPECT_EQ(statuses.front().info.identityRemote.GetSteamID64(), 76561190000000042ull);
    EXPECT_EQ(statuses.back().info.endReason, 1000);
    EXPECT_EQ(statuses.back().info.endDebug, "done here");
}

TEST(KelvoTestClientProgram, PrintsTheServersCloseAndARefusedConnect)
{
    LoopbackServer server;
    server.onMessage = [&](const LoopbackServer::Received& r) {
        // The close text holds a newline, and the expected output shows it as a space, so the line
        // stays whole. The later `send 02` then fails.
        server.sockets.CloseConnection(r.connection, 1002, "Kicked: x\nby admin", false);
    };
    server.Start();
    std::vector<std::string> lines =
        RunProgram("connect " + server.Address() + " 5\nsend 01\nwait 1000\nsend 02\nquit\n", 20s);
    EXPECT_EQ(lines, (std::vector<std::string>{"connected", "closed 1002 Kicked: x by admin", "error send failed"}));

    lines = RunProgram("connect not-an-address 5\nconnect 127.0.0.1:1 x\nquit\n", 10s);
    // A bad SteamID gives its own error, not a connect failure.
    EXPECT_EQ(lines, (std::vector<std::string>{"error cannot connect to not-an-address", "error bad steamid"}));
}

// Scripts in other languages drive the client with the base commands: later commands are added
// after them, never in their place, and no name appears twice.
TEST(KelvoTestClientProgram, BaseCommandsStayFirstAndNamesAreUnique)
{
    std::vector<std::string> names;
    for (const testclient::Command& command : testclient::Commands())
        names.push_back(command.name);
    const std::vector<std::string> base{"connect", "send", "wait", "close", "quit"};
    ASSERT_GE(names.size(), base.size());
    EXPECT_EQ(std::vector<std::string>(names.begin(), names.begin() + base.size()), base);
    std::vector<std::string> sorted = names;
    std::sort(sorted.begin(), sorted.end());
    // Once the names are sorted, any duplicate sits next to its twin, and `adjacent_find` reports
    // it.
    EXPECT_EQ(std::adjacent_find(sorted.begin(), sorted.end()), sorted.end());
}

} // namespace
} // namespace kelvo::steam
