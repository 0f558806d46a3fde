// Test helper: a server side of the steam layer on 127.0.0.1 (free port), driven either by the test's
// own thread (Pump) or by a thread of its own (Start), which accepts every connection and can echo.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

#include "platform/steam/Callbacks.h"
#include "../e2e/harness/WaitScale.h"
#include "platform/steam/NetSockets.h"

namespace kelvo::steam::testing
{

class LoopbackServer
{
public:
    struct Received
    {
        ConnectionHandle connection;
        std::vector<uint8_t> data;
        bool reliable;
    };

    explicit LoopbackServer(int32_t connectedTimeoutMs = kDefaultTimeoutConnectedMs,
                            int32_t maxPerAddress = kDefaultMaxConnectionsPerAddress,
                            std::vector<ConfigValue> extraOptions = {}, int serviceThreads = 1)
        : sockets(dispatcher, serviceThreads), statusCallback(this, &LoopbackServer::OnStatus, dispatcher)
    {
        NetAddress address;
        address.ParseString("127.0.0.1:0");
        std::vector<ConfigValue> options = {{ConfigKey::TimeoutInitial, 300000},
                                            {ConfigKey::TimeoutConnected, connectedTimeoutMs},
                                            {ConfigKey::MaxConnectionsPerAddress, maxPerAddress}};
        options.insert(options.end(), extraOptions.begin(), extraOptions.end());
        listen = sockets.CreateListenSocketIP(address, static_cast<int>(options.size()), options.data());
        group = sockets.CreatePollGroup();
    }
    // Stop joins the pumping thread before any member is destroyed, so a running Start loop never
    // touches a dead socket or dispatcher.
    ~LoopbackServer() { Stop(); }

    uint16_t Port() const { return sockets.GetListenPort(listen); }
    std::string Address() const { return "127.0.0.1:" + std::to_string(Port()); }

    // One pass of a server main loop: messages, then callbacks.
    void Pump()
    {
        NetMessage* message = nullptr;
        while (sockets.ReceiveMessagesOnPollGroup(group, &message, 1) == 1)
        {
            // The payload is copied out before the message is released, so the echo, onMessage and
            // the stored Received each use the copy.
            Received r{message->connection,
                       std::vector<uint8_t>(message->Bytes(), message->Bytes() + message->size),
                       (message->flags & kSendReliable) != 0};
            message->Release();
            // An echo goes back to the sending connection with the same reliability it arrived
            // with.
            if (echo)
                sockets.SendMessageToConnection(r.connection, r.data.data(), static_cast<uint32_t>(r.data.size()),
                                                r.reliable ? kSendReliable : kSendUnreliable, nullptr);
            // onMessage runs outside the lock, so it may call TakeReceived or Statuses without
            // deadlocking.
            if (onMessage)
                onMessage(r);
            std::lock_guard guard(lock);
            received.push_back(std::move(r));
        }
        // Callbacks run only after the poll group is drained, so OnStatus runs on whichever thread
        // calls Pump.
        dispatcher.RunCallbacks();
    }

    void Start()
    {
        // The flag is set before the thread exists, so the loop cannot see a stale false and exit
        // at once.
        running = true;
        thread = std::thread([this] {
            while (running)
            {
                Pump();
                std::this_thread::sleep_for(std::chrono::microseconds(200));
            }
        });
    }
    void Stop()
    {
        running = false;
        if (thread.joinable())
            thread.join();
    }

    // Waits (pumping itself unless its thread runs) until the predicate holds, for `timeout`
    // stretched for this build and machine.
    bool WaitUntil(const std::function<bool()>& predicate, std::chrono::milliseconds timeout)
    {
        auto end = std::chrono::steady_clock::now() + kelvo::e2e::Scaled(timeout);
        while (std::chrono::steady_clock::now() < end)
        {
            // Pumping here while the Start thread also pumps would put two threads in Pump, so it
            // is skipped then.
            if (!running)
                Pump();
            {
                // The predicate runs under the lock, so it may read statuses and received directly
                // rather than through the copying accessors.
                std::lock_guard guard(lock);
                if (predicate())
                    return true;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        // One last check after the deadline catches a condition that became true during the final
        // sleep.
        std::lock_guard guard(lock);
        return predicate();
    }

    std::vector<ConnectionStatusChanged> Statuses()
    {
        std::lock_guard guard(lock);
        return statuses;
    }
    std::vector<Received> TakeReceived()
    {
        std::lock_guard guard(lock);
        std::vector<Received> out;
        // Swapping leaves received empty, so each message is handed out once; a second call right
        // after returns an empty vector.
        out.swap(received);
        return out;
    }

    CallbackDispatcher dispatcher;
    NetSockets sockets;
    ListenSocketHandle listen = kNoListenSocket;
    PollGroupHandle group = kNoPollGroup;
    // When false, a Connecting change is only recorded, and the test must accept the connection
    // itself.
    bool autoAccept = true;
    bool echo = false;
    std::function<void(const Received&)> onMessage;   // runs on the pumping thread
    std::mutex lock;                                  // guards statuses and received
    std::vector<ConnectionStatusChanged> statuses;
    std::vector<Received> received;
    // Written by OnStatus without the lock, this records which thread last ran the status
    // callback.
    std::thread::id callbackThread;

private:
    void OnStatus(ConnectionStatusChanged* change)
    {
        callbackThread = std::this_thread::get_id();
        // Accepted connections join the poll group; without it their messages would never reach
        // Pump's receive loop.
        if (change->info.state == ConnectionState::Connecting && autoAccept)
        {
            sockets.AcceptConnection(change->connection);
            sockets.SetConnectionPollGroup(change->connection, group);
        }
        else if (change->info.state == ConnectionState::ClosedByPeer ||
                 change->info.state == ConnectionState::ProblemDetectedLocally)
        {
            // A peer close or a locally detected problem is answered by closing the handle on this
            // side.
            sockets.CloseConnection(change->connection, 0, nullptr, false);
        }
        std::lock_guard guard(lock);
        // Every change is recorded, whichever branch ran, including changes seen while autoAccept
        // is false.
        statuses.push_back(*change);
    }

    std::atomic<bool> running{false};
    std::thread thread;
    CallbackMember<LoopbackServer, ConnectionStatusChanged> statusCallback;
};

// True if any recorded change reached the given state; an empty list gives false.
inline bool HasStatus(const std::vector<ConnectionStatusChanged>& statuses, ConnectionState state)
{
    for (const auto& s : statuses)
        if (s.info.state == state)
            return true;
    return false;
}

} // namespace kelvo::steam::testing
