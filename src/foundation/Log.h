// The one logging call of the program: level filter, printf-style formatting, console and log file.
// Synchronous at start; the server's run switches to queued mode, where HandleLogThread writes the
// lines (FlushNextLogLine) and the main loop forwards entries once per tick (FlushLogEntries).
#pragma once

#include <array>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>
#include <string>
#include <string_view>
#include <type_traits>
#include <unordered_map>

namespace KelvoLog
{
enum LogType : int
{
    Display = 0,
    Warning = 1,
    Error = 2,
    Debug = 3,
    Verbose = 4,
    Scripting = 5,
    ScriptWarning = 6,
    ScriptError = 7,
    Chat = 8,
    WebUI = 9,
    Success = 10,
};
} // namespace KelvoLog

// Filters by level, formats and writes (synchronous mode) or queues (queued mode) one line.
// Text from outside must always be passed as an argument of "%s", never as the format.
void Log(int level, const char* format, ...) __attribute__((format(printf, 2, 3)));

// Console colour of a line: a console text attribute (0-15, the colours of the levels) or
// kLogColorReset, which restores the terminal's own colours.
using LogColor = int;
inline constexpr LogColor kLogColorReset = -1;
inline constexpr LogColor kLogColorCyan = 3;

// "YYYY-MM-DD HH:MM:SS" and its terminator: the local time a line was logged at.
using LogStamp = std::array<char, 20>;
// The stamp of this moment.
LogStamp MakeLogStamp();

// A queued line: the message with its thread prefix (not yet a full line), its level, colour, and
// the time it was logged (a line written late still says when it happened).
struct LogLine
{
    std::string text;
    int level = KelvoLog::Display;
    LogColor color = kLogColorReset;
    LogStamp stamp{};
};

// Most lines either queue holds; beyond it new lines are dropped and counted, and the writer says
// how many in one line (a flood of lines must not take the memory or put the log minutes behind).
inline constexpr size_t kMaxQueuedLogLines = 20000;

// Switches, read by every thread.
extern std::atomic<bool> g_LogSynchronous;     // true: the caller writes; false while the log thread runs
extern std::atomic<bool> g_LogColorful;        // colours wanted (--colorful)
extern std::atomic<bool> g_LogVerbose;         // Verbose lines and the "[thread #N] " prefix
extern std::atomic<bool> g_LogDebug;           // Debug lines
extern std::atomic<bool> g_LogWarnings;        // Warning and ScriptWarning lines
extern std::atomic<bool> g_ConsoleReady;       // set by main once the crash stand-in has started
extern std::atomic<bool> g_InLogEntryCallback; // set around the "LogEntry" event: no re-forwarding

// Level value to its nine-character tag ("[warning]", "[error]  " ...): the eleven levels.
extern const std::unordered_map<int, std::string> g_LogLevelTags;
// Folder of KelvoWorldNetwork.log (empty: the working directory). Set before the first line.
extern std::string g_LogFolder;

// Queues; g_LogQueueMutex is always taken before g_LogEntryQueueMutex.
extern std::deque<LogLine> g_LogQueue;
extern std::mutex g_LogQueueMutex;
extern std::deque<LogLine> g_LogEntryQueue;
extern std::recursive_mutex g_LogEntryQueueMutex;

// Lines dropped because the line queue was full, not yet reported.
extern std::atomic<uint64_t> g_LogDroppedLines;

// What each further line of a message starts with, in the file and on the console: blanks and a
// bar, never the "[" of a line's own start, so a line feed inside a message (outside text among it)
// cannot begin a line that passes for one the program wrote.
inline constexpr std::string_view kLogContinuation = "    | ";

// The message as printable text: control bytes but line feed and tab, DEL, C1 controls and bytes of
// invalid UTF-8 as visible escapes ("\r", "\x1b", "\u009b", "\x9b"); valid UTF-8 as it is; line
// feeds kept. What the "LogEntry" forwarding hands on.
std::string PrintableLogMessage(std::string_view text);

