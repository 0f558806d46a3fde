// Config.toml: reading with the TOML library, writing from the program's own commented template, and
// the range checks of the settings.
#include "foundation/ServerConfig.h"

#include "foundation/Log.h"
#include "foundation/PersonFile.h"
#include "foundation/TomlRead.h"
#include "foundation/Utils.h"

#include <climits>
#include <sys/stat.h>
#include <cstring>
#include <sstream>
#include <stdexcept>
#include <variant>

KelvoServerConfig ServerConfig;

namespace
{
// Messages of the TOML library quote the offending source lines; on a line that assigns the
// password everything after the '=' is masked, so the password never reaches the console or the
// log file while the key and the rest of the message stay readable.
std::string HidePassword(const std::string& message)
{
    std::string out;
    std::istringstream lines(message);
    std::string line;
    bool first = true;
    while (std::getline(lines, line))
    {
        const size_t at = line.find("password");
        if (at != std::string::npos)
        {
            const size_t equals = line.find('=', at + 8);
            if (equals != std::string::npos) line = line.substr(0, equals + 1) + " ***";
        }
        if (!first) out += '\n';
        out += line;
        first = false;
    }
    return out;
}

// The integer settings with their ranges: a value outside (also one that does not fit in 32 bits)
// is reported with the setting's own text and replaced by its default.
struct IntegerSetting
{
    const char* key;
    int32_t KelvoServerConfig::*member;
    int64_t min;
    int64_t max;
    int32_t fallback;
    const char* error;
};
constexpr IntegerSetting kLogLevel = {"log_level", &KelvoServerConfig::log_level, 1, 3, 1,
                                      "Configuration: Log Level must be between 1 and 3."};
constexpr IntegerSetting kMaxPlayers = {"max_players", &KelvoServerConfig::max_players, 1, 999, 64,
                                        "Configuration: Max Players must be between 1 and 999."};
constexpr IntegerSetting kPort = {"port", &KelvoServerConfig::port, 1024, 65535, 7777,
                                  "Configuration: Port must be between 1024 and 65535."};
constexpr IntegerSetting kQueryPort = {"query_port", &KelvoServerConfig::query_port, 1024, 65535, 7778,
                                       "Configuration: QueryPort must be between 1024 and 65535."};
constexpr IntegerSetting kTickRate = {"tick_rate", &KelvoServerConfig::tick_rate, 1, INT32_MAX, 33,
                                      "Configuration: Tick Rate must be greater than 0."};
constexpr IntegerSetting kMaxPerAddress = {
    "max_connections_per_address", &KelvoServerConfig::max_connections_per_address, 1, 999, 8,
    "Configuration: Max Connections per Address must be between 1 and 999."};
constexpr IntegerSetting kMaxHttpPerAddress = {
    "max_http_connections_per_address", &KelvoServerConfig::max_http_connections_per_address, 1, 1024, 16,
    "Configuration: Max HTTP Connections per Address must be between 1 and 1024."};
constexpr const IntegerSetting* kIntegerSettings[] = {&kLogLevel,  &kMaxPlayers,    &kPort,
                                                      &kQueryPort, &kTickRate,      &kMaxPerAddress,
                                                      &kMaxHttpPerAddress};

// The value when it is in the setting's range; otherwise the setting's text is logged and its
// default returned.
int32_t InRange(const IntegerSetting& setting, int64_t value)
{
    if (value >= setting.min && value <= setting.max) return static_cast<int32_t>(value);
    Log(KelvoLog::Error, "%s", setting.error);
    return setting.fallback;
}

// Texts travel as a 4-byte length and their bytes; a list as a 4-byte count and its texts.
std::size_t WireSize(const std::string& text)
{
    return 4 + text.size();
}
std::size_t WireSize(const std::vector<std::string>& list)
{
    std::size_t size = 4;
    for (const std::string& text : list)
        size += WireSize(text);
    return size;
}

// The description as it travels: cut to 127 bytes at a character boundary (half a character would
// make the file unreadable at the next start).
constexpr std::size_t kDescriptionBytes = 127;
std::string CutDescription(const std::string& description)
{
    return description.size() > kDescriptionBytes ? std::string(CutUtf8(description, kDescriptionBytes))
                                                  : description;
}

void LogParseError(const std::exception& error)
{
    Log(KelvoLog::Error, "Error parsing Config.toml:\n%s", HidePassword(error.what()).c_str());
}

// Reads one key; a missing key or a value of another type keeps the current value.
template <typename T, typename Read>
void ReadKey(const toml::value& table, const char* key, T& target, Read read)
{
    try
    {
        target = read(toml::find(table, key));
    }
    catch (const std::out_of_range& error)
    {
        Log(KelvoLog::Warning, "%s\nAdding the missing key to Config.toml...",
            HidePassword(error.what()).c_str());
    }
    catch (const std::exception& error)
    {
        LogParseError(error);
    }
}

void ReadValue(const toml::value& table, const char* key, std::string& target)
{
    ReadKey(table, key, target, [](const toml::value& v) { return toml::get<std::string>(v); });
}

// Integer keys are read in full and range-checked here, before anything could cut them to 32 bits
// (4294967297 must not turn into 1).
void ReadValue(const toml::value& table, const char* key, int32_t& target)
{
    int64_t value = target;
    bool read = false;
    ReadKey(table, key, value,
            [&read](const toml::value& v)
            {
                const int64_t n = v.as_integer();
                read = true;
                return n;
            });
    if (!read) return;
    for (const IntegerSetting* setting : kIntegerSettings)
        if (std::strcmp(setting->key, key) == 0)
        {
            target = InRange(*setting, value);
            return;
        }
    throw std::logic_error(std::string("no range for the integer setting ") + key);
}

void ReadValue(const toml::value& table, const char* key, bool& target)
{
    ReadKey(table, key, target, [](const toml::value& v) { return v.as_boolean(); });
}

// A list is replaced whole; an element that is not a string keeps the old list.
void ReadValue(const toml::value& table, const char* key, std::vector<std::string>& target)
{
    ReadKey(table, key, target, [](const toml::value& v) { return toml::get<std::vector<std::string>>(v); });
}

using ConfigMember = std::variant<std::string KelvoServerConfig::*, int32_t KelvoServerConfig::*,
                                  bool KelvoServerConfig::*, std::vector<std::string> KelvoServerConfig::*>;
struct ConfigKey
{
    const char* key;
    ConfigMember member;
};

// The keys of each table in the order they are read (the order of the messages about them).
const ConfigKey kServerKeys[] = {
    {"name", &KelvoServerConfig::name},
    {"description", &KelvoServerConfig::description},
    {"logo", &KelvoServerConfig::logo},
    {"password", &KelvoServerConfig::password},
    {"max_players", &KelvoServerConfig::max_players},
    {"port", &KelvoServerConfig::port},
    {"query_port", &KelvoServerConfig::query_port},
    {"ip", &KelvoServerConfig::ip},
    {"log_level", &KelvoServerConfig::log_level},
    {"tick_rate", &KelvoServerConfig::tick_rate},
    {"announce", &KelvoServerConfig::announce},
    {"max_connections_per_address", &KelvoServerConfig::max_connections_per_address},
    {"max_http_connections_per_address", &KelvoServerConfig::max_http_connections_per_address},
};
const ConfigKey kWorldKeys[] = {
    {"game_mode", &KelvoServerConfig::game_mode},
    {"loading_screen", &KelvoServerConfig::loading_screen},
    {"packages", &KelvoServerConfig::packages},
    {"assets", &KelvoServerConfig::assets},
    {"map", &KelvoServerConfig::map},
    {"banned_ips", &KelvoServerConfig::banned_ips},
};

// The settings the server information carries, in the message's order (texts and lists only).
const ConfigKey kServerInfoSettings[] = {
    {"name", &KelvoServerConfig::name},
    {"description", &KelvoServerConfig::description},
    {"map", &KelvoServerConfig::map},
    {"assets", &KelvoServerConfig::assets},
};
std::size_t WireSize(const ConfigKey& setting, const KelvoServerConfig& config)
{
    return std::visit(
        [&](auto member) -> std::size_t
        {
            if constexpr (requires { WireSize(config.*member); })
                return WireSize(config.*member);
            else
                throw std::logic_error(std::string("the setting ") + setting.key + " does not travel as a text");
        },
        setting.member);
}

template <size_t N>
void ReadKeys(const toml::value& table, const ConfigKey (&keys)[N], KelvoServerConfig& config)
{
    for (const ConfigKey& key : keys)
        std::visit([&](auto member) { ReadValue(table, key.key, config.*member); }, key.member);
}

// The table by name; its absence (or a value that is not a table) is reported like a parse error.
const toml::value* FindTable(const toml::value& root, const char* name)
{
    try
    {
        const toml::value& table = toml::find(root, name);
        (void)table.as_table();
        return &table;
    }
    catch (const std::exception& error)
    {
        LogParseError(error);
        return nullptr;
    }
}

// Four blanks, the key, " =", then blanks so that every value starts at column 24.
std::string KeyLine(const char* key, const std::string& value)
{
    std::string line = "    ";
    line += key;
    line += " =";
    line.append(line.size() < 24 ? 24 - line.size() : 1, ' ');
    line += value;
    line += '\n';
    return line;
}

std::string ListLines(const char* key, const std::vector<std::string>& items)
{
    return std::string("    ") + key + " = [\n" + FormatTomlArrayLines(items) + "    ]\n";
}
} // namespace

