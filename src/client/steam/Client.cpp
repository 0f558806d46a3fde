// The client's connection over the transport stand-in: connect by address, close, receive and
// the status changes that drive the client's connect and disconnect steps.
#include "client/steam/Client.h"

#include "client/ClientState.h"
#include "foundation/Log.h"
#include "foundation/Utils.h"
#include "platform/steam/AuthTicket.h"

namespace kelvo::client
{
using kelvo::steam::ConnectionState;

// m_Dispatcher is declared before m_Sockets, so it already exists when the sockets are built on
// it. The status callback joins the same dispatcher, so status changes reach
// OnNetConnectionStatusChanged only when RunCallbacks pumps it.
Client::Client(uint64_t steamId) : m_SteamId(steamId), m_Sockets(std::make_unique<kelvo::steam::NetSockets>(m_Dispatcher))
{
    m_Sockets->SetLocalSteamID(steamId);
    m_StatusCallback = std::make_unique<kelvo::steam::CallbackMember<Client, kelvo::steam::ConnectionStatusChanged>>(
        this, &Client::OnNetConnectionStatusChanged, m_Dispatcher);
}

Client::~Client()
{
    // The status callback is unregistered before the close below, so a status change raised by
    // that close finds no handler on this object.
    m_StatusCallback.reset();
    if (m_Connection != 0)
        m_Sockets->CloseConnection(m_Connection, 0, "Goodbye", true);
}

void Client::ConnectToAddress(const std::string& address, const std::string& password)
{
    // ResetConnection sets this flag after a disconnect; it is cleared here so that
    // ReceiveMessages runs again for the new connection.
    g_IsStopping = false;
    kelvo::steam::NetAddress target;
    if (!target.ParseString(address.c_str()))
    {
        Log(KelvoLog::Error, "Invalid IP!");
        return;
    }
    // An empty password leaves any earlier hash in place, so it is not cleared between joins.
    if (!password.empty())
        g_PasswordHash = Hash31(password);
    if (target.port == 0)
        target.port = kDefaultServerPort;
    g_ServerHost = target.ToString(false);
    g_ServerPort = target.port;
    Log(KelvoLog::Display, "Connecting to Server at IP '%s'.", address.c_str());
    // A server in local mode gets 300000 ms to answer instead of 10000, because it may still be
    // loading its world.
    kelvo::steam::ConfigValue timeout{kelvo::steam::ConfigKey::TimeoutInitial,
                                      g_LocalServerMode ? kLocalServerConnectTimeoutMs : kConnectTimeoutMs};
    m_Connection = m_Sockets->ConnectByIPAddress(target, 1, &timeout);
    // A handle of 0 means no connection was made; the client stays unconnected and only this line
    // is logged.
    if (m_Connection == 0)
        Log(KelvoLog::Error, "Failed to create connection.");
}

void Client::CloseConnection(int32_t reason, const std::string& text)
{
    Log(KelvoLog::Debug, "Disconnecting...");
    if (m_Connection == 0)
        return;
    m_Sockets->CloseConnection(m_Connection, reason, "Goodbye", true);
    // The peer receives "Goodbye", while the caller's text goes to Disconnect as the status, with
    // an empty description and debug text.
    Disconnect(reason, text, std::string(), std::string());
}

void Client::ResetConnection()
{
    // Setting g_IsStopping here also ends ReceiveMessages until the next ConnectToAddress clears
    // it.
    m_Connection = 0;
    g_ServerName.clear();
    g_ServerPublicIP.clear();
    g_ServerHost.clear();
    g_ServerPort = 0;
    g_IsHostClient = false;
    g_IsStopping = true;
}

void Client::ReceiveMessages()
{
    // Messages are taken one at a time, and the condition is checked again after each one. A
    // handler that stops the client or clears the connection therefore ends the loop.
    while (!g_IsStopping && m_Connection != 0)
    {
        kelvo::steam::NetMessage* message = nullptr;
        const int count = m_Sockets->ReceiveMessagesOnConnection(m_Connection, &message, 1);
        if (count == 0)
            return;
        if (count < 0)
        {
            Log(KelvoLog::Error, "Error checking for messages. Maybe the Connection Handle wasn't yet established.");
            return;
        }
        // The message is released even when its handling throws.
        struct Release
        {
            kelvo::steam::NetMessage* m;
            ~Release() { m->Release(); }
        } release{message};
        OnMessage(message->Bytes(), message->size);
    }
}

void Client::RunCallbacks()
{
    m_Dispatcher.RunCallbacks();
}

int32_t Client::SendToServer(const void* data, uint32_t size, int32_t flags)
{
    // With no connection, the NoConnection code is returned without touching the transport.
    if (m_Connection == 0)
        return static_cast<int32_t>(kelvo::steam::Result::NoConnection);
    return static_cast<int32_t>(m_Sockets->SendMessageToConnection(m_Connection, data, size, flags, nullptr));
}

void Client::FlushSends()
{
    if (m_Connection != 0)
        m_Sockets->FlushMessagesOnConnection(m_Connection);
}

std::string Client::GetAuthSessionTicket(uint32_t& handle)
{
    // Handles simply count up from 1 and are never reused. A failed issue still uses up a handle
    // and returns an empty ticket.
    handle = ++m_LastTicket;
    return kelvo::steam::IssueAuthTicket(m_SteamId).value_or(std::string());
}

void Client::OnNetConnectionStatusChanged(kelvo::steam::ConnectionStatusChanged* change)
{
    // Changes for any other handle, such as one already closed and replaced, are ignored, as are
    // all changes after a reset.
    if (change->connection != m_Connection || m_Connection == 0)
        return;
    const ConnectionState state = change->info.state;
    if (state == ConnectionState::Connected)
    {
        OnConnected();
        return;
    }
    if (state != ConnectionState::ClosedByPeer && state != ConnectionState::ProblemDetectedLocally)
        return;
    // What the server sent before it closed is handled before the close.
    ReceiveMessages();
    // The old state decides first: a close while still Connecting reads "Couldn't connect" even
    // for a local problem. Otherwise a local problem means "Lost connection", and a peer close
    // means the server closed it.
    const char* status = change->oldState == ConnectionState::Connecting ? "Couldn't connect to the server"
                         : state == ConnectionState::ProblemDetectedLocally ? "Lost connection with the host"
                                                                            : "The server has closed the connection";
    // The transport's handle is released before Disconnect runs, without lingering to flush unsent
    // data.
    m_Sockets->CloseConnection(change->connection, 0, "", false);
    Disconnect(change->info.endReason, status, change->info.description, change->info.endDebug);
}

} // namespace kelvo::client
