// The game client's side of a connection to a dedicated server: connect, identify, check the
// server's version and password, fetch its requirements and every missing file, load the map,
// asset packs and packages, announce the client and keep the world the server sends.
#pragma once

#include "client/ClientState.h"
#include "client/steam/Client.h"
#include "network/KelvoNetworkBase.h"
#include "network/PacketBuffer.h"
#include "scripting/ScriptValue.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

class KelvoPlayerController;

namespace kelvo::client
{

// Files up to this size travel over the game connection; larger ones over HTTP "/file".
inline constexpr uint32_t kSmallFileMaxSize = 520192;
// At most this many small files requested and not yet received ...
inline constexpr uint32_t kMaxSmallFilesInFlight = 8;
// ... and a further one is requested at once only while the bytes in flight stay below this.
inline constexpr uint32_t kMaxBytesInFlight = 1048576;
// A server that answers none of the files asked of it (neither the file nor a refusal) for this
// long ends the join, naming the file: a hostile or broken server would otherwise hold the client at
// its transfer for ever. Counted from the request, or from the last answer or downloaded byte while
// files are outstanding, so a slow link that keeps delivering never reaches it.
inline constexpr float kFileAnswerTimeoutSeconds = 30.0f;

struct QueuedRemoteEvent
{
    std::string name;
    std::vector<kelvo::scripting::ScriptValue> args;
};

// One entity the server spawned on this client: its id and class.
struct ClientEntityRecord
{
    uint32_t id = 0;
    uint32_t classHash = 0;
};

// What the transfer's worker threads hand back to the main thread.
struct TransferMailbox;

class KelvoClient : public Client, public kelvo::network::KelvoNetwork<KelvoClient>, public kelvo::network::MessageSink
{
public:
    explicit KelvoClient(uint64_t steamId);
    ~KelvoClient() override;

    // ---- connection -----------------------------------------------------------------------
    virtual void Connect(const std::string& address, const std::string& password);
    // Joins the server that a launch line names with "+connect <ip>:<port>" (any open connection
    // is closed first); false, with an Error line, when the line names none.
    bool JoinFromLaunchCommandLine(const std::string& commandLine);
    // Once per frame: the transfer pump, the hand-overs of worker threads, the heartbeat of a
    // local server, the statistics store and the messages.
    void Tick(float seconds) override;
    void PollMessages();
    bool IsServer() const override { return false; }

    // ---- messages from the server ------------------------------------------------------------
    void HandleSignal(uint32_t connection, uint8_t signalType, kelvo::network::NetReader& payload) override;
    // Message kind 4: a small file the client asked for.
    void HandleFile(uint32_t connection, uint8_t fileType, kelvo::network::NetReader& payload) override;
    void HandleNewClass(uint32_t classHash, uint32_t entityId, kelvo::network::NetReader& payload) override;
    void DispatchRemoteEvent(const std::string& name, const std::vector<kelvo::scripting::ScriptValue>& args) override;

    // ---- messages to the server ----------------------------------------------------------------
    void SendConnectionInfo();
    // A remote event for the server's scripts: {u8 5, str name, arguments}.
    bool SendRemoteEvent(const std::string& name, const std::vector<kelvo::scripting::ScriptValue>& args);
    bool SendChat(const std::string& text);
    bool SendPlayerReady();
    // Sends a message built in the shared outgoing buffer to the server (the message stays open,
    // so the send lock is held); false after a logged failure.
    bool SendBuilt(kelvo::network::OutgoingMessage& msg, int32_t flags);
    // MessageSink: shared entity code sends to players and broadcasts to them; a client has no
    // players, so such messages stay here. What the client means for the server goes by SendBuilt.
    void Broadcast(const uint8_t* data, uint32_t size, int32_t flags) override;
    int32_t SendToClient(uint32_t connection, const uint8_t* data, uint32_t size, int32_t flags) override;

    // ---- file transfer -----------------------------------------------------------------------
    // The "/requirements" reply (any thread): handed to the main thread, which reads it.
    void RequestServerRequirements(const void* data, size_t size, int status);
    virtual void ValidateLocalFiles(uint8_t kind, const std::vector<std::string>& paths,
                                    const std::vector<uint32_t>& hashes, const std::vector<uint32_t>& sizes);
    virtual void AskNextFile();
    virtual void OnFileDownloaded(bool ok, const std::string& name);

    // ---- loading -------------------------------------------------------------------------------
    virtual void LoadServerMap(bool announce);
    virtual bool LoadAssetPack(const std::string& name, const std::string& requiredBy);
    virtual void ReloadPackages(const std::string& name, bool reload);

    // ---- what the host application watches ------------------------------------------------------
    virtual void OnChatMessage(KelvoPlayerController* player, const std::string& text);
    virtual void OnFileRequested(const std::string& path, size_t filesLeft, uint8_t kind);
    virtual void OnRequirementsReceived();

