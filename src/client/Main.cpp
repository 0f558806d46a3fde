// KelvoClient: the headless game client. Joins a server, downloads what it requires, loads the
// map and packages, announces itself, says it is ready and runs until "quit" (or end of input, or
// SIGTERM/SIGINT).
//
//   KelvoClient (--connect <ip>:<port> | +connect <ip>:<port>) [--name <name>] [--password <text>]
//               [--folder <dir>] [--steamid <n>] [--client_version <text>] [--manual-ready]
//               [--debug] [--verbose]
//   KelvoClient --ping <ip>[:<port>]
//
// Lines on standard input: quit, chat <text>, ready, remote <event> [text arguments...],
// stat <id> <amount>, unlock <id>. Exit status 0 after a requested stop, 1 when the connection
// ended by itself (refused, failed, closed by the server), 2 for a usage error. --ping asks the
// server for its round trip over the game transport and exits 0 when it answered, 1 when not.
#include "client/KelvoClient.h"
#include "client/steam/LocalUserStats.h"
#include "client/steam/SteamAchievements.h"
#include "content/AssetPack.h"
#include "foundation/Globals.h"
#include "foundation/InstallSubsystems.h"
#include "foundation/Log.h"
#include "foundation/Utils.h"
#include "network/Seams.h"
#include "packages/PackageList.h"
#include "platform/os/Signals.h"
#include "platform/steam/AuthTicket.h"
#include "platform/steam/NetPing.h"

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <filesystem>
#include <iostream>
#include <mutex>
#include <string>
#include <thread>
#include <unistd.h>

