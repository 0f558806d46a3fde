// Console input: the reader thread that queues standard-input lines, and the main loop's pass
// that pops and executes them.
#include "network/Server.h"

#include "foundation/Log.h"
#include "foundation/Utils.h"

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

namespace kelvo::network
{
namespace
{
bool IsBlank(char c)
{
    return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

// Longest line handed on at once: a longer one arrives as several lines.
constexpr std::size_t kMaxConsoleLine = 4095;
// Written by WakeConsoleThread: the reader sleeps until input or this, never in slices.
int g_ConsoleWakeFd = -1;
} // namespace

void Server::WakeConsoleThread()
{
    if (g_ConsoleWakeFd < 0)
        return;
    const uint64_t one = 1;
    [[maybe_unused]] const ssize_t n = ::write(g_ConsoleWakeFd, &one, sizeof(one));
}

void Server::PushConsoleLine(std::string line)
{
    // The command interpreter's own reading of the line decides whether it is a stop.
    const std::vector<std::string> words = SplitCommand(line);
    if (!words.empty() && words[0] == "stop")
    {
        // During the start the main thread is loading content (a store may hold it for a long
        // time) and nothing takes queued lines yet: the stop is taken here, as a stop signal is,
        // so the loading is abandoned at once. Every other line waits for the started loop.
        if (m_Starting)
            Stop(false);
        // The main thread runs the line after those typed before it; meanwhile a request that
        // holds the tick ends at once, and if the thread is stuck the watchdog is counting.
        else
            TakeUpConsoleStop();
    }
    std::lock_guard lock(m_ConsoleMutex);
    m_ConsoleLines.push_back(std::move(line));
}

bool Server::PopConsoleLine(std::string& line)
{
    std::lock_guard lock(m_ConsoleMutex);
    while (!m_ConsoleLines.empty())
    {
        std::string next = std::move(m_ConsoleLines.front());
        m_ConsoleLines.pop_front();
        std::size_t begin = 0, end = next.size();
        while (begin < end && IsBlank(next[begin]))
            ++begin;
        while (end > begin && IsBlank(next[end - 1]))
            --end;
        if (begin == end)
            continue;
        line = next.substr(begin, end - begin);
        return true;
    }
    return false;
}

void Server::ProcessConsoleInput()
{
    // Lines read before standard input ended are still executed: they were accepted.
    std::string line;
    while (!g_IsStopping && PopConsoleLine(line))
        HandleConsoleCommand(line);
}

void Server::StartConsoleThread()
{
    if (m_ConsoleThread)
        return;
    if (g_ConsoleWakeFd < 0)
        g_ConsoleWakeFd = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    m_ConsoleThread = std::make_unique<std::thread>([this] { HandleConsoleInputThread(); });
}

void Server::HandleConsoleInputThread()
{
    Log(KelvoLog::Verbose, "Starting Thread to handle Console Input...");
    std::string pending;
    char buffer[4096];
    while (!g_IsStopping && m_InputSwitch)
    {
        // Hand on every complete line (newline kept), and over-long runs in pieces.
        for (;;)
        {
            const std::size_t newline = pending.find('\n');
            if (newline != std::string::npos && newline < kMaxConsoleLine)
            {
                PushConsoleLine(pending.substr(0, newline + 1));
                pending.erase(0, newline + 1);
            }
            else if (pending.size() >= kMaxConsoleLine)
            {
                PushConsoleLine(pending.substr(0, kMaxConsoleLine));
                pending.erase(0, kMaxConsoleLine);
            }
            else
                break;
        }

        pollfd fds[2] = {{STDIN_FILENO, POLLIN, 0}, {g_ConsoleWakeFd, POLLIN, 0}};
        const int ready = ::poll(fds, g_ConsoleWakeFd >= 0 ? 2 : 1, -1);
        if (ready == 0 || (ready < 0 && errno == EINTR))
            continue;
        if (ready > 0 && fds[0].revents == 0)
        {
            // Woken for the stop (the loop condition sees it).
            uint64_t drained;
            [[maybe_unused]] const ssize_t n = ::read(g_ConsoleWakeFd, &drained, sizeof(drained));
            continue;
        }
        ssize_t got = -1;
        if (ready > 0)
            got = ::read(STDIN_FILENO, buffer, sizeof(buffer));
        if (got < 0 && errno == EINTR)
            continue;
        if (got <= 0)
        {
            // End of input: a last line without its newline still counts.
            if (!pending.empty())
                PushConsoleLine(std::move(pending));
            if (g_IsStopping)
                return;
            Log(KelvoLog::Debug, "Failed to read stdin, stopping reading console input...");
            m_InputSwitch = false;
            return;
        }
        pending.append(buffer, static_cast<std::size_t>(got));
    }
}

} // namespace kelvo::network
