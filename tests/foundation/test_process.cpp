// The built KelvoWorldServer started in temporary folders: options, Config.toml, log lines, exit codes
// and signals.
#include "ServerProcess.h"
#include "TestSupport.h"
#include "foundation/PersonFile.h"

#include "../foundation/PlacedFiles.h"

#include <chrono>
#include <csignal>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <pty.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>

using kelvo::test::ExpectedConfigText;
using kelvo::test::ReadFile;
using kelvo::test::TempDir;
using kelvo::test::WriteFile;

namespace
{
const std::string kServer = std::string(KELVO_BINARY_DIR) + "/KelvoWorldServer";

struct RunResult
{
    int status = -1; // exit status, or -1 when ended by a signal
    int signal = 0;  // the signal that ended it
    double seconds = 0;
    std::string output; // standard output and error
};

// A game port and its query port that are free right now, for a run that reaches the server start.
struct Ports
{
    std::string game, query;
};
Ports FreePorts()
{
    const uint16_t port = kelvo::e2e::FindFreePortPair();
    EXPECT_NE(port, 0);
    return {std::to_string(port), std::to_string(port + 1)};
}

// In a forked child: becomes the server, running in folder.
// The server's start in a folder, made before the fork: the child of a process with other threads
// must not allocate, since an allocator lock another thread held at the fork stays held in the
// child (the cases that run side by side hung that way under the address sanitizer).
class ServerExec
{
public:
    ServerExec(const TempDir& folder, std::vector<std::string> args)
        : m_Folder(folder.Path().string()), m_Args(std::move(args))
    {
        m_Argv.push_back(const_cast<char*>(kServer.c_str()));
        for (std::string& a : m_Args)
            m_Argv.push_back(a.data());
        m_Argv.push_back(nullptr);
    }
    ServerExec(const ServerExec&) = delete;
    ServerExec& operator=(const ServerExec&) = delete;

