// The crash stand-in: fatal signals write a backtrace to standard error and to crash-<time>.log, then
// the signal is raised again with its default action so the process dies the way it would have.
#include "platform/crash/CrashReport.h"

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <ctime>
#include <execinfo.h>
#include <fcntl.h>
#include <unistd.h>

namespace kelvo::platform::crash
{
namespace
{
constexpr int kFatalSignals[] = {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGABRT};
constexpr int kFatalCount = sizeof(kFatalSignals) / sizeof(kFatalSignals[0]);

std::atomic<bool> s_Open{false};
std::atomic<CrashFlushFunction> s_Flush{nullptr};
struct sigaction s_Previous[kFatalCount];
// The crash file's folder, copied at start so the handler reads only fixed memory.
char s_Folder[1024];
char s_Release[64];
// A separate stack, so a stack overflow can still be reported.
alignas(16) char s_AltStack[64 * 1024];

size_t AppendText(char* out, size_t at, size_t cap, const char* text)
{
    while (*text && at + 1 < cap)
        out[at++] = *text++;
    out[at] = '\0';
    return at;
}

size_t AppendNumber(char* out, size_t at, size_t cap, unsigned long long value)
{
    char digits[24];
    int n = 0;
    do
    {
        digits[n++] = static_cast<char>('0' + value % 10);
        value /= 10;
    } while (value && n < 24);
    while (n > 0 && at + 1 < cap)
        out[at++] = digits[--n];
    out[at] = '\0';
    return at;
}

void WriteAll(int fd, const char* text, size_t length)
{
    while (length > 0)
    {
        ssize_t n = write(fd, text, length);
        if (n <= 0) return;
        text += n;
        length -= static_cast<size_t>(n);
    }
}

// A report takes a name that nothing has yet, "crash-<time>.log" or, when that is taken (another
// crash in the same second, or whatever a person placed there), "crash-<time>-<n>.log": it is
// never written into a file, a FIFO or a link that is already there. -1 when no name could be made.
constexpr int kMostReportNames = 100;
int OpenNewReport()
{
    char path[1200];
    size_t base = 0;
    if (s_Folder[0])
    {
        base = AppendText(path, base, sizeof(path), s_Folder);
        base = AppendText(path, base, sizeof(path), "/");
    }
    base = AppendText(path, base, sizeof(path), "crash-");
    base = AppendNumber(path, base, sizeof(path), static_cast<unsigned long long>(time(nullptr)));
    for (int n = 0; n < kMostReportNames; ++n)
    {
        size_t at = base;
        if (n > 0)
        {
            at = AppendText(path, at, sizeof(path), "-");
            at = AppendNumber(path, at, sizeof(path), static_cast<unsigned long long>(n));
        }
        AppendText(path, at, sizeof(path), ".log");
        const int fd = open(path, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
        if (fd >= 0 || errno != EEXIST) return fd;
    }
    return -1;
}

// Only async-signal-safe calls from here on (backtrace was primed in Start).
void OnFatalSignal(int signal)
{
    // The lines logged just before the crash say most about it.
    if (CrashFlushFunction flush = s_Flush.load())
        flush();
    char header[256];
    size_t at = AppendText(header, 0, sizeof(header), "Fatal signal ");
    at = AppendNumber(header, at, sizeof(header), static_cast<unsigned long long>(signal));
    at = AppendText(header, at, sizeof(header), " (release ");
    at = AppendText(header, at, sizeof(header), s_Release);
    at = AppendText(header, at, sizeof(header), "), backtrace:\n");

    void* frames[64];
    int count = backtrace(frames, 64);

    WriteAll(STDERR_FILENO, header, at);
    backtrace_symbols_fd(frames, count, STDERR_FILENO);

    int fd = OpenNewReport();
    if (fd >= 0)
    {
        WriteAll(fd, header, at);
        backtrace_symbols_fd(frames, count, fd);
        close(fd);
    }
    // SA_RESETHAND restored the default action: raising again ends the process with this signal.
    raise(signal);
}
} // namespace

bool Start(const CrashReportOptions& options)
{
    if (s_Open.exchange(true)) return false;
    std::strncpy(s_Folder, options.folder.c_str(), sizeof(s_Folder) - 1);
    s_Folder[sizeof(s_Folder) - 1] = '\0';
    std::strncpy(s_Release, options.release.c_str(), sizeof(s_Release) - 1);
    s_Release[sizeof(s_Release) - 1] = '\0';

    // The first backtrace call loads the unwinder; doing it now keeps allocation out of the handler.
    void* prime[1];
    backtrace(prime, 1);

    stack_t stack{};
    stack.ss_sp = s_AltStack;
    stack.ss_size = sizeof(s_AltStack);
    sigaltstack(&stack, nullptr);

    struct sigaction action
    {
    };
    action.sa_handler = OnFatalSignal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESETHAND | SA_ONSTACK | SA_NODEFER;
    for (int i = 0; i < kFatalCount; ++i)
        sigaction(kFatalSignals[i], &action, &s_Previous[i]);
    return true;
}

void Close()
{
    if (!s_Open.exchange(false)) return;
    for (int i = 0; i < kFatalCount; ++i)
        sigaction(kFatalSignals[i], &s_Previous[i], nullptr);
}

void SetCrashFlush(CrashFlushFunction flush)
{
    s_Flush.store(flush);
}

bool IsOpen()
{
    return s_Open.load();
}
} // namespace kelvo::platform::crash
