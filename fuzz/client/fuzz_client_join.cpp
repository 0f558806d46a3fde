// libFuzzer target: the client's side of the join. Each input is a run of what a server sends a
// joining client: signals (server information, file refusals, package reloads, chat, redirection,
// log lines, hot-download lists), small files and "/requirements" replies, in any order. Nothing
// goes to a network: the harness's client has no connection, large files and asset-pack installs
// are dropped from its queue, and the map load that ends a transfer does nothing.
// Input: repeated [selector][length][bytes]; selector % 3: 0 a signal, 1 a file, 2 a reply.
#include "client/ClientState.h"
#include "client/KelvoClient.h"
#include "common/FuzzSupport.h"
#include "foundation/Globals.h"

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <thread>
#include <vector>

using namespace kelvo::client;

namespace
{
struct FuzzClient : KelvoClient
{
    FuzzClient() : KelvoClient(76561190000000011ull) {}
    // The join ends here: recorded by nobody, so later input still meets a joining client.
    void CloseConnection(int32_t, const std::string&) override {}
    void AskNextFile() override
    {
        {
            std::lock_guard lock(g_TransferMutex);
            while (!g_PendingFiles.empty() &&
                   (g_PendingFiles.back().size > kSmallFileMaxSize || g_PendingFiles.back().kind == 3))
                g_PendingFiles.pop_back();
        }
        KelvoClient::AskNextFile();
    }
    void LoadServerMap(bool) override {}
};

// The folder the fuzzer was started in: it reads and writes its corpus there between inputs.
std::filesystem::path g_StartFolder;

bool Setup()
{
    kelvo::fuzz::QuietLogging();
    g_StartFolder = std::filesystem::current_path();
    // A version text that never parses: server information is always refused, so no request for
    // the requirements ever leaves the process.
    g_ClientVersionText = "fuzz";
    g_ServerHost = "127.0.0.1";
    g_ServerPort = 1;
    return true;
}

void ResetJoin()
{
    {
        std::lock_guard lock(g_TransferMutex);
        g_PendingFiles.clear();
        g_AskNextFile = false;
    }
    g_TransferState = ClientTransferState::Connecting;
    g_ClientConnected = true;
    g_HotReloadPending = false;
    g_HotReloadQueue.clear();
    g_ReloadQueue.clear();
    g_ReconnectAddress.clear();
    g_PackagesFolder = "Saved/Packages/1";
}

// The check of local files runs on a thread of its own: wait for it, so each input runs the same.
void WaitForCheck()
{
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (g_TransferState == ClientTransferState::Validating && std::chrono::steady_clock::now() < deadline)
        std::this_thread::yield();
}
} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static const bool ready = Setup();
    (void)ready;
    ResetJoin();
    // The client keeps its files below its working folder, as the real one does in its own.
    std::filesystem::current_path(kelvo::fuzz::ScratchFolder());
    {
        FuzzClient client;
        std::vector<uint8_t> message;
        size_t at = 0;
        while (at + 2 <= size)
        {
            const uint8_t selector = data[at] % 3;
            const size_t length = std::min<size_t>(data[at + 1], size - at - 2);
            const uint8_t* bytes = data + at + 2;
            at += 2 + length;
            if (selector == 2)
            {
                client.RequestServerRequirements(bytes, length, 200);
                client.Tick(0.0f);
                WaitForCheck();
            }
            else
            {
                message.assign(1, selector == 0 ? 3 : 4);
                message.insert(message.end(), bytes, bytes + length);
                client.HandlePacket(0, message.data(), static_cast<uint32_t>(message.size()));
            }
            client.Tick(0.0f);
        }
        g_ClientConnected = false;
    }
    std::filesystem::current_path(g_StartFolder);
    return 0;
}