    // In the child: no allocation from here on.
    [[noreturn]] void Run() const
    {
        if (chdir(m_Folder.c_str()) != 0) _exit(120);
        execv(kServer.c_str(), m_Argv.data());
        _exit(121);
    }

private:
    std::string m_Folder;
    std::vector<std::string> m_Args;
    std::vector<char*> m_Argv;
};

// The line a started server logs at every log level once its network layer is up.
const std::string kStartedLine = "Server successfully connected to Steam!";

// Once a network host is built in, the server road runs until it is stopped: a process that has
// logged its start (or is still alive after its log has been quiet for a while) is asked to stop
// (SIGTERM), and killed if it hangs. A quiet log can also be a start that is slow (a sanitizer build
// on a busy machine): the stop request then reaches a server still starting, which honours it once
// it runs. The log may hold earlier runs in the same folder: only what follows logStart is this run's.
int WaitOrStop(pid_t child, const std::string& logPath, size_t logStart, bool stopWhenQuiet)
{
    using Clock = std::chrono::steady_clock;
    size_t lastSize = 0;
    bool started = false;
    auto quietSince = Clock::now();
    auto stopSent = Clock::time_point{};
    for (;;)
    {
        int status = 0;
        if (waitpid(child, &status, WNOHANG) == child) return status;
        const std::string log = ReadFile(logPath);
        const size_t size = log.size();
        if (size != lastSize)
        {
            lastSize = size;
            quietSince = Clock::now();
            started = size > logStart && log.find(kStartedLine, logStart) != std::string::npos;
        }
        if (stopWhenQuiet && size > 0 && stopSent == Clock::time_point{} &&
            (started || Clock::now() - quietSince > std::chrono::seconds(3)))
        {
            kill(child, SIGTERM);
            stopSent = Clock::now();
        }
        if (stopSent != Clock::time_point{} && Clock::now() - stopSent > kelvo::e2e::Scaled(std::chrono::seconds(30)))
            kill(child, SIGKILL);
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}

// Runs the server in folder with the arguments; when sendSignal is set, sends it once the log holds
// waitForText. Runs that reach the server start are stopped once their log has gone quiet.
RunResult RunServer(const TempDir& folder, std::vector<std::string> args, int sendSignal = 0,
                    const std::string& waitForText = {}, bool serverRoad = true)
{
    const std::string outputPath = folder.File("output.txt");
    const std::string logPath = folder.File("KelvoWorldNetwork.log");
    const size_t logStart = ReadFile(logPath).size();
    const ServerExec exec(folder, std::move(args));
    auto start = std::chrono::steady_clock::now();
    pid_t child = fork();
    if (child == 0)
    {
        int in = open("/dev/null", O_RDONLY);
        dup2(in, STDIN_FILENO);
        int fd = open(outputPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        dup2(fd, STDOUT_FILENO);
        dup2(fd, STDERR_FILENO);
        exec.Run();
    }
    if (sendSignal)
    {
        auto end = std::chrono::steady_clock::now() + kelvo::e2e::Scaled(std::chrono::seconds(10));
        while (ReadFile(logPath).find(waitForText) == std::string::npos &&
               std::chrono::steady_clock::now() < end)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        kill(child, sendSignal);
    }
    int status = WaitOrStop(child, logPath, logStart, serverRoad);
    RunResult result;
    result.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    if (WIFEXITED(status))
        result.status = WEXITSTATUS(status);
    else if (WIFSIGNALED(status))
        result.signal = WTERMSIG(status);
    result.output = ReadFile(outputPath);
    return result;
}

// Everything a child on a pseudo-terminal writes, stopping it the same way when it keeps running.
std::string RunOnTerminal(const TempDir& folder, std::vector<std::string> args)
{
    const ServerExec exec(folder, std::move(args));
    int master = -1;
    pid_t child = forkpty(&master, nullptr, nullptr, nullptr);
    if (child < 0) return {};
    if (child == 0)
    {
        exec.Run();
    }
    std::string output;
    char buffer[4096];
    bool stopSent = false;
    for (;;)
    {
        pollfd pfd{master, POLLIN, 0};
        int ready = poll(&pfd, 1, output.empty() ? 30000 : 3000);
        if (ready == 0)
        {
            // Quiet for 3 seconds: a running server; ask it to stop (once), then kill it.
            kill(child, stopSent ? SIGKILL : SIGTERM);
            stopSent = true;
            continue;
        }
        ssize_t n = read(master, buffer, sizeof(buffer));
        if (n <= 0) break;
        output.append(buffer, static_cast<size_t>(n));
        // Started: ask it to stop at once instead of waiting for the quiet.
        if (!stopSent && output.find(kStartedLine) != std::string::npos)
        {
            kill(child, SIGTERM);
            stopSent = true;
        }
    }
    int status = 0;
    waitpid(child, &status, 0);
    close(master);
    return output;
}

std::string ServerLog(const TempDir& folder)
{
    return ReadFile(folder.File("KelvoWorldNetwork.log"));
}

// A line of the log's form with that tag, ending in text. While verbose output is on (before the server's
// run switches it by log_level) the text begins with "[thread #N] ".
bool HasLine(const std::string& log, const std::string& tag, const std::string& text)
{
    std::istringstream in(log);
    for (std::string line; std::getline(in, line);)
        if (kelvo::test::HasLogLineForm(line) && line.find("] " + tag + "  ") != std::string::npos &&
            line.size() >= text.size() && line.compare(line.size() - text.size(), text.size(), text) == 0)
            return true;
    return false;
}
} // namespace

TEST(ServerProcess, SaveWritesCorrectedSettingsThatReadBackUnchanged)
{
    TempDir dir;
    const Ports ports = FreePorts();
    const int port = std::stoi(ports.game), query = std::stoi(ports.query);
    RunResult r = RunServer(dir, {"--save", "1", "--port", ports.game, "--query_port", ports.query, "--max_players", "0"});
    EXPECT_EQ(r.status, 0) << ServerLog(dir);
    const std::string log = ServerLog(dir);
    EXPECT_TRUE(HasLine(log, "[warning]", "Config.toml not found! Creating a new one!")) << log;
    EXPECT_TRUE(HasLine(log, "[error]  ", "Configuration: Max Players must be between 1 and 999.")) << log;
    EXPECT_EQ(ReadFile(dir.File("Config.toml")), ExpectedConfigText(port, 64, query));
    struct stat info
    {
    };
    ASSERT_EQ(stat(dir.File("Config.toml").c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0600u);

    // Read back by the next start without options: unchanged, no message about it.
    RunResult again = RunServer(dir, {});
    EXPECT_EQ(again.status, 0);
    EXPECT_EQ(ReadFile(dir.File("Config.toml")), ExpectedConfigText(port, 64, query));
    EXPECT_EQ(ServerLog(dir).find("Error parsing"), std::string::npos);
    EXPECT_EQ(ServerLog(dir).find("Configuration:", log.size()), std::string::npos);
}

TEST(ServerProcess, WithoutSaveTheFileKeepsItsValues)
{
    TempDir dir;
    const Ports ports = FreePorts();
    EXPECT_EQ(RunServer(dir, {"--port", ports.game, "--query_port", ports.query}).status, 0)
        << ServerLog(dir);
    EXPECT_EQ(ReadFile(dir.File("Config.toml")), ExpectedConfigText());
}

TEST(ServerProcess, StartFailuresExitWith255AfterTwoSeconds)
{
    struct Case
    {
        std::vector<std::string> args;
        std::string line;
    };
    const Case cases[] = {
        {{"--port"}, "Missing argument for '--port'!"},
        {{"--bogus", "1"}, "Invalid Command '--bogus'!"},
        {{"--name", "x", "--cli"}, "Invalid Command '--cli'!"},
        {{"--port", "abc"}, "Error: invalid stoi argument"},
        {{"--port", "43112abc"}, "Error: invalid stoi argument"},
        {{"--max_players", "99999999999"}, "Error: stoi argument out of range"},
        // Saved, it would make Config.toml unreadable at the next start.
        {{"--description", "caf\xE9", "--save", "1"}, "The value of '--description' is not valid UTF-8 text!"},
    };
    // The cases run side by side: each pauses for two seconds before it ends.
    std::vector<std::unique_ptr<TempDir>> dirs;
    std::vector<RunResult> results(std::size(cases));
    std::vector<std::thread> runs;
    for (size_t i = 0; i < std::size(cases); ++i)
        dirs.push_back(std::make_unique<TempDir>());
    for (size_t i = 0; i < std::size(cases); ++i)
        runs.emplace_back([&, i] { results[i] = RunServer(*dirs[i], cases[i].args, 0, {}, false); });
    for (std::thread& t : runs)
        t.join();
    for (size_t i = 0; i < std::size(cases); ++i)
    {
        const Case& c = cases[i];
        const RunResult& r = results[i];
        SCOPED_TRACE(c.line);
        EXPECT_EQ(r.status, 255);
        EXPECT_GE(r.seconds, 1.9);
        const std::string log = ServerLog(*dirs[i]);
        if (c.line.rfind("Error: ", 0) == 0)
        {
            // The crash line, then its second line with the exception's text.
            EXPECT_TRUE(HasLine(
                log, "[error]  ",
                "Unhandled Server Crash! This is not intended to happen, please contact the support!"))
                << log;
            EXPECT_NE(log.find(kelvo::test::AsWritten("support!\n" + c.line) + "\n"), std::string::npos) << log;
        }
        else
            EXPECT_TRUE(HasLine(log, "[error]  ", c.line)) << log;
        // Nothing was saved: the file is the one the start created.
        EXPECT_EQ(ReadFile(dirs[i]->File("Config.toml")), ExpectedConfigText());
    }
}

TEST(ServerProcess, LogLinesAreAppendedAndUncolouredWhenRedirected)
{
    TempDir dir;
    WriteFile(dir.File("KelvoWorldNetwork.log"), "");
    const Ports ports = FreePorts();
    RunServer(dir, {"--max_players", "0", "--port", ports.game, "--query_port", ports.query});
    // The same number for both: the query port is moved to the next one.
    RunServer(dir, {"--port", ports.game, "--query_port", ports.game});
    const std::string log = ServerLog(dir);
    std::istringstream in(log);
    int lines = 0;
    // A message may span lines (script error reports put each stack frame on a line of its own,
    // starting with a tab); every other line opens a message and has the full form.
    for (std::string line; std::getline(in, line); ++lines)
    {
        if (!line.empty() && line[0] != '\t')
        {
            EXPECT_TRUE(kelvo::test::HasLogLineForm(line)) << line;
        }
    }
    EXPECT_GE(lines, 4);
    EXPECT_TRUE(HasLine(log, "[error]  ", "Configuration: Max Players must be between 1 and 999.")) << log;
    EXPECT_TRUE(HasLine(log, "[error]  ", "Configuration: QueryPort must be different from Port.")) << log;
    EXPECT_EQ(log.find('\x1b'), std::string::npos);
}

TEST(ServerProcess, ColoursOnATerminal)
{
    TempDir dir;
    const Ports ports = FreePorts();
    std::string output =
        RunOnTerminal(dir, {"--max_players", "0", "--port", ports.game, "--query_port", ports.query});
    EXPECT_NE(output.find("\x1b[31m["), std::string::npos) << "an error line in red";
    EXPECT_NE(output.find("\x1b[33m["), std::string::npos) << "a warning line in yellow";
    EXPECT_EQ(ServerLog(dir).find('\x1b'), std::string::npos) << "never in the file";

    // --colorful 0 turns them off on a terminal too.
    TempDir plain;
    output = RunOnTerminal(
        plain, {"--colorful", "0", "--max_players", "0", "--port", ports.game, "--query_port", ports.query});
    // The lines before the option is read (loading Config.toml) may be coloured; the later ones are not.
    size_t portLine = output.find("Configuration: Max Players must be");
    ASSERT_NE(portLine, std::string::npos) << output;
    // Only the terminal's own colours are restored at exit.
    size_t escape = output.find('\x1b', portLine);
    EXPECT_TRUE(escape == std::string::npos || output.substr(escape) == "\x1b[0m") << output;
}

TEST(ServerProcess, TerminationSignalsAreLoggedAndHandled)
{
    for (int signal : {SIGTERM, SIGINT})
    {
        TempDir dir;
        // The failure pause keeps the process alive long enough to be signalled.
        RunResult r = RunServer(dir, {"--bogus", "1"}, signal, "Invalid Command", false);
        EXPECT_EQ(r.signal, 0) << "handled, not killed by " << signal;
        EXPECT_EQ(r.status, 255);
        EXPECT_TRUE(HasLine(ServerLog(dir), "[verbose]", "Received Signal " + std::to_string(signal)))
            << ServerLog(dir);
    }
}

TEST(ServerProcess, HangUpEndsTheProcess)
{
    TempDir dir;
    RunResult r = RunServer(dir, {"--bogus", "1"}, SIGHUP, "Invalid Command", false);
    EXPECT_EQ(r.signal, SIGHUP) << "ended by the signal, not after the pause with 255";
    EXPECT_TRUE(HasLine(ServerLog(dir), "[verbose]", "Received Ctrl-Close event")) << ServerLog(dir);
}

TEST(ServerProcess, ToolRoadStartsNoServer)
{
    const struct
    {
        std::vector<std::string> args;
        int status;
        const char* output;
    } cases[] = {
        // Without input the prompt ends at once; an incomplete command is answered with the help.
        {{"--cli"}, 0, "Starting kelvo world CLI - Command Line Interface (beta)"},
        {{"--cli", "update"}, 1, "Available commands:"},
    };
    for (const auto& c : cases)
    {
        TempDir dir;
        RunResult r = RunServer(dir, c.args, 0, {}, false);
        EXPECT_EQ(r.status, c.status) << c.output;
        EXPECT_NE(r.output.find(c.output), std::string::npos) << r.output;
        EXPECT_FALSE(std::filesystem::exists(dir.File("Config.toml")));
    }
}

TEST(ServerProcess, EscapedTextsSurviveTheRoundTrip)
{
    TempDir dir;
    const Ports ports = FreePorts();
    EXPECT_EQ(RunServer(dir, {"--save", "1", "--name", "a \"quoted\" \\ name", "--password", "hunter2-secret",
                              "--port", ports.game, "--query_port", ports.query})
                  .status,
              0);
    RunResult again = RunServer(dir, {"--save", "1"});
    EXPECT_EQ(again.status, 0);
    const std::string config = ReadFile(dir.File("Config.toml"));
    EXPECT_NE(config.find("    name =              \"a \\\"quoted\\\" \\\\ name\"\n"), std::string::npos)
        << config;
    EXPECT_NE(config.find("    password =          \"hunter2-secret\"\n"), std::string::npos);
    EXPECT_EQ(ServerLog(dir).find("Error parsing"), std::string::npos) << ServerLog(dir);
    EXPECT_EQ(ServerLog(dir).find("hunter2"), std::string::npos);
    EXPECT_EQ(again.output.find("hunter2"), std::string::npos);
}

// A Config.toml or an AuthSecret.txt the server cannot read as such a file stops the start with a
// line naming it, at once, whatever it is: the start neither waits on a FIFO nor reads a device
// without end, and the file is left as it is (no copy, no defaults, no new secret that would refuse
// every client holding the old one).
TEST(ServerProcess, AFileTheStartCannotReadStopsIt)
{
    const struct
    {
        const char* file;
        uint64_t bound;
        const char* said; // the line's text before the reason
        const char* never; // a line that would mean the file was replaced
    } files[] = {
        {"Config.toml", kManifestFileBound, "Could not read Config.toml: ", "Config.toml not found!"},
        {"AuthSecret.txt", kSecretFileBound, "AuthSecret.txt' is not usable: it cannot be read (",
         "made a new authentication secret"},
    };
    for (const auto& f : files)
        for (const kelvo::test::PlacedCase& c : kelvo::test::kPlacedCases)
        {
            SCOPED_TRACE(std::string(f.file) + ": " + c.label);
            // With the secret in the environment its file is never read.
            if (std::string(f.file) == "AuthSecret.txt" && std::getenv("KELVO_AUTH_SECRET") != nullptr)
                continue;
            TempDir dir;
            const std::filesystem::path path = dir.File(f.file);
            kelvo::test::Place(c.kind, path, f.bound);
            const std::filesystem::file_type placed = std::filesystem::symlink_status(path).type();
            const Ports ports = FreePorts();
            RunResult r = RunServer(dir, {"--port", ports.game, "--query_port", ports.query});
            EXPECT_EQ(r.status, 255);
            EXPECT_EQ(r.signal, 0) << "it ends by itself";
            EXPECT_NE(ServerLog(dir).find(f.said + std::string(c.reason)), std::string::npos) << ServerLog(dir);
            EXPECT_EQ(std::filesystem::symlink_status(path).type(), placed);
            EXPECT_FALSE(std::filesystem::exists(std::filesystem::symlink_status(dir.File(f.file) + ".bak")));
            EXPECT_EQ(ServerLog(dir).find(f.never), std::string::npos) << ServerLog(dir);
            EXPECT_EQ(ServerLog(dir).find("Started"), std::string::npos) << ServerLog(dir);
        }
}

TEST(ServerProcess, BrokenConfigStopsTheStart)
{
    // A typo, and shapes the parser would recurse on until the stack ran out (10,000 levels
    // killed the process) or for minutes (a key of 100,000 parts): each stops the start the same way.
    const auto repeat = [](const std::string& piece, size_t times) {
        std::string out;
        for (size_t i = 0; i < times; ++i)
            out += piece;
        return out;
    };
    const struct
    {
        const char* what;
        std::string broken;
        const char* where; // in the refusal's text
    } cases[] = {
        {"an unclosed string", "[server]\nport = 9000\npassword = \"secret-word\"\nname = \"mine\n", " 4 | "},
        {"arrays 10,000 deep",
         "[server]\npassword = \"secret-word\"\nname = " + repeat("[", 10000) + repeat("]", 10000) + "\n",
         "nest deeper than allowed (128)"},
        {"a key of 100,000 parts", "[server]\npassword = \"secret-word\"\n" + repeat("a.", 99999) + "a = 1\n",
         "more parts than allowed (128)"},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.what);
        TempDir dir;
        WriteFile(dir.File("Config.toml"), c.broken);
        const Ports ports = FreePorts();
        RunResult r = RunServer(dir, {"--port", ports.game, "--query_port", ports.query});
        EXPECT_EQ(r.status, 255);
        EXPECT_EQ(ReadFile(dir.File("Config.toml")), c.broken);
        EXPECT_FALSE(std::filesystem::exists(dir.File("Config.toml.bak")));
        EXPECT_NE(ServerLog(dir).find("Error parsing Config.toml:"), std::string::npos) << ServerLog(dir);
        EXPECT_NE(ServerLog(dir).find(c.where), std::string::npos) << ServerLog(dir);
        EXPECT_EQ(ServerLog(dir).find("secret-word"), std::string::npos);
        EXPECT_EQ(ServerLog(dir).find("Started"), std::string::npos) << ServerLog(dir);
    }
}
