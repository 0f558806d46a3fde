// Little-endian integers and hex text, the two byte forms the layer's frames and tickets use.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace kelvo::steam
{

inline void PutLE32(uint8_t* out, uint32_t v)
{
    for (int i = 0; i < 4; ++i)
        out[i] = static_cast<uint8_t>(v >> (8 * i));
}

inline uint32_t GetLE32(const uint8_t* in)
{
    return uint32_t(in[0]) | uint32_t(in[1]) << 8 | uint32_t(in[2]) << 16 | uint32_t(in[3]) << 24;
}

inline void PutLE64(uint8_t* out, uint64_t v)
{
    PutLE32(out, static_cast<uint32_t>(v));
    PutLE32(out + 4, static_cast<uint32_t>(v >> 32));
}

inline uint64_t GetLE64(const uint8_t* in)
{
    return uint64_t(GetLE32(in)) | uint64_t(GetLE32(in + 4)) << 32;
}

// Lower-case hex of the bytes.
std::string ToHexText(const uint8_t* data, size_t size);
// Hex (either case) to bytes; false on an odd length or a character that is not hex.
bool FromHexText(const char* text, size_t length, std::vector<uint8_t>* out);

} // namespace kelvo::steam
