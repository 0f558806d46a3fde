// The Depot's list of one kind of item, compared with the installed folders of that kind: which
// items are installed, listed, only local, or have a newer version in the store.
#include "content/Depot.h"

#include "content/AssetPack.h"
#include "content/ConfinedFile.h"
#include "content/HTTPClient.h"
#include "content/Version.h"
#include "foundation/Globals.h"
#include "foundation/Log.h"
#include "packages/PackageConfig.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <set>
#include <stdexcept>
#include <utility>
#include <vector>

namespace fs = std::filesystem;
using json = nlohmann::json;

namespace
{
std::string FromEnvironment(const char* variable, const char* fallback)
{
    const char* value = std::getenv(variable);
    return value != nullptr && *value != '\0' ? std::string(value) : std::string(fallback);
}

// The settings are read at every use (one install reads the unpacked size three times): a bad value
// is reported the first time it is seen, and again only when it is changed to another bad value.
void WarnBadSettingOnce(const char* variable, const std::string& value, const char* expected)
{
    static std::mutex mutex;
    static std::set<std::pair<std::string, std::string>> reported;
    {
        std::lock_guard lock(mutex);
        if (!reported.emplace(variable, value).second)
            return;
    }
    Log(KelvoLog::Warning, "%s='%s' is not %s; the default applies.", variable, value.c_str(), expected);
}

KelvoDepotItem BuiltInAssetPack()
{
    KelvoDepotItem item;
    item.name = "kelvo world Default Asset Pack";
    item.author = "kelvo\u2122";
    item.size = "5.3 GB";
    item.path = "kelvo-world";
    item.image_url = KelvoDepotSettings::kDefaultImageURL;
    item.version = "1.0.0";
    item.category = "bundle-pack";
    item.description = "Built-in Assets included in kelvo world.";
    item.is_official = true;
    item.installed = true;
    item.listed = true;
    item.local_only = true;
    return item;
}

// A present key must have its type; a missing one leaves the default. The JSON library's type
// error names what was wrong.
template <typename T>
void ReadKey(const json& object, const char* key, T& out)
{
    const auto found = object.find(key);
    if (found != object.end())
        out = found->template get<T>();
}

// The installed folders of one kind, by name: what the disk says about each.
struct LocalItem
{
    std::string folder;
    KelvoVersion version;
    std::string name;
    std::string author;
    std::string image;
    std::string category;
    std::string manifest;
    // The reader's message when the manifest exists but could not be read (the rest then holds the
    // reader's defaults, which nothing uses).
    std::string unreadable;
};

std::vector<LocalItem> ScanLocalFolder(KelvoDepotFilterType filter, const std::string& folder)
{
    std::vector<LocalItem> items;
    std::error_code error;
    if (!fs::is_directory(folder, error))
        return items;
    // Sorted, so the messages come out in the same order on every run. An entry that cannot be
    // resolved is named and passed over.
    std::vector<std::string> names;
    error = ListSubFolders(folder, names, [](const fs::path& entry, const std::error_code& why) {
        Log(KelvoLog::Warning, "Folder '%s' cannot be read (%s), it will not be checked for updates.",
            entry.c_str(), why.message().c_str());
    });
    if (error)
        Log(KelvoLog::Warning, "Folder '%s' cannot be read (%s), its items will not be checked for updates.",
            folder.c_str(), error.message().c_str());
    for (const std::string& name : names)
    {
        LocalItem item;
        item.folder = name;
        const fs::path base = fs::path(folder) / name;
        if (filter == KelvoDepotFilterType::AssetPack)
        {
            item.manifest = (base / "Assets.toml").string();
            const KelvoAssetPackConfig config = ParseAssetsToml(item.manifest, true, &item.unreadable);
            item.version = ParseVersion(config.version);
            item.name = config.name;
            item.author = config.author;
            item.image = config.image;
            item.category = "bundle-pack";
        }
        else
        {
            item.manifest = (base / "Package.toml").string();
            const KelvoPackageConfig config = ParsePackageToml(name, item.manifest, true, {}, &item.unreadable);
            item.version = ParseVersion(config.version);
            item.name = config.name;
            item.author = config.author;
            item.image = config.image;
            item.category = PackageTypeName(config.type);
        }
        items.push_back(std::move(item));
    }
    return items;
}

void CompareWithDisk(KelvoDepotFilterType filter, const std::string& folder, KelvoDepotItems& items,
                     uint32_t* update_count, bool verbose, std::vector<KelvoUnreadableManifest>& unreadable)
{
    const char* type = DepotFilterTypeText(filter);
    for (const LocalItem& local : ScanLocalFolder(filter, folder))
    {
        auto found = items.find(local.folder);
        if (!local.unreadable.empty())
        {
            // The folder is there, but what it holds is unknown: no version to compare or show.
            if (found != items.end())
            {
                found->second.installed = true;
                found->second.local_only = false;
            }
            unreadable.push_back({local.folder, local.manifest, local.unreadable});
            continue;
        }
        if (found == items.end())
        {
            KelvoDepotItem item;
            item.name = local.name;
            item.author = local.author;
            item.image_url = local.image;
            item.path = local.folder;
            item.size = "soon\u2122 MB";
            item.version = local.version.text;
            item.category = local.category;
            item.is_package = filter == KelvoDepotFilterType::Package;
            item.installed = true;
            item.local_only = true;
            items.emplace(local.folder, std::move(item));
            if (verbose)
                Log(KelvoLog::Verbose,
                    "Found the %s '%s' but either it is not owned by you or it is local only - ignoring updates.", type,
                    local.folder.c_str());
            continue;
        }
        KelvoDepotItem& item = found->second;
        item.installed = true;
        item.local_only = false;
        const KelvoVersion remote = ParseVersion(item.version);
        const int32_t compared = CompareVersions(local.version, remote, true);
        item.update_available = compared == 0;
        if (item.update_available && update_count != nullptr)
            ++*update_count;
        if (!verbose)
            continue;
        if (compared == 0)
            Log(KelvoLog::Warning,
                "An update for the %s '%s' is available! Version local '%s' -> remote '%s'! Clients will download the "
                "files directly and individually from the server!",
                type, local.folder.c_str(), local.version.text.c_str(), LogText(item.version).c_str());
        else if (compared == 1)
            Log(KelvoLog::Verbose, "Found '%s'! Version '%s' - up to date!.", local.folder.c_str(),
                local.version.text.c_str());
        else
            Log(KelvoLog::Warning,
                "Using a newer version for '%s'! Version local '%s' -> remote '%s'! Clients will download the files "
                "directly and individually from the server!",
                local.folder.c_str(), local.version.text.c_str(), LogText(item.version).c_str());
    }
}
} // namespace