    const std::unordered_map<uint32_t, ClientEntityRecord>& World() const { return m_World; }
    bool IsLoaded() const { return m_Loaded; }
    // The wait for an answer to a file request (kFileAnswerTimeoutSeconds unless a test shortens it).
    void SetFileAnswerTimeout(float seconds) { m_FileAnswerTimeout = seconds; }

protected:
    void OnMessage(const uint8_t* data, uint32_t size) override;
    void OnConnected() override;
    void Disconnect(int32_t reason, const std::string& status, const std::string& description,
                    const std::string& debug) override;

private:
    void HandleServerInfo(kelvo::network::NetReader& payload);
    void HandleScriptingFilesRequirements(kelvo::network::NetReader& payload);
    void HandleRequirementsBytes(const std::string& bytes);
    void CheckRequiredAssetPacks();
    void FinishTransfer();
    void TakeWorkerResults();
    // After a disconnect: what the workers handed back is dropped, partial downloads removed.
    void DiscardWorkerResults();
    // Installs one asset pack from the Depot on a thread of its own (record: kind 3, the pack's
    // name as owner, the archive's address as content).
    void InstallFromDepot(const KelvoFileRequirement& record);
    void FinishLargeDownload(bool ok, const KelvoFileRequirement& record, const std::string& destination,
                             const std::string& temporary);
    void StoreSmallFile(uint8_t kind, uint32_t hash, const std::string& name, const std::string& folder,
                        const std::string& content);
    void JoinValidation();
    // Ends the join (DownloadFailed) at the first listed path that cannot name a file here; true
    // when every path can.
    bool RefuseUnstorablePaths(uint8_t kind, const std::vector<std::string>& paths);
    // A small file asked for that will not come (refused by signal 4, or unanswered in time): the
    // transfer cannot finish without it.
    void FailRequestedFile(const std::string& path);
    // Once per tick while small files are outstanding: ends the join at the first file asked for
    // when no answer has come for the file-answer time.
    void CheckFileAnswers(float seconds);

    float m_HeartbeatCountdown = 10.0f;
    float m_StatisticsCountdown = 15.0f;
    std::vector<std::string> m_PackagesToLoad;
    uint32_t m_SmallFilesInFlight = 0;
    uint32_t m_BytesInFlight = 0;
    // Small files asked for and not yet received, by their path ("owner\path"): only these are
    // ever written when the server sends a file. Numbered in the order they were asked for.
    struct RequestedFile
    {
        KelvoFileRequirement record;
        uint64_t order = 0;
    };
    std::unordered_map<std::string, RequestedFile> m_RequestedFiles;
    uint64_t m_RequestsMade = 0;
    float m_FileAnswerTimeout = kFileAnswerTimeoutSeconds;
    // Seconds left for the server to answer one of the outstanding small files.
    float m_FileAnswerCountdown = kFileAnswerTimeoutSeconds;
    bool m_DownloadBusy = false;
    uint32_t m_AuthTicket = 0;
    std::unique_ptr<std::thread> m_ValidationThread;
    std::vector<std::string> m_ScriptPaths, m_AssetPaths;
    std::vector<uint32_t> m_ScriptHashes, m_ScriptSizes, m_AssetHashes, m_AssetSizes;
    std::vector<std::string> m_DepotUrls, m_DepotVersions, m_DepotNames;
    std::vector<QueuedRemoteEvent> m_QueuedRemoteEvents;
    std::shared_ptr<TransferMailbox> m_Mailbox;
    std::unordered_map<uint32_t, ClientEntityRecord> m_World;
    std::function<bool(const std::string&, const std::vector<kelvo::scripting::ScriptValue>&)> m_PreviousRemoteEventSender;
    bool m_Loaded = false;
};

// The address of a host name: through the web service named by KELVO_IP_LOOKUP_URL (a GET of
// "/json/<host>" answering {"status": "success", "address": ...}) when it is set, otherwise through
// the system resolver (a ":port" after the name is kept). Empty when the name does not resolve, or
// when the client is stopped (SetClientStopping) during the lookup: a stop ends either at once.
std::string LookupPublicIP(const std::string& host);

// Switches the script API between the server's registration and the client's: with the client's,
// the classes whose entities only the server creates bind their client-side method sets and
// scripts can no longer spawn them (Light, Particle, StaticMesh, TextRender and Trigger stay
// creatable, as local entities), and events are the client's. The first map load switches a client
// process for good.
void UseClientSideRegistration(bool clientSide);

// Whether a text has the form of a server to connect to: an address as the transport reads it
// ("ip[:port]", "[ipv6]:port") or a host name of letters, digits, dots and hyphens with an optional
// ":port" (0 to 65535). Whether the name resolves is found out at the connect.
bool IsServerAddressForm(const std::string& text);

// The one client of the process (null while none exists).
KelvoClient* GetClient();

} // namespace kelvo::client
