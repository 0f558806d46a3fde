// The server road's command-line options: one table of option texts and what each sets.
#include "foundation/Globals.h"
#include "foundation/Log.h"
#include "foundation/ServerConfig.h"
#include "foundation/Utils.h"

#include <stdexcept>
#include <string>

namespace
{
using Apply = void (*)(const std::string& value, ServerOptionsResult& result);

struct ServerOption
{
    const char* name;
    Apply apply;
};

// An integer option's value: leading blanks and a sign as the C library reads them, then digits
// and nothing else. "43112abc" is refused like "abc" (the same error), instead of quietly becoming
// 43112.
int32_t WholeInt32(const std::string& value)
{
    const int32_t number = ParseInt32(value);
    std::size_t i = value.find_first_not_of(" \t\n\v\f\r");
    if (i != std::string::npos && (value[i] == '+' || value[i] == '-'))
        ++i;
    if (value.find_first_not_of("0123456789", i) != std::string::npos)
        throw std::invalid_argument("invalid stoi argument");
    return number;
}

bool Switch(const std::string& value)
{
    return WholeInt32(value) != 0;
}

// Tested in this order; the texts are distinct, so at most one matches.
constexpr ServerOption kOptions[] = {
    {"--name", [](const std::string& v, ServerOptionsResult&) { ServerConfig.name = v; }},
    {"--description", [](const std::string& v, ServerOptionsResult&) { ServerConfig.description = v; }},
    {"--logo", [](const std::string& v, ServerOptionsResult&) { ServerConfig.logo = v; }},
    {"--password", [](const std::string& v, ServerOptionsResult&) { ServerConfig.password = v; }},
    {"--ip", [](const std::string& v, ServerOptionsResult&) { ServerConfig.ip = v; }},
    {"--map", [](const std::string& v, ServerOptionsResult&) { ServerConfig.map = v; }},
    {"--game_mode", [](const std::string& v, ServerOptionsResult&) { ServerConfig.game_mode = v; }},
    {"--loading_screen", [](const std::string& v, ServerOptionsResult&) { ServerConfig.loading_screen = v; }},
    {"--packages", [](const std::string& v, ServerOptionsResult&) { ServerConfig.packages = SplitList(v); }},
    {"--assets", [](const std::string& v, ServerOptionsResult&) { ServerConfig.assets = SplitList(v); }},
    {"--port", [](const std::string& v, ServerOptionsResult&) { ServerConfig.port = WholeInt32(v); }},
    {"--query_port",
     [](const std::string& v, ServerOptionsResult&) { ServerConfig.query_port = WholeInt32(v); }},
    {"--announce", [](const std::string& v, ServerOptionsResult&) { ServerConfig.announce = Switch(v); }},
    {"--max_players",
     [](const std::string& v, ServerOptionsResult&) { ServerConfig.max_players = WholeInt32(v); }},
    {"--enables_input",
     [](const std::string& v, ServerOptionsResult&) { ServerConfig.enables_input = Switch(v); }},
    {"--local_server",
     [](const std::string& v, ServerOptionsResult&) { ServerConfig.local_server = Switch(v); }},
    {"--offline", [](const std::string& v, ServerOptionsResult&) { ServerConfig.offline = Switch(v); }},
    {"--auto_download",
     [](const std::string& v, ServerOptionsResult&) { ServerConfig.auto_download = Switch(v); }},
    {"--save", [](const std::string& v, ServerOptionsResult& r) { r.save = Switch(v); }},
    {"--profiling", [](const std::string& v, ServerOptionsResult&) { g_Profiling = Switch(v); }},
    {"--colorful", [](const std::string& v, ServerOptionsResult&) { g_LogColorful = Switch(v); }},
};
static_assert(sizeof(kOptions) / sizeof(kOptions[0]) == 21, "the server road has 21 options");
} // namespace

ServerOptionsResult ApplyServerOptions(int argc, const char* const* argv)
{
    ServerOptionsResult result;
    for (int i = 1; i < argc; i += 2)
    {
        const std::string option = argv[i];
        const ServerOption* match = nullptr;
        for (const ServerOption& candidate : kOptions)
            if (option == candidate.name)
            {
                match = &candidate;
                break;
            }
        if (!match)
        {
            result.status = ServerOptionsResult::InvalidCommand;
            result.argument = option;
            return result;
        }
        if (i + 1 >= argc)
        {
            result.status = ServerOptionsResult::MissingArgument;
            result.argument = option;
            return result;
        }
        // Texts end up in Config.toml, which must stay readable UTF-8: a value that is not is refused
        // rather than saved.
        if (!IsValidUtf8(argv[i + 1]))
        {
            result.status = ServerOptionsResult::InvalidText;
            result.argument = option;
            return result;
        }
        // A value is never checked for looking like an option: "--name --port" names the server "--port".
        match->apply(argv[i + 1], result);
    }
    return result;
}
