// Hashes of listed files, read again only when the file's stamp changed.
#include "content/FileHashCache.h"

#include "foundation/Utils.h"

#include <sys/stat.h>

namespace
{
int64_t Nanoseconds(const struct timespec& time)
{
    return static_cast<int64_t>(time.tv_sec) * 1000000000 + time.tv_nsec;
}
} // namespace

KelvoFileStamp FileStampOf(const struct stat& info)
{
    KelvoFileStamp stamp;
    stamp.size = static_cast<uint64_t>(info.st_size);
    stamp.modified_ns = Nanoseconds(info.st_mtim);
    stamp.changed_ns = Nanoseconds(info.st_ctim);
    stamp.device = static_cast<uint64_t>(info.st_dev);
    stamp.inode = static_cast<uint64_t>(info.st_ino);
    return stamp;
}

std::optional<KelvoFileStamp> FileStampOf(const std::string& path)
{
    struct stat info{};
    if (::stat(path.c_str(), &info) != 0 || !S_ISREG(info.st_mode))
        return std::nullopt;
    return FileStampOf(info);
}

std::optional<KelvoFileHashCache::Result> KelvoFileHashCache::Hash(const std::string& path)
{
    const std::optional<KelvoFileStamp> stamp = FileStampOf(path);
    if (!stamp)
    {
        entries_.erase(path);
        return std::nullopt;
    }
    auto found = entries_.find(path);
    if (found != entries_.end() && found->second.settled && found->second.result.stamp == *stamp)
    {
        found->second.visit = visit_;
        Result result = found->second.result;
        result.read = false;
        return result;
    }
    const auto started = std::chrono::system_clock::now().time_since_epoch();
    // HashFile leaves the size untouched when it cannot open the file.
    uint64_t size = UINT64_MAX;
    const uint32_t hash = HashFile(path, size);
    if (size == UINT64_MAX)
    {
        entries_.erase(path);
        return std::nullopt;
    }
    Entry entry;
    entry.result = {hash, size, *stamp, true};
    entry.visit = visit_;
    // Trusted next time only when nothing changed while it was read and no write could still
    // share its stamp.
    entry.settled = size == stamp->size && FileStampOf(path) == stamp &&
                    std::chrono::nanoseconds(stamp->changed_ns) + settle_ <= started;
    entries_[path] = entry;
    return entry.result;
}

void KelvoFileHashCache::DropUnvisited()
{
    for (auto it = entries_.begin(); it != entries_.end();)
    {
        if (it->second.visit != visit_)
            it = entries_.erase(it);
        else
            ++it;
    }
    ++visit_;
}
