// The store of loaded asset packs, the walk that lists (and hashes) a pack's files for clients and
// the .cache files written beside large files.
#include "content/AssetPack.h"

#include "content/ConfinedFile.h"
#include "content/ContentLoading.h"
#include "content/DefaultAssetPack.h"
#include "content/DepotItem.h"
#include "content/Requirements.h"
#include "foundation/Log.h"
#include "foundation/ServerConfig.h"
#include "foundation/Utils.h"

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <set>
#include <system_error>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <unordered_map>

namespace fs = std::filesystem;

std::string g_AssetsFolder = "Assets";
std::map<std::string, std::unique_ptr<KelvoAssetPack>> g_AssetPacks;

namespace
{
std::atomic<bool> g_ContentServerPresent{false};
std::atomic<bool> g_RelistRequested{false};

// With --auto_download a server fetches a missing pack from the Depot before giving up on it.
bool InstallMissingAssetPack(const std::string& name)
{
    const auto& install = ContentSeams().install_from_depot;
    if (!ServerConfig.auto_download || !IsContentServerPresent() || !install)
        return false;
    std::error_code error;
    return install(KelvoDepotFilterType::AssetPack, name) && fs::is_directory(g_AssetsFolder + "/" + name, error);
}

bool EndsWith(const std::string& text, const std::string& suffix)
{
    return text.size() >= suffix.size() && text.compare(text.size() - suffix.size(), suffix.size(), suffix) == 0;
}

// A .cache file's temporary copy, left behind when the process died between its write and the
// rename: the server's own note, never a file of the pack.
bool IsCacheTempCopy(const std::string& name)
{
    const size_t at = name.rfind(".cache.");
    return at != std::string::npos && IsTempCopyOf(name, name.substr(0, at + 6));
}

// A .cache file holds 4 bytes; one far larger is no cache file and is not read.
constexpr uint64_t kCacheFileBound = 4096;
} // namespace

void SetContentServerPresent(bool present)
{
    g_ContentServerPresent = present;
}

bool IsContentServerPresent()
{
    return g_ContentServerPresent;
}

const KelvoAssetPackConfig* FindAssetPack(const std::string& name)
{
    if (name == "kelvo-world" || name == "KelvoWorld")
        return &DefaultAssetPack();
    auto found = g_AssetPacks.find(name);
    return found == g_AssetPacks.end() ? nullptr : &found->second->config;
}

bool LoadAssetPack(const std::string& name, const std::string& requester)
{
    std::error_code error;
    fs::create_directories(g_AssetsFolder, error);
    if (error)
    {
        Log(KelvoLog::Error, "Failed to create the folder '%s' (%s)! Asset Pack '%s' will not be loaded.",
            g_AssetsFolder.c_str(), error.message().c_str(), name.c_str());
        return false;
    }
    if (name.empty())
        return false;
    if (FindAssetPack(name))
    {
        Log(KelvoLog::Verbose, "Asset Pack '%s' already loaded, skipping.", name.c_str());
        return true;
    }
    // A name becomes a folder path below: one that could leave the assets folder never gets that far.
    if (!IsSafeFolderName(name))
    {
        Log(KelvoLog::Error, "Asset Pack '%s' has a folder name that is not safe as a path! It will not be loaded.",
            name.c_str());
        return false;
    }
    if (!fs::exists(g_AssetsFolder + "/" + name, error) && !InstallMissingAssetPack(name))
    {
        Log(KelvoLog::Error, "Asset Pack '%s' not found, required by '%s'.", name.c_str(), requester.c_str());
        return false;
    }
    // Existing folders such as "My_Pack" keep loading; the owner is told to rename them.
    if (!IsValidName(name))
        Log(KelvoLog::Warning,
            "Asset Pack '%s' contains an invalid folder name! Please fix it otherwise it will stop working in future "
            "updates! It can contain only lowercase alphanumeric, '-' and max 64 characters.",
            name.c_str());
    // Copies left by a process that died between writing Assets.toml's temporary copy and the rename.
    RemoveStaleTempCopies(g_AssetsFolder + "/" + name, {"Assets.toml", "Assets.toml.bak"});
    auto& slot = g_AssetPacks[name];
    slot = std::make_unique<KelvoAssetPack>(name);
    try
    {
        LoadAndCacheAssetPack(*slot);
        return true;
    }
    catch (...)
    {
        g_AssetPacks.erase(name);
        return false;
    }
}

