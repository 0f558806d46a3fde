// SEvents: the static script class "Events": user-defined events raised in every package (Call)
// and remote events sent to game clients (BroadcastRemote, CallRemote). Handlers attach with the
// class's Subscribe; remote events from clients reach the same handlers, the sender first.
#pragma once

#include "scripting/api/ScriptRegistration.h"

#include <string>

class SEvents
{
  public:
    using Rest = kelvo::scripting::ScriptVariadicArray<kelvo::scripting::ScriptValue>;

    // To every player in game (in a process without a server: to the server).
    static void BroadcastRemote(const std::string& name, const Rest& values);
    // To one player's connection.
    static void CallRemote(const std::string& name, SPlayer* player, const Rest& values);
    // In a game client: to the server, through the client's connection.
    static void CallRemoteToServer(const std::string& name, const Rest& values);
    // The event in every package: false when a handler returned false.
    static bool Call(const std::string& name, const Rest& values);
};

namespace kelvo::api
{
// Kind 5: the event name and the values in their wire form; the same layout in both directions.
void WriteRemoteEvent(kelvo::network::NetWriter& w, const std::string& name,
                      const std::vector<kelvo::scripting::ScriptValue>& values);

template <> struct ClassRows<SEvents>
{
    static constexpr bool kHasSideFlag = true;
    static auto Server()
    {
        return RowList{StaticRow{"BroadcastRemote", &SEvents::BroadcastRemote},
                          StaticRow{"CallRemote", &SEvents::CallRemote}};
    }
    // A client has one peer, the server: its CallRemote names no player.
    static auto Client() { return RowList{StaticRow{"CallRemote", &SEvents::CallRemoteToServer}}; }
    static auto Both() { return RowList{StaticRow{"Call", &SEvents::Call}}; }
    static auto NotOnServer() { return RowList<>{}; }
};
} // namespace kelvo::api
