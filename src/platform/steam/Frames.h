// The layer's frames inside ENet packets: one kind byte, then the kind's fields. Data frames carry a
// message, bundle frames several small ones (what one pass sent to one connection, so ENet handles
// a few large packets instead of hundreds of tiny ones); hello, accept and close frames carry the
// connection's own handshake and farewell.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

namespace kelvo::steam::frames
{

enum class Kind : uint8_t
{
    Data = 0,     // [0][message bytes]                   both ways
    Hello = 1,    // [1][u64 SteamID]                      client to server, once, first
    Accept = 2,   // [2]                                   server to client, once
    Close = 3,    // [3][i32 code][u8 length][text]        both ways, just before the disconnect
    Bundle = 4,   // [4]{[u16 length][message bytes]}...    both ways; lengths 1..kMaxBundled
};

// Connect data of the layer's ENet connections, so stray ENet programs are turned away at once.
inline constexpr uint32_t kConnectMagic = 0x4B4C5631u;

inline constexpr size_t kHeaderSize = 1;
inline constexpr size_t kHelloSize = 1 + 8;
inline constexpr size_t kAcceptSize = 1;
inline constexpr size_t kCloseHeaderSize = 1 + 4 + 1;
inline constexpr size_t kMaxCloseText = 255;   // what the length byte can say
inline constexpr size_t kBundledHeaderSize = 2;   // the length before each bundled message
inline constexpr size_t kMaxBundled = 512;        // larger messages travel in data frames of their own

struct Frame
{
    Kind kind = Kind::Data;
    const uint8_t* payload = nullptr;   // Data: the message; Bundle: the entries (into the decoded bytes)
    size_t payloadSize = 0;
    uint64_t steamId = 0;               // Hello
    int32_t code = 0;                   // Close
    std::string text;                   // Close
};

// Checks kind and exact size before reading any field; nullopt for anything malformed. A bundle is
// checked whole: at least one entry, every length within 1..kMaxBundled and within the frame.
std::optional<Frame> Decode(const uint8_t* data, size_t size);

// Calls fn(bytes, size) for each message of a decoded bundle's payload, in order.
template <class Fn> void ForEachBundled(const uint8_t* payload, size_t size, Fn&& fn)
{
    size_t at = 0;
    while (at + kBundledHeaderSize <= size)
    {
        const size_t length = static_cast<size_t>(payload[at]) | (static_cast<size_t>(payload[at + 1]) << 8);
        at += kBundledHeaderSize;
        fn(payload + at, length);
        at += length;
    }
}
// Writes one message (1..kMaxBundled bytes) with its length at `out`, which has room for
// kBundledHeaderSize + size bytes; the bytes written. A bundle starts with its kind byte.
size_t PutBundled(uint8_t* out, const void* data, size_t size);
// Appends one message (1..kMaxBundled bytes) to a bundle being built (which starts with its kind byte).
void AppendBundled(std::string& bundle, const void* data, size_t size);

void WriteHello(uint8_t* out, uint64_t steamId);                    // kHelloSize bytes
void WriteAccept(uint8_t* out);                                     // kAcceptSize bytes
// kCloseHeaderSize + textLength bytes; textLength must be at most kMaxCloseText.
void WriteClose(uint8_t* out, int32_t code, const char* text, size_t textLength);

} // namespace kelvo::steam::frames
