// The one way TOML text reaches the parser: every TOML file the program reads (its own settings,
// package and asset-pack manifests, maps, saved data, what a server or the store sends) comes
// through here. Includes the TOML library: include this only from .cpp files.
#pragma once

#include <cstddef>
#include <string>

#include <toml.hpp>

// The parser recurses once per nesting level and once per part of a dotted key, with no limit of
// its own: a few kilobytes of "[[[[..." overflow the stack, and a key of many thousand parts takes
// minutes. Real files need a handful of levels; these bounds are far above that and far below
// what the stack holds.
inline constexpr size_t kTomlMaxNesting = 128;  // arrays and inline tables inside each other
inline constexpr size_t kTomlMaxKeyParts = 128; // parts of one dotted key (a.b.c has three)

// The parser reads past the end of its input on some malformed UTF-8, so the text is checked
// first: a byte where no well-formed UTF-8 character starts, a NUL byte, nesting deeper than
// kTomlMaxNesting or a dotted key of more than kTomlMaxKeyParts parts throws std::runtime_error
// naming the source, the line and the byte offset, and the parser never sees the text. Brackets
// and dots inside strings and comments do not count. Otherwise parses it as the TOML library does
// (and throws what it throws).
toml::value ParseTomlText(const std::string& text, const std::string& source_name);

// The whole file read and parsed as above, with the path as the source name of every message (the
// parser's own errors come as std::runtime_error with its text). A file that cannot be opened
// throws std::runtime_error("toml::parse: file open error -> " + path), the library's own text.
toml::value ParseTomlFile(const std::string& path);
