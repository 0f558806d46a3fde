// Checks TOML text before the parser sees it and reads TOML files whole.
#include "foundation/TomlRead.h"

#include "foundation/Utils.h"

#include <algorithm>
#include <filesystem>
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
// The first place where the text nests deeper, or splits one key into more parts, than the parser
// is allowed to see. A small scanner that knows TOML's strings and comments (a bracket or a dot
// inside them is text); it does not judge anything else, the parser does that afterwards.
struct ShapeFault
{
    size_t at = std::string_view::npos;
    const char* what = nullptr;
    size_t limit = 0;
};

bool IsBareKeyChar(char c)
{
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
}

// Where the string that opens at `at` ends (one past its closing quote, or the end of the text
// when it is never closed). Multi-line strings may close with up to two more quotes of their kind.
size_t SkipString(std::string_view text, size_t at)
{
    const char quote = text[at];
    const bool escapes = quote == '"';
    const bool multi_line = text.compare(at, 3, std::string_view(quote == '"' ? "\"\"\"" : "'''")) == 0;
    size_t i = at + (multi_line ? 3 : 1);
    while (i < text.size())
    {
        const char c = text[i];
        if (escapes && c == '\\')
        {
            i += 2;
            continue;
        }
        if (!multi_line && c == '\n')
            return i; // a one-line string ends with its line at the latest
        if (c != quote)
        {
            ++i;
            continue;
        }
        if (!multi_line)
            return i + 1;
        if (text.compare(i, 3, std::string_view(quote == '"' ? "\"\"\"" : "'''")) == 0)
        {
            i += 3;
            for (int extra = 0; extra < 2 && i < text.size() && text[i] == quote; ++extra)
                ++i;
            return i;
        }
        ++i;
    }
    return text.size();
}

ShapeFault FindShapeBeyondLimits(std::string_view text)
{
    size_t depth = 0;
    size_t dots = 0;        // dots of the dotted key (or value) being read
    bool after_part = false; // a bare word or a string just ended: a dot here joins key parts
    size_t i = 0;
    while (i < text.size())
    {
        const char c = text[i];
        if (c == '#')
        {
            const size_t end = text.find('\n', i);
            i = end == std::string_view::npos ? text.size() : end;
            continue;
        }
        if (c == '"' || c == '\'')
        {
            i = SkipString(text, i);
            after_part = true;
            continue;
        }
        if (IsBareKeyChar(c))
        {
            while (i < text.size() && IsBareKeyChar(text[i]))
                ++i;
            after_part = true;
            continue;
        }
        if (c == ' ' || c == '\t')
        {
            ++i;
            continue;
        }
        if (c == '.' && after_part)
        {
            if (++dots + 1 > kTomlMaxKeyParts)
                return {i, "a dotted key has more parts than allowed", kTomlMaxKeyParts};
            after_part = false;
            ++i;
            continue;
        }
        dots = 0;
        after_part = false;
        if (c == '[' || c == '{')
        {
            if (++depth > kTomlMaxNesting)
                return {i, "arrays and inline tables nest deeper than allowed", kTomlMaxNesting};
        }
        else if ((c == ']' || c == '}') && depth > 0)
            --depth;
        ++i;
    }
    return {};
}

// Refuses what the parser must not see (see the header).
void CheckText(const std::string& text, const std::string& source_name)
{
    const size_t nul = text.find('\0');
    const size_t invalid = IsValidUtf8(text) ? text.size() : FirstMalformedUtf8(text);
    if (nul != std::string::npos && nul < invalid)
        Refuse(text, nul, source_name, "the text holds a NUL byte");
    if (invalid != text.size())
        Refuse(text, invalid, source_name, "the text is not valid UTF-8");
    if (const ShapeFault fault = FindShapeBeyondLimits(text); fault.what != nullptr)
        Refuse(text, fault.at, source_name, (std::string(fault.what) + " (" + std::to_string(fault.limit) + ")").c_str());
}

// The parser copies its source name into every token it matches: a file's own name fits a short
// string's inline room, where a whole path costs an allocation per token (under the address
// sanitizer, the larger part of a parse). Its messages get the whole name back.
toml::value ParseChecked(const std::string& text, const std::string& source_name)
{
    const std::string name = std::filesystem::path(source_name).filename().string();
    std::istringstream stream(text);
    if (name.empty() || name == source_name)
        return toml::parse(stream, source_name);
    try
    {
        return toml::parse(stream, name);
    }
    catch (const toml::exception& error)
    {
        std::string message = error.what();
        const std::string short_form = " --> " + name + "\n";
        const std::string long_form = " --> " + source_name + "\n";
        for (size_t at = message.find(short_form); at != std::string::npos;
             at = message.find(short_form, at + long_form.size()))
            message.replace(at, short_form.size(), long_form);
        throw std::runtime_error(message);
    }
}
} // namespace

toml::value ParseTomlText(const std::string& text, const std::string& source_name)
{
    CheckText(text, source_name);
    return ParseChecked(text, source_name);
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
