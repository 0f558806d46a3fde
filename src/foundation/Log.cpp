// The logger: level filter, formatting with the thread prefix, console colours on a terminal, the
// append-only log file, and the two queues of queued mode.
#include "foundation/Log.h"

#include "platform/os/Console.h"
#include "platform/os/Process.h"

#include <cstdarg>
#include <cstdio>
#include <ctime>

std::atomic<bool> g_LogSynchronous{true};
std::atomic<bool> g_LogColorful{true};
std::atomic<bool> g_LogVerbose{true};
std::atomic<bool> g_LogDebug{true};
std::atomic<bool> g_LogWarnings{true};
std::atomic<bool> g_ConsoleReady{false};
std::atomic<bool> g_InLogEntryCallback{false};

const std::unordered_map<int, std::string> g_LogLevelTags = {
    {KelvoLog::Display, "[display]"},       {KelvoLog::Warning, "[warning]"},
    {KelvoLog::Error, "[error]  "},         {KelvoLog::Debug, "[debug]  "},
    {KelvoLog::Verbose, "[verbose]"},       {KelvoLog::Scripting, "[script] "},
    {KelvoLog::ScriptWarning, "[script] "}, {KelvoLog::ScriptError, "[script] "},
    {KelvoLog::Chat, "[chat]   "},          {KelvoLog::WebUI, "[webui]  "},
    {KelvoLog::Success, "[display]"},
};
std::string g_LogFolder;

std::deque<LogLine> g_LogQueue;
std::mutex g_LogQueueMutex;
std::deque<LogLine> g_LogEntryQueue;
std::recursive_mutex g_LogEntryQueueMutex;

namespace
{
constexpr size_t kFormatBufferSize = 8192;

// Console colour (text attribute) of each level, in level order.
constexpr LogColor kLevelColors[] = {15, 6, 4, 7, 8, 3, 6, 4, 2, 3, 2};
constexpr int kLevelCount = sizeof(kLevelColors) / sizeof(kLevelColors[0]);

// Serialises the writing of one line (colour, console, file), so that in synchronous mode the colour of
// one line never applies to another thread's text and the file is opened once. Innermost lock.
std::mutex s_WriteMutex;
FILE* s_LogFile = nullptr;
std::atomic<LogConsolePrinter> s_ConsolePrinter{nullptr};

bool ColorsWanted()
{
    return g_ConsoleReady.load(std::memory_order_relaxed) && g_LogColorful.load(std::memory_order_relaxed);
}

bool IsFiltered(int level)
{
    switch (level)
    {
    case KelvoLog::Warning:
    case KelvoLog::ScriptWarning:
        return !g_LogWarnings.load(std::memory_order_relaxed);
    case KelvoLog::Debug:
        return !g_LogDebug.load(std::memory_order_relaxed);
    case KelvoLog::Verbose:
        return !g_LogVerbose.load(std::memory_order_relaxed);
    default:
        return false;
    }
}

// The tags again as constant data, so that a line logged while other globals are still being built
// (static initialisation of another file) never reads the map before it exists.
constexpr const char* kLevelTags[] = {"[display]", "[warning]", "[error]  ", "[debug]  ",
                                      "[verbose]", "[script] ", "[script] ", "[script] ",
                                      "[chat]   ", "[webui]  ", "[display]"};
static_assert(sizeof(kLevelTags) / sizeof(kLevelTags[0]) == kLevelCount, "one tag and one colour per level");

// Levels outside the table are written like Display (the same tag and colour).
const char* TagOf(int level)
{
    return kLevelTags[(level >= 0 && level < kLevelCount) ? level : KelvoLog::Display];
}
} // namespace

void SetLogConsolePrinter(LogConsolePrinter printer)
{
    s_ConsolePrinter.store(printer);
}

std::string LogFilePath()
{
    if (g_LogFolder.empty()) return "KelvoWorldNetwork.log";
    return g_LogFolder + "/KelvoWorldNetwork.log";
}

