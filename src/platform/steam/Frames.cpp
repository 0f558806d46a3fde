// Encoding and bounds-checked decoding of the layer's frames.
#include "platform/steam/Frames.h"

#include <cstring>

#include "platform/steam/ByteForms.h"

namespace kelvo::steam::frames
{

// The kind is read from the first byte; a byte that matches no case falls through to nullopt.
// payload points into data, so data must outlive the returned frame.
std::optional<Frame> Decode(const uint8_t* data, size_t size)
{
    if (data == nullptr || size < kHeaderSize)
        return std::nullopt;
    Frame frame;
    frame.kind = static_cast<Kind>(data[0]);
    switch (frame.kind)
    {
    // Any length is accepted, including an empty message: a size of 1 gives a payloadSize of 0.
    case Kind::Data:
        frame.payload = data + kHeaderSize;
        frame.payloadSize = size - kHeaderSize;
        return frame;
    case Kind::Hello:
        if (size != kHelloSize)
            return std::nullopt;
        frame.steamId = GetLE64(data + 1);
        return frame;
    case Kind::Accept:
        if (size != kAcceptSize)
            return std::nullopt;
        return frame;
    case Kind::Bundle:
    {
        size_t at = kHeaderSize;
        // A bundle with no entries is refused.
        if (size <= at)
            return std::nullopt;
        while (at < size)
        {
            if (size - at < kBundledHeaderSize)
                return std::nullopt;
            // Each entry length is a little-endian u16. For [4][3][0][a b c] with size 6: at is 1,
            // the length is 3, at becomes 3, 3 is not above 6 - 3, at becomes 6, the loop ends and
            // the frame is accepted.
            const size_t length = static_cast<size_t>(data[at]) | (static_cast<size_t>(data[at + 1]) << 8);
            at += kBundledHeaderSize;
            if (length == 0 || length > kMaxBundled || length > size - at)
                return std::nullopt;
            at += length;
        }
        frame.payload = data + kHeaderSize;
        frame.payloadSize = size - kHeaderSize;
        return frame;
    }
    case Kind::Close:
        // size is checked against kCloseHeaderSize first so that data[5] is readable. The text
        // "bye" then needs a size of exactly 9.
        if (size < kCloseHeaderSize || size != kCloseHeaderSize + data[5])
            return std::nullopt;
        frame.code = static_cast<int32_t>(GetLE32(data + 1));
        frame.text.assign(reinterpret_cast<const char*>(data + kCloseHeaderSize), data[5]);
        return frame;
    }
    return std::nullopt;
}

// Only the low 16 bits of size are written, which is enough for kMaxBundled.
size_t PutBundled(uint8_t* out, const void* data, size_t size)
{
    out[0] = static_cast<uint8_t>(size & 0xFF);
    out[1] = static_cast<uint8_t>((size >> 8) & 0xFF);
    std::memcpy(out + kBundledHeaderSize, data, size);
    return kBundledHeaderSize + size;
}

void AppendBundled(std::string& bundle, const void* data, size_t size)
{
    // The first append writes the kind byte, so the string is a whole bundle frame after any
    // number of appends.
    if (bundle.empty())
        bundle.push_back(static_cast<char>(Kind::Bundle));
    const size_t at = bundle.size();
    // The string is grown before PutBundled writes through a raw pointer. The pointer is taken
    // after resize because resize may move the buffer.
    bundle.resize(at + kBundledHeaderSize + size);
    PutBundled(reinterpret_cast<uint8_t*>(bundle.data()) + at, data, size);
}

void WriteHello(uint8_t* out, uint64_t steamId)
{
    out[0] = static_cast<uint8_t>(Kind::Hello);
    PutLE64(out + 1, steamId);
}

void WriteAccept(uint8_t* out)
{
    out[0] = static_cast<uint8_t>(Kind::Accept);
}

void WriteClose(uint8_t* out, int32_t code, const char* text, size_t textLength)
{
    out[0] = static_cast<uint8_t>(Kind::Close);
    PutLE32(out + 1, static_cast<uint32_t>(code));
    // The length byte holds textLength as given, so the caller keeps it at most kMaxCloseText.
    out[5] = static_cast<uint8_t>(textLength);
    if (textLength > 0)
        std::memcpy(out + kCloseHeaderSize, text, textLength);
}

} // namespace kelvo::steam::frames
