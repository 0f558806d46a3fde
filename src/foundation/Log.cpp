// The logger: level filter, formatting with the thread prefix, console colours on a terminal, the
// append-only log file, and the two queues of queued mode.
#include "foundation/Log.h"

#include "foundation/RateLimiter.h"
#include "foundation/Utils.h"
#include "platform/os/Console.h"
#include "platform/os/Process.h"

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <cerrno>
#include <ctime>
#include <utility>
#include <vector>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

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
std::atomic<uint64_t> g_LogDroppedLines{0};
std::deque<LogLine> g_LogEntryQueue;
std::recursive_mutex g_LogEntryQueueMutex;

namespace
{
// A message is cut to this many bytes, at a character boundary.
constexpr size_t kMaxMessageBytes = 8191;
// The formatting buffer holds three bytes more, so the cut sees the character that crosses it.
constexpr size_t kFormatBufferSize = kMaxMessageBytes + 4;

// Console colour (text attribute) of each level, in level order.
constexpr LogColor kLevelColors[] = {15, 6, 4, 7, 8, 3, 6, 4, 2, 3, 2};
constexpr int kLevelCount = sizeof(kLevelColors) / sizeof(kLevelColors[0]);

// Serialises the writing of one line (colour, console, file), so that in synchronous mode the colour of
// one line never applies to another thread's text and the file is opened once. Innermost lock.
std::mutex s_WriteMutex;
FILE* s_LogFile = nullptr;
std::atomic<LogConsolePrinter> s_ConsolePrinter{nullptr};
// The log file's descriptor for the crash path, which must not touch the FILE or its lock.
std::atomic<int> s_LogFd{-1};

// The log writer sleeps on this until a line is queued (g_LogQueueMutex guards the wait).
std::condition_variable s_LogQueued;
bool s_WakeWriter = false;

// The network peer whose message the calling thread is handling (0: none).
thread_local uint32_t t_LogSource = 0;
std::mutex s_SourceMutex;
RateLimiter<uint32_t> s_SourceLimiter(kLogSourceLinesPerSecond, std::chrono::seconds(1));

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

namespace
{
// The log file is appended to only as a regular file of its folder: a FIFO placed at its name must
// not hold the first log line (and with it the start) until something reads it, and a link must
// not carry the log elsewhere. Anything else is said once on standard error; the console keeps
// every line.
bool s_LogRefused = false;

FILE* OpenLogFile()
{
    // Refused once, it is not tried again at every line (CloseLogFile lets the next line try).
    if (s_LogRefused)
        return nullptr;
    const std::string path = LogFilePath();
    const int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC, 0644);
    struct stat info
    {
    };
    std::string why;
    if (fd < 0)
        why = errno == ELOOP ? "it is a link" : std::strerror(errno);
    else if (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode))
        why = "it is not a regular file";
    if (why.empty())
    {
        ::fcntl(fd, F_SETFL, O_WRONLY | O_APPEND);
        if (FILE* file = ::fdopen(fd, "a"))
            return file;
        why = std::strerror(errno);
    }
    if (fd >= 0)
        ::close(fd);
    std::fprintf(stderr, "The log file '%s' cannot be written (%s): the log goes to the console only.\n",
                 path.c_str(), why.c_str());
    s_LogRefused = true;
    return nullptr;
}
} // namespace

std::string LogFilePath()
{
    if (g_LogFolder.empty()) return "KelvoWorldNetwork.log";
    return g_LogFolder + "/KelvoWorldNetwork.log";
}

void CloseLogFile()
{
    std::lock_guard lock(s_WriteMutex);
    s_LogFd.store(-1);
    if (s_LogFile) std::fclose(s_LogFile);
    s_LogFile = nullptr;
    s_LogRefused = false;
}