namespace KelvoDepotSettings
{
std::string ListURL(KelvoDepotFilterType filter)
{
    return filter == KelvoDepotFilterType::Package
               ? FromEnvironment("KELVO_DEPOT_PACKAGES_URL", kDefaultPackagesURL)
               : FromEnvironment("KELVO_DEPOT_ASSETS_URL", kDefaultAssetsURL);
}

std::string ReleasesURL()
{
    return FromEnvironment("KELVO_RELEASES_URL", kDefaultReleasesURL);
}

void ApplyTrustedAuthorities()
{
    const std::string file = FromEnvironment("KELVO_CA_FILE", "");
    if (!file.empty())
        KelvoHTTP::SetTrustedCAFile(file);
}

std::optional<uint64_t> ParseSize(const std::string& text)
{
    uint64_t value = 0;
    size_t at = 0;
    for (; at < text.size() && text[at] >= '0' && text[at] <= '9'; ++at)
    {
        const uint64_t digit = static_cast<uint64_t>(text[at] - '0');
        if (value > (UINT64_MAX - digit) / 10)
            return std::nullopt;
        value = value * 10 + digit;
    }
    if (at == 0)
        return std::nullopt;
    int shift = 0;
    if (at < text.size())
    {
        switch (text[at])
        {
        case 'K': case 'k': shift = 10; break;
        case 'M': case 'm': shift = 20; break;
        case 'G': case 'g': shift = 30; break;
        case 'T': case 't': shift = 40; break;
        default: return std::nullopt;
        }
        ++at;
    }
    if (at != text.size() || value > (UINT64_MAX >> shift))
        return std::nullopt;
    return value << shift;
}

namespace
{
std::mutex g_StopCheckMutex;
std::function<bool()> g_StopCheck;
} // namespace

bool StopRequested()
{
    if (g_CliStopping)
        return true;
    std::function<bool()> check;
    {
        std::lock_guard lock(g_StopCheckMutex);
        check = g_StopCheck;
    }
    return check && check();
}

void SetStopCheck(std::function<bool()> check)
{
    std::lock_guard lock(g_StopCheckMutex);
    g_StopCheck = std::move(check);
}

KelvoHTTPBounds StoreBounds()
{
    KelvoHTTPBounds bounds;
    bounds.abandon = StopRequested;
    // A list or the release reply is held in memory whole: the fixed byte bound of an answer of
    // unknown size (an archive sets its own).
    bounds.max_bytes = KelvoHTTPBounds::kDefaultMaxBytes;
    bounds.min_bytes_per_second = 16 * 1024;
    if (const std::string text = FromEnvironment(kStallSecondsVariable, ""); !text.empty())
    {
        char* end = nullptr;
        const double seconds = std::strtod(text.c_str(), &end);
        if (end != text.c_str() && *end == '\0' && seconds > 0 && seconds <= 86400)
            bounds.stall = std::chrono::milliseconds(static_cast<int64_t>(seconds * 1000.0 + 0.5));
        else
            WarnBadSettingOnce(kStallSecondsVariable, text, "a number of seconds above zero");
    }
    if (const std::string text = FromEnvironment(kMinRateVariable, ""); !text.empty())
    {
        const std::optional<uint64_t> rate = ParseSize(text);
        if (rate && *rate > 0)
            bounds.min_bytes_per_second = *rate;
        else
            WarnBadSettingOnce(kMinRateVariable, text, "a size per second (such as 4096, 16K or 1M)");
    }
    // A store far away may take a while to connect and shake hands, though never longer than it
    // may stay silent.
    bounds.connect = std::min<std::chrono::milliseconds>(std::chrono::seconds(10), bounds.stall);
    return bounds;
}

std::optional<uint64_t> MaxUnpackedSize()
{
    const std::string text = FromEnvironment(kMaxUnpackedSizeVariable, "");
    if (text.empty())
        return std::nullopt;
    const std::optional<uint64_t> size = ParseSize(text);
    if (!size || *size == 0)
    {
        WarnBadSettingOnce(kMaxUnpackedSizeVariable, text, "a size (such as 4096, 512M or 2G)");
        return std::nullopt;
    }
    return size;
}
} // namespace KelvoDepotSettings

