// Checks TOML text before the reader sees it and reads TOML files whole.
#include "foundation/TomlRead.h"

#include "foundation/TomlReader.h"

#include "foundation/PersonFile.h"
#include "foundation/Utils.h"

#include <algorithm>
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

toml::value ParseTomlFile(const std::string& path, const TomlBounds& bounds, uint64_t file_bound)
{
    // Opened without blocking and read only as a regular file: a FIFO or a device placed where a
    // manifest belongs must not hold the caller, and a larger file is refused without being held.
    std::string text;
    std::string why;
    const uint64_t bound = std::min<uint64_t>(file_bound, bounds.max_text_bytes);
    switch (ReadPersonFile(path, bound, text, why))
    {
    case PersonFileState::Missing:
        throw std::runtime_error("toml::parse: file open error -> " + path);
    case PersonFileState::Refused:
        throw std::runtime_error("toml::parse: '" + path + "' cannot be read: " + why);
    case PersonFileState::Read:
        break;
    }
    return ParseTomlText(text, path, bounds);
}
