// Headless test client: one connection to a server over the steam layer's client side, recording
// every event (connected, message, closed) in arrival order for tests and the command-line program.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/steam/Callbacks.h"
#include "platform/steam/NetSockets.h"

namespace kelvo::testclient
{

struct ClientEvent
{
    enum class Kind
    {
        Connected,
        Message,
        Closed,
    };
    Kind kind = Kind::Message;
    std::vector<uint8_t> data;     // Message
    bool reliable = true;          // Message
    int32_t code = 0;              // Closed: the server's close code (or the layer's end reason)
    std::string text;              // Closed: the server's close text
    steam::ConnectionState state = steam::ConnectionState::None;   // Closed: 4 or 5
};

// A transport several clients share: one service thread for all of their connections, where a
// transport each (a thread each) would take a load tool's cores before its bots could join.
struct ClientTransport
{
    steam::CallbackDispatcher dispatcher;
    steam::NetSockets sockets{dispatcher};
};

class TestClient
{
public:
    // Without a transport to share, the client has one of its own.
    explicit TestClient(uint64_t steamId = 76561190000000001ull, std::shared_ptr<ClientTransport> transport = nullptr);
    ~TestClient();
    TestClient(const TestClient&) = delete;
    TestClient& operator=(const TestClient&) = delete;

    // "ip:port". Blocks until connected, closed or the time-out; true when connected.
    bool Connect(const std::string& address, std::chrono::milliseconds timeout = std::chrono::seconds(10));
    bool Send(const void* data, size_t size, bool reliable = true);
    bool Send(const std::vector<uint8_t>& data, bool reliable = true) { return Send(data.data(), data.size(), reliable); }
    // Queues a message as a game client does: it waits for the next Flush (or the transport's short
    // backstop delay), bundled with the others sent meanwhile.
    bool Queue(const std::vector<uint8_t>& data, bool reliable = true);
    void Flush();
    // Closes from this side; later events stop. No-op when not connected.
    void Close(int32_t code = 0, const std::string& text = "");

    // Receives and runs callbacks for the given time (at least once).
    void Pump(std::chrono::milliseconds duration);
    // Pumps until a recorded event satisfies the predicate (events already recorded count) or the
    // time-out; that event is returned and taken out of the record.
    std::optional<ClientEvent> WaitFor(const std::function<bool(const ClientEvent&)>& predicate,
                                       std::chrono::milliseconds timeout);
    std::optional<std::vector<uint8_t>> WaitMessage(std::chrono::milliseconds timeout);
    std::optional<ClientEvent> WaitClosed(std::chrono::milliseconds timeout);

    // Every event so far, oldest first; TakeEvents empties the record.
    const std::deque<ClientEvent>& Events() const { return m_Events; }
    std::deque<ClientEvent> TakeEvents();
    // Called for each event as it is recorded (the program prints with it).
    void SetEventHook(std::function<void(const ClientEvent&)> hook) { m_Hook = std::move(hook); }

    bool IsConnected() const { return m_State == steam::ConnectionState::Connected; }
    steam::ConnectionState State() const { return m_State; }
    steam::ConnectionHandle Handle() const { return m_Connection; }
    uint64_t SteamID() const { return m_SteamId; }
    void SetSteamID(uint64_t steamId);
    int32_t Ping() const;
    // A ticket for this client's SteamID (empty when KELVO_AUTH_SECRET is not set).
    std::string IssueTicket() const;

    steam::NetSockets& Sockets() { return *m_Sockets; }
    // Test helper: vanish without telling the server (it sees state 5 after its time-out). Every
    // connection of a shared transport vanishes with it.
    void DropSilently();

private:
    bool SendWith(const void* data, size_t size, int flags);
    void OnStatus(steam::ConnectionStatusChanged* change);
    void Record(ClientEvent event);
    void Drain();

    uint64_t m_SteamId;
    std::shared_ptr<ClientTransport> m_Transport;
    steam::CallbackDispatcher& m_Dispatcher;
    steam::NetSockets* m_Sockets;
    std::unique_ptr<steam::CallbackMember<TestClient, steam::ConnectionStatusChanged>> m_StatusCallback;
    steam::ConnectionHandle m_Connection = steam::kNoConnection;
    steam::ConnectionState m_State = steam::ConnectionState::None;
    std::deque<ClientEvent> m_Events;
    std::function<void(const ClientEvent&)> m_Hook;
};

// Lower-case hex of the bytes, and back (false on odd length or a non-hex character).
std::string ToHex(const uint8_t* data, size_t size);
bool FromHex(const std::string& text, std::vector<uint8_t>* out);

} // namespace kelvo::testclient
