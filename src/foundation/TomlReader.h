// The program's own TOML 1.0 reader: one pass over the text, in time linear in its length however
// long its lines are, building the TOML library's value tree (the library still writes TOML and
// supplies the value type). Reached through TomlRead.h; this header stays free of the library's.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

// The library's value type, declared as the library declares it (toml/types.hpp, toml/value.hpp).
namespace toml
{
struct discard_comments;
template <typename Comment, template <typename...> class Table, template <typename...> class Array>
class basic_value;
using value = basic_value<discard_comments, std::unordered_map, std::vector>;
} // namespace toml

// How much one text may make the reader hold. The program's own files are read whole; a text that
// comes from elsewhere (what a server sends a client) is bounded, so that no text costs more than a
// few tens of MB: a table costs several hundred bytes, so a few megabytes of short dotted keys would
// otherwise become gigabytes.
struct TomlBounds
{
    size_t max_text_bytes = static_cast<size_t>(-1);
    size_t max_tables = static_cast<size_t>(-1); // every table the text makes: headers, dotted keys, inline tables
    size_t max_values = static_cast<size_t>(-1); // every other value, arrays and their elements among them
};

// What a client reads of what a server sent (manifests, asset lists): real ones are a few kilobytes
// of some dozen tables. At about 800 bytes a table and 250 a value at most, with the text held twice
// while it is read, no text within these costs more than about 50 MB.
inline constexpr TomlBounds kServerSentTomlBounds{
    .max_text_bytes = 4u << 20,
    .max_tables = 20000,
    .max_values = 100000,
};

// Control characters other than the tab: TOML allows them nowhere but escaped in a basic string
// (and line feeds in multi-line strings, between lines and ending comments).
bool IsTomlControl(char c);

// Reads a whole TOML document. Every fault throws std::runtime_error (see ThrowTomlError) naming
// `source_name`, the line, the byte and the column, and what was wrong; nothing is half-read.
// A UTF-8 byte-order mark at the very start is skipped (editors write one); anywhere else it is text.
// Arrays and inline tables nest at most kTomlMaxNesting deep, one key has at most kTomlMaxKeyParts
// parts (TomlRead.h), and the text stays within `bounds`. The text should be checked for malformed
// UTF-8 first (ParseTomlText does): bytes above 0x7F are taken as they come.
toml::value ReadToml(std::string_view text, const std::string& source_name, const TomlBounds& bounds = {});

// The one form of every refusal of a TOML text:
//   [error] toml::parse: <what>
//    --> <source name>
//    line <L>, byte <offset from the start>, column <characters from the line's start, from 1>
[[noreturn]] void ThrowTomlError(std::string_view text, size_t at, const std::string& source_name,
                                 const std::string& what);
