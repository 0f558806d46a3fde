// libFuzzer target: the join road's signals through the server's own signal handler. Each input is
// a run of messages from two connections (one remote, one on this machine), so the join states,
// the host-client rule, chat, small-file requests and console lines meet bytes in any order.
// Input: repeated [connection selector][length][message bytes].
#include "common/FuzzSupport.h"
#include "common/NullSink.h"
#include "foundation/Globals.h"
#include "foundation/ServerConfig.h"
#include "network/KelvoServer.h"
#include "network/Players.h"
#include "network/Seams.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

using namespace kelvo::network;
using kelvo::scripting::ScriptValue;

namespace
{
// The real server with its connection map opened to the harness; it is never started.
struct FuzzServer : KelvoServer
{
    void Open(uint32_t connection, const std::string& address)
    {
        auto record = std::make_unique<ServerConnection>();
        record->Connection = connection;
        record->SteamID = 76561190000000000ull + connection;
        record->Address = address;
        m_Connections.emplace(connection, std::move(record));
        OnNewConnection(connection, address);
    }
    void CloseAll()
    {
        while (!m_Connections.empty())
        {
            auto it = m_Connections.begin();
            const uint32_t connection = it->first;
            const std::string address = it->second->Address;
            m_Connections.erase(it);
            OnPlayerDisconnected(connection, address, 0, "Closed", "", "");
        }
        g_HostClient = 0;
    }
};

bool Setup()
{
    kelvo::fuzz::QuietLogging();
    static kelvo::fuzz::NullSink sink;
    SetMessageSink(&sink);
    ServerConfig.offline = true;
    ServerConfig.max_players = 4;
    ServerHooks& h = Hooks();
    // Scripts would answer these; the harness lets every player in and keeps every chat line.
    h.FireServerEvent = [](const std::string&, const std::vector<ScriptValue>&) { return true; };
    GetPlayerSeams().ReadFile = [](const std::string& path, const std::string&, uint64_t limit, std::string& content,
                                   std::string& why) {
        if (path.size() % 3 == 0)
            return PersonFileState::Missing;
        if (path.size() % 3 == 1 && path.size() % 2 == 0)
        {
            why = "it is not a regular file";
            return PersonFileState::Refused;
        }
        content.assign(std::min<uint64_t>(path.size() * 7, limit), 'x');
        return PersonFileState::Read;
    };
    GetPlayerSeams().InvalidMapPause = [] {};
    return true;
}
} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static const bool ready = Setup();
    (void)ready;
    static FuzzServer* server = new FuzzServer;   // lives for the process, as the real one does
    server->Open(1, "203.0.113.7");
    server->Open(2, "127.0.0.1");
    size_t at = 0;
    while (at + 2 <= size)
    {
        const uint32_t connection = data[at] % 3 + 1;   // 3: a connection the server never had
        const size_t length = std::min<size_t>(data[at + 1], size - at - 2);
        server->HandlePacket(connection, data + at + 2, static_cast<uint32_t>(length));
        at += 2 + length;
    }
    server->CloseAll();
    return 0;
}