namespace
{
// Walks the pack's folder and lists the files clients need, in path order, hashing those its hash
// cache cannot vouch for. Throws what the folder walk throws, before the pack is changed. On a
// relist only the files read again get their .cache rewritten and a line. Returns the number of
// entries added, removed or changed against the earlier listing.
// The server's own copies of the pack's manifest (the kept texts before a rewrite, and the
// temporary files of its writes) are no part of the pack a client needs.
bool IsManifestCopy(const fs::path& root, const fs::path& file)
{
    if (file.parent_path() != root)
        return false;
    const std::string name = file.filename().string();
    return name.rfind("Assets.toml.bak", 0) == 0 || IsTempCopyOf(name, "Assets.toml");
}

// Removes a .cache's temporary copy that a kill left, reached beneath the pack's folder, and only
// when it is a regular file: whatever else has such a name stays as it is.
void RemoveLeftoverCacheCopy(const fs::path& root, const fs::path& file)
{
    std::string error;
    const std::string below = file.parent_path().lexically_relative(root).generic_string();
    const int dir = OpenFolderBeneath(root.string(), below, error);
    if (dir < 0)
        return;
    const std::string name = file.filename().string();
    struct stat info
    {
    };
    if (::fstatat(dir, name.c_str(), &info, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(info.st_mode) &&
        ::unlinkat(dir, name.c_str(), 0) == 0)
        Log(KelvoLog::Verbose, "Removed '%s', a temporary copy of a .cache file left behind.", file.c_str());
    ::close(dir);
}

size_t ListPackFiles(KelvoAssetPack& pack, bool relist)
{
    const fs::path root = fs::path(g_AssetsFolder) / pack.folder;
    // What the listing leaves out is named once: a relist names only what the one before it did
    // not, so an entry that stays unreadable costs one line, not one at every relist.
    std::set<std::string> named;
    const auto name = [&](const std::string& line) {
        if (named.insert(line).second && (!relist || pack.named_left_out.count(line) == 0))
            Log(KelvoLog::Warning, "%s", line.c_str());
    };
    // Files listed before, by their path below the pack: a folder that took the place of one is
    // named, not walked in silence.
    std::set<std::string> listed_before;
    for (const KelvoFileRequirement& file : pack.cached_files)
    {
        std::string path = file.owner + "\\" + file.path;
        std::replace(path.begin(), path.end(), '\\', '/');
        listed_before.insert(path);
    }
    const RealFolder real(root);
    // Listings are sorted so the requirement lists come out the same on every run.
    std::vector<fs::path> files;
    const std::error_code failed = WalkFolder(
        root,
        [&](const fs::directory_entry& entry) {
            // The walk does not enter linked folders; a link to a folder of the pack is not needed
            // (its files are listed where they are) and one that leads out of the pack is not its own.
            std::error_code kind_error;
            const bool link = entry.is_symlink(kind_error);
            if (entry.is_directory(kind_error))
            {
                if (link)
                    name("Asset folder '" + entry.path().string() + "' " +
                         (real.Holds(entry) ? "is a link" : "leads outside its Asset Pack") +
                         ", it will not be listed.");
                else if (listed_before.count((fs::path(pack.folder) / entry.path().lexically_relative(root))
                                                 .generic_string()) != 0)
                    name("Asset file '" + entry.path().string() + "' is a folder now, it will not be listed.");
                return;
            }
            // The server's own leftovers are no file of the pack: a kill between a .cache's write and
            // its rename leaves one, which goes now.
            if (IsCacheTempCopy(entry.path().filename().string()))
            {
                if (!link)
                    RemoveLeftoverCacheCopy(root, entry.path());
                return;
            }
            // A FIFO, a device or a link that leads nowhere is no file a client can be sent.
            if (!entry.is_regular_file(kind_error))
            {
                name("Asset file '" + entry.path().string() +
                     "' is not a regular file, it will not be listed.");
                return;
            }
            // Clients get the pack's own files: a link that leads out of it is not one.
            if (!real.Holds(entry))
            {
                name("Asset file '" + entry.path().string() + "' leads outside its Asset Pack, it will not be listed.");
                return;
            }
            files.push_back(entry.path());
        },
        [&](const fs::path& folder, const std::error_code& error) {
            name("Asset folder '" + folder.string() + "' cannot be read (" + error.message() +
                 "), its files will not be listed.");
        });
    if (failed && !relist)
        throw fs::filesystem_error("cannot list the Asset Pack's folder", root, failed);
    // A pack whose folder became unreadable while the server runs offers nothing it cannot serve:
    // its listing is emptied, so the joins that follow do not ask for files that would be refused.
    if (failed)
        name("Asset Pack '" + pack.folder + "' cannot be read (" + failed.message() +
             "), its files will not be listed until it can.");
    pack.named_left_out = std::move(named);
    std::sort(files.begin(), files.end());

    // A map's server side (its Server folder, or a map that is a single script) runs only on the
    // server: it is never listed for clients, and so never served.
    std::vector<std::string> map_server_prefixes;
    std::vector<std::string> map_scripts;
    for (const auto& [key, map_path] : pack.config.maps)
    {
        std::string path = map_path;
        std::replace(path.begin(), path.end(), '\\', '/');
        while (!path.empty() && path.back() == '/')
            path.pop_back();
        if (path.empty())
            continue;
        map_server_prefixes.push_back(path + "/Server/");
        map_scripts.push_back(path + ".lua");
    }

    std::vector<KelvoFileRequirement> listed;
    std::vector<KelvoFileStamp> stamps;
    for (const fs::path& file : files)
    {
        const std::string extension = file.extension().string();
        if (extension == ".exe" || extension == ".bat" || extension == ".cache" || IsManifestCopy(root, file))
            continue;
        const std::string relative = file.lexically_relative(root).generic_string();
        // Dot files and folders below the top level (version-control folders and the like).
        if (relative.find("/.") != std::string::npos)
            continue;
        if (std::find(map_scripts.begin(), map_scripts.end(), relative) != map_scripts.end() ||
            std::any_of(map_server_prefixes.begin(), map_server_prefixes.end(),
                        [&](const std::string& prefix) { return relative.rfind(prefix, 0) == 0; }))
            continue;
        const std::string full = file.string();
        // Sizes travel to clients as 32 bits: a larger file would be announced with a wrong size.
        std::error_code size_error;
        const uint64_t disk_size = fs::file_size(file, size_error);
        if (!size_error && disk_size >= kMaxListedFileSize)
        {
            Log(KelvoLog::Warning, "Asset file '%s' is too large (%s) to be sent to clients, it will not be listed.",
                full.c_str(), FormatBytes(disk_size).c_str());
            continue;
        }
        const std::optional<KelvoFileHashCache::Result> hashed = pack.file_hashes.Hash(full);
        if (!hashed)
        {
            Log(KelvoLog::Warning, "Failed to read asset file '%s', it will not be listed.", full.c_str());
            continue;
        }
        if (hashed->size >= kMaxListedFileSize)
            continue;
        KelvoFileRequirement entry;
        entry.hash = hashed->hash;
        entry.path = file.filename().string();
        entry.owner = pack.folder;
        const fs::path parent = fs::path(relative).parent_path();
        for (const fs::path& part : parent)
        {
            entry.owner += '\\';
            entry.owner += part.string();
        }
        entry.kind = 1;
        entry.size = hashed->size;
        if (!relist || hashed->read)
        {
            UpdateCacheFile(full, entry.hash, entry.size, root.string());
            Log(KelvoLog::Verbose, "Asset file found '%s\\%s' (hash %lu - %s).", entry.owner.c_str(),
                entry.path.c_str(), static_cast<unsigned long>(entry.hash), FormatBytes(entry.size).c_str());
        }
        listed.push_back(std::move(entry));
        stamps.push_back(hashed->stamp);
    }
    pack.file_hashes.DropUnvisited();

    std::unordered_map<std::string, const KelvoFileRequirement*> before;
    for (const KelvoFileRequirement& file : pack.cached_files)
        before.emplace(file.owner + "\\" + file.path, &file);
    size_t changed = 0;
    for (const KelvoFileRequirement& file : listed)
    {
        auto found = before.find(file.owner + "\\" + file.path);
        if (found == before.end() || found->second->hash != file.hash || found->second->size != file.size)
            ++changed;
        if (found != before.end())
            before.erase(found);
    }
    changed += before.size();
    pack.cached_files = std::move(listed);
    pack.cached_stamps = std::move(stamps);
    return changed;
}
} // namespace

void LoadAndCacheAssetPack(KelvoAssetPack& pack)
{
    pack.ReadAssetsToml();
    if (!IsContentServerPresent())
    {
        Log(KelvoLog::Display, "Asset Pack '%s' (%s) loaded.", pack.folder.c_str(), pack.config.version.c_str());
        return;
    }
    auto depot = g_DepotAssetPacks.find(pack.folder);
    if (depot != g_DepotAssetPacks.end() && !depot->second.local_only && depot->second.version == pack.config.version)
    {
        Log(KelvoLog::Display, "Asset Pack '%s' (%s) loaded.", pack.folder.c_str(), pack.config.version.c_str());
        return;
    }
    Log(KelvoLog::Debug, "Loading and Caching local Asset Pack '%s'...", pack.folder.c_str());
    try
    {
        ListPackFiles(pack, false);
    }
    catch (const std::exception& error)
    {
        // A folder of the pack that cannot be walked (no permission, gone during the walk).
        Log(KelvoLog::Error, "Asset Pack '%s' could not be listed (%s); it will not be loaded.", pack.folder.c_str(),
            error.what());
        throw;
    }
    pack.walked = true;
    uint64_t total = 0;
    for (const KelvoFileRequirement& file : pack.cached_files)
        total += file.size;
    Log(KelvoLog::Display, "Asset Pack '%s' loaded (%d files - %s).", pack.folder.c_str(),
        static_cast<int>(pack.cached_files.size()), FormatBytes(total).c_str());
}

size_t RelistAssetPackFiles(KelvoAssetPack& pack)
{
    if (!pack.walked)
        return 0;
    size_t changed = 0;
    try
    {
        changed = ListPackFiles(pack, true);
    }
    catch (const std::exception& error)
    {
        Log(KelvoLog::Warning, "Asset Pack '%s' could not be listed again (%s); clients keep its earlier listing.",
            pack.folder.c_str(), error.what());
        return 0;
    }
    if (changed > 0)
        Log(KelvoLog::Display, "Asset Pack '%s' changed on disk: %d listed files are new, changed or gone.",
            pack.folder.c_str(), static_cast<int>(changed));
    return changed;
}

bool RequestAssetPackRelist()
{
    const bool first = !g_RelistRequested.exchange(true);
    g_RequirementsDirty = true;
    return first;
}

bool TakeAssetPackRelistRequest()
{
    return g_RelistRequested.exchange(false);
}

void UpdateCacheFile(const std::string& path, uint32_t hash, uint64_t size, const std::string& folder)
{
    if (size <= kCacheFileThreshold)
        return;
    if (EndsWith(path, ".toml"))
    {
        Log(KelvoLog::Verbose, "Ignoring file '%s' for cache.", path.c_str());
        return;
    }
    const fs::path cache(path + ".cache");
    const fs::path cache_folder = cache.parent_path().empty() ? fs::path(".") : cache.parent_path();
    const fs::path root = folder.empty() ? cache_folder : fs::path(folder);
    // Reached beneath the pack's folder, never through a link: a folder of the pack swapped for a
    // link to elsewhere, even between a look and the write, takes nothing outside.
    const fs::path below = cache_folder.lexically_relative(root);
    std::string error;
    const int dir = below.empty() || *below.begin() == ".."
                        ? -1
                        : OpenFolderBeneath(root.string(), below.generic_string(), error);
    if (dir < 0)
    {
        Log(KelvoLog::Error,
            "Failed to update cache file '%s' (hash %lu). Reason: its folder leads outside '%s'%s%s%s.", path.c_str(),
            static_cast<unsigned long>(hash), root.c_str(), error.empty() ? "" : " (", error.c_str(),
            error.empty() ? "" : ")");
        return;
    }
    const std::string name = cache.filename().string();
    const std::string bytes{static_cast<char>(hash), static_cast<char>(hash >> 8), static_cast<char>(hash >> 16),
                            static_cast<char>(hash >> 24)};
    // Read only as a small regular file of its own name: a FIFO, a device or a link in its place is
    // neither read nor written through, but replaced below.
    std::string old;
    std::string why;
    PersonFileState state;
    if (const int fd = OpenPersonFileAt(dir, name, false, kCacheFileBound, state, why); fd >= 0)
    {
        if (!ReadFromDescriptor(fd, kCacheFileBound, old, why))
            state = PersonFileState::Refused;
        ::close(fd);
    }
    if (state == PersonFileState::Read && old == bytes)
    {
        ::close(dir);
        return;
    }
    if (state == PersonFileState::Read && old.size() >= 4)
    {
        const auto* b = reinterpret_cast<const unsigned char*>(old.data());
        const uint32_t old_hash = b[0] | (b[1] << 8) | (b[2] << 16) | (static_cast<uint32_t>(b[3]) << 24);
        Log(KelvoLog::Verbose, "Updating cached file '%s' (hash %lu => %lu).", path.c_str(),
            static_cast<unsigned long>(old_hash), static_cast<unsigned long>(hash));
    }
    else if (state == PersonFileState::Refused)
        Log(KelvoLog::Warning, "Cache file '%s' cannot be read (%s); it is replaced.", cache.c_str(), why.c_str());
    // A lost or stale cache is computed again at the next listing: no sync.
    const bool written = WriteRecomputableFileAt(dir, name, bytes, 0644, error);
    ::close(dir);
    if (!written)
        Log(KelvoLog::Error, "Failed to update cache file '%s' (hash %lu). Reason: %s.", path.c_str(),
            static_cast<unsigned long>(hash), error.c_str());
}

void KelvoAssetPack::AppendCachedFileRequirements(std::vector<std::string>& paths, std::vector<uint32_t>& hashes,
                                                  std::vector<uint32_t>& sizes, uint64_t& total) const
{
    for (const KelvoFileRequirement& file : cached_files)
    {
        paths.push_back(file.owner + "\\" + file.path);
        hashes.push_back(file.hash);
        sizes.push_back(static_cast<uint32_t>(file.size));
        total += file.size;
    }
}

std::string JoinLoadedAssetPackNames()
{
    std::string names;
    for (const auto& [name, pack] : g_AssetPacks)
    {
        if (!names.empty())
            names += ",";
        names += name;
    }
    return names;
}

void UnloadAllAssetPacks()
{
    g_AssetPacks.clear();
    if (IsContentServerPresent())
        g_RequirementsDirty = true;
}
