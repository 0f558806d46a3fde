// The file server's lines about bodies cut short, counted per reader address: a reader that cuts
// downloads in a burst gets a line every few seconds with the count, not a line per download.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>
#include <unordered_map>

// One body that did not go out whole.
struct KelvoCutDownload
{
    std::string served; // what the body was (a file's path, or the request's path)
    std::string address;
    uint64_t sent = 0;
    uint64_t size = 0;
    std::string why;
};

// Shared by the server's event loops. The first cut of a reader that had no line for `interval`
// is a Warning at once; the cuts after it within the interval are counted, and the count goes out
// in one Warning (with the latest cut) once the interval since the reader's last line has passed:
// at the reader's next cut or at the next Flush, whichever comes first. Flush(all) at the stop
// writes every count still held, so no cut goes uncounted.
class KelvoCutDownloads
{
public:
    using Clock = std::chrono::steady_clock;
    // Addresses counted apart; a cut from any further address is counted with the other readers.
    static constexpr size_t kMostReaders = 4096;

    explicit KelvoCutDownloads(std::chrono::milliseconds interval) : interval_(interval) {}
    ~KelvoCutDownloads() { Flush(Clock::now(), true); }
    KelvoCutDownloads(const KelvoCutDownloads&) = delete;
    KelvoCutDownloads& operator=(const KelvoCutDownloads&) = delete;

    void Count(KelvoCutDownload cut, Clock::time_point now);
    // Writes the counts whose interval has passed (every count with `all`) and forgets the readers
    // with nothing counted and no line within the interval, so memory follows recent cuts only.
    void Flush(Clock::time_point now, bool all);

private:
    struct Reader
    {
        Clock::time_point last_line;
        uint64_t pending = 0; // cuts since the last line
        KelvoCutDownload latest;
    };

    const std::chrono::milliseconds interval_;
    std::mutex mutex_; // guards readers_; lines are written after it is let go
    std::unordered_map<std::string, Reader> readers_;
};
