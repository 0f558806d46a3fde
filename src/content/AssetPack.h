// Asset packs: the Assets.toml record and its file cycle, the store of loaded packs, the walk that
// lists a pack's files for clients and the .cache files kept beside large files.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "content/FileHashCache.h"
#include "foundation/FileRequirement.h"

// Asset key to asset path, ordered by the key's bytes so listings and rewritten files are sorted.
using KelvoAssetMap = std::map<std::string, std::string>;

// The description of one asset pack (its Assets.toml).
struct KelvoAssetPackConfig
{
    std::string name;
    std::string folder; // taken from the file's location, never stored in the file
    std::string unreal_folder;
    std::string author;
    std::string version = "0.0.1";
    std::string image;
    KelvoAssetMap maps;
    KelvoAssetMap static_meshes;
    KelvoAssetMap skeletal_meshes;
    KelvoAssetMap sounds;
    KelvoAssetMap animations;
    KelvoAssetMap particles;
    KelvoAssetMap materials;
    KelvoAssetMap others;
};

// One loaded pack; config comes first so a pack can be handed out as its configuration.
struct KelvoAssetPack
{
    KelvoAssetPackConfig config;
    std::string folder;
    std::vector<KelvoFileRequirement> cached_files;
    // The state of each listed file when it was hashed (same order as cached_files): a file served
    // in another state no longer has the listed hash.
    std::vector<KelvoFileStamp> cached_stamps;
    // Whether the files were walked and hashed (not a pack clients take from the Depot).
    bool walked = false;
    KelvoFileHashCache file_hashes;
    // The lines the last listing gave for what it left out: a relist names only what is new.
    std::set<std::string> named_left_out;

    explicit KelvoAssetPack(const std::string& folder_name);

    // Assets/<folder>/Assets.toml
    std::string AssetsTomlPath() const;
    // Writes the template of config (escaped, temporary file + rename); only while a server runs.
    void WriteAssetsToml();
    // Creates the file when missing, reads it into config and rewrites it; throws when refused.
    void ReadAssetsToml();
    // Appends owner\path, hash and size of every cached file; adds the sizes to total.
    void AppendCachedFileRequirements(std::vector<std::string>& paths, std::vector<uint32_t>& hashes,
                                      std::vector<uint32_t>& sizes, uint64_t& total) const;
};

// "Assets": the asset root folder, relative to the working directory.
extern std::string g_AssetsFolder;
// Loaded packs by folder name, in name order (a stable order for the rules and the requirements).
// Changed and read on the main thread only.
extern std::map<std::string, std::unique_ptr<KelvoAssetPack>> g_AssetPacks;

// Whether a server object exists: Assets.toml is written, files are hashed and the requirements
// are flagged only then. The server's start-up sets it; the command-line tool leaves it off.
void SetContentServerPresent(bool present);
bool IsContentServerPresent();

// Reads an Assets.toml. Not quiet: reports problems and throws std::runtime_error when the file is
// refused (unreadable, not TOML, [asset_pack] or [assets] missing). Quiet: never logs nor throws;
// when `unreadable` is given it receives the reader's message for a file that exists but was
// refused, and stays empty otherwise (a missing file reads as the defaults).
KelvoAssetPackConfig ParseAssetsToml(const std::string& path, bool quiet, std::string* unreadable = nullptr);
// The file text of the fixed template; values are written as escaped TOML strings.
std::string FormatAssetsToml(const KelvoAssetPackConfig& config);

// Loads the pack of that folder unless loaded; true when it is loaded afterwards.
bool LoadAssetPack(const std::string& name, const std::string& requester);
// "kelvo-world" and "KelvoWorld" give the built-in pack; other names the loaded pack or null.
const KelvoAssetPackConfig* FindAssetPack(const std::string& name);
// Reads Assets.toml and lists (and hashes) the pack's files; throws what the read or walk throws.
void LoadAndCacheAssetPack(KelvoAssetPack& pack);
// Walks a loaded pack's folder again and lists its files as the load did, reading only those whose
// stamp changed since they were hashed, so a file edited while the server runs is listed with the
// hash of its new bytes. What it cannot read (a sub-folder, the pack's folder itself) is left out
// and named once, not at every relist.
// Returns the number of entries added, removed or changed.
size_t RelistAssetPackFiles(KelvoAssetPack& pack);
// Any thread: asks the next requirements rebuild to relist every walked pack first, and flags the
// requirements. False when a relist was already asked for and has not run yet.
bool RequestAssetPackRelist();
// Main thread: whether a relist was asked for since the last call; clears the request.
bool TakeAssetPackRelistRequest();
// Keeps <path>.cache holding the 4-byte little-endian hash for files over 16384 bytes. The cache's
// folder is reached beneath `folder` (the pack; empty: the file's own folder) through the folder's
// descriptor, following no link on the way, and the cache is read only as a small regular file.
// An unchanged cache is left as it is; a changed one is written in place when the name holds a
// regular file of its own, else (a link, a FIFO, a device, a file with other names) replaced by a
// new file renamed over the name, so nothing is written through a link or into a device. No sync:
// a lost cache is computed again.
void UpdateCacheFile(const std::string& path, uint32_t hash, uint64_t size, const std::string& folder = {});
// Folder names of the loaded packs joined by ",".
std::string JoinLoadedAssetPackNames();
// Empties the store (client side); flags the requirements while a server exists.
void UnloadAllAssetPacks();

// Files of this size or more are not listed: clients receive sizes as 32-bit values.
inline constexpr uint64_t kMaxListedFileSize = 4294967296ull;
// Files above this size get a .cache file.
inline constexpr uint64_t kCacheFileThreshold = 16384;