LogStamp MakeLogStamp()
{
    // Formatting the local time costs more than the rest of a line: once per second per thread.
    thread_local std::time_t t_Second = -1;
    thread_local LogStamp t_Stamp{};
    const std::time_t now = std::time(nullptr);
    if (now != t_Second)
    {
        std::tm local{};
        localtime_r(&now, &local);
        if (std::strftime(t_Stamp.data(), t_Stamp.size(), "%Y-%m-%d %H:%M:%S", &local) == 0)
            t_Stamp[0] = '\0';
        t_Second = now;
    }
    return t_Stamp;
}

namespace
{
// The length of the valid UTF-8 character that starts at text[at] (2 to 4), or 0 when the bytes
// there are not one: a lone continuation byte, an overlong form, a surrogate, a value past
// U+10FFFF or a sequence cut short.
size_t Utf8CharacterAt(std::string_view text, size_t at)
{
    const auto byte = [&](size_t i) { return static_cast<unsigned char>(text[at + i]); };
    const auto continuation = [&](size_t i) { return at + i < text.size() && (byte(i) & 0xC0) == 0x80; };
    const unsigned char lead = byte(0);
    if (lead >= 0xC2 && lead <= 0xDF)
        return continuation(1) ? 2 : 0;
    if (lead >= 0xE0 && lead <= 0xEF)
    {
        if (!continuation(1) || !continuation(2))
            return 0;
        if ((lead == 0xE0 && byte(1) < 0xA0) || (lead == 0xED && byte(1) > 0x9F))
            return 0;
        return 3;
    }
    if (lead >= 0xF0 && lead <= 0xF4)
    {
        if (!continuation(1) || !continuation(2) || !continuation(3))
            return 0;
        if ((lead == 0xF0 && byte(1) < 0x90) || (lead == 0xF4 && byte(1) > 0x8F))
            return 0;
        return 4;
    }
    return 0;
}

// Bytes written as they are: printable ASCII and tab. Everything else takes the slower look.
inline bool IsPlainByte(unsigned char c)
{
    return (c >= 0x20 && c < 0x7F) || c == '\t';
}

// Hands `text` to `sink` (pieces of (data, size)) as printable text: valid UTF-8 but the C1
// controls, printable ASCII and tab go as they are; CR as "\r", C1 controls as "\u0080".."\u009f",
// every other control byte, DEL and each byte of invalid UTF-8 as "\xNN". A line feed goes as one,
// followed by `continuation` when there is one: what follows it can then never pass for a line of
// its own. Allocates nothing (the crash path uses it too).
template <typename Sink> void EmitPrintable(std::string_view text, std::string_view continuation, Sink&& sink)
{
    static constexpr char kHex[] = "0123456789abcdef";
    size_t copied = 0; // text before this went out already
    size_t at = 0;
    while (at < text.size())
    {
        const unsigned char c = static_cast<unsigned char>(text[at]);
        if (IsPlainByte(c))
        {
            ++at;
            continue;
        }
        size_t length = c >= 0x80 ? Utf8CharacterAt(text, at) : 0;
        const bool c1 = length == 2 && c == 0xC2 && static_cast<unsigned char>(text[at + 1]) <= 0x9F;
        if (length > 0 && !c1)
        {
            at += length;
            continue;
        }
        if (at > copied)
            sink(text.data() + copied, at - copied);
        if (c == '\n')
        {
            sink("\n", 1);
            if (!continuation.empty())
                sink(continuation.data(), continuation.size());
            length = 1;
        }
        else if (c == '\r')
        {
            sink("\\r", 2);
            length = 1;
        }
        else if (c1)
        {
            // U+0080..U+009F: the second byte is the code point itself.
            const unsigned char code = static_cast<unsigned char>(text[at + 1]);
            const char u[6] = {'\\', 'u', '0', '0', kHex[code >> 4], kHex[code & 15]};
            sink(u, 6);
        }
        else
        {
            const char escape[4] = {'\\', 'x', kHex[c >> 4], kHex[c & 15]};
            sink(escape, 4);
            length = 1;
        }
        at += length;
        copied = at;
    }
    if (copied < text.size())
        sink(text.data() + copied, text.size() - copied);
}

// True when every byte of text is printable ASCII or tab: the common message, written as it is.
bool IsPlainText(std::string_view text)
{
    for (const char c : text)
        if (!IsPlainByte(static_cast<unsigned char>(c)))
            return false;
    return true;
}

void AppendPrintable(std::string& out, std::string_view text, std::string_view continuation)
{
    if (IsPlainText(text))
    {
        out.append(text);
        return;
    }
    EmitPrintable(text, continuation, [&](const char* data, size_t size) { out.append(data, size); });
}
} // namespace