// A held text (with its length) as an argument of "%s": a NUL inside is shown as "\x00" instead of
// ending the argument there, so nothing after it is lost. Lives until the end of the full
// expression, like the temporary it is: `Log(level, "'%s'", LogText(name).c_str())`.
class LogText
{
public:
    explicit LogText(const std::string& text);
    LogText(const LogText&) = delete;
    LogText& operator=(const LogText&) = delete;
    const char* c_str() const { return m_Text; }

private:
    std::string m_Shown; // the text with its NULs escaped, only when it has any
    const char* m_Text;
};

// "[" local date and time "] " + tag + two blanks + text; without a stamp, the time is now. The text
// goes in as printable text (PrintableLogMessage), each further line after kLogContinuation.
std::string FormatLogLine(int level, const std::string& text);
std::string FormatLogLine(int level, const std::string& text, const LogStamp& stamp);
// Writes one message as a line to the console and the log file, on the calling thread.
void WriteLogLine(int level, const std::string& text, LogColor color);
void WriteLogLine(int level, const std::string& text, LogColor color, const LogStamp& stamp);
// Writes the oldest queued line; true when the queue was empty (nothing written).
bool FlushNextLogLine();
// Writes every line queued now (and the dropped-lines report); the number written. The log
// thread's work on each wake.
size_t FlushQueuedLogLines();
// Writes every queued line until the queue stays empty (the log thread's last act, after
// g_LogSynchronous is set again).
void FlushAllLogLines();
// Waits until a line is queued, `wake` is notified by WakeLogWriter, or the time passes.
void WaitForLogLines(int milliseconds);
// Wakes a writer waiting in WaitForLogLines (the stop).
void WakeLogWriter();
// The crash path: writes what is queued with plain writes and no allocation, taking no lock that
// may be held (a line queue locked by the crashed thread is left alone).
void FlushLogLinesAfterCrash();

// Lines logged while this object lives on a thread are caused by the network peer `source` (a
// connection handle, not 0): after kLogSourceLinesPerSecond of them in a second the rest of that
// second are counted instead of written, and one line reports the count. Only warnings and
// errors (the refusals a peer can provoke at will) are limited.
inline constexpr int kLogSourceLinesPerSecond = 5;
class ScopedLogSource
{
public:
    explicit ScopedLogSource(uint32_t source);
    ~ScopedLogSource();
    ScopedLogSource(const ScopedLogSource&) = delete;
    ScopedLogSource& operator=(const ScopedLogSource&) = delete;

private:
    uint32_t m_Previous;
};
// Reports the counts of sources whose second has ended (call now and then, e.g. every tick).
void ReportSuppressedLogLines();
// Reports what a source still has counted and forgets it (its connection closed).
void ForgetLogSource(uint32_t source);
// Hands every queued entry, oldest first, to the callback and empties the entry queue. The entries
// are taken out under the lock and the callback runs after it is released, so a callback that logs
// keeps the lock order.
using LogEntryCallback = void (*)(const std::string& text, int level, void* context);
void FlushLogEntries(LogEntryCallback callback, void* context = nullptr);
template <typename F> void FlushLogEntries(F&& callback)
{
    using Fn = std::remove_reference_t<F>;
    FlushLogEntries([](const std::string& text, int level, void* context)
                    { (*static_cast<Fn*>(context))(text, level); },
                    const_cast<void*>(static_cast<const void*>(&callback)));
}

// Prints a finished line to the console (the host's console, which keeps the input prompt intact).
// Default: the line and a line break to standard output. Must not log.
using LogConsolePrinter = void (*)(const std::string& line, int level);
void SetLogConsolePrinter(LogConsolePrinter printer);

// Path of the log file ("KelvoWorldNetwork.log" in g_LogFolder).
std::string LogFilePath();
// Closes the log file; the next written line opens it again (tests change g_LogFolder between).
void CloseLogFile();