void ReadDepotList(const json& list, KelvoDepotFilterType filter, KelvoDepotItems& items)
{
    if (!list.is_array() && !list.is_object())
        throw std::runtime_error(std::string("the list is a JSON ") + list.type_name() + ", not an array");
    for (const json& element : list)
    {
        if (!element.is_object())
            throw std::runtime_error(std::string("an item is a JSON ") + element.type_name() + ", not an object");
        KelvoDepotItem item;
        ReadKey(element, "name", item.name);
        ReadKey(element, "author", item.author);
        ReadKey(element, "size", item.size);
        ReadKey(element, "path", item.path);
        ReadKey(element, "download_url", item.download_url);
        ReadKey(element, "image_url", item.image_url);
        ReadKey(element, "version", item.version);
        ReadKey(element, "category", item.category);
        ReadKey(element, "packages_requirements", item.packages_requirements);
        ReadKey(element, "assets_requirements", item.assets_requirements);
        ReadKey(element, "is_official", item.is_official);
        item.number_3 = 5;
        item.number_4 = 1;
        item.listed = true;
        item.is_package = filter == KelvoDepotFilterType::Package;
        // The first entry of a path wins (and the built-in asset pack is never replaced).
        const std::string key = item.path;
        items.emplace(key, std::move(item));
    }
}

KelvoDepotItems CheckDepotUpdates(KelvoDepotFilterType filter, const std::string& folder, uint32_t* update_count,
                                  bool verbose, bool* reached, std::vector<KelvoUnreadableManifest>* unreadable)
{
    const char* type = DepotFilterTypeText(filter);
    if (reached != nullptr)
        *reached = false;
    if (unreadable != nullptr)
        unreadable->clear();
    if (verbose)
        Log(KelvoLog::Verbose, "Checking local installed %s for updates...", type);

    KelvoDepotItems base;
    if (filter == KelvoDepotFilterType::AssetPack)
        base.emplace("kelvo-world", BuiltInAssetPack());

    // Whatever goes wrong below (a refused request, a list of the wrong shape, a version text that
    // does not read, a folder that cannot be listed) counts as a store that could not be reached
    // for this run: the counter is only touched once everything has been read.
    try
    {
        const auto [host, path] = KelvoHTTP::SplitURL(KelvoDepotSettings::ListURL(filter));
        const KelvoHTTPBounds bounds = KelvoDepotSettings::StoreBounds();
        const json list = KelvoHTTP::Run(host, path, "GET", json(), KelvoHTTPHeaders(), &bounds);
        if (list.empty())
        {
            // A list the stop abandoned says nothing about the store: the request's own line
            // names it, and no verdict on the store follows.
            if (!KelvoDepotSettings::StopRequested())
                Log(KelvoLog::Error, "Failed to retrieve Depot %s List!", type);
            return base;
        }
        KelvoDepotItems items = base;
        ReadDepotList(list, filter, items);
        uint32_t updates = 0;
        std::vector<KelvoUnreadableManifest> unread;
        CompareWithDisk(filter, folder, items, &updates, verbose, unread);
        if (update_count != nullptr)
            *update_count += updates;
        if (unreadable != nullptr)
            *unreadable = std::move(unread);
        if (reached != nullptr)
            *reached = true;
        return items;
    }
    catch (const std::exception& error)
    {
        Log(KelvoLog::Error, "The Depot %s List could not be read: %s", type, error.what());
        Log(KelvoLog::Error, "Failed to retrieve Depot %s List!", type);
        return base;
    }
}

KelvoDepotItems CheckDepotUpdates(KelvoDepotFilterType filter, const std::string& folder, uint32_t* update_count,
                                  bool verbose)
{
    return CheckDepotUpdates(filter, folder, update_count, verbose, nullptr);
}
