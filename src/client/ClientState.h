// The process-wide state of the client's one connection: its stage, what the server told it, the
// file-transfer queue and the progress counters the host application shows. A process holds at
// most one client connection.
#pragma once

#include "foundation/FileRequirement.h"

#include <atomic>
#include <cstdint>
#include <deque>
#include <mutex>
#include <string>
#include <vector>

enum class ClientTransferState : int32_t
{
    Idle = 0,
    Connecting = 1,
    Validating = 2,
    Transferring = 3,
    Installing = 4,
    LoadingMap = 5,
};

// Codes with which the client closes or reports the end of a connection (application range of
// the transport's end reasons).
enum ClientCloseReason : int32_t
{
    VersionMismatch = 2002,
    ServerNotFound = 2003,
    InvalidPassword = 2005,
    ServerChangingMap = 2006,
    DownloadFailed = 2007,
    Redirect = 2008,
    MapLoadFailed = 3001,
};

extern std::atomic<ClientTransferState> g_TransferState;
extern std::atomic<bool> g_ClientConnected;
extern uint32_t g_LocalPlayerId;
extern std::string g_ServerPublicIP;
extern std::string g_ServerName;
extern std::string g_ServerDescription;
extern std::string g_ServerMap;
extern uint32_t g_ServerMaxPlayers;
extern std::vector<std::string> g_ServerAssetPacks;
extern std::vector<std::string> g_ServerUsedAssets;
extern std::string g_ServerHost;
extern uint16_t g_ServerPort;
extern uint32_t g_PasswordHash;
extern uint64_t g_ServerSteamID;
extern bool g_LocalServerMode;
extern bool g_IsHostClient;
extern uint32_t g_ServerAddressHash;
extern std::string g_PlayerName;
extern std::string g_AccountId;
extern std::string g_ReconnectAddress;
extern std::string g_ReconnectPassword;
extern std::atomic<bool> g_HotReloadPending;
extern std::vector<std::string> g_HotReloadQueue;
extern std::vector<std::string> g_ReloadQueue;
// Guards g_AskNextFile, the download-busy flag and the hand-over of g_TransferState at the end of
// a check. Recursive: the tick holds it while AskNextFile runs, which takes it again.
extern std::recursive_mutex g_TransferMutex;
extern bool g_AskNextFile;
extern std::deque<KelvoFileRequirement> g_PendingFiles;
// Progress of the current stage, for display (written by the main, validation and download threads).
extern std::atomic<uint64_t> g_TransferTotal;
extern std::atomic<uint64_t> g_TransferDone;
extern std::atomic<uint64_t> g_CurrentFileSize;
extern std::atomic<uint64_t> g_CurrentFileProgress;

// The client's own program version (what ServerInfo is compared against). Defaults to the
// server's version text; the headless client can announce another one.
extern std::string g_ClientVersionText;