std::string PrintableLogMessage(std::string_view text)
{
    std::string out;
    AppendPrintable(out, text, {});
    return out;
}

LogText::LogText(const std::string& text) : m_Text(text.c_str())
{
    if (text.find('\0') == std::string::npos)
        return;
    m_Shown.reserve(text.size() + 8);
    for (const char c : text)
    {
        if (c == '\0')
            m_Shown += "\\x00";
        else
            m_Shown += c;
    }
    m_Text = m_Shown.c_str();
}

std::string FormatLogLine(int level, const std::string& text, const LogStamp& stamp)
{
    const size_t n = strnlen(stamp.data(), stamp.size());
    std::string line;
    const char* tag = TagOf(level);
    line.reserve(n + text.size() + 16);
    line += '[';
    line.append(stamp.data(), n);
    line += "] ";
    line += tag;
    line += "  ";
    // Text from outside is in most messages: it is written as printable text, its line feeds as
    // continuations, so no message can forge a line or drive the terminal.
    AppendPrintable(line, text, kLogContinuation);
    return line;
}

std::string FormatLogLine(int level, const std::string& text)
{
    return FormatLogLine(level, text, MakeLogStamp());
}

void WriteLogLine(int level, const std::string& text, LogColor color)
{
    WriteLogLine(level, text, color, MakeLogStamp());
}

void WriteLogLine(int level, const std::string& text, LogColor color, const LogStamp& stamp)
{
    const bool colors = ColorsWanted();
    std::string line = FormatLogLine(level, text, stamp);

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
    if (!s_LogFile)
    {
        s_LogFile = OpenLogFile();
        s_LogFd.store(s_LogFile ? fileno(s_LogFile) : -1);
    }
    if (s_LogFile)
    {
        std::fputs(line.c_str(), s_LogFile);
        std::fputc('\n', s_LogFile);
        std::fflush(s_LogFile);
    }
}

namespace
{
// The levels of refusals a peer can provoke at will. Debug and verbose lines describe the
// ordinary work of a message (and the operator asked for them); script output and chat are the
// scripts' and players' own.
bool IsPeerLimited(int level)
{
    return level == KelvoLog::Warning || level == KelvoLog::Error;
}

void ReportSuppressed(uint32_t source, uint64_t count)
{
    // The report is the server's own line, never counted against the peer.
    const uint32_t saved = t_LogSource;
    t_LogSource = 0;
    Log(KelvoLog::Warning, "Suppressed %llu more log lines caused by connection %u within one second.",
        static_cast<unsigned long long>(count), static_cast<unsigned>(source));
    t_LogSource = saved;
}
} // namespace

ScopedLogSource::ScopedLogSource(uint32_t source) : m_Previous(t_LogSource)
{
    t_LogSource = source;
}

ScopedLogSource::~ScopedLogSource()
{
    t_LogSource = m_Previous;
}

void ReportSuppressedLogLines()
{
    std::vector<std::pair<uint32_t, uint64_t>> reports;
    {
        std::lock_guard lock(s_SourceMutex);
        if (s_SourceLimiter.Size() == 0)
            return;
        s_SourceLimiter.Sweep(RateLimiter<uint32_t>::Clock::now(),
                              [&](uint32_t source, uint64_t count) { reports.emplace_back(source, count); });
    }
    for (const auto& [source, count] : reports)
        ReportSuppressed(source, count);
}