std::string BuildConfigText(const KelvoServerConfig& c)
{
    std::string t;
    t += "# server configurations\n";
    t += "[server]\n";
    t += "    # server name\n";
    t += KeyLine("name", TomlQuote(c.name));
    t += "    # server description (max 127 characters)\n";
    t += KeyLine("description", TomlQuote(c.description));
    t += "    # server logo URL (recommended size: 150x75)\n";
    t += KeyLine("logo", TomlQuote(c.logo));
    t += "    # max players\n";
    t += KeyLine("max_players", std::to_string(c.max_players));
    t += "    # leave it blank for no password\n";
    t += KeyLine("password", TomlQuote(c.password));
    t += "    # server IP. we recommend leaving it 0.0.0.0 for default\n";
    t += KeyLine("ip", TomlQuote(c.ip));
    t += "    # server port (TCP and UDP forwarding needed)\n";
    t += KeyLine("port", std::to_string(c.port));
    t += "    # query port (UDP forwarding needed)\n";
    t += KeyLine("query_port", std::to_string(c.query_port));
    t += "    # announce server in the master server list\n";
    t += KeyLine("announce", c.announce ? "true" : "false");
    t += "    # server tick rate in milliseconds (dangerous! server will tick at each [tick_rate] ms, "
         "affecting both "
         "server and client performance. 33 ms means 30 ticks per second and is the default and recommended "
         "value)\n";
    t += KeyLine("tick_rate", std::to_string(c.tick_rate));
    t += "    # log Level. (1) normal - (2) debug - (3) verbose\n";
    t += KeyLine("log_level", std::to_string(c.log_level));
    t += "    # game connections one IP address may hold at once (raise it for players behind one NAT address)\n";
    t += KeyLine("max_connections_per_address", std::to_string(c.max_connections_per_address));
    t += "    # HTTP file server connections one IP address may hold at once\n";
    t += KeyLine("max_http_connections_per_address", std::to_string(c.max_http_connections_per_address));
    t += "\n";
    t += "# kelvo world configurations\n";
    t += "[world]\n";
    t += "    # game-mode package to load (set the main game-mode package to load - you can load only one "
         "'game-mode' package type at once)\n";
    t += KeyLine("game_mode", TomlQuote(c.game_mode));
    t += "    # loading-screen package to load (the loading screen will be displayed when players join your "
         "server)\n";
    t += KeyLine("loading_screen", TomlQuote(c.loading_screen));
    t += "    # packages script list (leave it blank to load all packages, this is usually useful when you "
         "have "
         "tons of packages downloaded and only wants to load one or some)\n";
    t += ListLines("packages", c.packages);
    t += "    # asset packs list (this will additionally load the asset packs you define here)\n";
    t += ListLines("assets", c.assets);
    t += "    # default startup map\n";
    t += KeyLine("map", TomlQuote(c.map));
    t += "    # banned IPs\n";
    t += ListLines("banned_ips", c.banned_ips);
    return t;
}

