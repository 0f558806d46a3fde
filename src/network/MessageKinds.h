// The catalogues of the protocol: message kinds (first byte of every message) and signal
// types (second byte of a signal), each one constexpr table that the dispatcher and the
// senders read.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string_view>

namespace kelvo::network
{

enum class KelvoPacketType : uint8_t
{
    NewEntity = 1,
    Method = 2,
    Signal = 3,
    File = 4,
    RemoteEvent = 5,
    SetValue = 6,
};

enum class KelvoPacketSignalType : uint8_t
{
    ClientLoaded = 1,
    ServerInfo = 2,
    RequestFile = 3,
    InvalidFile = 4,
    HotReloadPackage = 5,
    ReloadPackage = 6,
    HotUnloadPackage = 7,
    ChatMessage = 8,
    PlayerReady = 9,
    ConnectionInfo = 10,
    Redirect = 11,
    ConsoleCommand = 12,
    LogEntry = 13,
    ScriptingFilesRequirements = 14,
};

// Send flags of the connection layer.
inline constexpr int32_t kSendUnreliable = 0;
inline constexpr int32_t kSendReliable = 8;
// Ours, never passed to the connection layer: a relay of replicated state that a newer value of the
// same method on the same entity replaces (a location, a camera rotation, an input axis). While the
// main loop runs, such relays are held and each recipient gets only the latest one per pass (see
// PacketBuffer.h). Events and one-shot calls never carry it.
inline constexpr int32_t kSendLatestOnly = 1 << 16;

// Who may send a message or signal.
enum class Direction : uint8_t
{
    ServerToClient = 1,
    ClientToServer = 2,
    Both = 3,
};

// One row per message kind: the fixed header that must be present before its handler runs.
struct MessageKindInfo
{
    KelvoPacketType Kind;
    std::string_view Name;
    uint32_t HeaderSize;    // bytes a message of this kind has at least
    Direction Sender;       // who sends it
    bool HandledByServer;   // false: a client sending it is refused with an error line
};

inline constexpr std::array<MessageKindInfo, 6> kMessageKinds = {{
    {KelvoPacketType::NewEntity, "NewEntity", 12, Direction::ServerToClient, false},
    {KelvoPacketType::Method, "Method", 12, Direction::Both, true},
    {KelvoPacketType::Signal, "Signal", 2, Direction::Both, true},
    {KelvoPacketType::File, "File", 2, Direction::ServerToClient, true},
    {KelvoPacketType::RemoteEvent, "RemoteEvent", 5, Direction::Both, true},
    {KelvoPacketType::SetValue, "SetValue", 5, Direction::ServerToClient, false},
}};
static_assert(kMessageKinds.size() == 6, "six message kinds, numbered 1 to 6");

// Size of the method-call and spawn headers (kind byte, padding, entity id, method id/class).
inline constexpr uint32_t kMethodCallHeaderSize = 12;
inline constexpr uint32_t kSpawnHeaderSize = 12;

// Row of a kind byte, or nullptr for 0 and everything above 6.
constexpr const MessageKindInfo* FindMessageKind(uint8_t kind)
{
    if (kind < 1 || kind > kMessageKinds.size())
        return nullptr;
    return &kMessageKinds[kind - 1];
}

struct SignalInfo
{
    KelvoPacketSignalType Type;
    std::string_view Name;
    Direction Sender;
};

inline constexpr std::array<SignalInfo, 14> kSignals = {{
    {KelvoPacketSignalType::ClientLoaded, "ClientLoaded", Direction::ClientToServer},
    {KelvoPacketSignalType::ServerInfo, "ServerInfo", Direction::ServerToClient},
    {KelvoPacketSignalType::RequestFile, "RequestFile", Direction::ClientToServer},
    {KelvoPacketSignalType::InvalidFile, "InvalidFile", Direction::ServerToClient},
    {KelvoPacketSignalType::HotReloadPackage, "HotReloadPackage", Direction::ServerToClient},
    {KelvoPacketSignalType::ReloadPackage, "ReloadPackage", Direction::ServerToClient},
    {KelvoPacketSignalType::HotUnloadPackage, "HotUnloadPackage", Direction::ServerToClient},
    {KelvoPacketSignalType::ChatMessage, "ChatMessage", Direction::Both},
    {KelvoPacketSignalType::PlayerReady, "PlayerReady", Direction::ClientToServer},
    {KelvoPacketSignalType::ConnectionInfo, "ConnectionInfo", Direction::Both},
    {KelvoPacketSignalType::Redirect, "Redirect", Direction::ServerToClient},
    {KelvoPacketSignalType::ConsoleCommand, "ConsoleCommand", Direction::ClientToServer},
    {KelvoPacketSignalType::LogEntry, "LogEntry", Direction::ServerToClient},
    {KelvoPacketSignalType::ScriptingFilesRequirements, "ScriptingFilesRequirements", Direction::ServerToClient},
}};
static_assert(kSignals.size() == 14, "fourteen signal types, numbered 1 to 14");

constexpr const SignalInfo* FindSignal(uint8_t type)
{
    if (type < 1 || type > kSignals.size())
        return nullptr;
    return &kSignals[type - 1];
}

// The tables are indexed by value - 1: keep each row at its own number.
constexpr bool CatalogueInOrder()
{
    for (std::size_t i = 0; i < kMessageKinds.size(); ++i)
        if (static_cast<std::size_t>(kMessageKinds[i].Kind) != i + 1)
            return false;
    for (std::size_t i = 0; i < kSignals.size(); ++i)
        if (static_cast<std::size_t>(kSignals[i].Type) != i + 1)
            return false;
    return true;
}
static_assert(CatalogueInOrder(), "catalogue rows must stay in numeric order");

} // namespace kelvo::network
