// The client requirements: collecting the eleven lists on the main thread, their byte form, and the
// snapshot that HTTP threads read without ever rebuilding it themselves.
#include "content/Requirements.h"

#include "content/AssetPack.h"
#include "content/AssetReference.h"
#include "content/DepotItem.h"
#include "foundation/Log.h"
#include "foundation/MissingHook.h"
#include "foundation/Utils.h"

#include <mutex>

// Rebuild clears this before it collects anything, so a change marked while a rebuild runs sets it
// again and the next RebuildIfDirty rebuilds once more.
std::atomic<bool> g_RequirementsDirty{false};

namespace
{
std::mutex g_HookMutex; // guards the two hooks below (set at start-up, read by the rebuild)
// The package layer fills the package lists and the host publishes the total: both are built above
// the content services, so they reach them through hooks that name themselves when missing.
struct RequirementsHooks
{
    PackageRequirementsCollector collector;
    std::function<void(uint64_t)> rebuilt;
};
// Visits each hook together with the name it is reported under, so code that fills or checks the
// hooks does not list them one by one.
template <class Visit> void ForEachHook(RequirementsHooks& h, Visit&& visit)
{
    visit(h.collector, "PackageRequirementsCollector");
    visit(h.rebuilt, "RequirementsRebuiltCallback");
}
RequirementsHooks MakeRequirementsHooks()
{
    RequirementsHooks hooks;
    SetStandIns(hooks);
    return hooks;
}
RequirementsHooks g_Hooks = MakeRequirementsHooks();
// These references point into g_Hooks, so the setters and Rebuild work on the same objects that
// UnprovidedHooksIn inspects.
PackageRequirementsCollector& g_PackageCollector = g_Hooks.collector;
std::function<void(uint64_t)>& g_RebuiltCallback = g_Hooks.rebuilt;

// Declared ahead because g_Snapshot's initialiser below calls it before its definition appears.
std::shared_ptr<const KelvoRequirementsSnapshot> MakeEmptySnapshot();

// The published snapshot. Swapped atomically as a whole; readers keep the one they loaded. Before
// the first rebuild it holds eleven empty lists, so a body is never empty.
std::shared_ptr<const KelvoRequirementsSnapshot> g_Snapshot = MakeEmptySnapshot();

// Little-endian: 0x01020304 is appended as the bytes 04 03 02 01.
void PutU32(std::string& out, uint32_t value)
{
    const char bytes[4] = {static_cast<char>(value), static_cast<char>(value >> 8), static_cast<char>(value >> 16),
                           static_cast<char>(value >> 24)};
    out.append(bytes, 4);
}

// A count, then each text as its length and its bytes: {"ab"} becomes 01 00 00 00, 02 00 00 00,
// 'a', 'b', ten bytes in all.
void PutTexts(std::string& out, const std::vector<std::string>& texts)
{
    PutU32(out, static_cast<uint32_t>(texts.size()));
    for (const std::string& text : texts)
    {
        PutU32(out, static_cast<uint32_t>(text.size()));
        out += text;
    }
}

void PutNumbers(std::string& out, const std::vector<uint32_t>& numbers)
{
    PutU32(out, static_cast<uint32_t>(numbers.size()));
    for (uint32_t number : numbers)
        PutU32(out, number);
}

// Bounded reader for ParseRequirements: every count is checked against the bytes that remain.
struct Reader
{
    const std::string& bytes;
    size_t offset = 0;
    bool ok = true;