void ForgetLogSource(uint32_t source)
{
    uint64_t count = 0;
    {
        std::lock_guard lock(s_SourceMutex);
        count = s_SourceLimiter.Forget(source);
    }
    if (count > 0)
        ReportSuppressed(source, count);
}

void Log(int level, const char* format, ...)
{
    if (IsFiltered(level)) return;

    if (t_LogSource != 0 && IsPeerLimited(level))
    {
        uint64_t suppressed = 0;
        bool allowed;
        {
            std::lock_guard lock(s_SourceMutex);
            allowed = s_SourceLimiter.Allow(t_LogSource, RateLimiter<uint32_t>::Clock::now(), suppressed);
        }
        if (suppressed > 0) ReportSuppressed(t_LogSource, suppressed);
        if (!allowed) return;
    }

    LogColor color = kLogColorReset;
    if (ColorsWanted())
        color = (level >= 0 && level < kLevelCount) ? kLevelColors[level] : kLevelColors[KelvoLog::Display];

    // One buffer per call: several threads format at the same time.
    char buffer[kFormatBufferSize];
    va_list args;
    va_start(args, format);
    const int written = std::vsnprintf(buffer, sizeof(buffer), format, args);
    va_end(args);
    const std::string_view formatted =
        CutUtf8(std::string_view(buffer, written < 0 ? 0 : std::min<size_t>(written, sizeof(buffer) - 1)),
                kMaxMessageBytes);

    std::string message;
    if (g_LogVerbose.load(std::memory_order_relaxed))
    {
        message = "[thread #";
        message += std::to_string(kelvo::platform::os::CurrentThreadId());
        message += "] ";
    }
    message += formatted;

    const LogStamp stamp = MakeLogStamp();
    if (g_LogSynchronous.load(std::memory_order_acquire))
    {
        // Lines queued before the switch to synchronous writing go first: they were logged earlier.
        FlushQueuedLogLines();
        WriteLogLine(level, message, color, stamp);
        return;
    }

    {
        std::lock_guard queueLock(g_LogQueueMutex);
        if (g_LogQueue.size() >= kMaxQueuedLogLines)
        {
            g_LogDroppedLines.fetch_add(1, std::memory_order_relaxed);
            return;
        }
        g_LogQueue.push_back(LogLine{message, level, color, stamp});
        if (!g_InLogEntryCallback.load(std::memory_order_acquire) &&
            !g_LogSynchronous.load(std::memory_order_acquire))
        {
            std::lock_guard entryLock(g_LogEntryQueueMutex);
            // Entries wait for the main loop; one that cannot keep up loses the newest.
            if (g_LogEntryQueue.size() < kMaxQueuedLogLines)
                g_LogEntryQueue.push_back(LogLine{std::move(message), level, color, stamp});
        }
    }
    s_LogQueued.notify_one();
}

// Held by whoever writes queued lines (the log thread, a stop or a flush on another thread) from
// taking them off the queue until they are written: two writers would otherwise interleave their
// batches and put a thread's lines out of the order it logged them in.
static std::mutex g_LogWriteMutex;

bool FlushNextLogLine()
{
    std::lock_guard writing(g_LogWriteMutex);
    std::lock_guard lock(g_LogQueueMutex);
    if (g_LogQueue.empty()) return true;
    const LogLine& front = g_LogQueue.front();
    WriteLogLine(front.level, front.text, front.color, front.stamp);
    g_LogQueue.pop_front();
    return false;
}

