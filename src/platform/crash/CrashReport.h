// Crash-report stand-in: started first by main and closed exactly once on every exit path. It uploads
// nothing; on a fatal signal it writes a backtrace to standard error and to a new crash-<time>.log
// beside the log file, then lets the process die with that signal.
#pragma once

#include <string>

namespace kelvo::platform::crash
{
struct CrashReportOptions
{
    std::string endpoint; // where reports would go; empty: none (nothing is ever uploaded)
    std::string release;  // the server version text
    std::string userIpAddress = "{{auto}}";
    std::string folder; // where crash-<time>.log files go (empty: working directory)
};

// Installs the fatal-signal handlers (SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGABRT).
bool Start(const CrashReportOptions& options);
// Restores the previous handlers; a second call does nothing.
void Close();
bool IsOpen();
// Called first on a fatal signal, before the backtrace: writes what the program still holds (the
// queued log lines). It must not wait on a lock the crashed thread may hold. Null: nothing.
using CrashFlushFunction = void (*)();
void SetCrashFlush(CrashFlushFunction flush);

// Closes the kit when it goes out of scope unless closed already: every road out of main closes once.
struct ScopedCrashReport
{
    explicit ScopedCrashReport(const CrashReportOptions& options) { Start(options); }
    ~ScopedCrashReport() { Close(); }
    ScopedCrashReport(const ScopedCrashReport&) = delete;
    ScopedCrashReport& operator=(const ScopedCrashReport&) = delete;
};
} // namespace kelvo::platform::crash
