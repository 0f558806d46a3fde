// The one process-wide set of server settings: the keys of Config.toml, the switches only the
// command line sets, and the password hash. Written on the main thread only.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

struct KelvoServerConfig
{
    // [server]
    std::string name = "kelvo world server";
    std::string description;
    std::string logo;
    int32_t max_players = 64;
    std::string password;
    std::string ip = "0.0.0.0";
    int32_t port = 7777;
    int32_t query_port = 7778;
    bool announce = true;
    int32_t tick_rate = 33;
    int32_t log_level = 1;
    // Connections one IP address may hold at once: game transport and HTTP file server (players
    // behind one NAT address share these).
    int32_t max_connections_per_address = 8;
    int32_t max_http_connections_per_address = 16;
    // [world]
    std::string game_mode;
    std::string loading_screen;
    std::vector<std::string> packages;
    std::vector<std::string> assets;
    std::string map = "kelvo-world::TestingMap";
    std::vector<std::string> banned_ips;
    // Command line only.
    bool enables_input = true;
    bool local_server = false;
    bool offline = false;
    bool auto_download = false;
    // Hash31 of the password (0: none); what clients are sent and compared with.
    uint32_t password_hash = 0;
};

extern KelvoServerConfig ServerConfig;

// Reads the file into ServerConfig (missing or mistyped keys keep their values, with a message) and
// rewrites it from the template when that changes its text, after keeping the earlier text as
// "<path>.bak" (RewriteAtLoad). A missing file is created from the defaults. A file that does not
// parse, or that exists but cannot be read (a folder, a FIFO, a link that leads nowhere, one too
// large for a settings file), is logged naming it, left untouched, and false is returned: the
// server must not start.
bool LoadConfig(const std::string& path);
// Writes every setting that has a key, from the template (temp file + rename, mode 0600). A failure
// is logged at Error; returns whether the file was written.
bool SaveConfig(const std::string& path);
// Reports and replaces out-of-range settings; derives the password hash.
void ValidateConfig();

// The server's own files (Config.toml, Package.toml, Assets.toml) are written back from their
// templates each time they are loaded; what a person wrote beyond the template (comments, keys of
// their own, a value of the wrong type) must not go with no copy. What a rewrite at load of path,
// read as `earlier` (null: the file was missing), to `text` may do:
enum class LoadRewrite
{
    Unchanged, // the text would stay the same: nothing to write, no copy
    Write,     // the file was missing, or its earlier text is kept as "<path>.bak" (logged): write it
    Keep,      // the copy could not be made (an Error line says why): the file stays as it is
};
// Decides that and makes the copy with the given mode (an earlier copy moves to "<path>.bak.N").
LoadRewrite RewriteAtLoad(const std::string& path, const std::string* earlier, const std::string& text,
                          unsigned mode);

// The settings that travel to every joining player in the server information message (the name,
// the description, the map and the asset pack names) may take at most this many bytes of it
// together, each text with its 4-byte length and the list with its count. What else the message
// holds (a few numbers, the version and the server's public address) is far smaller than the rest
// of the outgoing buffer of 1 MiB, so the message always fits it (checked where it is written).
inline constexpr std::size_t kServerInfoSettingsLimit = 1024 * 1024 - 4096;
// The bytes those settings take in the message, as held.
std::size_t ServerInfoSettingsSize(const KelvoServerConfig& config);
// Keeps those settings within the limit: judged in the order the message carries them, each one
// that would leave no room for the rest (at their defaults) is logged at Error and replaced by its
// default. Returns how many were replaced.
int FitServerInfoSettings(KelvoServerConfig& config);
// The exact text SaveConfig writes for the given settings.
std::string BuildConfigText(const KelvoServerConfig& config);

// Command-line options of the server road, applied over ServerConfig.
struct ServerOptionsResult
{
    enum Status
    {
        Ok,
        InvalidCommand, // argument names no option
        MissingArgument, // option is the last argument
        InvalidText      // the option's value is not valid UTF-8 (it would make Config.toml unreadable)
    } status = Ok;
    std::string argument; // the offending option text
    bool save = false;    // --save with a non-zero value
};
// Applies the options argv[1..argc-1] in pairs. Integer values are read whole (blanks and a sign,
// then digits only) and may throw std::invalid_argument (no digit, or anything after the digits)
// / std::out_of_range (the entry point reports those as a crash).
ServerOptionsResult ApplyServerOptions(int argc, const char* const* argv);
