// End-to-end test harness: the server as a child process in a temporary folder.
#include "ServerProcess.h"
#include "../../foundation/LargeFiles.h"

#include <algorithm>
#include <arpa/inet.h>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <linux/capability.h>
#include <netinet/in.h>
#include <sstream>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#ifndef KELVO_BINARY_DIR
#error "KELVO_BINARY_DIR must name the build folder"
#endif

namespace kelvo::e2e
{
namespace fs = std::filesystem;

std::string ServerBinary()
{
    return std::string(KELVO_BINARY_DIR) + "/KelvoWorldServer";
}

std::string ClientBinary()
{
    return std::string(KELVO_BINARY_DIR) + "/KelvoClient";
}

std::string ReadFile(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// Copies every regular file under `from` into the options' files, keyed by `to` plus the path
// relative to `from` with forward slashes: `from` "src", file "src/x/y.lua" and `to` "Packages/p"
// give "Packages/p/x/y.lua". Empty folders are not carried over, and a missing `from` makes the
// iterator throw.
void AddFolderFiles(ServerOptions& options, const std::string& from, const std::string& to)
{
    const std::filesystem::path root(from);
    for (const auto& entry : std::filesystem::recursive_directory_iterator(root))
        if (entry.is_regular_file())
            options.Files[to + "/" + entry.path().lexically_relative(root).generic_string()] =
                ReadFile(entry.path().string());
}

namespace
{
// Tells whether `port` can be bound on all interfaces for the given socket type by binding and
// closing at once; a socket that cannot be made counts as not free.
bool PortFree(uint16_t port, int type)
{
    const int fd = ::socket(AF_INET, type | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return false;
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_ANY);
    const bool ok = ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)) == 0;
    ::close(fd);
    return ok;
}
} // namespace

// Returns 0 when a socket cannot be made or when 200 tries all fail.
uint16_t FindFreePortPair()
{
    // The system picks a free UDP port (the game port); the same number must be free for TCP (the
    // file server) and the next one for UDP (the query port). Two test runs at once never get the
    // same port this way, unlike numbers chosen by the test itself.
    for (int attempt = 0; attempt < 200; ++attempt)
    {
        const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        if (fd < 0)
            return 0;
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_ANY);
        socklen_t length = sizeof(a);
        uint16_t port = 0;
        if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)) == 0 &&
            ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &length) == 0)
            port = ntohs(a.sin_port);
        ::close(fd);
        // The bound of 65535 keeps `port + 1` inside uint16_t: 65534 can pass, with 65535 as its
        // query port.
        if (port != 0 && port < 65535 && PortFree(port, SOCK_DGRAM) && PortFree(port, SOCK_STREAM) &&
            PortFree(static_cast<uint16_t>(port + 1), SOCK_DGRAM))
            return port;
    }
    return 0;
}

ServerProcess::ServerProcess(ServerOptions options) : m_Options(std::move(options)) {}

ServerProcess::~ServerProcess()
{
    EndRun();
}

// Stops the child (SIGTERM, then SIGKILL after a scaled 5 s), closes its input, waits for the
// reader thread to see the end of the output pipe, and removes the temporary folder unless
// KELVO_E2E_KEEP is set. Errors while removing are ignored.
void ServerProcess::EndRun()
{
    // Running() reaps a child that has already ended, so only a live one is signalled.
    if (m_Pid > 0 && Running())
    {
        ::kill(m_Pid, SIGTERM);
        if (!WaitExit(5s))
        {
            ::kill(m_Pid, SIGKILL);
            WaitExit(5s);
        }
    }
    CloseStdin();
    if (m_OutputThread.joinable())
        m_OutputThread.join();
    if (m_Output >= 0)
        ::close(m_Output);
    m_Output = -1;
    if (!m_Folder.empty() && !std::getenv("KELVO_E2E_KEEP"))
    {
        std::error_code ec;
        fs::remove_all(m_Folder, ec);
    }
}

// Only runs with automatic ports count, and the answer comes from the two bind failures in the log
// file.
bool ServerProcess::PortsWereTaken() const
{
    return m_Options.AutoPorts && (HasLog("Failed to init Steam Game Server on Ports") ||
                                   HasLog("Failed to bind the HTTP Server to"));
}

// The state is reset after EndRun, which still needs m_Folder to remove the old folder; Start then
// makes a new folder and picks new ports.
bool ServerProcess::StartAgainOnOtherPorts()
{
    if (!m_Options.AutoPorts)
        return false;
    EndRun();
    m_Pid = -1;
    m_Exit.reset();
    m_Folder.clear();
    {
        std::lock_guard lock(m_OutputLock);
        m_OutputText.clear();
    }
    return Start();
}

// With AutoPorts the port is only known after Start.
std::string ServerProcess::Address() const
{
    return "127.0.0.1:" + std::to_string(m_Options.Port);
}

