// Console colours as ANSI sequences, written only to a terminal.
#include "platform/os/Console.h"

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <unistd.h>

namespace kelvo::platform::os
{
namespace
{
// -1 means the system has not been asked yet, 1 a terminal, 0 not; threads racing on the first
// call may both ask isatty and store the same answer.
std::atomic<int> s_IsTerminal{-1};
std::atomic<bool> s_ColorUsed{false};
std::atomic<bool> s_ResetRegistered{false};
} // namespace

bool StdoutIsTerminal()
{
    int value = s_IsTerminal.load(std::memory_order_relaxed);
    if (value < 0)
    {
        value = isatty(STDOUT_FILENO) ? 1 : 0;
        s_IsTerminal.store(value, std::memory_order_relaxed);
    }
    return value == 1;
}

void OverrideStdoutIsTerminal(int value)
{
    // Any negative value clears the cached answer so the next StdoutIsTerminal asks isatty again;
    // any other nonzero value counts as 1.
    s_IsTerminal.store(value < 0 ? -1 : (value ? 1 : 0));
}

const char* AnsiColorSequence(int attribute)
{
    // Console text attributes 0-15: dark colours, then their bright forms.
    static const char* const kSequences[16] = {
        "\x1b[30m", "\x1b[34m", "\x1b[32m", "\x1b[36m", "\x1b[31m", "\x1b[35m", "\x1b[33m", "\x1b[37m",
        "\x1b[90m", "\x1b[94m", "\x1b[92m", "\x1b[96m", "\x1b[91m", "\x1b[95m", "\x1b[93m", "\x1b[97m",
    };
    if (attribute < 0) return "\x1b[0m";
    // Only the low four bits count, so attribute 18 gives the same sequence as 2.
    return kSequences[attribute & 15];
}

void SetConsoleColor(int attribute)
{
    if (!StdoutIsTerminal()) return;
    // A reset request never registers the exit handler; only the first real colour does, once.
    if (attribute >= 0 && !s_ColorUsed.exchange(true) && !s_ResetRegistered.exchange(true))
        std::atexit(ResetConsoleColorAtExit);
    std::fputs(AnsiColorSequence(attribute), stdout);
}

void ResetConsoleColorAtExit()
{
    // The terminal answer is asked again here, since an override may have changed it since the
    // colour was set.
    if (s_ColorUsed.load() && StdoutIsTerminal())
    {
        std::fputs(AnsiColorSequence(-1), stdout);
        std::fflush(stdout);
    }
}
} // namespace kelvo::platform::os