namespace
{
using namespace std::chrono;
using kelvo::client::KelvoClient;
using kelvo::scripting::ScriptValue;

// How long --ping waits for the server's answer.
constexpr int32_t kPingTimeoutMs = 3000;

std::atomic<bool> g_StopRequested{false};
std::mutex g_InputLock;
std::deque<std::string> g_InputLines;

void OnStopSignal(int)
{
    g_StopRequested = true;
}

// Standard input on a thread of its own: lines to the main loop; end of input stops the client.
void ReadInput()
{
    std::string line;
    while (std::getline(std::cin, line))
    {
        std::lock_guard lock(g_InputLock);
        g_InputLines.push_back(line);
    }
    std::lock_guard lock(g_InputLock);
    g_InputLines.push_back("quit");
}

struct Options
{
    std::string connect;
    // The launch line's form of the address ("+connect <ip>:<port>"), joined as a launcher's is.
    std::string launchLine;
    std::string ping;
    // The host application waits for the "ready" input line instead of saying ready by itself.
    bool manualReady = false;
    std::string name = "Player";
    std::string password;
    std::string folder = "client";
    uint64_t steamId = 0;
    std::string version;
    bool debug = false;
    bool verbose = false;
};

bool ParseOptions(int argc, char** argv, Options& options)
{
    for (int i = 1; i < argc; ++i)
    {
        const std::string arg = argv[i];
        auto value = [&](std::string& out) {
            if (i + 1 >= argc)
                return false;
            out = argv[++i];
            return true;
        };
        std::string number;
        if (arg == "--connect" && value(options.connect))
            continue;
        if (arg == "+connect" || arg.rfind("+connect ", 0) == 0)
        {
            // The address is the next word, or follows in the same one.
            std::string address = arg == "+connect" ? std::string() : arg.substr(9);
            if (arg == "+connect" && i + 1 < argc)
                address = argv[++i];
            options.launchLine = "+connect " + address;
            continue;
        }
        if (arg == "--ping" && value(options.ping))
            continue;
        if (arg == "--manual-ready")
        {
            options.manualReady = true;
            continue;
        }
        if (arg == "--name" && value(options.name))
            continue;
        if (arg == "--password" && value(options.password))
            continue;
        if (arg == "--folder" && value(options.folder))
            continue;
        if (arg == "--client_version" && value(options.version))
            continue;
        if (arg == "--steamid" && value(number))
        {
            char* end = nullptr;
            options.steamId = std::strtoull(number.c_str(), &end, 10);
            if (end == number.c_str() || *end != '\0')
                return false;
            continue;
        }
        if (arg == "--debug")
        {
            options.debug = true;
            continue;
        }
        if (arg == "--verbose")
        {
            options.verbose = true;
            continue;
        }
        std::cerr << "Invalid or incomplete option '" << arg << "'.\n";
        return false;
    }
    return !options.connect.empty() || !options.launchLine.empty() || !options.ping.empty();
}

// --ping: the server's round trip over the game transport, without joining it.
int Ping(const std::string& address)
{
    kelvo::steam::NetAddress target;
    if (!target.ParseString(address.c_str()) || !target.IsIPv4())
    {
        Log(KelvoLog::Error, "Invalid IP!");
        return 2;
    }
    if (target.port == 0)
        target.port = kelvo::client::kDefaultServerPort;
    const int32_t ping = kelvo::steam::PingServer(target, kPingTimeoutMs);
    if (ping < 0)
    {
        Log(KelvoLog::Error, "The server at '%s' did not answer the ping.", address.c_str());
        return 1;
    }
    Log(KelvoLog::Display, "The server at '%s' answered the ping in %d ms.", address.c_str(), static_cast<int>(ping));
    return 0;
}

// One line of standard input; false when it asks to stop.
bool RunCommand(KelvoClient& client, const std::string& line)
{
    const std::vector<std::string> words = SplitCommand(line);
    if (words.empty())
        return true;
    const std::string& command = words[0];
    if (command == "quit")
        return false;
    if (command == "chat" && words.size() >= 2)
        client.SendChat(line.substr(line.find(' ') + 1));
    else if (command == "ready")
        client.SendPlayerReady();
    else if (command == "remote" && words.size() >= 2)
    {
        std::vector<ScriptValue> args;
        for (size_t i = 2; i < words.size(); ++i)
            args.push_back(ScriptValue::String(words[i]));
        client.SendRemoteEvent(words[1], args);
    }
    else if (command == "stat" && words.size() == 3 && g_SteamAchievementsInstance)
        g_SteamAchievementsInstance->IncrementIntStat(ParseInt32(words[1]), ParseInt32(words[2]));
    else if (command == "unlock" && words.size() == 2 && g_SteamAchievementsInstance)
        g_SteamAchievementsInstance->UnlockAchievement(ParseInt32(words[1]));
    else
        Log(KelvoLog::Error, "Unknown or incomplete command '%s'.", line.c_str());
    return true;
}

int Run(const Options& options)
{
    // The shared secret is looked up where the client was started (beside a server's own folder,
    // or the build's run folder) before the client moves into its own folder.
    if (const char* set = std::getenv(kelvo::steam::kAuthSecretVariable); set == nullptr || *set == '\0')
    {
        const std::string secret = kelvo::steam::CurrentAuthSecret();
        if (!secret.empty())
            ::setenv(kelvo::steam::kAuthSecretVariable, secret.c_str(), 1);
    }
    std::error_code error;
    std::filesystem::create_directories(options.folder, error);
    if (error || chdir(options.folder.c_str()) != 0)
    {
        Log(KelvoLog::Error, "Cannot use the client folder '%s'.", options.folder.c_str());
        return 2;
    }
    g_LogDebug = options.debug || options.verbose;
    g_LogVerbose = options.verbose;
    if (!options.version.empty())
        g_ClientVersionText = options.version;

    InstallSubsystems();
    // This process is a client: nothing it loads is served to anyone.
    g_IsServerSide = false;
    SetContentServerPresent(false);
    PackageServices().server_exists = [] { return false; };

    const uint64_t steamId = options.steamId != 0 ? options.steamId : 76561190000000000ull + Hash31(options.name);
    kelvo::client::LocalUserStats stats("Saved/Statistics.txt", steamId);
    kelvo::client::SetUserStats(&stats);
    g_SteamAchievementsInstance = kelvo::client::CreateSteamAchievements(&stats);

    int status = 1;
    {
        KelvoClient client(steamId);
        g_PlayerName = options.name;
        g_AccountId = std::to_string(steamId);
        if (!options.launchLine.empty())
        {
            // A launch line carries no password: one given beside it still counts.
            if (!options.password.empty())
                g_PasswordHash = Hash31(options.password);
            if (!client.JoinFromLaunchCommandLine(options.launchLine))
                return 2;
        }
        else
            client.Connect(options.connect, options.password);
        int reconnects = 0;
        // Whether this load of the world has been announced as ready (once per join).
        bool readySent = false;
        auto last = steady_clock::now();
        std::thread input(ReadInput);
        input.detach();
        for (;;)
        {
            std::deque<std::string> lines;
            {
                std::lock_guard lock(g_InputLock);
                lines.swap(g_InputLines);
            }
            for (const std::string& line : lines)
                if (!RunCommand(client, line))
                    g_StopRequested = true;
            if (g_StopRequested)
            {
                status = 0;
                break;
            }
            const auto now = steady_clock::now();
            const float seconds = duration<float>(now - last).count();
            last = now;
            client.Tick(seconds);
            // This program is the host application that decides when its player is ready: as
            // soon as the world is loaded, unless the ready line is to come from its input.
            if (!client.IsLoaded())
                readySent = false;
            else if (!readySent && !options.manualReady)
            {
                readySent = client.SendPlayerReady();
                if (readySent)
                    Log(KelvoLog::Display, "Told the server this player is ready.");
            }
            stats.Callbacks().RunCallbacks();
            kelvo::network::Hooks().TickPackages(seconds);
            if (client.ConnectionHandle() == 0)
            {
                // A map change or a redirect names the next server; anything else ends the run.
                if (g_ReconnectAddress.empty() || reconnects >= 5)
                    break;
                ++reconnects;
                const std::string address = g_ReconnectAddress;
                const std::string password = g_ReconnectPassword;
                g_ReconnectAddress.clear();
                g_ReconnectPassword.clear();
                std::this_thread::sleep_for(milliseconds(500));
                client.Connect(address, password);
            }
            std::this_thread::sleep_for(milliseconds(2));
        }
        if (client.ConnectionHandle() != 0)
            client.CloseConnection(0, "Quit");
        if (g_SteamAchievementsInstance)
            g_SteamAchievementsInstance->StorePendingStats();
        stats.Callbacks().RunCallbacks();
    }
    g_SteamAchievementsInstance.reset();
    kelvo::client::SetUserStats(nullptr);
    return status;
}
} // namespace

int main(int argc, char** argv)
{
    Options options;
    if (!ParseOptions(argc, argv, options))
    {
        std::cerr << "Usage: KelvoClient (--connect <ip>:<port> | +connect <ip>:<port>) [--name <name>]"
                     " [--password <text>] [--folder <dir>] [--steamid <n>] [--client_version <text>]"
                     " [--manual-ready] [--debug] [--verbose]\n"
                     "       KelvoClient --ping <ip>[:<port>]\n";
        return 2;
    }
    g_ConsoleReady = true;
    if (!options.ping.empty())
    {
        const int status = Ping(options.ping);
        std::fflush(stdout);
        std::_Exit(status);
    }
    kelvo::platform::os::StartSignalThread(OnStopSignal, OnStopSignal);
    const int status = Run(options);
    kelvo::platform::os::StopSignalThread();
    // The input thread may still wait on standard input (holding its stream's lock, so no
    // flush-everything here): leave without unwinding it. Log lines are flushed as they are written.
    std::fflush(stdout);
    std::fflush(stderr);
    std::_Exit(status);
}
