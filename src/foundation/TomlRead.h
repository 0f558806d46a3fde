// The one way TOML text reaches the parser: every TOML file the program reads (its own settings,
// package and asset-pack manifests, maps, saved data, what a server or the store sends) comes
// through here. Includes the TOML library: include this only from .cpp files.
#pragma once

#include <string>

#include <toml.hpp>

// The parser reads past the end of its input on some malformed UTF-8, so the text is checked
// first: a byte where no well-formed UTF-8 character starts, or a NUL byte, throws
// std::runtime_error naming the source, the line and the byte offset, and the parser never sees
// the text. Otherwise parses it as the TOML library does (and throws what it throws).
toml::value ParseTomlText(const std::string& text, const std::string& source_name);

// The whole file read and parsed as above, with the path as the source name. A file that cannot
// be opened throws std::runtime_error("toml::parse: file open error -> " + path), the library's
// own text for it.
toml::value ParseTomlFile(const std::string& path);
