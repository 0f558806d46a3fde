// The file server's lines about bodies cut short, counted per reader address: a reader that cuts
// downloads in a burst gets a line every few seconds with the count, not a line per download.
#pragma once

#include "content/AddressLines.h"

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>

// One body that did not go out whole.
struct KelvoCutDownload
{
    std::string served; // what the body was (a file's path, or the request's path)
    std::string address;
    uint64_t sent = 0;
    uint64_t size = 0;
    std::string why;
};

// The cuts of each reader as Warnings, counted as KelvoAddressLines counts.
class KelvoCutDownloads : public KelvoAddressLines<KelvoCutDownload>
{
public:
    static constexpr size_t kMostReaders = kMostAddresses;

    explicit KelvoCutDownloads(std::chrono::milliseconds interval);
    void Count(KelvoCutDownload cut, Clock::time_point now)
    {
        const std::string address = cut.address;
        KelvoAddressLines::Count(address, std::move(cut), now);
    }
};
