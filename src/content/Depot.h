// The Depot, the online store of packages and asset packs: its list compared with the installed
// items, and the install of one item (download of its ZIP archive, extraction, move into place).
#pragma once

#include "content/DepotItem.h"
#include "content/HTTPClient.h"

#include <cstdint>
#include <functional>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <vector>

// The stages an install reports to its callbacks.
enum class KelvoDepotStage : uint8_t
{
    None = 0,
    Downloading = 2,
    Extracting = 3,
};

using KelvoDepotProgress = std::function<bool(KelvoDepotStage, uint64_t done, uint64_t total)>;
using KelvoDepotStageDone = std::function<bool(KelvoDepotStage, bool success)>;

// Where the store answers and what its archives may unpack to. Each is read from the environment
// at every use, so an operator (or a test) points the server at another store without rebuilding:
//   KELVO_DEPOT_PACKAGES_URL, KELVO_DEPOT_ASSETS_URL  the two list endpoints (full https URLs)
//   KELVO_RELEASES_URL                                the newest-release endpoint
//   KELVO_CA_FILE                                     a PEM file of private authorities
//   KELVO_DEPOT_MAX_UNPACKED_SIZE                     what one archive may unpack to, in all: a number
//                                                     of bytes, or of KiB, MiB, GiB with a K, M, G
//                                                     suffix (default 1G)
//   KELVO_DEPOT_STALL_SECONDS                         the window of a store request's pace floor, in
//                                                     whole seconds (default 30; a fraction counts
//                                                     as a whole second); its connection, TLS
//                                                     included, may take as long, up to 10 s
//   KELVO_DEPOT_MIN_RATE                              the pace floor: a store request that moves fewer
//                                                     bytes a second over that window fails, as a
//                                                     size per second (default 16K)
namespace KelvoDepotSettings
{
inline constexpr const char* kStallSecondsVariable = "KELVO_DEPOT_STALL_SECONDS";
inline constexpr const char* kMinRateVariable = "KELVO_DEPOT_MIN_RATE";
inline constexpr const char* kDefaultPackagesURL = "https://depot.kelvo.world/api/v1/packages";
inline constexpr const char* kDefaultAssetsURL = "https://depot.kelvo.world/api/v1/assets";
inline constexpr const char* kDefaultReleasesURL =
    "https://releases.kelvo.world/repos/kelvo-world/kelvo-world-server/releases/latest";
inline constexpr const char* kDefaultImageURL = "https://depot.kelvo.world/images/kelvo-world.png";
inline constexpr const char* kMaxUnpackedSizeVariable = "KELVO_DEPOT_MAX_UNPACKED_SIZE";

std::string ListURL(KelvoDepotFilterType filter);
std::string ReleasesURL();
// Hands KELVO_CA_FILE, when set, to the HTTP client; without it the system's store is used.
void ApplyTrustedAuthorities();
// KELVO_DEPOT_MAX_UNPACKED_SIZE in bytes; nothing when it is unset. A value that is not a size
// above zero gives nothing and is reported at Warning, once per process for each such value (as
// are bad values of the other two settings read by StoreBounds).
std::optional<uint64_t> MaxUnpackedSize();
// The text form of that setting in bytes ("4096", "512M", "2G"); nothing when it is not one.
std::optional<uint64_t> ParseSize(const std::string& text);
// The bounds of every request to the store (lists, archives, releases): the two settings above,
// the fixed byte bound of an answer (an install lowers it to the archive bound), and abandoned at
// once when the tool is asked to stop (g_CliStopping) or the stop check says so.
KelvoHTTPBounds StoreBounds();
// What else abandons the store's requests (the server installs "the server is stopping"); nothing
// by default.
void SetStopCheck(std::function<bool()> check);
// Whether the store's requests are abandoned now: the tool is asked to stop or the stop check
// says so.
bool StopRequested();
} // namespace KelvoDepotSettings

