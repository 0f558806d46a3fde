// Counting of bodies cut short per reader address, and the Warning lines that report them.
#include "content/CutDownloads.h"

#include "foundation/Log.h"

#include <utility>
#include <vector>

namespace
{
struct Report
{
    uint64_t count = 0;
    bool others = false; // the readers past those counted apart
    KelvoCutDownload latest;
};

void Write(const Report& report)
{
    const KelvoCutDownload& cut = report.latest;
    const std::string whom = "'" + cut.address + (report.others ? "' and other readers" : "'");
    if (report.count == 1)
        Log(KelvoLog::Warning, "HTTP Server: '%s' was cut short for %s after %llu of %llu bytes: %s.",
            cut.served.c_str(), whom.c_str(), static_cast<unsigned long long>(cut.sent),
            static_cast<unsigned long long>(cut.size), cut.why.c_str());
    else
        Log(KelvoLog::Warning,
            "HTTP Server: %llu more downloads were cut short for %s; the latest: '%s' after %llu of %llu bytes: %s.",
            static_cast<unsigned long long>(report.count), whom.c_str(), cut.served.c_str(),
            static_cast<unsigned long long>(cut.sent), static_cast<unsigned long long>(cut.size), cut.why.c_str());
}
} // namespace

void KelvoCutDownloads::Count(KelvoCutDownload cut, Clock::time_point now)
{
    Report report;
    {
        std::lock_guard lock(mutex_);
        // The empty key holds the readers past those counted apart.
        const bool known = readers_.count(cut.address) > 0;
        const std::string key = known || readers_.size() < kMostReaders ? cut.address : std::string();
        auto [it, fresh] = readers_.try_emplace(key);
        Reader& reader = it->second;
        ++reader.pending;
        reader.latest = std::move(cut);
        if (!fresh && now - reader.last_line < interval_)
            return;
        report = {reader.pending, key.empty(), reader.latest};
        reader.pending = 0;
        reader.last_line = now;
    }
    Write(report);
}

void KelvoCutDownloads::Flush(Clock::time_point now, bool all)
{
    std::vector<Report> reports;
    {
        std::lock_guard lock(mutex_);
        for (auto it = readers_.begin(); it != readers_.end();)
        {
            Reader& reader = it->second;
            const bool due = all || now - reader.last_line >= interval_;
            if (reader.pending > 0 && due)
            {
                reports.push_back({reader.pending, it->first.empty(), reader.latest});
                reader.pending = 0;
                reader.last_line = now;
            }
            else if (reader.pending == 0 && due)
            {
                it = readers_.erase(it);
                continue;
            }
            ++it;
        }
    }
    for (const Report& report : reports)
        Write(report);
}
