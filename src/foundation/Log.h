// The one logging call of the program: level filter, printf-style formatting, console and log file.
#pragma once

#include <cstdint>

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
