// The client's side of the transport: one connection to a server, opened by address, its
// messages, its status changes turned into the client's connect and disconnect steps, and the
// client's identity (its SteamID and authentication tickets).
#pragma once

#include "network/Server.h"
#include "platform/steam/Callbacks.h"
#include "platform/steam/NetSockets.h"

#include <cstdint>
#include <memory>
#include <string>

namespace kelvo::client
{

// Connect time-outs (initial): a server on this machine may take long to load its world.
inline constexpr int32_t kConnectTimeoutMs = 10000;
inline constexpr int32_t kLocalServerConnectTimeoutMs = 300000;
inline constexpr uint16_t kDefaultServerPort = 7777;

class Client : public kelvo::network::Network
{
public:
    explicit Client(uint64_t steamId);
    ~Client() override;
    Client(const Client&) = delete;
    Client& operator=(const Client&) = delete;

    // Opens a connection to "ip[:port]" (port 0 or none: 7777). Sets the server host, port and,
    // for a non-empty password, its hash. "Invalid IP!" when the text is not an address.
    void ConnectToAddress(const std::string& address, const std::string& password);
    // Closes from this side with a reason and text; Disconnect follows. Without a connection only
    // the first log line.
    virtual void CloseConnection(int32_t reason, const std::string& text);
    // Forgets the connection and the server after a disconnect.
    void ResetConnection();
    // Hands every waiting message to OnMessage (until the client stops).
    void ReceiveMessages() override;
    // Delivers the transport's queued status changes (main thread).
    void RunCallbacks();

    // Sends to the server: the transport's result code (1 OK).
    int32_t SendToServer(const void* data, uint32_t size, int32_t flags);
    // Sends at once what this pass queued for the server (the end of each client tick).
    void FlushSends();

    uint32_t ConnectionHandle() const { return m_Connection; }
    uint64_t SteamID() const { return m_SteamId; }
    // An authentication ticket for this client's SteamID (empty without KELVO_AUTH_SECRET) and
    // the handle it is known by.
    // Tickets are self-contained and expire by themselves: nothing is revoked on disconnect (the
    // server ends its session when the connection closes).
    std::string GetAuthSessionTicket(uint32_t& handle);

    void OnNetConnectionStatusChanged(kelvo::steam::ConnectionStatusChanged* change);

protected:
    virtual void OnMessage(const uint8_t* data, uint32_t size) = 0;
    virtual void OnConnected() = 0;
    virtual void Disconnect(int32_t reason, const std::string& status, const std::string& description,
                            const std::string& debug) = 0;

    kelvo::steam::NetSockets& Sockets() { return *m_Sockets; }

private:
    uint64_t m_SteamId;
    kelvo::steam::CallbackDispatcher m_Dispatcher;
    std::unique_ptr<kelvo::steam::NetSockets> m_Sockets;
    std::unique_ptr<kelvo::steam::CallbackMember<Client, kelvo::steam::ConnectionStatusChanged>> m_StatusCallback;
    uint32_t m_Connection = 0;
    uint32_t m_LastTicket = 0;
};

} // namespace kelvo::client
