// Process priority, thread ids and the monotonic sleep.
#include "platform/os/Process.h"

#include <chrono>
#include <csignal>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <thread>
#include <unistd.h>

namespace kelvo::platform::os
{
void RaiseProcessPriority()
{
    // Unprivileged processes may not lower their nice value; the server runs fine without it.
    (void)setpriority(PRIO_PROCESS, 0, -5);
}

uint64_t CurrentThreadId()
{
    thread_local uint64_t id = static_cast<uint64_t>(syscall(SYS_gettid));
    return id;
}

void IgnoreBrokenPipe()
{
    std::signal(SIGPIPE, SIG_IGN);
}

void SleepMilliseconds(uint32_t milliseconds)
{
    // sleep_for measures on steady_clock: a change of the wall clock does not shorten the pause.
    std::this_thread::sleep_for(std::chrono::milliseconds(milliseconds));
}
} // namespace kelvo::platform::os
