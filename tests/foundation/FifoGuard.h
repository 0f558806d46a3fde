// Runs work that must not wait on a FIFO: when it does (the fault under test), the FIFOs' writing
// ends are opened and closed until it is released, so a failing case ends instead of hanging.
#pragma once

#include <chrono>
#include <fcntl.h>
#include <filesystem>
#include <functional>
#include <future>
#include <memory>
#include <thread>
#include <unistd.h>
#include <vector>

namespace kelvo::test
{
// True when work ended without being released from a FIFO; false when it had to be released (or
// never ended: it is then left running, and the test fails).
inline bool EndsWithoutWaitingOn(const std::vector<std::filesystem::path>& fifos, std::function<void()> work)
{
    auto ended = std::make_shared<std::promise<void>>();
    std::future<void> done = ended->get_future();
    std::thread([ended, work = std::move(work)] {
        work();
        ended->set_value();
    }).detach();
    // Generous: the work is a few file operations, so only a wait on a FIFO comes near this.
    if (done.wait_for(std::chrono::seconds(20)) == std::future_status::ready)
        return true;
    for (int round = 0; round < 200 && done.wait_for(std::chrono::milliseconds(50)) != std::future_status::ready;
         ++round)
        for (const auto& fifo : fifos)
            if (const int fd = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC); fd >= 0)
                ::close(fd);
    return false;
}
} // namespace kelvo::test