bool ServerProcess::Start()
{
    // A line written to a program that has already ended must fail the test with the program's
    // output, not end the test program by the signal a closed pipe raises.
    ::signal(SIGPIPE, SIG_IGN);
    // An empty TMPDIR is treated as unset.
    const char* tmp = std::getenv("TMPDIR");
    std::string pattern = std::string(tmp && *tmp ? tmp : "/tmp") + "/kelvo-e2e-XXXXXX";
    std::vector<char> buf(pattern.begin(), pattern.end());
    buf.push_back('\0');
    // mkdtemp replaces the trailing XXXXXX in place, which is why the pattern is copied into a
    // writable, NUL-terminated buffer.
    if (!::mkdtemp(buf.data()))
        return false;
    m_Folder = buf.data();

    // The query port is the next number, the same pair FindFreePortPair checked. On port 0 the
    // folder is already made and is left for EndRun.
    if (m_Options.AutoPorts)
    {
        m_Options.Port = FindFreePortPair();
        m_Options.QueryPort = static_cast<uint16_t>(m_Options.Port + 1);
        if (m_Options.Port == 0)
            return false;
    }
    // Without a ConfigToml the config holds only the log level.
    if (m_Options.WriteConfig)
    {
        std::ofstream config(m_Folder + "/Config.toml");
        if (m_Options.ConfigToml.empty())
            config << "[server]\n    log_level = " << m_Options.LogLevel << "\n";
        else
            config << m_Options.ConfigToml;
    }
    // Files are written after the config, so a "Config.toml" entry here replaces it.
    for (const auto& [path, content] : m_Options.Files)
    {
        const fs::path full = fs::path(m_Folder) / path;
        fs::create_directories(full.parent_path());
        std::ofstream(full, std::ios::binary) << content;
    }
    // create_symlink throws if the path already exists, for instance when a file entry wrote it.
    for (const auto& [path, target] : m_Options.Links)
    {
        const fs::path full = fs::path(m_Folder) / path;
        fs::create_directories(full.parent_path());
        fs::create_symlink(target, full);
    }
    // Each large file gets its own seed, 1, 2, 3 and so on in the map's order.
    unsigned seed = 0;
    for (const auto& [path, size] : m_Options.LargeFiles)
        kelvo::test::WriteLargeSparseFile(fs::path(m_Folder) / path, size, ++seed);

    // Flags are added only for a nonzero port or query port and for Offline; the caller's Args
    // come last.
    std::vector<std::string> args{m_Options.Program.empty() ? ServerBinary() : m_Options.Program};
    if (m_Options.Port)
        args.insert(args.end(), {"--port", std::to_string(m_Options.Port)});
    if (m_Options.QueryPort)
        args.insert(args.end(), {"--query_port", std::to_string(m_Options.QueryPort)});
    if (m_Options.Offline)
        args.insert(args.end(), {"--offline", "1"});
    args.insert(args.end(), m_Options.Args.begin(), m_Options.Args.end());

    int in[2] = {-1, -1};
    int out[2] = {-1, -1};
    if (::pipe2(out, O_CLOEXEC) != 0)
        return false;
    if (m_Options.OpenStdin && ::pipe2(in, O_CLOEXEC) != 0)
        return false;

    // The arguments and the environment are made before the fork: the child of a process with other
    // threads must not allocate, since an allocator lock another thread held at the fork stays held
    // in the child.
    std::vector<char*> argv;
    for (auto& a : args)
        argv.push_back(a.data());
    argv.push_back(nullptr);
    // Inherited variables are kept unless Env names them, and Env's pairs are appended: Env
    // {"HOME", "/x"} replaces the inherited HOME.
    std::vector<std::string> environment;
    for (char** e = environ; *e != nullptr; ++e)
    {
        const std::string entry = *e;
        const std::string name = entry.substr(0, entry.find('='));
        const bool replaced = std::any_of(m_Options.Env.begin(), m_Options.Env.end(),
                                          [&](const auto& kv) { return kv.first == name; });
        if (!replaced)
            environment.push_back(entry);
    }
    for (const auto& [k, v] : m_Options.Env)
        environment.push_back(k + "=" + v);
    std::vector<char*> envp;
    for (std::string& e : environment)
        envp.push_back(e.data());
    envp.push_back(nullptr);

    m_Pid = ::fork();
    if (m_Pid < 0)
        return false;
    if (m_Pid == 0)
    {
        // The child runs inside the folder so its relative paths (Config.toml, the log file) land
        // there; 127 is the same status a failed exec gives.
        if (::chdir(m_Folder.c_str()) != 0)
            ::_exit(127);
        // Without OpenStdin the child reads /dev/null, never the test's own input.
        int stdinFd = m_Options.OpenStdin ? in[0] : ::open("/dev/null", O_RDONLY);
        ::dup2(stdinFd, STDIN_FILENO);
        ::dup2(out[1], STDOUT_FILENO);
        ::dup2(out[1], STDERR_FILENO);
        // Signals blocked in the test process must not stay blocked in the server.
        sigset_t none;
        sigemptyset(&none);
        ::sigprocmask(SIG_SETMASK, &none, nullptr);
        // Out of the bounding set, the capabilities are not given back by the exec.
        if (!m_Options.ReadsPastModes &&
            (::prctl(PR_CAPBSET_DROP, CAP_DAC_OVERRIDE, 0, 0, 0) != 0 ||
             ::prctl(PR_CAPBSET_DROP, CAP_DAC_READ_SEARCH, 0, 0, 0) != 0))
            ::_exit(127);
        ::execve(argv[0], argv.data(), envp.data());
        ::_exit(127);
    }
    ::close(out[1]);
    // The write end is closed in the parent so that the reader sees end of file once the child's
    // copies are gone.
    m_Output = out[0];
    if (m_Options.OpenStdin)
    {
        ::close(in[0]);
        m_Stdin = in[1];
    }
    // The thread holds `this`, so the object must stay where it is until EndRun joins it.
    m_OutputThread = std::thread([this] { ReadOutput(); });
    return true;
}