void CloseLogFile()
{
    std::lock_guard lock(s_WriteMutex);
    if (s_LogFile) std::fclose(s_LogFile);
    s_LogFile = nullptr;
}

std::string FormatLogLine(int level, const std::string& text)
{
    char stamp[64];
    std::time_t now = std::time(nullptr);
    std::tm local{};
    localtime_r(&now, &local);
    size_t n = std::strftime(stamp, sizeof(stamp), "%Y-%m-%d %H:%M:%S", &local);
    std::string line;
    const char* tag = TagOf(level);
    line.reserve(n + text.size() + 16);
    line += '[';
    line.append(stamp, n);
    line += "] ";
    line += tag;
    line += "  ";
    line += text;
    return line;
}

void WriteLogLine(int level, const std::string& text, LogColor color)
{
    const bool colors = ColorsWanted();
    std::string line = FormatLogLine(level, text);

    std::lock_guard lock(s_WriteMutex);
    if (colors) kelvo::platform::os::SetConsoleColor(color);
    if (LogConsolePrinter printer = s_ConsolePrinter.load())
        printer(line, level);
    else
    {
        std::fputs(line.c_str(), stdout);
        std::fputc('\n', stdout);
    }
    // Text typed at the console and the output of other writers shows in cyan.
    if (colors) kelvo::platform::os::SetConsoleColor(kLogColorCyan);
    std::fflush(stdout);

    // The console line is written first, so a log file that cannot be opened loses only the file copy.
    if (!s_LogFile) s_LogFile = std::fopen(LogFilePath().c_str(), "a+");
    if (s_LogFile)
    {
        std::fputs(line.c_str(), s_LogFile);
        std::fputc('\n', s_LogFile);
        std::fflush(s_LogFile);
    }
}

void Log(int level, const char* format, ...)
{
    if (IsFiltered(level)) return;

    LogColor color = kLogColorReset;
    if (ColorsWanted())
        color = (level >= 0 && level < kLevelCount) ? kLevelColors[level] : kLevelColors[KelvoLog::Display];

    // One buffer per call: several threads format at the same time.
    char buffer[kFormatBufferSize];
    va_list args;
    va_start(args, format);
    int written = std::vsnprintf(buffer, sizeof(buffer), format, args);
    va_end(args);
    if (written < 0) buffer[0] = '\0';

    std::string message;
    if (g_LogVerbose.load(std::memory_order_relaxed))
    {
        message = "[thread #";
        message += std::to_string(kelvo::platform::os::CurrentThreadId());
        message += "] ";
    }
    message += buffer;

    if (g_LogSynchronous.load(std::memory_order_acquire))
    {
        WriteLogLine(level, message, color);
        return;
    }

    std::lock_guard queueLock(g_LogQueueMutex);
    g_LogQueue.push_back(LogLine{message, level, color});
    if (!g_InLogEntryCallback.load(std::memory_order_acquire) &&
        !g_LogSynchronous.load(std::memory_order_acquire))
    {
        std::lock_guard entryLock(g_LogEntryQueueMutex);
        g_LogEntryQueue.push_back(LogLine{std::move(message), level, color});
    }
}

bool FlushNextLogLine()
{
    std::lock_guard lock(g_LogQueueMutex);
    if (g_LogQueue.empty()) return true;
    const LogLine& front = g_LogQueue.front();
    WriteLogLine(front.level, front.text, front.color);
    g_LogQueue.pop_front();
    return false;
}

void FlushAllLogLines()
{
    while (!FlushNextLogLine())
    {
    }
}

void FlushLogEntries(LogEntryCallback callback, void* context)
{
    std::deque<LogLine> entries;
    {
        std::lock_guard lock(g_LogEntryQueueMutex);
        entries.swap(g_LogEntryQueue);
    }
    for (const LogLine& entry : entries)
        callback(entry.text, entry.level, context);
}
