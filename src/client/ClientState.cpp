// Definitions of the process-wide client state.
#include "client/ClientState.h"

#include "foundation/Globals.h"

// Atomic because the validation thread and the Depot install thread write it (Validating,
// Transferring and Installing) while the main thread reads it.
std::atomic<ClientTransferState> g_TransferState{ClientTransferState::Idle};
std::atomic<bool> g_ClientConnected{false};
uint32_t g_LocalPlayerId = 0;
std::string g_ServerPublicIP;
std::string g_ServerName;
std::string g_ServerDescription;
std::string g_ServerMap;
uint32_t g_ServerMaxPlayers = 0;
std::vector<std::string> g_ServerAssetPacks;
std::vector<std::string> g_ServerUsedAssets;
std::string g_ServerHost;
uint16_t g_ServerPort = 0;
uint32_t g_PasswordHash = 0;
uint64_t g_ServerSteamID = 0;
bool g_LocalServerMode = false;
bool g_IsHostClient = false;
uint32_t g_ServerAddressHash = 0;
std::string g_PlayerName;
std::string g_AccountId;
std::string g_ReconnectAddress;
std::string g_ReconnectPassword;
// Set by a hot download and cleared by FinishTransfer, which then reloads the two queues below
// instead of loading the map.
std::atomic<bool> g_HotReloadPending{false};
std::vector<std::string> g_HotReloadQueue;
std::vector<std::string> g_ReloadQueue;
std::recursive_mutex g_TransferMutex;
bool g_AskNextFile = false;
// AskNextFile takes entries from the back, so files pushed to the front are asked for after all
// those pushed to the back.
std::deque<KelvoFileRequirement> g_PendingFiles;
std::atomic<uint64_t> g_TransferTotal{0};
std::atomic<uint64_t> g_TransferDone{0};
std::atomic<uint64_t> g_CurrentFileSize{0};
std::atomic<uint64_t> g_CurrentFileProgress{0};
std::string g_ClientVersionText = kServerVersionText;
