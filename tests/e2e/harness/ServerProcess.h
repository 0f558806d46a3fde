// End-to-end test harness: starts the built KelvoWorldServer in a fresh temporary folder with
// free ports, writes to its standard input, waits for and reads its log lines (the log file
// KelvoWorldNetwork.log, or standard output), sends signals and collects the exit status.
//
//   kelvo::e2e::ServerProcess server;               // log_level 3, offline, free ports
//   ASSERT_TRUE(server.Start());
//   ASSERT_TRUE(server.WaitForLog("Server has connected to Steam!"));
//   server.WriteLine("stop");
//   auto status = server.WaitExit(std::chrono::seconds(10));
//   EXPECT_TRUE(status && status->Exited && status->Code == 0);
#pragma once

#include "WaitScale.h"

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <sys/types.h>
#include <thread>
#include <vector>

namespace kelvo::e2e
{

using namespace std::chrono_literals;

// Path of the built server program.
std::string ServerBinary();
// Path of the built headless game client.
std::string ClientBinary();

// The whole content of a file (empty when it cannot be read).
std::string ReadFile(const std::string& path);

struct ServerOptions;
// Adds every file below the folder `from` to the files created before the start, under `to`.
void AddFolderFiles(ServerOptions& options, const std::string& from, const std::string& to);

// A port number that the system reports free right now for UDP and TCP, and whose successor is
// free for UDP (the query port). 0 when none was found.
uint16_t FindFreePortPair();

struct ServerOptions
{
    // The program to run in the folder: empty runs the server. Another program (the headless
    // client) gets only Args, and WriteConfig false leaves Config.toml out.
    std::string Program;
    bool WriteConfig = true;
    // Extra command-line arguments (after the generated --port/--query_port/--offline).
    std::vector<std::string> Args;
    // Text of Config.toml written before the start. Empty: a file holding only the log level.
    std::string ConfigToml;
    int LogLevel = 3;
    // Pass "--offline 1" (no ticket authentication needed by test clients).
    bool Offline = true;
    // Choose free ports and pass --port and --query_port; otherwise Port/QueryPort are used as
    // given (0: not passed at all).
    bool AutoPorts = true;
    uint16_t Port = 0;
    uint16_t QueryPort = 0;
    // Files created in the server folder before the start: relative path -> content.
    std::map<std::string, std::string> Files;
    // Large files created before the start at almost no cost (mostly holes, with data at the start,
    // around every 32 MiB boundary and at the end): relative path -> size in bytes.
    std::map<std::string, uint64_t> LargeFiles;
    // Symbolic links created after the files: relative path -> what the link names (as given).
    std::map<std::string, std::string> Links;
    // Extra environment variables of the server process.
    std::map<std::string, std::string> Env;
    // Keep standard input open (a pipe the test writes to). False: /dev/null.
    bool OpenStdin = true;
    // False: the process cannot read past a folder's or file's mode, as root otherwise can (the
    // tests run as root), so a folder of mode 000 is unreadable to it as to any other user.
    bool ReadsPastModes = true;
};

struct ExitStatus
{
    bool Exited = false; // true: Code holds the exit status (255 for -1)
    int Code = 0;
    int Signal = 0;      // the signal that ended the process when !Exited
};

class ServerProcess
{
public:
    explicit ServerProcess(ServerOptions options = {});
    // Ends a still running server (SIGTERM, then SIGKILL after 5 s) and removes the folder
    // (kept when the environment variable KELVO_E2E_KEEP is set).
    ~ServerProcess();
    ServerProcess(const ServerProcess&) = delete;
    ServerProcess& operator=(const ServerProcess&) = delete;

    // Creates the folder and files and starts the program. False when it could not be started.
    bool Start();
    // With ports of its own choosing (AutoPorts): ends this run, removes its folder and starts again
    // on newly chosen ports. A port the system reported free can be taken by another process before
    // the server binds it; the server then says so and stops, and a new pair is the remedy.
    bool StartAgainOnOtherPorts();
    // Whether the run stopped because one of its ports was taken meanwhile.
    bool PortsWereTaken() const;

    const std::string& Folder() const { return m_Folder; }
    uint16_t Port() const { return m_Options.Port; }
    uint16_t QueryPort() const { return m_Options.QueryPort; }
    // "127.0.0.1:<port>": what a test client connects to.
    std::string Address() const;
    pid_t Pid() const { return m_Pid; }

    // Writes the text and a line break to the server's standard input.
    bool WriteLine(const std::string& line);
    void CloseStdin();
    void SendSignal(int signal);

    // Every line of KelvoWorldNetwork.log so far.
    std::vector<std::string> LogLines() const;
    // KelvoWorldNetwork.log so far as one text. A line WaitForLog found is in it; Output() may not
    // have it yet, since the pipe is read by a thread of its own.
    std::string LogText() const;
    // Index of the first log line at or after `from` that contains `text`, waiting up to timeout.
    // Every timeout of the harness is the time an idle release build needs; it is stretched by
    // Scaled for sanitizer builds and a busy machine.
    std::optional<std::size_t> WaitForLog(const std::string& text, std::chrono::milliseconds timeout = 15s,
                                          std::size_t from = 0) const;
    // True when some log line contains text (no waiting).
    bool HasLog(const std::string& text) const;
    // Standard output and standard error so far (merged).
    std::string Output() const;
    // The last `count` lines of Output(): what a process that stopped making progress did last.
    std::string LastLines(std::size_t count) const;
    // The stack of every thread of the running process as gdb prints it, or why there is none: tells
    // where a process that should have got further is waiting.
    std::string ThreadStacks() const;
    bool WaitForOutput(const std::string& text, std::chrono::milliseconds timeout = 15s) const;

    bool Running();
    // Waits for the process to end; nothing when it is still running after the timeout. Once it has
    // ended, Output() holds everything it wrote (the reader has drained the pipe).
    std::optional<ExitStatus> WaitExit(std::chrono::milliseconds timeout = 15s);

    // True when each text is found in a log line after the line of the text before it.
    static bool InOrder(const std::vector<std::string>& lines, const std::vector<std::string>& texts,
                        std::string* missing = nullptr);

private:
    void ReadOutput();
    // Ends the process (SIGTERM, then SIGKILL), closes the pipes and removes the folder.
    void EndRun();

    ServerOptions m_Options;
    std::string m_Folder;
    pid_t m_Pid = -1;
    int m_Stdin = -1;
    int m_Output = -1;
    std::thread m_OutputThread;
    mutable std::mutex m_OutputLock;
    std::condition_variable m_OutputEnded;
    bool m_OutputDrained = false; // the reader saw the pipe's end (under m_OutputLock)
    std::string m_OutputText;
    std::optional<ExitStatus> m_Exit;
};

} // namespace kelvo::e2e
