// Checks TOML text before the parser sees it and reads TOML files whole.
#include "foundation/TomlRead.h"

#include "foundation/Utils.h"

#include <algorithm>
#include <fstream>
#include <iterator>
#include <sstream>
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

// A refusal in the parser's own layout, so every file's error message reads alike.
[[noreturn]] void Refuse(const std::string& text, size_t at, const std::string& source_name, const char* what)
{
    const size_t line = 1 + static_cast<size_t>(std::count(text.begin(), text.begin() + static_cast<long>(at), '\n'));
    throw std::runtime_error("[error] toml::parse: " + std::string(what) + "\n --> " + source_name + "\n line " +
                             std::to_string(line) + ", byte " + std::to_string(at));
}
} // namespace

toml::value ParseTomlText(const std::string& text, const std::string& source_name)
{
    const size_t nul = text.find('\0');
    const size_t invalid = IsValidUtf8(text) ? text.size() : FirstMalformedUtf8(text);
    if (nul != std::string::npos && nul < invalid)
        Refuse(text, nul, source_name, "the text holds a NUL byte");
    if (invalid != text.size())
        Refuse(text, invalid, source_name, "the text is not valid UTF-8");
    std::istringstream stream(text);
    return toml::parse(stream, source_name);
}

toml::value ParseTomlFile(const std::string& path)
{
    std::ifstream file(path, std::ios::binary);
    if (!file)
        throw std::runtime_error("toml::parse: file open error -> " + path);
    const std::string text((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
    if (file.bad())
        throw std::runtime_error("toml::parse: file read error -> " + path);
    return ParseTomlText(text, path);
}
