// The client requirements: the eleven lists clients fetch at "/requirements", their byte form, and
// the snapshot the HTTP threads serve. Only the main thread rebuilds; HTTP threads read the last
// published snapshot, so they never see a half-built body or lists that are being changed.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "content/FileHashCache.h"

struct KelvoRequirementLists
{
    std::vector<std::string> used_assets;          // 1 asset references in use
    std::vector<std::string> depot_urls;           // 2 Depot-served packs: download URLs
    std::vector<std::string> depot_versions;       // 3                      versions
    std::vector<std::string> depot_names;          // 4                      folder names
    std::vector<uint32_t> asset_hashes;            // 5 other asset-pack files: hashes
    std::vector<uint32_t> asset_sizes;             // 6                         sizes
    std::vector<std::string> asset_paths;          // 7                         pack\relative\path
    std::vector<uint32_t> package_hashes;          // 8 package files: hashes
    std::vector<uint32_t> package_sizes;           // 9                sizes
    std::vector<std::string> package_paths;        // 10               package\relative\path
    std::vector<std::string> package_names;        // 11 packages not loaded by inclusion
    uint64_t total_size = 0;                       // summed sizes of every file clients download
    // Not sent: the bytes of each package file as its package listed them (parallel to
    // package_paths). A package file is served from here, since it need not exist under Packages/
    // by its listed name (the map package's generated Package.toml).
    std::vector<std::shared_ptr<const std::string>> package_contents;
};

// Eleven lists back to back: u32 count, then entries (u32, or u32 length + bytes), little-endian.
std::string SerializeRequirements(const KelvoRequirementLists& lists);
// The reverse, for tests and tools; false when the bytes are not a whole, well-formed list set.
bool ParseRequirements(const std::string& bytes, KelvoRequirementLists& lists);

// One published state of the requirements.
struct KelvoRequirementsSnapshot
{
    KelvoRequirementLists lists;
    std::string bytes;
    // Paths clients may fetch (over "/file" and signal 3), with '/' separators: asset files relative
    // to Assets/ with their state when they were hashed (a file served in another state no longer
    // has its listed hash; nothing: not known), package files with their listed bytes (null: read
    // from Packages/<path>).
    std::unordered_map<std::string, std::optional<KelvoFileStamp>> asset_files;
    std::unordered_map<std::string, std::shared_ptr<const std::string>> package_files;
};

// Set when the requirements are out of date; cleared by a rebuild.
extern std::atomic<bool> g_RequirementsDirty;

// Fills lists 8 to 11 from the loaded packages (and adds their sizes to the total). The package
// layer installs it; until then a rebuild reports the missing hook and lists no package file
// (null: packages contribute nothing, on purpose).
using PackageRequirementsCollector = std::function<void(KelvoRequirementLists&)>;
void SetPackageRequirementsCollector(PackageRequirementsCollector collector);
// Called after each rebuild with the total download size (the host publishes it as a rule).
void SetRequirementsRebuiltCallback(std::function<void(uint64_t total_size)> callback);
// Names of the two hooks above while they still hold their stand-ins.
std::vector<std::string> UnprovidedRequirementsHooks();

namespace KelvoRequirements
{
// Main thread: recollects every list from the asset store, the Depot list and the packages and
// publishes a new snapshot; clears the dirty flag. When a relist of the asset packs was asked for
// (RequestAssetPackRelist), the walked packs are listed again first.
std::shared_ptr<const KelvoRequirementsSnapshot> Rebuild();
// Main thread: rebuilds only when flagged dirty (the host calls it every tick). True when rebuilt.
bool RebuildIfDirty();
// Any thread: the last published snapshot (never null; empty lists before the first rebuild).
std::shared_ptr<const KelvoRequirementsSnapshot> Current();
// The requirements bytes of the current snapshot ("/requirements").
std::string GetBytes();
// Any thread: called when a listed asset file is about to be served in a state other than the one
// it was hashed in (another stamp, bytes of another hash, or gone). Logs it and asks for a relist,
// so the clients that fetch the requirements next get the new hash. Clients that already hold the
// old hash refuse the bytes themselves.
void ReportChangedAssetFile(const std::string& relative);
// The same for an asset file read whole to be sent over the game connection: reports it when the
// bytes no longer have the listed hash.
void CheckServedAssetBytes(const std::string& relative, uint32_t listed_hash, const std::string& bytes);
// Drops the published snapshot and a pending relist (tests).
void Reset();
} // namespace KelvoRequirements