    uint32_t U32()
    {
        // The subtraction cannot wrap because offset never passes the end. Once ok is false, every
        // later read returns 0 and changes nothing, so the remaining calls in ParseRequirements do
        // no work.
        if (!ok || bytes.size() - offset < 4)
        {
            ok = false;
            return 0;
        }
        const auto* p = reinterpret_cast<const unsigned char*>(bytes.data() + offset);
        offset += 4;
        // The last byte is widened before the shift, so a byte of 0x80 or more does not overflow
        // the promoted int.
        return p[0] | (p[1] << 8) | (p[2] << 16) | (static_cast<uint32_t>(p[3]) << 24);
    }
    void Texts(std::vector<std::string>& out)
    {
        const uint32_t count = U32();
        // Each text needs at least its four-byte length, so a count above remaining/4 cannot fit.
        // With 8 bytes left, a count of 3 fails at once instead of looping over a huge claimed
        // count.
        if (!ok || count > (bytes.size() - offset) / 4)
        {
            ok = false;
            return;
        }
        for (uint32_t i = 0; i < count && ok; ++i)
        {
            const uint32_t length = U32();
            if (!ok || length > bytes.size() - offset)
            {
                ok = false;
                return;
            }
            out.emplace_back(bytes.data() + offset, length);
            offset += length;
        }
    }
    void Numbers(std::vector<uint32_t>& out)
    {
        const uint32_t count = U32();
        // Each number takes exactly four bytes, so this check alone guarantees every U32 in the
        // loop succeeds.
        if (!ok || count > (bytes.size() - offset) / 4)
        {
            ok = false;
            return;
        }
        for (uint32_t i = 0; i < count; ++i)
            out.push_back(U32());
    }
};

// Eleven zero counts serialise to 44 bytes, so even the initial body is never empty.
std::shared_ptr<const KelvoRequirementsSnapshot> MakeEmptySnapshot()
{
    auto snapshot = std::make_shared<KelvoRequirementsSnapshot>();
    snapshot->bytes = SerializeRequirements(snapshot->lists);
    return snapshot;
}

std::string ToSlashes(std::string path)
{
    for (char& c : path)
        if (c == '\\')
            c = '/';
    return path;
}
} // namespace

// The order of the eleven lists is the wire format. ParseRequirements reads them in the same
// order, so the two must change together.
std::string SerializeRequirements(const KelvoRequirementLists& lists)
{
    std::string out;
    PutTexts(out, lists.used_assets);
    PutTexts(out, lists.depot_urls);
    PutTexts(out, lists.depot_versions);
    PutTexts(out, lists.depot_names);
    PutNumbers(out, lists.asset_hashes);
    PutNumbers(out, lists.asset_sizes);
    PutTexts(out, lists.asset_paths);
    PutNumbers(out, lists.package_hashes);
    PutNumbers(out, lists.package_sizes);
    PutTexts(out, lists.package_paths);
    PutTexts(out, lists.package_names);
    return out;
}

bool ParseRequirements(const std::string& bytes, KelvoRequirementLists& lists)
{
    // Starts from empty lists. On failure they keep whatever was read before the bad count.
    lists = {};
    Reader reader{bytes};
    reader.Texts(lists.used_assets);
    reader.Texts(lists.depot_urls);
    reader.Texts(lists.depot_versions);
    reader.Texts(lists.depot_names);
    reader.Numbers(lists.asset_hashes);
    reader.Numbers(lists.asset_sizes);
    reader.Texts(lists.asset_paths);
    reader.Numbers(lists.package_hashes);
    reader.Numbers(lists.package_sizes);
    reader.Texts(lists.package_paths);
    reader.Texts(lists.package_names);
    // Trailing bytes after the eleventh list also count as a failure.
    return reader.ok && reader.offset == bytes.size();
}

void SetPackageRequirementsCollector(PackageRequirementsCollector collector)
{
    std::lock_guard lock(g_HookMutex);
    g_PackageCollector = std::move(collector);
}

void SetRequirementsRebuiltCallback(std::function<void(uint64_t)> callback)
{
    std::lock_guard lock(g_HookMutex);
    g_RebuiltCallback = std::move(callback);
}

std::vector<std::string> UnprovidedRequirementsHooks()
{
    std::lock_guard lock(g_HookMutex);
    return UnprovidedHooksIn(g_Hooks);
}

