#include "foundation/FileWriter.h"

#include "foundation/Log.h"
#include "foundation/Utils.h"

#include <condition_variable>
#include <fcntl.h>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <thread>
#include <unistd.h>

namespace kelvo
{
namespace
{
struct FileWrite
{
    std::string path;
    // Joined by the writer's thread (the crash path writes them one after another).
    std::vector<std::shared_ptr<const std::string>> pieces;
    unsigned mode = 0644;
    std::string failure;
    // Ready for the crash path, which must not build texts: the file's folder, its name there and
    // the name of its temporary copy.
    std::string crashFolder;
    std::string crashName;
    std::string crashTemp;
};

struct Writer
{
    std::mutex mutex;
    std::condition_variable wake;  // the thread: work or stop
    std::condition_variable wrote; // waiters: a write ended
    std::map<std::string, std::shared_ptr<const FileWrite>> queued;
    std::shared_ptr<const FileWrite> writing;
    std::thread thread;
    bool stopping = false;
    std::uint64_t done = 0;

    bool Pending(const std::string& path) const
    {
        if (path.empty())
            return !queued.empty() || writing != nullptr;
        return queued.count(path) != 0 || (writing != nullptr && writing->path == path);
    }

    void Run()
    {
        std::unique_lock lock(mutex);
        for (;;)
        {
            wake.wait(lock, [this] { return stopping || !queued.empty(); });
            if (queued.empty())
                return;
            auto next = queued.begin();
            writing = std::move(next->second);
            queued.erase(next);
            lock.unlock();
            std::string joined;
            std::string_view content;
            if (writing->pieces.size() == 1)
                content = *writing->pieces.front();
            else
            {
                std::size_t size = 0;
                for (const auto& piece : writing->pieces)
                    size += piece->size();
                joined.reserve(size);
                for (const auto& piece : writing->pieces)
                    joined += *piece;
                content = joined;
            }
            std::string error;
            if (!WriteFileAtomically(writing->path, content, writing->mode, error))
                Log(KelvoLog::Error, "%s (%s)", writing->failure.c_str(), error.c_str());
            lock.lock();
            ++done;
            writing.reset();
            wrote.notify_all();
        }
    }
};

// Never destroyed: packages may save from destructors that run at exit.
Writer& TheWriter()
{
    static auto* writer = new Writer();
    return *writer;
}

bool WriteAll(int fd, const std::string& content)
{
    std::size_t done = 0;
    while (done < content.size())
    {
        const ssize_t n = ::write(fd, content.data() + done, content.size() - done);
        if (n < 0)
            return false;
        done += static_cast<std::size_t>(n);
    }
    return true;
}

void WriteAfterCrash(const FileWrite& write) noexcept
{
    // Every name is reached in the file's own folder, as the thread's writes reach it. The name is
    // made anew: whatever had it (a link above all) is replaced, never written through.
    const int folder = ::open(write.crashFolder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (folder < 0)
        return;
    ::unlinkat(folder, write.crashTemp.c_str(), 0);
    const int fd = ::openat(folder, write.crashTemp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                            static_cast<mode_t>(write.mode));
    if (fd >= 0)
    {
        bool written = true;
        for (const auto& piece : write.pieces)
            written = written && WriteAll(fd, *piece);
        written = written && ::fsync(fd) == 0;
        ::close(fd);
        if (!written || ::renameat(folder, write.crashTemp.c_str(), folder, write.crashName.c_str()) != 0)
            ::unlinkat(folder, write.crashTemp.c_str(), 0);
    }
    ::close(folder);
}
} // namespace

void QueueFileWrite(const std::string& path, std::string content, unsigned mode, std::string failure)
{
    std::vector<std::shared_ptr<const std::string>> pieces;
    pieces.push_back(std::make_shared<const std::string>(std::move(content)));
    QueueFileWrite(path, std::move(pieces), mode, std::move(failure));
}

void QueueFileWrite(const std::string& path, std::vector<std::shared_ptr<const std::string>> pieces, unsigned mode,
                    std::string failure)
{
    auto write = std::make_shared<FileWrite>();
    write->path = path;
    write->pieces = std::move(pieces);
    write->mode = mode;
    write->failure = std::move(failure);
    // Named like WriteFileAtomically's temporary copies (".tmp-" and six characters), which the
    // next start removes when a crash left one behind.
    const std::filesystem::path file(path);
    write->crashFolder = file.parent_path().empty() ? "." : file.parent_path().string();
    write->crashName = file.filename().string();
    write->crashTemp = write->crashName + ".tmp-crash0";
    Writer& writer = TheWriter();
    std::lock_guard lock(writer.mutex);
    writer.queued[path] = std::move(write);
    if (!writer.thread.joinable())
    {
        writer.stopping = false;
        writer.thread = std::thread([&writer] { writer.Run(); });
    }
    writer.wake.notify_one();
}

bool WaitForFileWrites(const std::string& path, std::chrono::milliseconds timeout)
{
    Writer& writer = TheWriter();
    std::unique_lock lock(writer.mutex);
    const auto done = [&] { return !writer.Pending(path); };
    if (timeout == std::chrono::milliseconds::max())
    {
        writer.wrote.wait(lock, done);
        return true;
    }
    return writer.wrote.wait_for(lock, timeout, done);
}

std::uint64_t FileWritesDone()
{
    Writer& writer = TheWriter();
    std::lock_guard lock(writer.mutex);
    return writer.done;
}

void StopFileWriter()
{
    Writer& writer = TheWriter();
    std::unique_lock lock(writer.mutex);
    if (!writer.thread.joinable())
        return;
    writer.stopping = true;
    writer.wake.notify_one();
    std::thread thread = std::move(writer.thread);
    lock.unlock();
    Log(KelvoLog::Verbose, "Waiting HandleFileWriteThread to stop...");
    thread.join();
    Log(KelvoLog::Verbose, "Stopped HandleFileWriteThread...");
}

void WriteQueuedFilesAfterCrash() noexcept
{
    Writer& writer = TheWriter();
    std::unique_lock lock(writer.mutex, std::try_to_lock);
    if (!lock.owns_lock())
        return;
    // The write under way may not finish now: it goes again unless a newer one replaces it.
    if (writer.writing != nullptr && writer.queued.count(writer.writing->path) == 0)
        WriteAfterCrash(*writer.writing);
    for (const auto& [path, write] : writer.queued)
        WriteAfterCrash(*write);
}
} // namespace kelvo
