// The package manifest (Package.toml): its record, its reader and its fixed, commented writer.
#pragma once

#include "foundation/TomlReader.h"

#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

enum class KelvoPackageType : std::uint8_t
{
    Script = 0,
    GameMode = 1,
    LoadingScreen = 2,
};

// The values of one Package.toml; defaults are those of a fresh manifest.
struct KelvoPackageConfig
{
    std::string name;
    KelvoPackageType type = KelvoPackageType::Script;
    std::string author;
    std::string version = "0.0.1";
    std::string image;
    bool force_no_map_script = false;
    bool auto_cleanup = true;
    std::vector<std::string> assets_requirements;
    std::vector<std::string> packages_requirements;
};

// "script" 0, "game-mode" 1, "loading-screen" 2; the old "executable"/"library" and anything
// else give 0 with a log line naming the package folder (none when quiet).
KelvoPackageType ParsePackageType(const std::string& text, bool quiet, const std::string& package_name);
// "script", "game-mode", "loading-screen", or "invalid".
const char* PackageTypeName(KelvoPackageType type);

// What ParsePackageToml throws for a manifest it could not read, once it has logged why (the
// package, and the reader's message with the file and line): whoever stops a load on it has
// nothing to add to that line.
class PackageTomlError : public std::runtime_error
{
public:
    using std::runtime_error::runtime_error;
};

// Reads a manifest, opened without blocking and only as a regular file within kManifestFileBound.
// A missing file (nothing has its name) gives the defaults (with a warning unless quiet); a file
// that exists but cannot be read (a folder, a FIFO, a link that leads nowhere, one too large), that
// does not parse, lacks the [package] table or goes beyond `bounds` logs an error naming it and
// throws PackageTomlError (when quiet: logs nothing, returns the defaults and, when `unreadable` is
// given, stores the reader's message there; it stays empty for a file that was read or is
// missing). Missing or ill-typed keys keep their defaults. A manifest a server sent is read within
// kServerSentTomlBounds. When `text` is given it receives the text that was read (left empty for a
// missing file), so that a rewrite can tell what it would change.
KelvoPackageConfig ParsePackageToml(const std::string& package_name, const std::string& path, bool quiet,
                                    const TomlBounds& bounds = {}, std::string* unreadable = nullptr,
                                    std::string* text = nullptr);

// The manifest text in its fixed layout; strings are written escaped so any value reads back.
std::string FormatPackageToml(const KelvoPackageConfig& config);
