// The Warning lines that report bodies cut short.
#include "content/CutDownloads.h"

#include "foundation/Log.h"

namespace
{
void Write(uint64_t count, bool others, const KelvoCutDownload& cut)
{
    const std::string whom = "'" + cut.address + (others ? "' and other readers" : "'");
    if (count == 1)
        Log(KelvoLog::Warning, "HTTP Server: '%s' was cut short for %s after %llu of %llu bytes: %s.",
            LogText(cut.served).c_str(), whom.c_str(), static_cast<unsigned long long>(cut.sent),
            static_cast<unsigned long long>(cut.size), cut.why.c_str());
    else
        Log(KelvoLog::Warning,
            "HTTP Server: %llu more downloads were cut short for %s; the latest: '%s' after %llu of %llu bytes: %s.",
            static_cast<unsigned long long>(count), whom.c_str(), LogText(cut.served).c_str(),
            static_cast<unsigned long long>(cut.sent), static_cast<unsigned long long>(cut.size), cut.why.c_str());
}
} // namespace

// Hands Write to the base as its line writer, with the interval passed through unchanged.
KelvoCutDownloads::KelvoCutDownloads(std::chrono::milliseconds interval) : KelvoAddressLines(interval, &Write) {}
