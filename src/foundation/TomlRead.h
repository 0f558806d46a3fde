// The one way TOML text is read: every TOML file the program reads (its own settings,
// package and asset-pack manifests, maps, saved data, what a server or the store sends) comes
// through here. Includes the TOML library: include this only from .cpp files.
#pragma once

#include "foundation/PersonFile.h"
#include "foundation/TomlReader.h"

#include <cstddef>
#include <cstdint>
#include <string>

#include <toml.hpp>

// Bounds on the shape of a text, far above what real files need: the reader recurses once per
// level of arrays and inline tables, and a key of many thousand parts is no real file's.
inline constexpr size_t kTomlMaxNesting = 128;  // arrays and inline tables inside each other
inline constexpr size_t kTomlMaxKeyParts = 128; // parts of one dotted key (a.b.c has three)

// Reads TOML 1.0 text with the program's own reader (TomlReader.h), in time linear in its length.
// A byte-order mark at the very start is skipped. A byte where no well-formed UTF-8 character
// starts, a NUL byte, nesting deeper than kTomlMaxNesting, a dotted key of more than
// kTomlMaxKeyParts parts, a text beyond `bounds` and every fault of the text throw
// std::runtime_error naming the source, the line, the byte offset and the column; nothing is
// half-read.
toml::value ParseTomlText(const std::string& text, const std::string& source_name, const TomlBounds& bounds = {});

// The whole file read and parsed as above, with the path as the source name of every message. A
// file that does not exist throws std::runtime_error("toml::parse: file open error -> " + path);
// one that exists but is no regular file, cannot be opened or is larger than file_bound (or the
// text bound) throws "toml::parse: '<path>' cannot be read: <why>" without being read.
toml::value ParseTomlFile(const std::string& path, const TomlBounds& bounds = {},
                          uint64_t file_bound = kManifestFileBound);