// Appends the child's combined stdout and stderr under the lock. End of file or an error marks the
// output drained and wakes WaitExit.
void ServerProcess::ReadOutput()
{
    char chunk[4096];
    for (;;)
    {
        const ssize_t n = ::read(m_Output, chunk, sizeof(chunk));
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
        {
            std::lock_guard lock(m_OutputLock);
            m_OutputDrained = true;
            m_OutputEnded.notify_all();
            return;
        }
        std::lock_guard lock(m_OutputLock);
        m_OutputText.append(chunk, static_cast<std::size_t>(n));
    }
}

// Returns false when no input pipe is open or a write fails; with SIGPIPE ignored, a child that
// has ended gives EPIPE here. The loop resends what a partial write left.
bool ServerProcess::WriteLine(const std::string& line)
{
    if (m_Stdin < 0)
        return false;
    std::string text = line + "\n";
    const char* p = text.data();
    std::size_t left = text.size();
    while (left > 0)
    {
        const ssize_t n = ::write(m_Stdin, p, left);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        p += n;
        left -= static_cast<std::size_t>(n);
    }
    return true;
}

// The child sees end of file on its input.
void ServerProcess::CloseStdin()
{
    if (m_Stdin >= 0)
        ::close(m_Stdin);
    m_Stdin = -1;
}

void ServerProcess::SendSignal(int signal)
{
    if (m_Pid > 0)
        ::kill(m_Pid, signal);
}

// Reads the server's log file afresh on each call; a missing file gives no lines.
std::vector<std::string> ServerProcess::LogLines() const
{
    std::vector<std::string> lines;
    std::ifstream log(m_Folder + "/KelvoWorldNetwork.log");
    std::string line;
    while (std::getline(log, line))
        lines.push_back(line);
    return lines;
}

std::string ServerProcess::LogText() const
{
    std::ifstream log(m_Folder + "/KelvoWorldNetwork.log", std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(log), std::istreambuf_iterator<char>());
}

// Polls every 20 ms until the scaled timeout and returns the index of the first matching line at
// or after `from`; index + 1 can be the next call's `from`.
std::optional<std::size_t> ServerProcess::WaitForLog(const std::string& text, std::chrono::milliseconds timeout,
                                                     std::size_t from) const
{
    const auto deadline = std::chrono::steady_clock::now() + Scaled(timeout);
    for (;;)
    {
        const auto lines = LogLines();
        for (std::size_t i = from; i < lines.size(); ++i)
            if (lines[i].find(text) != std::string::npos)
                return i;
        if (std::chrono::steady_clock::now() >= deadline)
            return std::nullopt;
        std::this_thread::sleep_for(20ms);
    }
}

// A single look at the log, with no waiting.
bool ServerProcess::HasLog(const std::string& text) const
{
    for (const auto& line : LogLines())
        if (line.find(text) != std::string::npos)
            return true;
    return false;
}

std::string ServerProcess::Output() const
{
    std::lock_guard lock(m_OutputLock);
    return m_OutputText;
}

// For "a\nb\nc\n" and count 2, `at` starts at 5 past the last break, stops at 2 on the second
// break found, and "b\nc\n" is returned. Count 0, or more lines than exist, gives the whole text.
std::string ServerProcess::LastLines(std::size_t count) const
{
    const std::string text = Output();
    std::size_t at = text.size();
    // A last line without its line break counts as a line.
    if (at > 0 && text[at - 1] == '\n')
        --at;
    for (std::size_t seen = 0; at > 0; --at)
        if (text[at - 1] == '\n' && ++seen == count)
            break;
    return text.substr(at);
}

