// The signal thread: SIGINT, SIGTERM and SIGHUP are blocked everywhere and collected here with sigwait,
// so the handlers run as ordinary code (they may log and lock).
#include "platform/os/Signals.h"

#include <atomic>
#include <csignal>
#include <cstdlib>
#include <mutex>
#include <pthread.h>
#include <thread>

namespace kelvo::platform::os
{
namespace
{
// SIGUSR1 only wakes the thread when it is asked to end.
constexpr int kWakeSignal = SIGUSR1;

std::mutex s_Mutex;
std::thread s_Thread;
std::atomic<bool> s_Stopping{false};
SignalHandler s_Graceful = nullptr;
SignalHandler s_Forced = nullptr;

sigset_t WaitedSignals()
{
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGTERM);
    sigaddset(&set, SIGHUP);
    sigaddset(&set, kWakeSignal);
    return set;
}

void EndWithSignal(int signal)
{
    // The forced stop has run; the process now ends the way that signal ends it by default.
    std::signal(signal, SIG_DFL);
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, signal);
    pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
    raise(signal);
}

void SignalLoop()
{
    const sigset_t set = WaitedSignals();
    for (;;)
    {
        int signal = 0;
        if (sigwait(&set, &signal) != 0) continue;
        if (s_Stopping.load()) return;
        if (signal == kWakeSignal) continue;
        if (signal == SIGHUP)
        {
            if (s_Forced) s_Forced(signal);
            EndWithSignal(signal);
            continue;
        }
        if (s_Graceful) s_Graceful(signal);
    }
}
} // namespace

void EndProcessAsForcedStop()
{
    EndWithSignal(SIGHUP);
    // Only reached if the signal could not end the process.
    std::_Exit(255);
}

bool StartSignalThread(SignalHandler graceful, SignalHandler forced)
{
    std::lock_guard lock(s_Mutex);
    if (s_Thread.joinable()) return false;
    s_Graceful = graceful;
    s_Forced = forced;
    s_Stopping = false;
    const sigset_t set = WaitedSignals();
    if (pthread_sigmask(SIG_BLOCK, &set, nullptr) != 0) return false;
    s_Thread = std::thread(SignalLoop);
    return true;
}

void StopSignalThread()
{
    std::lock_guard lock(s_Mutex);
    if (!s_Thread.joinable()) return;
    s_Stopping = true;
    pthread_kill(s_Thread.native_handle(), kWakeSignal);
    s_Thread.join();
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGTERM);
    sigaddset(&set, SIGHUP);
    pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
}
} // namespace kelvo::platform::os
