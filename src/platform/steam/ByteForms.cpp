// Hex text of byte strings.
#include "platform/steam/ByteForms.h"

namespace kelvo::steam
{

namespace
{
// Gives the digit value 0 to 15 of a hex character in either case, and -1 for anything else, which
// FromHexText takes as a refusal of the whole text.
int HexValue(char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}
} // namespace

std::string ToHexText(const uint8_t* data, size_t size)
{
    static const char digits[] = "0123456789abcdef";
    std::string text;
    text.reserve(size * 2);
    for (size_t i = 0; i < size; ++i)
    {
        // The high four bits come first, so the byte 0x3c becomes "3c".
        text.push_back(digits[data[i] >> 4]);
        text.push_back(digits[data[i] & 15]);
    }
    return text;
}

bool FromHexText(const char* text, size_t length, std::vector<uint8_t>* out)
{
    out->clear();
    // An odd length cannot be split into pairs of digits.
    if (length % 2 != 0)
        return false;
    out->reserve(length / 2);
    for (size_t i = 0; i < length; i += 2)
    {
        int hi = HexValue(text[i]);
        int lo = HexValue(text[i + 1]);
        if (hi < 0 || lo < 0)
            return false;
        // For example, "A7" gives hi 10 and lo 7, so the byte is 0xA7 (167). On a bad pair, out
        // keeps the bytes decoded before it.
        out->push_back(static_cast<uint8_t>(hi << 4 | lo));
    }
    return true;
}

} // namespace kelvo::steam
