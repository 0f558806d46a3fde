// A server without a network: connection records made by hand, every sent message recorded.
#pragma once

#include "LogCapture.h"
#include "entities/EntityHooks.h"
#include "entities/EntityRegistry.h"
#include "entities/KelvoClasses.h"
#include "foundation/ServerConfig.h"
#include "network/AuthorityBalancer.h"
#include "network/KelvoServer.h"
#include "network/MessageKinds.h"
#include "network/PacketBuffer.h"
#include "network/Players.h"
#include "network/Seams.h"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

// One recorded outgoing message. Target 0 marks a broadcast, any other value is the connection it
// was sent to; Bytes is a copy of the payload taken at send time.
struct SentMessage
{
    uint32_t Target = 0; // 0: broadcast
    std::vector<uint8_t> Bytes;
    int32_t Flags = 0;
};

// Stands in for the network: every Broadcast and SendToClient call is appended to Sent in call
// order and goes nowhere else, so tests read exactly what the server tried to send.
class Recorder : public kelvo::network::MessageSink
{
public:
    std::vector<SentMessage> Sent;
    void Broadcast(const uint8_t* data, uint32_t size, int32_t flags) override
    {
        Sent.push_back({0, std::vector<uint8_t>(data, data + size), flags});
    }
    int32_t SendToClient(uint32_t connection, const uint8_t* data, uint32_t size, int32_t flags) override
    {
        Sent.push_back({connection, std::vector<uint8_t>(data, data + size), flags});
        // Every send reports 1, whatever the connection, including connections the server no
        // longer holds.
        return 1;
    }
    // Messages to one target (broadcasts included when asked) that start with these bytes.
    std::vector<SentMessage> To(uint32_t target, std::vector<uint8_t> prefix, bool withBroadcasts = false) const
    {
        std::vector<SentMessage> out;
        // The size check comes before std::equal so a message shorter than the prefix is skipped
        // rather than read past its end; for example, To(0, {2, 0, 0, 0}) keeps only broadcasts
        // whose first four bytes are 2, 0, 0, 0.
        for (const auto& m : Sent)
            if ((m.Target == target || (withBroadcasts && m.Target == 0)) && m.Bytes.size() >= prefix.size() &&
                std::equal(prefix.begin(), prefix.end(), m.Bytes.begin()))
                out.push_back(m);
        return out;
    }
};

// Little-endian readers for assertions.
inline uint32_t U32At(const std::vector<uint8_t>& b, std::size_t at)
{
    // Copies four bytes in host byte order, so it reads little-endian only on a little-endian
    // host; at + 4 must not exceed b.size().
    uint32_t v = 0;
    std::memcpy(&v, b.data() + at, 4);
    return v;
}
// Encodes a string as the server reads text: a four-byte little-endian length, then the raw bytes.
// For example, "x" becomes {1, 0, 0, 0, 'x'}.
inline std::vector<uint8_t> Text(const std::string& s)
{
    std::vector<uint8_t> out;
    const uint32_t n = static_cast<uint32_t>(s.size());
    for (int i = 0; i < 4; ++i)
        out.push_back(static_cast<uint8_t>(n >> (8 * i)));
    for (char c : s)
        out.push_back(static_cast<uint8_t>(c));
    return out;
}

class PlayersTest : public ::testing::Test
{
protected:
    // Keeps the global config so TearDown can restore it, then forces an offline server with eight
    // slots, no password and no bans. Hooks, seams and the entity world are reset before a fresh
    // server is made and published through g_Server, so each test starts from the same state.
    void SetUp() override
    {
        saved = ServerConfig;
        ServerConfig.offline = true;
        ServerConfig.max_players = 8;
        ServerConfig.password.clear();
        ServerConfig.banned_ips.clear();
        kelvo::network::ResetHooks();
        kelvo::network::ResetPlayerSeams();
        kelvo::network::ResetAuthoritySeams();
        kelvo::entities::ResetEntityHooks();
        kelvo::entities::ResetEntityWorld();
        server = std::make_unique<kelvo::network::KelvoServer>();
        g_Server = server.get();
        g_HostClient = 0;
        // From here on, everything the server sends lands in the recorder.
        kelvo::network::SetMessageSink(&sent);
    }
    void TearDown() override
    {
        // Hand-overs are joined first, while the sink and the world the test built are still in
        // place; only then is the sink unset, the world emptied, the server destroyed and the
        // config restored.
        kelvo::network::JoinAuthorityHandOvers();
        kelvo::network::SetMessageSink(nullptr);
        kelvo::entities::ResetEntityWorld();
        g_Server = nullptr;
        g_HostClient = 0;
        server.reset();
        ServerConfig = saved;
        kelvo::network::ResetHooks();
        kelvo::entities::ResetEntityHooks();
    }

    // A record as the connection callback makes it, then the identify request.
    void Connect(uint32_t connection, const std::string& address = "10.0.0.5", uint64_t steamId = 0)
    {
        // The record goes into Connections before OnNewConnection, so that call and later
        // FindConnection lookups find it by its id.
        auto record = std::make_unique<kelvo::network::ServerConnection>();
        record->Connection = connection;
        record->Address = address;
        record->SteamID = steamId;
        server->Connections().emplace(connection, std::move(record));
        server->OnNewConnection(connection, address);
    }
    void Receive(uint32_t connection, const std::vector<uint8_t>& bytes)
    {
        // Bytes for a connection the server no longer holds, for example after a kick, are
        // silently dropped.
        if (server->FindConnection(connection))
            server->OnMessage(*server->FindConnection(connection), bytes.data(), static_cast<uint32_t>(bytes.size()));
    }
    // The whole road up to in game.
    KelvoPlayerController* Join(uint32_t connection, const std::string& name, const std::string& address = "10.0.0.5",
                                uint8_t hostFlag = 0)
    {
        // Connects, identifies, then sends {3, 1, 0, 0, 0, 0}. Nothing here checks that the join
        // succeeded; callers assert on the player it returns.
        Connect(connection, address);
        Receive(connection, Identify(name, "", hostFlag));
        Receive(connection, {3, 1, 0, 0, 0, 0});
        return kelvo::entities::FindPlayerByConnection(connection);
    }
    static std::vector<uint8_t> Identify(const std::string& name, const std::string& ticket = "", uint8_t host = 0)
    {
        // Starts with bytes 3 and 10, then five length-prefixed texts: "1.3.0", the name, "acc-"
        // plus the name, "7656" and the ticket. A single host-flag byte ends the message.
        std::vector<uint8_t> m{3, 10};
        for (const std::string& t : {std::string("1.3.0"), name, std::string("acc-") + name, std::string("7656"), ticket})
        {
            auto bytes = Text(t);
            m.insert(m.end(), bytes.begin(), bytes.end());
        }
        m.push_back(host);
        return m;
    }
    kelvo::network::JoinState State(uint32_t connection)
    {
        // The connection must still exist; the raw JoinState field is cast to the enum as it is
        // stored.
        return static_cast<kelvo::network::JoinState>(server->FindConnection(connection)->JoinState);
    }

    KelvoServerConfig saved;
    LogCapture log;
    Recorder sent;
    std::unique_ptr<kelvo::network::KelvoServer> server;
};