// Bounds on what an archive may make the extraction write; an archive over any of them is refused
// as a whole. The sizes are checked on what the archive declares before anything is written and
// again on the bytes actually written. The defaults fit a package or an asset pack of the store;
// KELVO_DEPOT_MAX_UNPACKED_SIZE, when set, replaces the entry, total and download sizes.
struct KelvoZipLimits
{
    uint64_t max_archive_bytes = (1ull << 30) + (64ull << 20); // the download itself
    uint64_t max_entry_bytes = 1ull << 30;                      // one entry, uncompressed
    uint64_t max_total_bytes = 1ull << 30;                      // all entries, uncompressed
    uint64_t max_entries = 100000;
    // An entry may unpack to at most this many times its compressed size, once it is larger than
    // ratio_floor (small files of one repeated byte are common and harmless).
    uint64_t max_ratio = 200;
    uint64_t ratio_floor = 1ull << 20;
};
// The bounds the code sets (tests lower them here).
KelvoZipLimits& ZipLimits();
// Those bounds with the operator's KELVO_DEPOT_MAX_UNPACKED_SIZE applied: what an install uses.
KelvoZipLimits ZipLimitsInForce();

// An installed item whose manifest (Package.toml or Assets.toml) exists but could not be read. Its
// version is unknown, so it is neither compared with the store nor counted as outdated; its store
// entry, if any, is marked installed without an update.
struct KelvoUnreadableManifest
{
    std::string folder; // the item's folder name
    std::string path;   // the manifest's path
    std::string reason; // the reader's message
};

// The items of one kind that the store lists (plus the built-in asset pack for asset packs) and
// those found only on disk in `folder`, with the installed / listed / local-only / update flags.
// Each item with an update adds 1 to *update_count. Never throws: when the store cannot be reached
// or its list (or a local version text) cannot be read, the cause and "Failed to retrieve Depot %s
// List!" are logged and the result is what the store-less check gives (the built-in pack alone for
// asset packs, nothing for packages).
KelvoDepotItems CheckDepotUpdates(KelvoDepotFilterType filter, const std::string& folder, uint32_t* update_count,
                                  bool verbose);
// The same; *reached tells whether the list was fetched and read (false: the store-less result),
// and *unreadable, when given, receives the installed items whose manifest could not be read
// (none when the store was not reached, since the folder is then not looked at). Nothing is logged
// about those: the caller reports them as its command requires.
KelvoDepotItems CheckDepotUpdates(KelvoDepotFilterType filter, const std::string& folder, uint32_t* update_count,
                                  bool verbose, bool* reached,
                                  std::vector<KelvoUnreadableManifest>* unreadable = nullptr);
// Adds the items of a store list (an array of objects; the values of an object are taken as well)
// to items, keeping the entry already present for a path. Throws on an element that is not an
// object or a present key of the wrong type.
void ReadDepotList(const nlohmann::json& list, KelvoDepotFilterType filter, KelvoDepotItems& items);

namespace KelvoDepot
{
// Downloads the archive into root + K + ".downloads/", extracts it and puts it in place of
// root + K + name (K "Packages/" or "Assets/"). True only when the new folder is in place. The
// archive and the temporary folder are removed afterwards either way; the old folder stays until
// the new one is complete. `name` must pass IsValidName and `url` must be https.
bool Install(KelvoDepotFilterType filter, const std::string& name, const std::string& url,
             KelvoDepotProgress progress, KelvoDepotStageDone stage, const std::string& root);
} // namespace KelvoDepot

// Extracts `archive` into a temporary folder beside it (the archive's name without extension,
// after a "."), then replaces `destination` with it; with `flatten`, an archive whose only root
// entry is a folder gives that folder's contents. The whole archive is refused, before anything is
// written where the name checks can see it, when an entry is absolute or climbs out with "..",
// names the same file as another, is a symbolic link or another special file, shares its data
// with another entry, or breaks a limit of ZipLimitsInForce(); so is it when an entry's data
// cannot be read to its end or unpacks to more than allowed while it is written.
// Extractions of the process run one at a time.
bool ExtractZip(const std::string& archive, const std::string& destination, bool flatten,
                std::function<bool(uint32_t done, uint32_t total)> extract_progress);

// The entry name as a relative path of '/'-separated parts, or empty when the name is absolute,
// climbs out with "..", holds a control character or names nothing. Directory entries keep their
// trailing '/'.
// An entry naming only the root folder ("./") gives the empty text; a refused one gives nothing.
std::optional<std::string> SafeZipEntryPath(const std::string& name);
