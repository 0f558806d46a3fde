// The hashes of listed files, kept with the state of each file when it was read, so that listing a
// folder again reads only what changed since: the hash clients are given must match the bytes they
// are sent, also for a file edited while the server runs.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <unordered_map>

struct stat;

// What tells one version of a file from the next without reading it. The change time and the
// file's identity are part of it: a same-size rewrite whose modification time was set back, or a
// new file renamed over the old one, still counts as changed.
struct KelvoFileStamp
{
    uint64_t size = 0;
    int64_t modified_ns = 0;
    int64_t changed_ns = 0;
    uint64_t device = 0;
    uint64_t inode = 0;

    bool operator==(const KelvoFileStamp&) const = default;
};

// The stamp of an open file's status, or of a path (nothing when it cannot be read).
KelvoFileStamp FileStampOf(const struct stat& info);
std::optional<KelvoFileStamp> FileStampOf(const std::string& path);

class KelvoFileHashCache
{
public:
    // File times advance in steps of a clock tick (seconds on some file systems): a file written
    // within this long before it was read could be written again with the same stamp, so its hash
    // is not trusted until it has been read once after that.
    static constexpr std::chrono::nanoseconds kDefaultSettle = std::chrono::seconds(2);

    explicit KelvoFileHashCache(std::chrono::nanoseconds settle = kDefaultSettle) : settle_(settle) {}

    struct Result
    {
        uint32_t hash = 0;
        uint64_t size = 0;
        KelvoFileStamp stamp; // the file's state when it was read
        bool read = false;    // true when the file was read now; false: the remembered hash serves
    };

    // The file's hash as HashFile gives it, read again only when its stamp differs from the one
    // remembered (or was too fresh to trust). Nothing when the file cannot be read; the path is
    // then forgotten.
    std::optional<Result> Hash(const std::string& path);
    // Forgets every path not asked for since the last call (files that left the listing).
    void DropUnvisited();
    size_t Size() const { return entries_.size(); }

private:
    struct Entry
    {
        Result result;
        bool settled = false;
        uint64_t visit = 0;
    };
    std::chrono::nanoseconds settle_;
    std::unordered_map<std::string, Entry> entries_;
    uint64_t visit_ = 1;
};
