// libFuzzer target: what an operator types. The first byte picks the road: console lines (split at
// line ends, through the console queue's trimming and the command handler) or command-line
// options (split at NUL bytes, applied over the settings as the entry point does).
#include "common/FuzzSupport.h"
#include "common/NullSink.h"
#include "foundation/Globals.h"
#include "foundation/ServerConfig.h"
#include "network/KelvoServer.h"
#include "network/Seams.h"

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <stdexcept>
#include <string>
#include <vector>

using namespace kelvo::network;
using kelvo::scripting::ScriptValue;

namespace
{
bool Setup()
{
    kelvo::fuzz::QuietLogging();
    static kelvo::fuzz::NullSink sink;
    SetMessageSink(&sink);
    Hooks().FireServerEvent = [](const std::string&, const std::vector<ScriptValue>&) { return true; };
    return true;
}

void ConsoleLines(KelvoServer& server, const std::string& text)
{
    size_t start = 0;
    while (start <= text.size())
    {
        size_t end = text.find('\n', start);
        if (end == std::string::npos)
            end = text.size();
        server.PushConsoleLine(text.substr(start, end - start + (end < text.size() ? 1 : 0)));
        start = end + 1;
    }
    std::string line;
    while (server.PopConsoleLine(line))
    {
        if (line.empty() || line.front() == ' ' || line.back() == ' ' || line.find('\n') != std::string::npos)
            std::abort();   // the queue hands out trimmed, non-blank single lines only
        server.HandleConsoleCommand(line);
    }
    // Whatever a line asked for stays pending; the harness does not tick.
    server.PendingMap.clear();
    server.PendingLoads.clear();
    server.PendingUnloads.clear();
    server.PendingReloads.clear();
    g_IsStopping = false;
}

void Options(const std::string& text)
{
    std::vector<std::string> words{"KelvoWorldServer"};
    size_t start = 0;
    while (start <= text.size())
    {
        size_t end = text.find('\0', start);
        if (end == std::string::npos)
            end = text.size();
        words.push_back(text.substr(start, end - start));
        start = end + 1;
    }
    std::vector<const char*> argv;
    for (const auto& w : words)
        argv.push_back(w.c_str());
    const KelvoServerConfig saved = ServerConfig;
    try
    {
        const ServerOptionsResult result = ApplyServerOptions(static_cast<int>(argv.size()), argv.data());
        if (result.status == ServerOptionsResult::Ok)
        {
            ValidateConfig();   // as the entry point does before it saves
            // "--save" writes the settings as the options left them: that file must read back the same.
            const std::string config = BuildConfigText(ServerConfig);
            const std::string path = kelvo::fuzz::ScratchFolder() + "/Config.toml";
            std::ofstream(path, std::ios::binary | std::ios::trunc) << config;
            ServerConfig = KelvoServerConfig{};
            LoadConfig(path);
            ValidateConfig();
            if (BuildConfigText(ServerConfig) != config)
            {
                std::fprintf(stderr, "settings from options do not read back:\n%s\n----\n%s\n", config.c_str(),
                             BuildConfigText(ServerConfig).c_str());
                std::abort();
            }
        }
    }
    catch (const std::invalid_argument&)
    {
        // A number option with a value that is not a number: the entry point reports it.
    }
    catch (const std::out_of_range&)
    {
    }
    ServerConfig = saved;
    g_Profiling = false;
    g_LogColorful = false;
}
} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static const bool ready = Setup();
    (void)ready;
    static KelvoServer* server = new KelvoServer;   // never started; lives for the process
    if (size == 0)
        return 0;
    const std::string text(reinterpret_cast<const char*>(data + 1), size - 1);
    if (data[0] % 2 == 0)
        ConsoleLines(*server, text);
    else
        Options(text);
    return 0;
}
