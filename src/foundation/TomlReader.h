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

// Reads a whole TOML document. Every fault throws std::runtime_error (see ThrowTomlError) naming
// `source_name`, the line, the byte and the column, and what was wrong; nothing is half-read.
// Arrays and inline tables nest at most kTomlMaxNesting deep and one key has at most
// kTomlMaxKeyParts parts (TomlRead.h). The text should be checked for malformed UTF-8 first
// (ParseTomlText does): bytes above 0x7F are taken as they come.
toml::value ReadToml(std::string_view text, const std::string& source_name);

// The one form of every refusal of a TOML text:
//   [error] toml::parse: <what>
//    --> <source name>
//    line <L>, byte <offset from the start>, column <characters from the line's start, from 1>
[[noreturn]] void ThrowTomlError(std::string_view text, size_t at, const std::string& source_name,
                                 const std::string& what);