bool SaveConfig(const std::string& path)
{
    std::string error;
    // 0600: the file holds the join password.
    if (WriteFileAtomically(path, BuildConfigText(ServerConfig), 0600, error)) return true;
    Log(KelvoLog::Error, "Could not write %s: %s", path.c_str(), error.c_str());
    return false;
}

bool LoadConfig(const std::string& path)
{
    {
        // Copies left by a process that died between writing the file's temporary copy and the rename.
        const std::filesystem::path file(path);
        const std::string name = file.filename().string();
        RemoveStaleTempCopies(file.has_parent_path() ? file.parent_path() : std::filesystem::path("."),
                              {name, name + ".bak"});
    }
    // Opened without blocking and read only as a regular file of a settings file's size: a FIFO or
    // a device in its place must not hold the start, nor a file that never ends fill the memory.
    std::string content;
    std::string why;
    switch (ReadPersonFile(path, kManifestFileBound, content, why))
    {
    case PersonFileState::Missing:
        Log(KelvoLog::Warning, "Config.toml not found! Creating a new one!");
        SaveConfig(path);
        return true;
    case PersonFileState::Refused:
        // Something is there: the defaults would drop its port and password, like those of a file
        // that does not parse.
        Log(KelvoLog::Error, "Could not read %s: %s. The server does not start on the defaults; the file is left "
            "as it is.", path.c_str(), why.c_str());
        return false;
    case PersonFileState::Read:
        break;
    }

    KelvoServerConfig& c = ServerConfig;
    try
    {
        const toml::value root = ParseTomlText(content, path);
        // A missing or mistyped table is reported and its keys keep their values.
        if (const toml::value* server = FindTable(root, "server"))
            ReadKeys(*server, kServerKeys, c);
        if (const toml::value* world = FindTable(root, "world"))
            ReadKeys(*world, kWorldKeys, c);
    }
    catch (const std::exception& error)
    {
        // A file that does not parse may hold a password or a port that the defaults would drop: the
        // server does not start on them, and the operator's file stays as it is.
        LogParseError(error);
        return false;
    }
    {
        // Judged as they will travel: the description is cut at validation, never refused for its
        // length.
        const std::string description = c.description;
        const std::string cut = CutDescription(description);
        c.description = cut;
        FitServerInfoSettings(c);
        if (c.description == cut) c.description = description;
    }
    // The settings read are used whatever happens to the file; it is not rewritten without its copy.
    const LoadRewrite rewrite = RewriteAtLoad(path, &content, BuildConfigText(c), 0600);
    if (rewrite == LoadRewrite::Write)
        SaveConfig(path);
    else if (rewrite == LoadRewrite::Unchanged)
    {
        // Not rewritten, the file still holds the join password: others may not read it, as a
        // rewrite would have left it. A link is left as the operator made it.
        struct stat info
        {
        };
        if (::lstat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode) && (info.st_mode & 077) != 0)
            ::chmod(path.c_str(), 0600);
    }
    return true;
}

