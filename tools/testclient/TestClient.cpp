// Headless test client: one client-side connection, pumped on the caller's thread, every event kept.
#include "tools/testclient/TestClient.h"

#include <thread>

#include "platform/steam/AuthTicket.h"
#include "platform/steam/ByteForms.h"

namespace kelvo::testclient
{

using namespace std::chrono;

// Initialization follows declaration order, so m_Transport takes or creates the transport before
// m_Dispatcher and m_Sockets read from it. Holding the shared_ptr keeps the dispatcher and sockets
// alive as long as this client.
TestClient::TestClient(uint64_t steamId, std::shared_ptr<ClientTransport> transport)
    : m_SteamId(steamId),
      m_Transport(transport != nullptr ? std::move(transport) : std::make_shared<ClientTransport>()),
      m_Dispatcher(m_Transport->dispatcher),
      m_Sockets(&m_Transport->sockets)
{
    m_Sockets->SetLocalSteamID(steamId);
    // Every client on a shared transport registers with the same dispatcher, so OnStatus receives
    // other clients' status changes too and must filter them by handle.
    m_StatusCallback = std::make_unique<steam::CallbackMember<TestClient, steam::ConnectionStatusChanged>>(
        this, &TestClient::OnStatus, m_Dispatcher);
}

TestClient::~TestClient()
{
    // The callback is removed first, so no status change reaches this object once destruction has
    // begun.
    m_StatusCallback.reset();
    if (m_Connection != steam::kNoConnection)
        m_Sockets->CloseConnection(m_Connection, 0, "", true);
}

void TestClient::SetSteamID(uint64_t steamId)
{
    m_SteamId = steamId;
    m_Sockets->SetLocalSteamID(steamId);
}

bool TestClient::Connect(const std::string& address, milliseconds timeout)
{
    steam::NetAddress target;
    // An address that does not parse, or one whose port is 0, fails before any connection state is
    // touched.
    if (!target.ParseString(address.c_str()) || target.port == 0)
        return false;
    // Connecting again replaces the previous connection, which is closed first.
    if (m_Connection != steam::kNoConnection)
        Close();
    // The caller's time-out is also the layer's initial-connect time-out, in milliseconds.
    steam::ConfigValue option{steam::ConfigKey::TimeoutInitial, static_cast<int32_t>(timeout.count())};
    // The connection introduces itself with the id set when it opens: a shared transport's clients
    // each set their own.
    m_Sockets->SetLocalSteamID(m_SteamId);
    m_Connection = m_Sockets->ConnectByIPAddress(target, 1, &option);
    if (m_Connection == steam::kNoConnection)
        return false;
    m_State = steam::ConnectionState::Connecting;
    // The events stay in the record: a refusal is still there for WaitClosed.
    auto end = steady_clock::now() + timeout + milliseconds(500);
    // m_State changes only inside OnStatus, which Drain reaches through RunCallbacks.
    while (m_State == steam::ConnectionState::Connecting && steady_clock::now() < end)
    {
        Drain();
        std::this_thread::sleep_for(microseconds(100));
    }
    return IsConnected();
}

bool TestClient::Send(const void* data, size_t size, bool reliable)
{
    // A test driver's message goes out at once: tests wait for its effect, not for a flush.
    return SendWith(data, size, (reliable ? steam::kSendReliable : steam::kSendUnreliable) | steam::kSendNoNagle);
}

bool TestClient::Queue(const std::vector<uint8_t>& data, bool reliable)
{
    // Without the no-Nagle flag, the message waits for Flush or the layer's delay instead of going
    // out at once.
    return SendWith(data.data(), data.size(), reliable ? steam::kSendReliable : steam::kSendUnreliable);
}

bool TestClient::SendWith(const void* data, size_t size, int flags)
{
    // The layer takes a 32-bit size, so larger buffers are refused rather than truncated.
    if (m_Connection == steam::kNoConnection || size > UINT32_MAX)
        return false;
    return m_Sockets->SendMessageToConnection(m_Connection, data, static_cast<uint32_t>(size), flags, nullptr) ==
           steam::Result::OK;
}

void TestClient::Flush()
{
    if (m_Connection != steam::kNoConnection)
        m_Sockets->FlushMessagesOnConnection(m_Connection);
}

void TestClient::Close(int32_t code, const std::string& text)
{
    if (m_Connection == steam::kNoConnection)
        return;
    // Messages already received are recorded before the handle is given up.
    Drain();
    m_Sockets->CloseConnection(m_Connection, code, text.c_str(), true);
    // Once the handle is cleared, OnStatus ignores any later change for the old connection.
    m_Connection = steam::kNoConnection;
    m_State = steam::ConnectionState::None;
}

void TestClient::Drain()
{
    if (m_Connection != steam::kNoConnection)
    {
        steam::NetMessage* message = nullptr;
        // Messages are taken one at a time and released once their bytes are copied into the
        // event.
        while (m_Sockets->ReceiveMessagesOnConnection(m_Connection, &message, 1) == 1)
        {
            ClientEvent event;
            event.kind = ClientEvent::Kind::Message;
            event.data.assign(message->Bytes(), message->Bytes() + message->size);
            event.reliable = (message->flags & steam::kSendReliable) != 0;
            message->Release();
            Record(std::move(event));
        }
    }
    // Messages first: what the server sent before closing is seen before the close.
    m_Dispatcher.RunCallbacks();
}

void TestClient::Pump(milliseconds duration)
{
    auto end = steady_clock::now() + duration;
    // The do-while drains at least once, even for a zero duration. The last Drain collects
    // whatever arrived during the final sleep.
    do
    {
        Drain();
        std::this_thread::sleep_for(microseconds(200));
    } while (steady_clock::now() < end);
    Drain();
}

std::optional<ClientEvent> TestClient::WaitFor(const std::function<bool(const ClientEvent&)>& predicate,
                                               milliseconds timeout)
{
    // Events already recorded count too, so a wait never misses what an earlier pump collected.
    auto end = steady_clock::now() + timeout;
    // seen only advances, so each recorded event is tested once per wait. Only the first match is
    // removed.
    size_t seen = 0;
    for (;;)
    {
        for (; seen < m_Events.size(); ++seen)
            if (predicate(m_Events[seen]))
            {
                ClientEvent found = m_Events[seen];
                m_Events.erase(m_Events.begin() + static_cast<std::ptrdiff_t>(seen));
                return found;
            }
        if (steady_clock::now() >= end)
            return std::nullopt;
        Drain();
        // The loop sleeps only when Drain added nothing, so a burst of events is scanned without
        // delay.
        if (seen == m_Events.size())
            std::this_thread::sleep_for(microseconds(100));
    }
}

std::optional<std::vector<uint8_t>> TestClient::WaitMessage(milliseconds timeout)
{
    auto event = WaitFor([](const ClientEvent& e) { return e.kind == ClientEvent::Kind::Message; }, timeout);
    if (!event)
        return std::nullopt;
    return std::move(event->data);
}

std::optional<ClientEvent> TestClient::WaitClosed(milliseconds timeout)
{
    return WaitFor([](const ClientEvent& e) { return e.kind == ClientEvent::Kind::Closed; }, timeout);
}

std::deque<ClientEvent> TestClient::TakeEvents()
{
    std::deque<ClientEvent> events;
    // Swapping leaves the record empty and hands all events to the caller without copying them.
    events.swap(m_Events);
    return events;
}

int32_t TestClient::Ping() const
{
    steam::QuickConnectionStatus status;
    // -1 means there is no connection or the layer has no status for it.
    if (m_Connection == steam::kNoConnection || !m_Sockets->GetQuickConnectionStatus(m_Connection, &status))
        return -1;
    return status.ping;
}

std::string TestClient::IssueTicket() const
{
    // A missing ticket becomes an empty string, which identify sends as no ticket.
    return steam::IssueAuthTicket(m_SteamId).value_or(std::string());
}

void TestClient::DropSilently()
{
    // The handle is cleared without CloseConnection, so neither Close nor the destructor tells the
    // server.
    m_Sockets->DropAllSilently();
    m_Connection = steam::kNoConnection;
    m_State = steam::ConnectionState::None;
}

void TestClient::OnStatus(steam::ConnectionStatusChanged* change)
{
    // On a shared transport, changes for other clients' connections arrive here and are skipped.
    if (change->connection != m_Connection)
        return;
    steam::ConnectionState state = change->info.state;
    if (state == steam::ConnectionState::Connected)
    {
        m_State = state;
        ClientEvent event;
        event.kind = ClientEvent::Kind::Connected;
        Record(std::move(event));
    }
    else if (state == steam::ConnectionState::ClosedByPeer || state == steam::ConnectionState::ProblemDetectedLocally)
    {
        // Whatever arrived before the close is handed out before it.
        Drain();
        ClientEvent event;
        event.kind = ClientEvent::Kind::Closed;
        event.code = change->info.endReason;
        event.text = change->info.endDebug;
        event.state = state;
        // The handle is released locally, without a close reason of its own, after the peer's
        // reason has been copied into the event.
        m_Sockets->CloseConnection(m_Connection, 0, "", false);
        m_Connection = steam::kNoConnection;
        // Storing the closed state ends Connect's wait loop, and IsConnected then reports false.
        m_State = state;
        Record(std::move(event));
    }
}

void TestClient::Record(ClientEvent event)
{
    // The hook sees each event before it is appended, in the same order as the record.
    if (m_Hook)
        m_Hook(event);
    m_Events.push_back(std::move(event));
}

std::string ToHex(const uint8_t* data, size_t size)
{
    return steam::ToHexText(data, size);
}

bool FromHex(const std::string& text, std::vector<uint8_t>* out)
{
    return steam::FromHexText(text.data(), text.size(), out);
}

} // namespace kelvo::testclient
