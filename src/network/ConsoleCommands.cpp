// The console command interpreter: stop, chat, map, package ...; any other line is the script
// event "Console". Serves the server console and the host client's console lines alike.
#include "network/KelvoServer.h"

#include "foundation/Log.h"
#include "foundation/Utils.h"
#include "network/MessageKinds.h"
#include "network/Seams.h"

namespace kelvo::network
{
namespace
{
// Words from..end, each followed by one blank (so the text ends with a blank).
std::string JoinFrom(const std::vector<std::string>& words, std::size_t from)
{
    // Every word from `from` onward is followed by one blank. For example, {"chat","hi","all"}
    // from 1 gives "hi all ", and a `from` at or past the end gives an empty string.
    std::string out;
    for (std::size_t i = from; i < words.size(); ++i)
    {
        out += words[i];
        out += ' ';
    }
    return out;
}

constexpr const char* kPackageUsage =
    "Correct usage: 'package [run PACKAGE_NAME COMMANDS...] [reload [PACKAGE_NAME|all]] [[unload|load] PACKAGE_NAME]'";

void HandlePackageCommand(const std::vector<std::string>& words)
{
    // Every form needs a subcommand and a name, so a bare "package reload" is refused here rather
    // than being read as "reload all".
    if (words.size() < 3)
    {
        Log(KelvoLog::Error, "Missing arguments! %s", kPackageUsage);
        return;
    }
    ServerHooks& hooks = Hooks();
    const std::string& sub = words[1];
    const std::string& name = words[2];
    // "all" is special only for reload and hotreload. "package load all" looks for a package whose
    // folder is named "all".
    if (name == "all" && sub == "reload")
    {
        hooks.ReloadAllPackages();
        return;
    }
    if (name == "all" && sub == "hotreload")
    {
        hooks.HotReloadAllPackages();
        return;
    }
    // Load is handled before the loaded check below because it is the one subcommand that targets
    // a package which is not loaded yet.
    if (sub == "load")
    {
        if (hooks.IsPackageLoaded(name))
        {
            Log(KelvoLog::Warning, "Package '%s' is already loaded!", name.c_str());
            return;
        }
        // A package that exists but failed to load has been reported by the loader.
        const PackageLoadResult result = hooks.LoadPackage(name);
        // Only a successful load resends the scripting-files requirements. Any result other than
        // Loaded or NotFound stays silent here.
        if (result == PackageLoadResult::Loaded)
            hooks.SendScriptingFilesRequirements();
        else if (result == PackageLoadResult::NotFound)
            Log(KelvoLog::Error, "Package '%s' not found! Make sure you are using the package's Folder Name.",
                name.c_str());
        return;
    }
    // From here on, run, reload, hotreload, unload and any unknown subcommand need a loaded
    // package. An unknown subcommand on an unloaded name gets the not-loaded line, not the usage
    // line.
    if (!hooks.IsPackageLoaded(name))
    {
        // A folder that is there but not loaded is not "not found": say what it is.
        switch (hooks.WhyPackageNotLoaded(name))
        {
        case UnloadedPackage::NoFolder:
            Log(KelvoLog::Error, "Package '%s' not found! Make sure you are using the package's Folder Name.",
                name.c_str());
            break;
        case UnloadedPackage::ManifestUnreadable:
            Log(KelvoLog::Error,
                "Package '%s' is not loaded: its Package.toml could not be read. Fix it, then use 'package load %s'.",
                name.c_str(), name.c_str());
            break;
        case UnloadedPackage::FolderUnreadable:
            Log(KelvoLog::Error,
                "Package '%s' is not loaded: its folder 'Packages/%s' is a link that loops or leads nowhere.",
                name.c_str(), name.c_str());
            break;
        case UnloadedPackage::NotLoaded:
            Log(KelvoLog::Error, "Package '%s' is not loaded! Use 'package load %s' to load it.", name.c_str(),
                name.c_str());
            break;
        }
        return;
    }
    if (sub == "run")
    {
        // Run needs at least one command word. Words from index 3 are joined, so "package run p a
        // b" passes "a b " to the package.
        if (words.size() < 4)
        {
            Log(KelvoLog::Error, "Missing arguments! Correct usage: 'package run PACKAGE_NAME COMMANDS...'");
            return;
        }
        hooks.RunPackageScript(name, JoinFrom(words, 3), "Console");
    }
    else if (sub == "reload")
    {
        // Reload and hotreload resend the requirements after acting, but unload does not.
        hooks.ReloadPackage(name);
        hooks.SendScriptingFilesRequirements();
    }
    else if (sub == "hotreload")
    {
        hooks.HotReloadPackage(name);
        hooks.SendScriptingFilesRequirements();
    }
    else if (sub == "unload")
        hooks.UnloadPackage(name);
    else
        Log(KelvoLog::Error, "%s", kPackageUsage);
}
} // namespace

void KelvoServer::HandleConsoleCommand(const std::string& line)
{
    // A line with no words gives an empty command. It matches no name and falls through to the
    // "Console" event.
    const std::vector<std::string> words = SplitCommand(line);
    const std::string command = words.empty() ? std::string() : words[0];
    if (command == "stop")
    {
        // This is the stop as it reaches the interpreter in queue order. The reader-side handling
        // in PushConsoleLine may already have acted on it.
        Stop(false);
    }
    else if (command == "chat")
    {
        if (words.size() < 2)
        {
            Log(KelvoLog::Error, "Missing arguments! Correct usage: 'chat [message]'");
            return;
        }
        // The joined message keeps its trailing blank. It is logged through LogText and broadcast
        // to everyone with sender 0 and a CONSOLE prefix.
        const std::string message = JoinFrom(words, 1);
        Log(KelvoLog::Chat, "CONSOLE: %s", LogText(message).c_str());
        BroadcastChat(kSendReliable, static_cast<uint8_t>(KelvoPacketType::Signal),
                      static_cast<uint8_t>(KelvoPacketSignalType::ChatMessage), "<PlayerName>CONSOLE</> " + message, 0);
    }
    else if (command == "map")
    {
        if (words.size() < 2)
        {
            Log(KelvoLog::Error, "Missing arguments! Correct usage: 'map [map-path]'");
            return;
        }
        // The map is only recorded here, and the server's Tick performs the change. Words after
        // the path are ignored.
        PendingMap = words[1];
    }
    else if (command == "package")
    {
        HandlePackageCommand(words);
    }
    else
    {
        // The whole original line, not its split words, is the event's single string argument.
        Hooks().FireServerEvent("Console", {kelvo::scripting::ScriptValue::String(line)});
    }
}

} // namespace kelvo::network