// Attaches gdb to the running child; a child that has ended or been reaped gives a note instead.
std::string ServerProcess::ThreadStacks() const
{
    if (m_Pid <= 0 || m_Exit)
        return "(the process has ended)\n";
    // Only a gdb the machine has: the harness installs nothing for a diagnosis.
    if (::access("/usr/bin/gdb", X_OK) != 0)
        return "(no /usr/bin/gdb to read the threads' stacks)\n";
    const std::string command =
        "/usr/bin/gdb -nx -batch -p " + std::to_string(m_Pid) + " -ex 'thread apply all bt' 2>&1";
    FILE* pipe = ::popen(command.c_str(), "r");
    if (pipe == nullptr)
        return "(gdb could not be started)\n";
    std::string stacks;
    char chunk[4096];
    for (std::size_t n; (n = std::fread(chunk, 1, sizeof(chunk), pipe)) > 0;)
        stacks.append(chunk, n);
    ::pclose(pipe);
    // Only the frames (gdb's notes on the libraries it loaded say nothing of where a thread waits),
    // the main thread first: gdb lists the threads newest first.
    std::istringstream lines(stacks);
    std::vector<std::string> threads;
    // A "Thread " line opens a block and "#" frame lines are added to the last one; anything else
    // is dropped.
    for (std::string line; std::getline(lines, line);)
    {
        if (line.rfind("Thread ", 0) == 0)
            threads.push_back(line + "\n");
        else if (line.rfind("#", 0) == 0 && !threads.empty())
            threads.back() += line + "\n";
    }
    std::string kept;
    for (auto thread = threads.rbegin(); thread != threads.rend(); ++thread)
        kept += *thread;
    // When no thread headers were recognised, gdb's raw output is returned.
    return kept.empty() ? stacks : kept;
}

// Polls the captured output every 20 ms until the scaled timeout.
bool ServerProcess::WaitForOutput(const std::string& text, std::chrono::milliseconds timeout) const
{
    const auto deadline = std::chrono::steady_clock::now() + Scaled(timeout);
    while (Output().find(text) == std::string::npos)
    {
        if (std::chrono::steady_clock::now() >= deadline)
            return false;
        std::this_thread::sleep_for(20ms);
    }
    return true;
}

// Reaps the child through WaitExit(0ms), so an ended child has its status stored here.
bool ServerProcess::Running()
{
    if (m_Pid <= 0 || m_Exit)
        return false;
    return !WaitExit(0ms);
}

// The first reaped status is kept, since waitpid can collect it only once; later calls return it.
// Timeouts and waitpid errors other than EINTR give nullopt, and a child ended by a signal has
// Exited false with Signal set.
std::optional<ExitStatus> ServerProcess::WaitExit(std::chrono::milliseconds timeout)
{
    if (m_Exit)
        return m_Exit;
    if (m_Pid <= 0)
        return std::nullopt;
    const auto deadline = std::chrono::steady_clock::now() + Scaled(timeout);
    for (;;)
    {
        int status = 0;
        const pid_t r = ::waitpid(m_Pid, &status, WNOHANG);
        if (r == m_Pid)
        {
            ExitStatus s;
            if (WIFEXITED(status))
            {
                s.Exited = true;
                s.Code = WEXITSTATUS(status);
            }
            else if (WIFSIGNALED(status))
                s.Signal = WTERMSIG(status);
            m_Exit = s;
            // The process has gone, but the reader may not have taken its last lines off the pipe
            // yet (a busy machine): a test reading Output() right after must see them. Bounded, in
            // case a child of the process still holds the pipe open.
            if (m_OutputThread.joinable())
            {
                std::unique_lock lock(m_OutputLock);
                m_OutputEnded.wait_for(lock, Scaled(5s), [this] { return m_OutputDrained; });
            }
            return m_Exit;
        }
        if (r < 0 && errno != EINTR)
            return std::nullopt;
        if (std::chrono::steady_clock::now() >= deadline)
            return std::nullopt;
        std::this_thread::sleep_for(10ms);
    }
}

// Each text must be found in a later line than the one that matched the previous text, so one line
// never satisfies two texts: lines {"a b", "c"} with texts {"a", "b"} give false. `missing`, when
// given, receives the first text not found.
bool ServerProcess::InOrder(const std::vector<std::string>& lines, const std::vector<std::string>& texts,
                            std::string* missing)
{
    std::size_t at = 0;
    for (const auto& text : texts)
    {
        bool found = false;
        for (; at < lines.size(); ++at)
            if (lines[at].find(text) != std::string::npos)
            {
                found = true;
                ++at;
                break;
            }
        if (!found)
        {
            if (missing)
                *missing = text;
            return false;
        }
    }
    return true;
}

} // namespace kelvo::e2e
