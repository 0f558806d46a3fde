// Runs of memory for pools of small objects: small runs while a pool is small, then runs of 2 MB on
// huge pages, so a pool that grows to hold a world of objects costs a few page faults, not one per
// 4 KB (on a virtual machine each fault is an exit to the hypervisor).
#pragma once

#include <cstddef>
#include <vector>

namespace kelvo
{
class MemoryRuns
{
public:
    MemoryRuns() = default;
    ~MemoryRuns();
    MemoryRuns(const MemoryRuns&) = delete;
    MemoryRuns& operator=(const MemoryRuns&) = delete;

    // A fresh run and its size; null when the system has no memory to give.
    void* Take(std::size_t& bytes) noexcept;
    // Cuts the next block of `size` bytes from the newest run, in order. When the run has too
    // little left, the rest goes to leftover(start, bytes), which may keep pieces of it (and
    // returns how many bytes it kept from the start), and a new run is taken. Null when the
    // system has no memory to give.
    template <class Leftover>
    void* Cut(std::size_t size, Leftover&& leftover) noexcept
    {
        if (carveLeft_ < size)
        {
            while (carveLeft_ > 0)
            {
                const std::size_t kept = leftover(carve_, carveLeft_);
                if (kept == 0)
                    break;
                carve_ += kept;
                carveLeft_ -= kept;
            }
            std::size_t bytes = 0;
            void* run = Take(bytes);
            if (run == nullptr || bytes < size)
                return nullptr;
            carve_ = static_cast<unsigned char*>(run);
            carveLeft_ = bytes;
        }
        void* block = carve_;
        carve_ += size;
        carveLeft_ -= size;
        return block;
    }
    // Gives every run back.
    void ReleaseAll() noexcept;

private:
    struct Run
    {
        void* memory;
        std::size_t bytes;
        bool mapped;
    };
    std::vector<Run> runs_;
    std::size_t total_ = 0;
    unsigned char* carve_ = nullptr; // the unused end of the newest run
    std::size_t carveLeft_ = 0;
};
} // namespace kelvo
