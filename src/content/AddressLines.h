// Lines that outside peers can cause, counted per peer address: a peer that causes them in a burst
// gets a line at once and then one every few seconds with the count, however many connections it
// opens. The file server's cut downloads and refused requests are counted this way.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

// Shared by the server's event loops. The first line of an address that had no line for `interval`
// is written at once; the ones after it within the interval are counted, and the count goes out in
// one line (with the latest) once the interval since the address's last line has passed: at the
// address's next line or at the next Flush, whichever comes first. Flush(all) at the stop writes
// every count still held, so nothing goes uncounted. `Latest` is what a line is made from.
template <typename Latest> class KelvoAddressLines
{
public:
    using Clock = std::chrono::steady_clock;
    // Writes one report: `count` lines stand behind it (1: the latest line itself); `others` when
    // the address is one past those counted apart, whose lines are counted together.
    using Writer = void (*)(uint64_t count, bool others, const Latest& latest);
    // Addresses counted apart; a line from any further address is counted with the other ones.
    static constexpr size_t kMostAddresses = 4096;

    KelvoAddressLines(std::chrono::milliseconds interval, Writer write) : interval_(interval), write_(write) {}
    ~KelvoAddressLines() { Flush(Clock::now(), true); }
    KelvoAddressLines(const KelvoAddressLines&) = delete;
    KelvoAddressLines& operator=(const KelvoAddressLines&) = delete;

    void Count(const std::string& address, Latest latest, Clock::time_point now)
    {
        Report report;
        {
            std::lock_guard lock(mutex_);
            // The empty key holds the addresses past those counted apart.
            const bool known = addresses_.count(address) > 0;
            const std::string key = known || addresses_.size() < kMostAddresses ? address : std::string();
            auto [it, fresh] = addresses_.try_emplace(key);
            Entry& entry = it->second;
            ++entry.pending;
            entry.latest = std::move(latest);
            if (!fresh && now - entry.last_line < interval_)
                return;
            report = {entry.pending, key.empty(), entry.latest};
            entry.pending = 0;
            entry.last_line = now;
        }
        write_(report.count, report.others, report.latest);
    }

    // Writes the counts whose interval has passed (every count with `all`) and forgets the
    // addresses with nothing counted and no line within the interval, so memory follows recent
    // lines only.
    void Flush(Clock::time_point now, bool all)
    {
        std::vector<Report> reports;
        {
            std::lock_guard lock(mutex_);
            for (auto it = addresses_.begin(); it != addresses_.end();)
            {
                Entry& entry = it->second;
                const bool due = all || now - entry.last_line >= interval_;
                if (entry.pending > 0 && due)
                {
                    reports.push_back({entry.pending, it->first.empty(), entry.latest});
                    entry.pending = 0;
                    entry.last_line = now;
                }
                else if (entry.pending == 0 && due)
                {
                    it = addresses_.erase(it);
                    continue;
                }
                ++it;
            }
        }
        for (const Report& report : reports)
            write_(report.count, report.others, report.latest);
    }

private:
    struct Entry
    {
        Clock::time_point last_line;
        uint64_t pending = 0; // lines since the last one written
        Latest latest;
    };
    struct Report
    {
        uint64_t count = 0;
        bool others = false;
        Latest latest;
    };

    const std::chrono::milliseconds interval_;
    const Writer write_;
    std::mutex mutex_; // guards addresses_; lines are written after it is let go
    std::unordered_map<std::string, Entry> addresses_;
};