namespace KelvoRequirements
{
std::shared_ptr<const KelvoRequirementsSnapshot> Rebuild()
{
    g_RequirementsDirty = false;
    auto snapshot = std::make_shared<KelvoRequirementsSnapshot>();
    KelvoRequirementLists& lists = snapshot->lists;
    PackageRequirementsCollector collector;
    std::function<void(uint64_t)> rebuilt;
    {
        // The hooks are copied under the lock and called outside it, so a slow collector does not
        // hold up the setters, and a hook that sets a hook does not block itself.
        std::lock_guard lock(g_HookMutex);
        collector = g_PackageCollector;
        rebuilt = g_RebuiltCallback;
    }
    if (collector)
        collector(lists);
    // A relist asked for by ReportChangedAssetFile is taken here, so the packs' files are listed
    // again before their hashes are copied.
    if (TakeAssetPackRelistRequest())
        for (const auto& [name, pack] : g_AssetPacks)
            RelistAssetPackFiles(*pack);
    for (const auto& [name, pack] : g_AssetPacks)
    {
        auto depot = g_DepotAssetPacks.find(name);
        // A pack the depot lists at the same version goes to clients as a download URL. Any other
        // pack has its files listed and served from here.
        if (depot != g_DepotAssetPacks.end() && depot->second.listed && depot->second.version == pack->config.version)
        {
            lists.depot_urls.push_back(depot->second.download_url);
            lists.depot_versions.push_back(depot->second.version);
            lists.depot_names.push_back(name);
            continue;
        }
        const size_t first = lists.asset_paths.size();
        pack->AppendCachedFileRequirements(lists.asset_paths, lists.asset_hashes, lists.asset_sizes, lists.total_size);
        for (size_t i = first; i < lists.asset_paths.size(); ++i)
        {
            std::optional<KelvoFileStamp> stamp;
            // Stamps line up by index with the files this pack just appended. Files beyond the
            // stamps get no stamp.
            if (i - first < pack->cached_stamps.size())
                stamp = pack->cached_stamps[i - first];
            // Keys use slashes, the form NormaliseRequestedFilePath gives a requested path, so a
            // lookup matches a path listed with backslashes.
            snapshot->asset_files.emplace(ToSlashes(lists.asset_paths[i]), stamp);
        }
    }
    lists.used_assets = g_UsedAssets;
    snapshot->bytes = SerializeRequirements(lists);
    // A package path without matching content is entered with a null pointer.
    for (size_t i = 0; i < lists.package_paths.size(); ++i)
        snapshot->package_files.emplace(ToSlashes(lists.package_paths[i]),
                                        i < lists.package_contents.size() ? lists.package_contents[i] : nullptr);
    std::shared_ptr<const KelvoRequirementsSnapshot> published = snapshot;
    // Published before the callback runs, so the host sees the new total only after HTTP threads
    // can load the new lists. Readers that already hold the old snapshot keep it.
    std::atomic_store(&g_Snapshot, published);
    if (rebuilt)
        rebuilt(lists.total_size);
    return published;
}

bool RebuildIfDirty()
{
    // False means the published snapshot was left as it was.
    if (!g_RequirementsDirty)
        return false;
    Rebuild();
    return true;
}

std::shared_ptr<const KelvoRequirementsSnapshot> Current()
{
    return std::atomic_load(&g_Snapshot);
}

std::string GetBytes()
{
    // Returns a copy, taken from the snapshot loaded here, so a swap during the call cannot change
    // it.
    return Current()->bytes;
}

void ReportChangedAssetFile(const std::string& relative)
{
    // Once per relist: a file downloaded by many clients at once would otherwise be reported by each.
    if (RequestAssetPackRelist())
        Log(KelvoLog::Warning,
            "Asset file '%s' changed since it was listed; the asset packs are listed again, so that the next clients "
            "are given its new hash.",
            relative.c_str());
}

// A served file whose bytes no longer hash to the listed value makes the next rebuild relist the
// packs.
void CheckServedAssetBytes(const std::string& relative, uint32_t listed_hash, const std::string& bytes)
{
    if (HashFileContent(bytes) != listed_hash)
        ReportChangedAssetFile(relative);
}

void Reset()
{
    // Publishes the 44-byte empty snapshot, clears the dirty mark and drops any pending relist
    // request, so no earlier change carries over.
    std::atomic_store(&g_Snapshot, MakeEmptySnapshot());
    g_RequirementsDirty = false;
    TakeAssetPackRelistRequest();
}
} // namespace KelvoRequirements