LoadRewrite RewriteAtLoad(const std::string& path, const std::string* earlier, const std::string& text,
                          unsigned mode)
{
    if (earlier == nullptr)
        return LoadRewrite::Write;
    // Once a file is in its template's form, it costs no copy at the next load.
    if (*earlier == text)
        return LoadRewrite::Unchanged;
    std::string error;
    const std::string backup = path + ".bak";
    KeptBackup kept;
    if (WriteBackup(backup, *earlier, mode, kept, error))
    {
        const std::string older =
            kept.older.empty() ? "" : " The earlier " + backup + " was moved to " + kept.older + ".";
        Log(KelvoLog::Warning, "%s was copied to %s before it is rewritten.%s", path.c_str(), kept.path.c_str(),
            older.c_str());
        return LoadRewrite::Write;
    }
    Log(KelvoLog::Error, "Could not copy %s to %s: %s. The file is left as it is.", path.c_str(),
        (kept.path.empty() ? backup : kept.path).c_str(), error.c_str());
    return LoadRewrite::Keep;
}

void ValidateConfig()
{
    KelvoServerConfig& c = ServerConfig;
    const auto check = [&](const IntegerSetting& setting) { c.*setting.member = InRange(setting, c.*setting.member); };
    check(kLogLevel);
    check(kMaxPlayers);
    check(kPort);
    if (c.query_port == c.port)
    {
        Log(KelvoLog::Error, "Configuration: QueryPort must be different from Port.");
        c.query_port = c.port + 1;
    }
    check(kQueryPort);
    check(kTickRate);
    check(kMaxPerAddress);
    check(kMaxHttpPerAddress);
    c.description = CutDescription(c.description);
    FitServerInfoSettings(c);
    if (!c.password.empty()) c.password_hash = Hash31(c.password);
}

std::size_t ServerInfoSettingsSize(const KelvoServerConfig& config)
{
    std::size_t size = 0;
    for (const ConfigKey& setting : kServerInfoSettings)
        size += WireSize(setting, config);
    return size;
}

int FitServerInfoSettings(KelvoServerConfig& config)
{
    if (ServerInfoSettingsSize(config) <= kServerInfoSettingsLimit) return 0;
    const KelvoServerConfig defaults;
    // Each setting is kept when it leaves room for the ones after it at their defaults, so the
    // settings kept always fit together, whichever one is too big.
    std::size_t later = ServerInfoSettingsSize(defaults);
    std::size_t kept = 0;
    int replaced = 0;
    for (const ConfigKey& setting : kServerInfoSettings)
    {
        later -= WireSize(setting, defaults);
        if (kept + WireSize(setting, config) + later > kServerInfoSettingsLimit)
        {
            Log(KelvoLog::Error,
                "Configuration: The setting '%s' does not fit the server information sent to joining players "
                "(the name, description, map and asset packs may take %lu bytes together).",
                setting.key, static_cast<unsigned long>(kServerInfoSettingsLimit));
            std::visit([&](auto member) { config.*member = defaults.*member; }, setting.member);
            ++replaced;
        }
        kept += WireSize(setting, config);
    }
    return replaced;
}