size_t FlushQueuedLogLines()
{
    std::lock_guard writing(g_LogWriteMutex);
    std::deque<LogLine> lines;
    uint64_t dropped;
    {
        std::lock_guard lock(g_LogQueueMutex);
        lines.swap(g_LogQueue);
        dropped = g_LogDroppedLines.exchange(0, std::memory_order_relaxed);
    }
    // Written outside the queue lock: loggers keep queueing meanwhile.
    for (const LogLine& line : lines)
        WriteLogLine(line.level, line.text, line.color, line.stamp);
    if (dropped > 0)
    {
        const std::string text = std::to_string(dropped) + " log lines were dropped: more were logged than the log could write.";
        WriteLogLine(KelvoLog::Warning, text, ColorsWanted() ? kLevelColors[KelvoLog::Warning] : kLogColorReset);
    }
    return lines.size() + (dropped > 0 ? 1 : 0);
}

void FlushAllLogLines()
{
    while (FlushQueuedLogLines() > 0)
    {
    }
}

void WaitForLogLines(int milliseconds)
{
    std::unique_lock lock(g_LogQueueMutex);
    s_LogQueued.wait_for(lock, std::chrono::milliseconds(milliseconds),
                         [] { return !g_LogQueue.empty() || s_WakeWriter || g_LogDroppedLines.load() > 0; });
    s_WakeWriter = false;
}

void WakeLogWriter()
{
    {
        std::lock_guard lock(g_LogQueueMutex);
        s_WakeWriter = true;
    }
    s_LogQueued.notify_all();
}

void FlushLogLinesAfterCrash()
{
    // The crashed thread may hold the queue lock: then the lines stay where they are.
    std::unique_lock lock(g_LogQueueMutex, std::try_to_lock);
    if (!lock.owns_lock()) return;
    const int targets[] = {STDOUT_FILENO, s_LogFd.load()};
    for (const LogLine& line : g_LogQueue)
    {
        const char* tag = TagOf(line.level);
        iovec parts[] = {
            {const_cast<char*>("["), 1},
            {const_cast<char*>(line.stamp.data()), strnlen(line.stamp.data(), line.stamp.size())},
            {const_cast<char*>("] "), 2},
            {const_cast<char*>(tag), std::strlen(tag)},
            {const_cast<char*>("  "), 2},
        };
        for (const int fd : targets)
        {
            if (fd < 0)
                continue;
            [[maybe_unused]] ssize_t n = ::writev(fd, parts, 5);
            // The text under the same rule as every line, through a buffer on the stack.
            char buffer[512];
            size_t used = 0;
            EmitPrintable(line.text, kLogContinuation,
                          [&](const char* data, size_t size)
                          {
                              if (used + size > sizeof(buffer))
                              {
                                  n = ::write(fd, buffer, used);
                                  used = 0;
                              }
                              if (size > sizeof(buffer))
                                  n = ::write(fd, data, size);
                              else
                              {
                                  std::memcpy(buffer + used, data, size);
                                  used += size;
                              }
                          });
            if (used == sizeof(buffer))
            {
                n = ::write(fd, buffer, used);
                used = 0;
            }
            buffer[used++] = '\n';
            n = ::write(fd, buffer, used);
        }
    }
}

void FlushLogEntries(LogEntryCallback callback, void* context)
{
    // Called every tick: an empty queue is left alone, because even an empty deque allocates.
    {
        std::lock_guard lock(g_LogEntryQueueMutex);
        if (g_LogEntryQueue.empty()) return;
    }
    std::deque<LogLine> entries;
    {
        std::lock_guard lock(g_LogEntryQueueMutex);
        entries.swap(g_LogEntryQueue);
    }
    for (LogLine& entry : entries)
    {
        // Entries reach the scripts and the host client's console: as printable as the log's own
        // text. A message of several lines stays one entry of several lines (no continuation mark:
        // an entry is a message, not a line of the file).
        if (!IsPlainText(entry.text))
            entry.text = PrintableLogMessage(entry.text);
        callback(entry.text, entry.level, context);
    }
}
