// What a person may leave where the server reads a file: a FIFO, a folder, a link that leads
// nowhere, a link to an endless device and a sparse file past the reader's bound. Tests of each
// reader place every one of them under the name it reads and expect a refusal that says why; work
// that must not wait on a FIFO runs while a FifoRelease lets a blocked reader go.
#pragma once

#include <linux/capability.h>
#include <sys/stat.h>
#include <sys/syscall.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

namespace kelvo::test
{
enum class Placed
{
    Fifo,
    Folder,
    DanglingLink,
    EndlessDevice,
    SparseAboveBound,
};

struct PlacedCase
{
    Placed kind;
    const char* label;
    const char* reason; // a piece of the reason the reader gives
};

inline constexpr PlacedCase kPlacedCases[] = {
    {Placed::Fifo, "a FIFO", "it is not a regular file"},
    {Placed::Folder, "a folder", "it is a folder, not a file"},
    {Placed::DanglingLink, "a link that leads nowhere", "it is a link that leads nowhere"},
    {Placed::EndlessDevice, "a link to /dev/zero", "it is not a regular file"},
    {Placed::SparseAboveBound, "a sparse file past the bound", "it is larger than"},
};

// Places kind at path (its folder exists); a sparse file is one byte past bound, holding no data.
inline void Place(Placed kind, const std::filesystem::path& path, uint64_t bound)
{
    namespace fs = std::filesystem;
    switch (kind)
    {
    case Placed::Fifo:
        if (::mkfifo(path.c_str(), 0644) != 0)
            throw std::runtime_error("mkfifo failed for " + path.string());
        return;
    case Placed::Folder:
        fs::create_directory(path);
        return;
    case Placed::DanglingLink:
        fs::create_symlink(path.parent_path() / "nothing-is-here", path);
        return;
    case Placed::EndlessDevice:
        fs::create_symlink("/dev/zero", path);
        return;
    case Placed::SparseAboveBound:
        std::ofstream(path, std::ios::binary).close();
        fs::resize_file(path, bound + 1);
        return;
    }
}

// A reader that opens a FIFO blocking waits for a writer without end. While this lives, such a
// reader is let go once a generous while has passed (a writer opens and closes the FIFO, so the
// reader sees an empty file): a reader that blocks then fails its test instead of hanging it. A
// reader that opens without blocking is never waited for.
class FifoRelease
{
public:
    explicit FifoRelease(std::vector<std::filesystem::path> fifos)
        : fifos_(std::move(fifos)), thread_([this] { Run(); })
    {
    }
    ~FifoRelease()
    {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            done_ = true;
        }
        wake_.notify_all();
        thread_.join();
    }
    FifoRelease(const FifoRelease&) = delete;
    FifoRelease& operator=(const FifoRelease&) = delete;
    // Whether a reader had to be let go: something waited on a FIFO.
    bool Released()
    {
        std::lock_guard<std::mutex> lock(mutex_);
        return released_;
    }

private:
    void Run()
    {
        std::unique_lock<std::mutex> lock(mutex_);
        if (wake_.wait_for(lock, std::chrono::seconds(30), [this] { return done_; }))
            return;
        // Several readers may block one after the other (Shared, then Server, then a require).
        released_ = true;
        while (!wake_.wait_for(lock, std::chrono::milliseconds(50), [this] { return done_; }))
            for (const auto& fifo : fifos_)
            {
                const int fd = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
                if (fd >= 0)
                    ::close(fd);
            }
    }

    std::vector<std::filesystem::path> fifos_;
    std::mutex mutex_;
    std::condition_variable wake_;
    bool done_ = false;
    bool released_ = false;
    std::thread thread_;
};

// A folder that cannot be read while this lives: its mode is 000 and the calling thread gives up
// the capabilities that let root read past a folder's mode (the tests run as root, where a mode
// alone keeps nothing out). Capabilities belong to a thread, so only the thread that made this
// (the test's, where the code under test runs) is held back; both are restored at its end.
class UnreadableFolder
{
public:
    explicit UnreadableFolder(std::filesystem::path folder) : folder_(std::move(folder))
    {
        struct stat info
        {
        };
        if (::stat(folder_.c_str(), &info) != 0)
            throw std::runtime_error("no folder to make unreadable: " + folder_.string());
        mode_ = info.st_mode & 07777;
        if (::syscall(SYS_capget, &header_, saved_) != 0)
            throw std::runtime_error("capget failed");
        __user_cap_data_struct lowered[2] = {saved_[0], saved_[1]};
        lowered[0].effective &= ~((1u << CAP_DAC_OVERRIDE) | (1u << CAP_DAC_READ_SEARCH));
        if (::syscall(SYS_capset, &header_, lowered) != 0)
            throw std::runtime_error("capset failed");
        ::chmod(folder_.c_str(), 0);
    }
    ~UnreadableFolder()
    {
        ::syscall(SYS_capset, &header_, saved_);
        ::chmod(folder_.c_str(), mode_);
    }
    UnreadableFolder(const UnreadableFolder&) = delete;
    UnreadableFolder& operator=(const UnreadableFolder&) = delete;

private:
    std::filesystem::path folder_;
    mode_t mode_ = 0755;
    __user_cap_header_struct header_{_LINUX_CAPABILITY_VERSION_3, 0};
    __user_cap_data_struct saved_[2]{};
};

// Runs work with its FIFOs watched: true when it ended without waiting on one.
inline bool EndsWithoutWaitingOn(const std::vector<std::filesystem::path>& fifos, const std::function<void()>& work)
{
    FifoRelease release(fifos);
    work();
    return !release.Released();
}
} // namespace kelvo::test
