// The client's file transfer: the server's requirement lists, the check of local copies by
// content hash, and the fetch of what is missing or different (small files over the game
// connection, large ones over HTTP "/file"). Every path from the server is checked before it names
// a file, and every file is written under a temporary name and renamed only once its hash matches.
#include "client/ClientTransfer.h"

#include "client/ClientPaths.h"
#include "client/KelvoClient.h"
#include "content/AssetPack.h"
#include "content/ContentLoading.h"
#include "content/Depot.h"
#include "content/HTTPClient.h"
#include "content/Requirements.h"
#include "content/Version.h"
#include "foundation/Globals.h"
#include "foundation/Log.h"
#include "foundation/Utils.h"
#include "network/MessageKinds.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <thread>

namespace fs = std::filesystem;

namespace kelvo::client
{
using kelvo::network::NetReader;
using kelvo::network::OutgoingMessage;

namespace
{
constexpr const char* kTemporarySuffix = ".part";

bool EndsWith(const std::string& text, const char* suffix)
{
    const std::string s(suffix);
    return text.size() >= s.size() && text.compare(text.size() - s.size(), s.size(), s) == 0;
}

// The hash a .cache file holds (least significant byte first), or 0 when it cannot be read.
uint32_t ReadCacheFile(const std::string& path)
{
    unsigned char bytes[4] = {};
    std::ifstream in(path, std::ios::binary);
    if (!in.read(reinterpret_cast<char*>(bytes), 4))
        return 0;
    return bytes[0] | (bytes[1] << 8) | (bytes[2] << 16) | (static_cast<uint32_t>(bytes[3]) << 24);
}

// Renames a downloaded temporary file over its destination once its content has the size and the
// hash the server listed; otherwise removes it. False (with the Error line) when it was discarded.
// The size counts as much as the hash: a 32-bit hash alone is cheap to match with other bytes.
bool CommitVerified(const std::string& temporary, const std::string& destination, uint32_t hash, uint64_t listedSize,
                    const std::string& shownName)
{
    uint64_t size = 0;
    const uint32_t actual = HashFile(temporary, size);
    std::error_code error;
    if (actual != hash)
    {
        fs::remove(temporary, error);
        Log(KelvoLog::Error, "File '%s' does not match the server's hash after download (%lu, expected %lu); it was discarded.",
            shownName.c_str(), static_cast<unsigned long>(actual), static_cast<unsigned long>(hash));
        return false;
    }
    if (size != listedSize)
    {
        fs::remove(temporary, error);
        Log(KelvoLog::Error, "File '%s' does not have the size the server listed (%llu bytes, listed %llu); it was discarded.",
            shownName.c_str(), static_cast<unsigned long long>(size), static_cast<unsigned long long>(listedSize));
        return false;
    }
    fs::rename(temporary, destination, error);
    if (error)
    {
        fs::remove(temporary, error);
        Log(KelvoLog::Error, "Failed to store file '%s'!", shownName.c_str());
        return false;
    }
    return true;
}

// Moves a file and its .cache companion (which would otherwise be lost with the old folder).
void MoveWithCache(const std::string& from, const fs::path& to)
{
    std::error_code error;
    fs::create_directories(to.parent_path(), error);
    fs::rename(from, to, error);
    if (error)
        Log(KelvoLog::Error, "Failed to keep the current file '%s': %s", from.c_str(), error.message().c_str());
    if (fs::exists(from + ".cache", error))
        fs::rename(from + ".cache", to.string() + ".cache", error);
}

std::string PercentEncode(const std::string& text)
{
    static const char* const kHex = "0123456789ABCDEF";
    std::string out;
    for (unsigned char c : text)
    {
        if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~')
            out += static_cast<char>(c);
        else
        {
            out += '%';
            out += kHex[c >> 4];
            out += kHex[c & 15];
        }
    }
    return out;
}

// Reads a string list or a u32 array (i32 count, then the entries) within the payload.
std::vector<std::string> ReadStringList(NetReader& r)
{
    std::vector<std::string> out;
    const uint32_t count = r.ReadCount(4);
    for (uint32_t i = 0; i < count && !r.Failed(); ++i)
        out.push_back(r.ReadString());
    return out;
}
std::vector<uint32_t> ReadU32Array(NetReader& r)
{
    std::vector<uint32_t> out;
    const uint32_t count = r.ReadCount(4);
    for (uint32_t i = 0; i < count && !r.Failed(); ++i)
        out.push_back(r.ReadU32());
    return out;
}
// The two hand-overs of a check: into the check of local files, and from it into the transfer
// (under the transfer lock, so the pump starts only once the queue is complete).
void EnterValidating(uint64_t total)
{
    g_TransferState = ClientTransferState::Validating;
    g_CurrentFileProgress = 1;
    g_CurrentFileSize = 1;
    g_TransferDone = 0;
    g_TransferTotal = total;
}
void EnterTransferring()
{
    std::lock_guard lock(g_TransferMutex);
    g_AskNextFile = true;
    g_TransferState = ClientTransferState::Transferring;
    g_CurrentFileProgress = 0;
    g_CurrentFileSize = 1;
    g_TransferDone = 0;
    g_TransferTotal = g_PendingFiles.size();
}
} // namespace

// ---- the mailbox ----------------------------------------------------------------------------

std::shared_ptr<TransferMailbox> NewTransferMailbox()
{
    return std::make_shared<TransferMailbox>();
}

void NextTransferGeneration(TransferMailbox& mailbox)
{
    std::lock_guard lock(mailbox.lock);
    ++mailbox.generation;
    mailbox.requirements.reset();
    mailbox.downloads.clear();
}

namespace
{
std::atomic<bool> g_ClientStopping{false};

// The requests under way on threads of their own. The program ends with _Exit, which does not wait
// for those threads: without this count a stop would end it before their lines are written.
std::mutex g_UnderWayLock;
std::condition_variable g_UnderWayDone;
int g_UnderWay = 0;

struct RequestUnderWay
{
    RequestUnderWay()
    {
        std::lock_guard lock(g_UnderWayLock);
        ++g_UnderWay;
    }
    ~RequestUnderWay()
    {
        std::lock_guard lock(g_UnderWayLock);
        --g_UnderWay;
        g_UnderWayDone.notify_all();
    }
    RequestUnderWay(const RequestUnderWay&) = delete;
    RequestUnderWay& operator=(const RequestUnderWay&) = delete;
};
} // namespace

std::shared_ptr<void> MarkRequestUnderWay()
{
    return std::make_shared<RequestUnderWay>();
}

int WaitForClientRequests(std::chrono::milliseconds limit)
{
    std::unique_lock lock(g_UnderWayLock);
    g_UnderWayDone.wait_for(lock, limit, [] { return g_UnderWay == 0; });
    return g_UnderWay;
}

void SetClientStopping(bool stopping)
{
    g_ClientStopping = stopping;
}

bool ClientStopping()
{
    return g_ClientStopping;
}

KelvoHTTPBounds ClientHTTPBounds(float stallSeconds, uint64_t maxBytes, bool whileConnected)
{
    KelvoHTTPBounds bounds;
    bounds.stall = std::chrono::milliseconds(static_cast<int64_t>(stallSeconds * 1000.0f));
    bounds.min_bytes_per_second = kMinBytesPerSecond;
    bounds.max_bytes = maxBytes;
    // The mark rides along with every copy of the bounds, so the request counts as under way until
    // its thread lets go of them, after its last line.
    bounds.abandon = [whileConnected, mark = MarkRequestUnderWay()] {
        return g_ClientStopping.load() || (whileConnected && !g_ClientConnected);
    };
    // The connection, TLS handshake included, is bounded like silence, up to 10 s.
    bounds.connect = std::min<std::chrono::milliseconds>(std::chrono::seconds(10), bounds.stall);
    return bounds;
}

void RequestRequirements(const std::shared_ptr<TransferMailbox>& mailbox, const std::string& host,
                         float stallSeconds)
{
    uint64_t generation = 0;
    {
        std::lock_guard lock(mailbox->lock);
        generation = mailbox->generation;
    }
    std::weak_ptr<TransferMailbox> weak = mailbox;
    const KelvoHTTPBounds bounds = ClientHTTPBounds(stallSeconds, kAnswerMaxBytes, true);
    KelvoHTTP::RunAsync(
        host, "/requirements", "GET", std::string(), KelvoHTTPHeaders{},
        KelvoHTTPRawCallback([weak, generation](const void* data, size_t size, int) {
            auto box = weak.lock();
            if (!box)
                return;
            std::lock_guard lock(box->lock);
            if (box->generation != generation)
                return;
            box->requirements = size == 0 ? std::string() : std::string(static_cast<const char*>(data), size);
        }),
        "application/octet-stream", true, &bounds);
}

std::string FileRoute(const std::string& path, uint8_t kind)
{
    return "/file?path=" + PercentEncode(path) + "&type=" + std::to_string(kind);
}

void KelvoClient::RequestServerRequirements(const void* data, size_t size, int)
{
    std::lock_guard lock(m_Mailbox->lock);
    m_Mailbox->requirements = size == 0 ? std::string() : std::string(static_cast<const char*>(data), size);
}

void KelvoClient::TakeWorkerResults()
{
    std::optional<std::string> requirements;
    std::vector<DownloadResult> downloads;
    {
        std::lock_guard lock(m_Mailbox->lock);
        requirements.swap(m_Mailbox->requirements);
        downloads.swap(m_Mailbox->downloads);
    }
    if (requirements)
        HandleRequirementsBytes(*requirements);
    for (const DownloadResult& result : downloads)
        FinishLargeDownload(result.ok, result.record, result.destination, result.temporary);
}

void KelvoClient::DiscardWorkerResults()
{
    std::vector<DownloadResult> downloads;
    {
        std::lock_guard lock(m_Mailbox->lock);
        m_Mailbox->requirements.reset();
        downloads.swap(m_Mailbox->downloads);
    }
    std::error_code error;
    for (const DownloadResult& result : downloads)
        fs::remove(result.temporary, error);
}

// ---- requirements and the local check ---------------------------------------------------------

void KelvoClient::HandleRequirementsBytes(const std::string& bytes)
{
    if (g_TransferState != ClientTransferState::Connecting || m_ValidationThread)
    {
        Log(KelvoLog::Warning, "Ignored a second requirements reply on the same connection.");
        return;
    }
    // Without the lists the join cannot go on: it ends instead of waiting for ever.
    if (bytes.empty())
    {
        Log(KelvoLog::Error, "Failed to retrieve Server Requirements!");
        CloseConnection(DownloadFailed, "Failed to retrieve Server Requirements!");
        return;
    }
    KelvoRequirementLists lists;
    if (!ParseRequirements(bytes, lists) || lists.asset_hashes.size() != lists.asset_paths.size() ||
        lists.asset_sizes.size() != lists.asset_paths.size() || lists.package_hashes.size() != lists.package_paths.size() ||
        lists.package_sizes.size() != lists.package_paths.size() || lists.depot_urls.size() != lists.depot_names.size() ||
        lists.depot_versions.size() != lists.depot_names.size())
    {
        Log(KelvoLog::Error, "Failed to retrieve Server Requirements! The reply is malformed (%lu bytes).",
            static_cast<unsigned long>(bytes.size()));
        CloseConnection(DownloadFailed, "Failed to retrieve Server Requirements! The reply is malformed.");
        return;
    }
    // A listed file that cannot be stored here would leave the packages or asset packs short of
    // what the server has: the join ends before anything is moved or fetched.
    if (!RefuseUnstorablePaths(2, lists.package_paths) || !RefuseUnstorablePaths(1, lists.asset_paths))
        return;
    g_ServerUsedAssets = std::move(lists.used_assets);
    m_DepotUrls = std::move(lists.depot_urls);
    m_DepotVersions = std::move(lists.depot_versions);
    m_DepotNames = std::move(lists.depot_names);
    m_AssetHashes = std::move(lists.asset_hashes);
    m_AssetSizes = std::move(lists.asset_sizes);
    m_AssetPaths = std::move(lists.asset_paths);
    m_ScriptHashes = std::move(lists.package_hashes);
    m_ScriptSizes = std::move(lists.package_sizes);
    m_ScriptPaths = std::move(lists.package_paths);
    m_PackagesToLoad = std::move(lists.package_names);

    EnterValidating(m_AssetPaths.size() + m_DepotNames.size() + m_ScriptPaths.size());
    OnRequirementsReceived();
    JoinValidation();
    m_ValidationThread = std::make_unique<std::thread>([this] { CheckRequiredAssetPacks(); });
}

bool KelvoClient::RefuseUnstorablePaths(uint8_t kind, const std::vector<std::string>& paths)
{
    for (const std::string& path : paths)
    {
        if (ClientFilePath(kind, path) && SafeRelativePath(path))
            continue;
        Log(KelvoLog::Error, "The server listed a file that cannot be stored here: '%s'.", LogText(path).c_str());
        CloseConnection(DownloadFailed, "The server listed a file that cannot be stored: '" + path + "'!");
        return false;
    }
    return true;
}

void KelvoClient::JoinValidation()
{
    if (m_ValidationThread && m_ValidationThread->joinable())
    {
        Log(KelvoLog::Verbose, "Waiting for ValidateLocalFiles thread to finish...");
        m_ValidationThread->join();
    }
    m_ValidationThread.reset();
}

void KelvoClient::CheckRequiredAssetPacks()
{
    ValidateLocalFiles(2, m_ScriptPaths, m_ScriptHashes, m_ScriptSizes);
    ValidateLocalFiles(1, m_AssetPaths, m_AssetHashes, m_AssetSizes);
    if (!g_ClientConnected)
        return;

    if (!m_DepotNames.empty())
    {
        KelvoDepotItems items;
        if (ContentSeams().check_depot_updates)
            items = ContentSeams().check_depot_updates(KelvoDepotFilterType::AssetPack, g_AssetsFolder + "/");
        for (size_t i = m_DepotNames.size(); i-- > 0;)
        {
            ++g_TransferDone;
            auto it = items.find(m_DepotNames[i]);
            if (it == items.end())
            {
                Log(KelvoLog::Error, "Asset Pack '%s' not found in the Depot, was it supposed to happen?",
                    m_DepotNames[i].c_str());
                break;
            }
            bool outdated = !it->second.installed;
            try
            {
                const KelvoVersion required = ParseVersion(m_DepotVersions[i]);
                const KelvoVersion listed = ParseVersion(it->second.version);
                outdated = outdated || required.major < listed.major || required.minor < listed.minor;
            }
            catch (const std::exception&)
            {
                outdated = true;
            }
            if (outdated)
            {
                // The archive comes from where the Depot's own list says, not from an address the
                // server chose: the server names the pack, the store provides it.
                std::lock_guard lock(g_TransferMutex);
                g_PendingFiles.push_front({0, it->second.name, m_DepotNames[i], 3, 0,
                                           std::make_shared<const std::string>(it->second.download_url)});
            }
        }
    }
    m_ScriptPaths.clear();
    m_ScriptHashes.clear();
    m_ScriptSizes.clear();
    m_AssetPaths.clear();
    m_AssetHashes.clear();
    m_AssetSizes.clear();
    // A disconnect while the Depot list was fetched: the transfer never starts.
    if (!g_ClientConnected)
        return;
    EnterTransferring();
}

void KelvoClient::ValidateLocalFiles(uint8_t kind, const std::vector<std::string>& paths,
                                     const std::vector<uint32_t>& hashes, const std::vector<uint32_t>& sizes)
{
    if (!g_ClientConnected)
        return;
    const size_t count = std::min({paths.size(), hashes.size(), sizes.size()});
    std::error_code error;
    const std::string staging = StagingFolderFor(g_ServerAddressHash);
    if (kind == 2)
    {
        // Saved script data survives the replacement of the package folder below.
        fs::create_directories(staging, error);
        if (fs::is_directory(g_PackagesFolder, error))
            for (const fs::directory_entry& entry : fs::directory_iterator(g_PackagesFolder, error))
            {
                const fs::path data = entry.path() / "PersistentData.toml";
                if (entry.is_directory(error) && fs::exists(data, error))
                {
                    fs::create_directories(fs::path(staging) / entry.path().filename(), error);
                    fs::rename(data, fs::path(staging) / entry.path().filename() / "PersistentData.toml", error);
                }
            }
    }

    std::vector<KelvoFileRequirement> tomls;
    uint32_t counted = 0;
    uint32_t bytes = 0;
    for (size_t i = count; i-- > 0;)
    {
        ++g_TransferDone;
        if (!g_ClientConnected)
            return; // the staging folder keeps what was moved so far; the next check reuses it
        const std::optional<std::string> local = ClientFilePath(kind, paths[i]);
        const std::optional<std::string> relative = SafeRelativePath(paths[i]);
        if (!local || !relative)
        {
            Log(KelvoLog::Error, "The server listed an unsafe file path '%s'; it is not downloaded.",
                LogText(paths[i]).c_str());
            continue;
        }
        bool present = false;
        uint32_t localHash = 0;
        if (fs::exists(*local + ".cache", error))
        {
            present = true;
            localHash = ReadCacheFile(*local + ".cache");
        }
        else if (fs::is_regular_file(*local, error))
        {
            present = true;
            uint64_t size = 0;
            localHash = HashFile(*local, size);
            UpdateCacheFile(*local, localHash, sizes[i]);
        }
        if (present && localHash == hashes[i] && fs::is_regular_file(*local, error))
        {
            if (kind == 2)
                MoveWithCache(*local, fs::path(staging) / *relative);
            continue;
        }
        ++counted;
        bytes += sizes[i];
        KelvoFileRequirement record{hashes[i], paths[i], paths[i], kind, sizes[i], nullptr};
        std::lock_guard lock(g_TransferMutex);
        if (EndsWith(paths[i], ".toml"))
            tomls.push_back(std::move(record));
        else if (sizes[i] > kSmallFileMaxSize)
            g_PendingFiles.push_front(std::move(record));
        else
            g_PendingFiles.push_back(std::move(record));
    }
    {
        std::lock_guard lock(g_TransferMutex);
        for (auto& record : tomls)
            g_PendingFiles.push_front(std::move(record));
    }
    if (kind == 2)
    {
        fs::remove_all(g_PackagesFolder, error);
        fs::rename(staging, g_PackagesFolder, error);
        if (error)
            Log(KelvoLog::Error, "Failed to replace the package folder '%s': %s", g_PackagesFolder.c_str(),
                error.message().c_str());
    }
    if (counted > 0)
        Log(KelvoLog::Display, "Downloading %d %s file(s)! (%s)", static_cast<int>(counted),
            kind == 2 ? "Scripting" : "Asset", FormatBytes(bytes).c_str());
}

// ---- asking for files ---------------------------------------------------------------------------

void KelvoClient::AskNextFile()
{
    std::lock_guard lock(g_TransferMutex);
    g_AskNextFile = false;
    const ClientTransferState state = g_TransferState;
    if (state != ClientTransferState::Transferring && state != ClientTransferState::Installing)
    {
        Log(KelvoLog::Error, "You are not in the Transfer State! Was it supposed to happen?");
        return;
    }
    if (g_PendingFiles.empty())
    {
        // Small files still on their way finish the transfer when the last one arrives.
        if (m_SmallFilesInFlight > 0)
            return;
        KelvoHTTP::ReleaseSharedClient();
        FinishTransfer();
        return;
    }
    KelvoFileRequirement record = std::move(g_PendingFiles.back());
    g_PendingFiles.pop_back();
    g_CurrentFileSize = record.size;
    g_TransferState = ClientTransferState::Transferring;
    OnFileRequested(record.path, g_PendingFiles.size(), record.kind);

    if (record.kind == 3)
    {
        InstallFromDepot(record);
        return;
    }
    Log(KelvoLog::Debug, "Requesting file '%s' (hash %lu - %s).", record.path.c_str(),
        static_cast<unsigned long>(record.hash), FormatBytes(record.size).c_str());
    if (record.size > kSmallFileMaxSize)
    {
        const std::optional<std::string> destination = ClientFilePath(record.kind, record.owner);
        if (!destination)
        {
            OnFileDownloaded(false, record.path);
            return;
        }
        m_DownloadBusy = true;
        g_CurrentFileProgress = 0;
        const std::string temporary = *destination + kTemporarySuffix;
        std::weak_ptr<TransferMailbox> weak = m_Mailbox;
        uint64_t generation = 0;
        {
            std::lock_guard boxLock(m_Mailbox->lock);
            generation = m_Mailbox->generation;
        }
        // A server that stops sending ends the download as an unanswered small file ends its
        // request; more than the listed size can never match the listed hash, so the listed size
        // is the byte bound whatever the answer's framing; only a pace far below any real link
        // (a byte now and then) is a fault.
        const KelvoHTTPBounds bounds = ClientHTTPBounds(m_FileAnswerTimeout, record.size, true);
        KelvoHTTP::GetFileAsync(
            g_ServerHost + ":" + std::to_string(g_ServerPort), FileRoute(record.path, record.kind), temporary,
            [weak, generation, record, destination = *destination, temporary](bool ok) {
                // A failed or abandoned download removes its own partial file; the check of the
                // connection is made under the mailbox lock, which the disconnect's clean-up takes.
                auto box = weak.lock();
                std::error_code error;
                if (!box)
                {
                    fs::remove(temporary, error);
                    return;
                }
                std::lock_guard boxLock(box->lock);
                const bool current = g_ClientConnected && box->generation == generation;
                if (!ok || !current)
                    fs::remove(temporary, error);
                if (current)
                    box->downloads.push_back({ok, record, destination, temporary});
            },
            [](uint64_t received, uint64_t total) {
                g_CurrentFileSize = total;
                g_CurrentFileProgress = received;
                return true;
            },
            false, &bounds);
        return;
    }
    g_CurrentFileProgress = g_CurrentFileSize.load();
    // The wait for an answer starts with the first file outstanding.
    if (m_RequestedFiles.empty())
        m_FileAnswerCountdown = m_FileAnswerTimeout;
    ++m_SmallFilesInFlight;
    m_BytesInFlight += static_cast<uint32_t>(record.size);
    m_RequestedFiles[record.path] = RequestedFile{record, ++m_RequestsMade};
    {
        OutgoingMessage msg;
        auto& w = msg.Writer();
        w.WriteU8(static_cast<uint8_t>(kelvo::network::KelvoPacketType::Signal));
        w.WriteU8(static_cast<uint8_t>(kelvo::network::KelvoPacketSignalType::RequestFile));
        w.WriteString(record.path);
        w.WriteU8(record.kind);
        SendBuilt(msg, kelvo::network::kSendReliable);
    }
    if (!g_PendingFiles.empty() && static_cast<uint64_t>(m_BytesInFlight) + g_PendingFiles.back().size < kMaxBytesInFlight)
        g_AskNextFile = true;
}

void KelvoClient::InstallFromDepot(const KelvoFileRequirement& record)
{
    Log(KelvoLog::Debug, "Downloading and Installing Asset Pack '%s'...", record.path.c_str());
    const std::optional<std::string> root = DepotRootFor(g_AssetsFolder);
    if (!root)
    {
        Log(KelvoLog::Error, "Asset Pack '%s' cannot be installed: the assets folder '%s' is not named 'Assets'.",
            record.path.c_str(), g_AssetsFolder.c_str());
        OnFileDownloaded(false, record.path);
        return;
    }
    g_CurrentFileProgress = 0;
    m_DownloadBusy = true;
    std::weak_ptr<TransferMailbox> weak = m_Mailbox;
    uint64_t generation = 0;
    {
        std::lock_guard boxLock(m_Mailbox->lock);
        generation = m_Mailbox->generation;
    }
    const std::string url = record.content ? *record.content : std::string();
    // The same install as the command-line tool's, limits on the archive included; it runs on a
    // thread of its own and hands its result to the main thread through the mailbox.
    std::thread([weak, generation, record, url, root = *root, mark = MarkRequestUnderWay()] {
        const bool ok = KelvoDepot::Install(
            KelvoDepotFilterType::AssetPack, record.owner, url,
            [](KelvoDepotStage, uint64_t done, uint64_t total) {
                if (!g_ClientConnected)
                    return false;
                g_CurrentFileSize = total;
                g_CurrentFileProgress = done;
                return true;
            },
            [](KelvoDepotStage stage, bool success) {
                if (!g_ClientConnected || !success)
                    return false;
                if (stage == KelvoDepotStage::Downloading)
                    g_TransferState = ClientTransferState::Installing;
                return true;
            },
            root);
        auto box = weak.lock();
        if (!box)
            return;
        std::lock_guard boxLock(box->lock);
        if (g_ClientConnected && box->generation == generation)
            box->downloads.push_back({ok, record, std::string(), std::string()});
    }).detach();
}

void KelvoClient::FinishLargeDownload(bool ok, const KelvoFileRequirement& record, const std::string& destination,
                                      const std::string& temporary)
{
    std::error_code error;
    if (!g_ClientConnected)
    {
        if (!temporary.empty())
            fs::remove(temporary, error);
        return;
    }
    if (record.kind == 3)
    {
        // An asset-pack install: the installer has put the folder in place (or left the old one).
        OnFileDownloaded(ok, record.path);
        std::lock_guard lock(g_TransferMutex);
        m_DownloadBusy = false;
        g_AskNextFile = true;
        return;
    }
    bool stored = false;
    if (ok)
        stored = CommitVerified(temporary, destination, record.hash, record.size, record.path);
    else
    {
        // The request's own line names only the route (queries are never logged).
        Log(KelvoLog::Error, "Failed to download file '%s' over HTTP.", record.path.c_str());
        fs::remove(temporary, error);
    }
    if (stored)
        UpdateCacheFile(destination, record.hash, 4294967295ull);
    OnFileDownloaded(stored, record.path);
    std::lock_guard lock(g_TransferMutex);
    m_DownloadBusy = false;
    g_AskNextFile = true;
}

void KelvoClient::OnFileDownloaded(bool ok, const std::string& name)
{
    if (ok)
    {
        ++g_TransferDone;
        return;
    }
    CloseConnection(DownloadFailed, "Failed to download file: '" + name + "'!");
}

// ---- small files over the connection -----------------------------------------------------------

void KelvoClient::HandleFile(uint32_t, uint8_t fileType, NetReader& payload)
{
    const uint32_t hash = payload.ReadU32();
    const std::string name = payload.ReadString();
    const std::string folder = payload.ReadString();
    const std::string content = payload.ReadString();
    if (payload.Failed())
        return;
    StoreSmallFile(fileType, hash, name, folder, content);
}

void KelvoClient::StoreSmallFile(uint8_t kind, uint32_t hash, const std::string& name, const std::string& folder,
                                 const std::string& content)
{
    const std::string path = folder + "\\" + name;
    auto it = m_RequestedFiles.find(path);
    if (it == m_RequestedFiles.end() || it->second.record.kind != kind)
    {
        Log(KelvoLog::Error, "The server sent file '%s' (type %d) that was not asked for; it is not stored.",
            path.c_str(), static_cast<int>(kind));
        return;
    }
    const KelvoFileRequirement record = it->second.record;
    m_RequestedFiles.erase(it);
    // An answer: the files still outstanding get the whole time again.
    m_FileAnswerCountdown = m_FileAnswerTimeout;
    m_BytesInFlight -= std::min<uint32_t>(m_BytesInFlight, static_cast<uint32_t>(record.size));
    if (m_SmallFilesInFlight > 0)
        --m_SmallFilesInFlight;
    if (m_SmallFilesInFlight == 0)
    {
        std::lock_guard lock(g_TransferMutex);
        g_AskNextFile = true;
    }

    const std::optional<std::string> target = ClientFilePath(kind, path);
    bool stored = false;
    if (!target || hash != record.hash)
        Log(KelvoLog::Error, "Failed to store file '%s'!", path.c_str());
    else
    {
        std::error_code error;
        fs::create_directories(fs::path(*target).parent_path(), error);
        const std::string temporary = *target + kTemporarySuffix;
        // Made anew: a link left at that name is replaced, never written through.
        fs::remove(temporary, error);
        std::ofstream out(temporary, std::ios::binary | std::ios::trunc);
        if (!out)
            Log(KelvoLog::Error, "Failed to store file '%s'!", path.c_str());
        else
        {
            out.write(content.data(), static_cast<std::streamsize>(content.size()));
            out.close();
            stored = out.good() && CommitVerified(temporary, *target, hash, record.size, path);
        }
    }
    if (!stored)
    {
        OnFileDownloaded(false, path);
        return;
    }
    Log(KelvoLog::Debug, "File received '%s\\%s' (%s - type %d).", folder.c_str(), name.c_str(),
        FormatBytes(content.size()).c_str(), static_cast<int>(kind));
    UpdateCacheFile(*target, hash, content.size());
    ++g_TransferDone;
}

void KelvoClient::FailRequestedFile(const std::string& path)
{
    auto it = m_RequestedFiles.find(path);
    if (it == m_RequestedFiles.end())
        return;
    m_BytesInFlight -= std::min<uint32_t>(m_BytesInFlight, static_cast<uint32_t>(it->second.record.size));
    m_RequestedFiles.erase(it);
    if (m_SmallFilesInFlight > 0)
        --m_SmallFilesInFlight;
    // Without the file the packages cannot load as the server has them.
    OnFileDownloaded(false, path);
}

void KelvoClient::CheckFileAnswers(float seconds)
{
    if (m_RequestedFiles.empty())
        return;
    m_FileAnswerCountdown -= seconds;
    if (m_FileAnswerCountdown > 0.0f)
        return;
    const auto first = std::min_element(m_RequestedFiles.begin(), m_RequestedFiles.end(),
                                        [](const auto& a, const auto& b) { return a.second.order < b.second.order; });
    const std::string path = first->first;
    Log(KelvoLog::Error, "The server did not answer the request for file '%s' within %g seconds.",
        LogText(path).c_str(),
        static_cast<double>(m_FileAnswerTimeout));
    FailRequestedFile(path);
}

// ---- hot download (signal 14) -------------------------------------------------------------------

void KelvoClient::HandleScriptingFilesRequirements(NetReader& payload)
{
    Log(KelvoLog::Debug, "Server sent Scripting Files Requirements for Hot Download.");
    std::vector<std::string> paths = ReadStringList(payload);
    std::vector<uint32_t> hashes = ReadU32Array(payload);
    std::vector<uint32_t> sizes = ReadU32Array(payload);
    if (payload.Failed())
        return;
    if (hashes.size() != paths.size() || sizes.size() != paths.size())
    {
        Log(KelvoLog::Error, "Dropped Scripting Files Requirements whose lists differ in length (%lu, %lu, %lu).",
            static_cast<unsigned long>(paths.size()), static_cast<unsigned long>(hashes.size()),
            static_cast<unsigned long>(sizes.size()));
        return;
    }
    if (m_ValidationThread || !m_Loaded)
    {
        Log(KelvoLog::Warning, "Ignored Scripting Files Requirements while still joining the server.");
        return;
    }
    if (!RefuseUnstorablePaths(2, paths))
        return;
    g_HotReloadPending = true;
    EnterValidating(paths.size());
    ValidateLocalFiles(2, paths, hashes, sizes);
    EnterTransferring();
}

} // namespace kelvo::client
