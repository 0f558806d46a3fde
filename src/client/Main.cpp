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
// stat <id> <amount>, unlock <id> (a line that does not fit its command gets its usage text). Exit
// status 0 after a requested stop, 1 when the connection ended by itself (refused, failed, closed
// by the server), 2 for a usage error or a start that cannot be made (its folder, a hook of the
// client role without a provider). --ping asks the
// server for its round trip over the game transport and exits 0 when it answered, 1 when not.
#include "client/ClientProgram.h"
#include "client/ClientTransfer.h"
#include "client/InputLines.h"
#include "client/KelvoClient.h"
#include "client/steam/LocalUserStats.h"
#include "client/steam/SteamAchievements.h"
#include "foundation/Globals.h"
#include "foundation/Log.h"
#include "foundation/Utils.h"
#include "content/Depot.h"
#include "content/HTTPClient.h"
#include "network/Seams.h"
#include "network/Server.h"
#include "platform/os/Process.h"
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
#include <optional>
#include <string>
#include <string_view>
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
    // A request under way (the host-name lookup, which holds the main thread, the requirement
    // lists, a download) ends at once instead of at its own bounds.
    kelvo::client::SetClientStopping(true);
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
        // A missing value, or another option where the value belongs, leaves the option incomplete.
        auto value = [&](std::string& out) {
            if (i + 1 >= argc || std::string_view(argv[i + 1]).starts_with("--"))
                return false;
            out = argv[++i];
            return true;
        };
        auto badValue = [](const char* option, const std::string& text) {
            std::cerr << "Invalid value '" << text << "' for option '" << option << "'.\n";
            return false;
        };
        std::string number;
        if (arg == "--connect" && value(options.connect))
        {
            if (!kelvo::client::IsServerAddressForm(options.connect))
                return badValue("--connect", options.connect);
            continue;
        }
        if (arg == "+connect" || arg.rfind("+connect ", 0) == 0)
        {
            // The address is the next word, or follows in the same one.
            std::string address = arg == "+connect" ? std::string() : arg.substr(9);
            if (arg == "+connect" && !value(address))
                address.clear();
            if (!address.empty())
            {
                if (!kelvo::client::IsServerAddressForm(address))
                    return badValue("+connect", address);
                options.launchLine = "+connect " + address;
                continue;
            }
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
            // Digits only: a sign or a word is a usage error, never a wrapped-around id.
            const std::optional<uint64_t> id = WholeNumber<uint64_t>(number);
            if (!id)
                return badValue("--steamid", number);
            options.steamId = *id;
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
    using Kind = kelvo::client::InputLine::Kind;
    const kelvo::client::InputLine input = kelvo::client::ParseInputLine(line);
    switch (input.kind)
    {
    case Kind::Empty:
        break;
    case Kind::Quit:
        return false;
    case Kind::Chat:
        client.SendChat(input.text);
        break;
    case Kind::Ready:
        client.SendPlayerReady();
        break;
    case Kind::Remote:
    {
        std::vector<ScriptValue> args;
        for (const std::string& word : input.arguments)
            args.push_back(ScriptValue::String(word));
        client.SendRemoteEvent(input.text, args);
        break;
    }
    case Kind::Stat:
        g_SteamAchievementsInstance->IncrementIntStat(input.id, input.amount);
        break;
    case Kind::Unlock:
        g_SteamAchievementsInstance->UnlockAchievement(input.id);
        break;
    case Kind::Refused:
        Log(KelvoLog::Error, "%s", input.refusal.c_str());
        break;
    }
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

    // A client missing a provider would run and quietly do nothing where it is needed.
    if (const std::vector<std::string> missing = kelvo::client::SetUpClientProgram(); !missing.empty())
    {
        Log(KelvoLog::Error, "The client cannot start: %zu of the hooks it needs have no provider (named above).",
            missing.size());
        return 2;
    }

    // The store's requests (the asset-pack list and archives) end with the client's own at a stop,
    // as well as when the connection ends.
    KelvoDepotSettings::SetStopCheck([] { return g_IsStopping.load() || kelvo::client::ClientStopping(); });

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
                {
                    g_StopRequested = true;
                    kelvo::client::SetClientStopping(true);
                }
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
    // A write to a connection the peer (or a stop of ours) has closed reports an error instead of
    // ending the client by SIGPIPE with no line said.
    kelvo::platform::os::IgnoreBrokenPipe();
    KelvoHTTP::StartUp();
    kelvo::platform::os::StartSignalThread(OnStopSignal, OnStopSignal);
    const int status = Run(options);
    // Whatever the client still has under way is abandoned now, and says so before the program
    // leaves: each request ends within a twentieth of a second of being told.
    kelvo::client::SetClientStopping(true);
    if (const int left = kelvo::client::WaitForClientRequests(std::chrono::seconds(2)); left > 0)
        Log(KelvoLog::Warning, "Left %d request(s) still under way at exit.", left);
    kelvo::platform::os::StopSignalThread();
    // The input thread may still wait on standard input (holding its stream's lock, so no
    // flush-everything here): leave without unwinding it. Log lines are flushed as they are written.
    std::fflush(stdout);
    std::fflush(stderr);
    std::_Exit(status);
}
