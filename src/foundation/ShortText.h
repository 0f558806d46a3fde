// Word-at-a-time work on short texts (event and package names) that hot paths touch on every
// event: loading a text's bytes as 64-bit words without reading past its end, comparing, hashing.
// Inline and without library calls, since the texts are a few bytes long and a call would cost
// more than the work.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string_view>

namespace kelvo::text
{
// Eight bytes at p as one word (byte i in bits 8i..8i+7 on this little-endian platform).
inline std::uint64_t LoadWord(const char* p)
{
    std::uint64_t word;
    std::memcpy(&word, p, 8);
    return word;
}

// The first n bytes at p (n < 8) as a word whose other bytes are zero, read without going past
// p + n. Overlapping loads of whole registers: a short copy into a word followed by a load of
// all of it would stall on the store-to-load forwarding instead.
inline std::uint64_t LoadPartialWord(const char* p, std::size_t n)
{
    if (n >= 4)
    {
        std::uint32_t low;
        std::uint32_t high;
        std::memcpy(&low, p, 4);
        std::memcpy(&high, p + n - 4, 4);
        // The bytes both loads hold are the same bytes at the same places, so OR keeps them.
        return low | (static_cast<std::uint64_t>(high) << (8 * (n - 4)));
    }
    if (n == 0)
        return 0;
    const auto byte = [p](std::size_t i) { return static_cast<std::uint64_t>(static_cast<unsigned char>(p[i])); };
    return byte(0) | (byte(n / 2) << (8 * (n / 2))) | (byte(n - 1) << (8 * (n - 1)));
}

// Byte-for-byte equality of two texts of length n.
inline bool SameBytes(const char* a, const char* b, std::size_t n)
{
    std::size_t i = 0;
    for (; i + 8 <= n; i += 8)
        if (LoadWord(a + i) != LoadWord(b + i))
            return false;
    return LoadPartialWord(a + i, n - i) == LoadPartialWord(b + i, n - i);
}

// A hash of a short text, word at a time, with every bit of the result mixed (tables take the low
// bits). Unseeded: fit for tables whose keys the server's own code inserts (a name from a client
// is only looked up, which cannot lengthen anyone's probe).
inline std::size_t HashShortText(std::string_view text)
{
    constexpr std::uint64_t kMul = 0x9e3779b97f4a7c15ull;
    std::uint64_t h = text.size() * kMul;
    std::size_t i = 0;
    for (; i + 8 <= text.size(); i += 8)
    {
        h = (h ^ LoadWord(text.data() + i)) * kMul;
        h ^= h >> 29;
    }
    h = (h ^ LoadPartialWord(text.data() + i, text.size() - i)) * 0xbf58476d1ce4e5b9ull;
    h ^= h >> 31;
    h *= 0x94d049bb133111ebull;
    h ^= h >> 32;
    return static_cast<std::size_t>(h);
}
} // namespace kelvo::text
