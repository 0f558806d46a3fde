// Checks TOML text before the reader sees it and reads TOML files whole.
#include "foundation/TomlRead.h"

#include "foundation/TomlReader.h"

#include "foundation/Utils.h"

#include <fstream>
#include <stdexcept>
#include <string_view>

namespace
{
// Where the first malformed character starts; looked for only once the text is known to hold one.
size_t FirstMalformedUtf8(std::string_view text)
{
    size_t at = 0;
    while (at < text.size())
    {
        // A well-formed character of n bytes is the shortest valid piece starting there.
        size_t length = 1;
        while (length <= 4 && !IsValidUtf8(text.substr(at, length)))
            ++length;
        if (length > 4)
            return at;
        at += length;
    }
    return at;
}

// Refuses what the reader must not see: it takes bytes above 0x7F as they come.
void CheckText(const std::string& text, const std::string& source_name)
{
    const size_t nul = text.find('\0');
    const size_t invalid = IsValidUtf8(text) ? text.size() : FirstMalformedUtf8(text);
    if (nul != std::string::npos && nul < invalid)
        ThrowTomlError(text, nul, source_name, "the text holds a NUL byte");
    if (invalid != text.size())
        ThrowTomlError(text, invalid, source_name, "the text is not valid UTF-8");
}
} // namespace

toml::value ParseTomlText(const std::string& text, const std::string& source_name, const TomlBounds& bounds)
{
    // The size first: checking a text the bounds refuse would cost what they are there to save.
    if (text.size() <= bounds.max_text_bytes)
        CheckText(text, source_name);
    return ReadToml(text, source_name, bounds);
}

toml::value ParseTomlFile(const std::string& path, const TomlBounds& bounds)
{
    std::ifstream file(path, std::ios::binary);
    if (!file)
        throw std::runtime_error("toml::parse: file open error -> " + path);
    // Read in pieces, and no further than past the bound: a larger file is refused without being held.
    std::string text;
    char buffer[1 << 16];
    while (text.size() <= bounds.max_text_bytes)
    {
        file.read(buffer, sizeof(buffer));
        text.append(buffer, static_cast<size_t>(file.gcount()));
        if (!file)
            break;
    }
    if (file.bad())
        throw std::runtime_error("toml::parse: file read error -> " + path);
    return ParseTomlText(text, path, bounds);
}
