// The command-line tool: a prompt (or one command from the program's arguments) that installs and
// updates Depot items with their requirements, reports outdated items, and creates new package and
// asset-pack folders from templates after asking for their details.
#include "foundation/KelvoCLI.h"

#include "content/AssetPack.h"
#include "content/Depot.h"
#include "content/HTTPClient.h"
#include "content/Version.h"
#include "foundation/Globals.h"
#include "foundation/Log.h"
#include "foundation/Utils.h"
#include "packages/PackageConfig.h"

#include <nlohmann/json.hpp>

#include <atomic>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <poll.h>
#include <set>
#include <unistd.h>
#include <utility>

namespace fs = std::filesystem;
using json = nlohmann::json;

namespace
{
constexpr const char* kPromptText = "kelvo world cli> ";
constexpr const char* kHelpText = "Available commands:\n\t\t\t- stop\n\t\t\t- help\n\t\t\t- update [package|assets] "
                                  "NAME1, NAME2...\n\t\t\t- install [package|assets] NAME1, NAME2...\n\t\t\t- add "
                                  "[package|assets] NAME\n\t\t\t- check\n";
// One read takes at most this many characters; the rest of a longer line is read as the next one.
constexpr size_t kMaxLine = 4095;

// Standard input read straight from its descriptor, so a stop request is noticed while waiting
// (a buffered stream could hold lines that a readiness check cannot see).
class InputLines
{
public:
    // The next line without its line break. False at the end of input, on a read error, or when
    // a stop is requested while nothing is pending.
    bool Next(std::string& line)
    {
        for (;;)
        {
            const size_t end = pending_.find('\n');
            if (end != std::string::npos || pending_.size() >= kMaxLine || (ended_ && !pending_.empty()))
            {
                const size_t take = std::min({end, pending_.size(), kMaxLine});
                line = pending_.substr(0, take);
                pending_.erase(0, take == end ? take + 1 : take);
                return true;
            }
            if (ended_ || g_CliStopping)
                return false;
            pollfd input{STDIN_FILENO, POLLIN, 0};
            const int ready = poll(&input, 1, 200);
            if (ready < 0 && errno != EINTR)
                ended_ = true;
            if (ready <= 0)
                continue;
            char buffer[4096];
            const ssize_t got = read(STDIN_FILENO, buffer, sizeof(buffer));
            if (got < 0 && (errno == EINTR || errno == EAGAIN))
                continue;
            if (got <= 0)
                ended_ = true;
            else
                pending_.append(buffer, static_cast<size_t>(got));
        }
    }

private:
    std::string pending_;
    bool ended_ = false;
};

InputLines& Input()
{
    static InputLines input;
    return input;
}

struct KindText
{
    const char* type;
    const char* folder;
};

// The literal folder names the installer works in (the same names as the loaders' folders).
KindText KindOf(KelvoDepotFilterType kind)
{
    return kind == KelvoDepotFilterType::Package ? KindText{"Package", "Packages"} : KindText{"Asset Pack", "Assets"};
}

bool RefuseBadName(const char* type, const std::string& name)
{
    if (IsValidName(name))
        return false;
    Log(KelvoLog::Error,
        "%s name '%s' is refused! It can contain only lowercase alphanumeric, '-' and max 64 characters.", type,
        name.c_str());
    return true;
}

// The progress lines of one install: about every 5 % of the download, every 25 % of the entries.
KelvoDepotProgress ProgressPrinter(const char* type, const std::string& name)
{
    struct State
    {
        KelvoDepotStage last = KelvoDepotStage::None;
        uint64_t printed = 0;
    };
    auto state = std::make_shared<State>();
    return [state, type, name](KelvoDepotStage stage, uint64_t done, uint64_t total) {
        if (stage == KelvoDepotStage::Downloading)
        {
            if (state->last != KelvoDepotStage::Downloading)
            {
                state->last = KelvoDepotStage::Downloading;
                Log(KelvoLog::Debug, "Downloading %s '%s' - 0 B / %s.", type, name.c_str(), FormatBytes(total).c_str());
            }
            else if (done - state->printed >= total / 20)
            {
                Log(KelvoLog::Debug, "Downloading %s '%s' - %s / %s.", type, name.c_str(), FormatBytes(done).c_str(),
                    FormatBytes(total).c_str());
                state->printed = done;
            }
        }
        else if (stage == KelvoDepotStage::Extracting)
        {
            if (state->last != KelvoDepotStage::Extracting)
            {
                state->printed = 0;
                state->last = KelvoDepotStage::Extracting;
                Log(KelvoLog::Debug, "Installing %s '%s' - 0%%.", type, name.c_str());
            }
            else if (done - state->printed >= total / 4)
            {
                const float percent = static_cast<float>(done) / static_cast<float>(total) * 100.0f;
                Log(KelvoLog::Debug, "Installing %s '%s' - %d%%.", type, name.c_str(), static_cast<int>(percent));
                state->printed = done;
            }
        }
        return true;
    };
}

// A stop asked for while a command ran (a signal): what the command was doing has been abandoned
// (a download ends at once and leaves no file); nothing more of it starts. Said once per command.
bool StopTaken()
{
    if (!g_CliStopping)
        return false;
    static std::atomic<bool> said{false};
    if (!said.exchange(true))
        Log(KelvoLog::Error, "Stopped: the command was abandoned before it finished.");
    return true;
}

// An installed item whose manifest does not read has no known version: it is neither counted by a
// check nor updated over, and the command fails. Says so for each item of `unreadable` that
// `only` names (every item when `only` is empty); true when it said anything.
bool ReportUnreadable(const char* type, const std::vector<KelvoUnreadableManifest>& unreadable,
                      const std::string& only = {})
{
    bool reported = false;
    for (const KelvoUnreadableManifest& item : unreadable)
    {
        if (!only.empty() && item.folder != only)
            continue;
        Log(KelvoLog::Error, "Failed to read '%s' of %s '%s', please fix it! Its version is unknown.\n%s",
            item.path.c_str(), type, item.folder.c_str(), item.reason.c_str());
        reported = true;
    }
    return reported;
}

using Handled = std::set<std::pair<KelvoDepotFilterType, std::string>>;

bool UpdateItem(KelvoDepotFilterType kind, const std::string& name, bool check_local, bool skip_current,
                Handled& handled)
{
    const KindText text = KindOf(kind);
    if (RefuseBadName(text.type, name))
        return false;
    // Requirements may name each other: each item is handled once per command.
    if (!handled.emplace(kind, name).second)
    {
        Log(KelvoLog::Debug, "%s '%s' is already handled by this command.", text.type, name.c_str());
        return true;
    }
    std::error_code error;
    if (check_local && !fs::exists(fs::path(text.folder) / name, error))
    {
        Log(KelvoLog::Error, "Failed to find %s '%s' to update.", text.type, name.c_str());
        return false;
    }
    std::vector<KelvoUnreadableManifest> unreadable;
    const KelvoDepotItems items = CheckDepotUpdates(kind, text.folder, nullptr, false, nullptr, &unreadable);
    if (StopTaken() || ReportUnreadable(text.type, unreadable, name))
        return false;
    const auto found = items.find(name);
    if (found == items.end())
    {
        Log(KelvoLog::Error, "Failed to find %s '%s' in the Depot. Is it local?", text.type, name.c_str());
        return false;
    }
    const KelvoDepotItem& item = found->second;
    if (!item.listed)
    {
        Log(KelvoLog::Error, "%s '%s' is not owned by you. Was it supposed to happen?", text.type, name.c_str());
        return false;
    }
    if (skip_current && item.installed && !item.update_available)
    {
        Log(KelvoLog::Display, "Skipping updating %s '%s'. Already updated - Version '%s'.", text.type, name.c_str(),
            LogText(item.version).c_str());
        return true;
    }
    Log(KelvoLog::Success, "Installing %s '%s' - Version '%s'!", text.type, name.c_str(),
        LogText(item.version).c_str());
    bool ok = KelvoDepot::Install(kind, name, item.download_url, ProgressPrinter(text.type, name), nullptr, "");
    if (StopTaken())
        return false;
    // The requirements are installed even when the item failed: they are items of their own.
    if (!item.packages_requirements.empty())
    {
        Log(KelvoLog::Display, "Installing '%zd' Packages dependencies of %s '%s'...",
            static_cast<ssize_t>(item.packages_requirements.size()), text.type, name.c_str());
        for (const std::string& requirement : item.packages_requirements)
            ok = !StopTaken() && UpdateItem(KelvoDepotFilterType::Package, requirement, false, true, handled) && ok;
    }
    if (!item.assets_requirements.empty())
    {
        Log(KelvoLog::Display, "Installing '%zd' Asset Packs dependencies of %s '%s'...",
            static_cast<ssize_t>(item.assets_requirements.size()), text.type, name.c_str());
        for (const std::string& requirement : item.assets_requirements)
            ok = !StopTaken() && UpdateItem(KelvoDepotFilterType::AssetPack, requirement, false, true, handled) && ok;
    }
    return ok;
}

bool CheckAll()
{
    uint32_t packages = 0;
    uint32_t assets = 0;
    bool packages_reached = false;
    bool assets_reached = false;
    std::vector<KelvoUnreadableManifest> unreadable;
    CheckDepotUpdates(KelvoDepotFilterType::Package, g_PackagesFolder, &packages, true, &packages_reached,
                      &unreadable);
    // A check that a stop cut short has no verdict, not even on the part it finished.
    if (StopTaken())
        return false;
    // An item that could not be checked leaves "all up-to-date" unknown.
    const bool packages_checked =
        packages_reached && !ReportUnreadable(KindOf(KelvoDepotFilterType::Package).type, unreadable);
    CheckDepotUpdates(KelvoDepotFilterType::AssetPack, g_AssetsFolder, &assets, true, &assets_reached, &unreadable);
    if (StopTaken())
        return false;
    const bool assets_checked =
        assets_reached && !ReportUnreadable(KindOf(KelvoDepotFilterType::AssetPack).type, unreadable);
    if (packages > 0)
        Log(KelvoLog::Warning, "Found '%d' Package(s) outdated! Use 'update package NAME' to update them!",
            static_cast<int>(packages));
    else if (packages_checked)
        Log(KelvoLog::Success, "All Packages are up-to-date!");
    if (assets > 0)
        Log(KelvoLog::Warning, "Found '%d' Asset Pack(s) outdated! Use 'update assets NAME' to update them!",
            static_cast<int>(assets));
    else if (assets_checked)
        Log(KelvoLog::Success, "All Asset Packs are up-to-date!");
    return packages_checked && assets_checked;
}

// Creates the file (or an empty one) below folder; a failure is an exception like the folders'.
void WriteNewFile(const fs::path& path, const std::string& text)
{
    std::string error;
    if (!WriteFileAtomically(path.string(), text, 0644, error))
        throw std::runtime_error("Failed to write file '" + path.string() + "': " + error);
}

// The new item's folder below root, unless the name is refused or the folder exists (false).
bool MakeItemFolder(const char* type, const std::string& root, const std::string& name, const char* file,
                    fs::path& folder)
{
    if (RefuseBadName(type, name))
        return false;
    folder = fs::path(root) / name;
    if (fs::exists(folder))
    {
        Log(KelvoLog::Error, "%s '%s' already exists!", type, name.c_str());
        return false;
    }
    Log(KelvoLog::Debug, "Creating %s folder...", type);
    fs::create_directories(folder);
    Log(KelvoLog::Debug, "Creating %s...", file);
    return true;
}

bool AddPackage(const std::string& name)
{
    fs::path folder;
    if (!MakeItemFolder("Package", g_PackagesFolder, name, "Package.toml", folder))
        return false;
    KelvoPackageConfig config;
    std::string type;
    KelvoCLI::Prompt("Please enter the Package Name", name, config.name);
    KelvoCLI::Prompt("Please enter the Package Author", "", config.author);
    KelvoCLI::Prompt("Please enter the Package Version", "0.0.1", config.version);
    KelvoCLI::Prompt("Please enter the Package Image URL", "", config.image);
    KelvoCLI::Prompt("Please enter the Package Type", "game-mode", type);
    config.type = ParsePackageType(type, false, name);
    WriteNewFile(folder / "Package.toml", FormatPackageToml(config));
    for (const char* side : {"Server", "Shared", "Client"})
    {
        Log(KelvoLog::Debug, "Creating %s/Index.lua...", side);
        fs::create_directory(folder / side);
        WriteNewFile(folder / side / "Index.lua", "");
    }
    Log(KelvoLog::Success, "Package '%s' has been created!", name.c_str());
    return true;
}

bool AddAssetPack(const std::string& name)
{
    fs::path folder;
    if (!MakeItemFolder("Asset Pack", g_AssetsFolder, name, "Assets.toml", folder))
        return false;
    KelvoAssetPackConfig config;
    config.folder = name;
    KelvoCLI::Prompt("Please enter the Asset Pack Name", name, config.name);
    KelvoCLI::Prompt("Please enter the Asset Pack Author", "", config.author);
    KelvoCLI::Prompt("Please enter the Asset Pack Version", "0.0.1", config.version);
    KelvoCLI::Prompt("Please enter the Asset Pack Image URL", "", config.image);
    KelvoCLI::Prompt("Please enter the Asset Pack Unreal Folder", name, config.unreal_folder);
    WriteNewFile(folder / "Assets.toml", FormatAssetsToml(config));
    Log(KelvoLog::Success, "Asset Pack '%s' has been created!", name.c_str());
    return true;
}

bool ShowHelp(bool asked)
{
    Log(KelvoLog::Display, "%s", kHelpText);
    return asked;
}

bool ExecuteWords(const std::vector<std::string>& words)
{
    if (words.empty())
        return true;
    const std::string& first = words[0];
    if (first == "stop")
    {
        KelvoCLI::Stop();
        return true;
    }
    if ((first == "update" || first == "install") && words.size() >= 3 &&
        (words[1] == "package" || words[1] == "assets"))
    {
        const KelvoDepotFilterType kind =
            words[1] == "package" ? KelvoDepotFilterType::Package : KelvoDepotFilterType::AssetPack;
        bool ok = true;
        for (size_t i = 2; i < words.size() && !StopTaken(); ++i)
            ok = KelvoCLI::UpdateDepotItem(kind, words[i], first == "update", false) && ok;
        return ok && !StopTaken();
    }
    if (first == "check")
        return CheckAll() && !StopTaken();
    if (first == "add" && words.size() >= 3)
    {
        if (words[1] == "package")
            return AddPackage(words[2]);
        if (words[1] == "assets")
            return AddAssetPack(words[2]);
    }
    return ShowHelp(first == "help" && words.size() == 1);
}
} // namespace

namespace KelvoCLI
{
void Stop()
{
    g_CliStopping = true;
}

bool Execute(const std::string& line)
{
    try
    {
        return ExecuteWords(SplitCommand(line));
    }
    catch (const std::exception& error)
    {
        Log(KelvoLog::Error, "The command failed: %s", error.what());
        return false;
    }
}

void Prompt(const std::string& question, const std::string& default_answer, std::string& answer)
{
    Log(KelvoLog::Display, "%s: (%s)", question.c_str(), default_answer.c_str());
    if (!Input().Next(answer))
        answer.clear();
    if (!answer.empty() && answer.back() == '\r')
        answer.pop_back();
    if (answer.empty())
        answer = default_answer;
}

static void ReadInput()
{
    std::fputs(kPromptText, stdout);
    std::fflush(stdout);
    std::string line;
    if (!Input().Next(line))
    {
        std::fputc('\n', stdout);
        std::fflush(stdout);
        Log(KelvoLog::Verbose, "Failed to read stdin, stopping CLI...");
        Stop();
        return;
    }
    Execute(line);
}

void Run()
{
    g_LogVerbose = false;
    g_CliStopping = false;
    KelvoDepotSettings::ApplyTrustedAuthorities();
    Log(KelvoLog::Display, "Starting kelvo world CLI - Command Line Interface (beta)");
    while (!g_CliStopping)
        ReadInput();
    Log(KelvoLog::Verbose, "Finished kelvo world CLI with affection and friendship!");
}

bool RunOnce(const std::string& command)
{
    g_LogVerbose = false;
    KelvoDepotSettings::ApplyTrustedAuthorities();
    return Execute(command);
}

bool UpdateDepotItem(KelvoDepotFilterType kind, const std::string& name, bool check_local, bool skip_current)
{
    Handled handled;
    return UpdateItem(kind, name, check_local, skip_current, handled);
}

KelvoVersion CheckServerVersion()
{
    try
    {
        const auto [host, path] = KelvoHTTP::SplitURL(KelvoDepotSettings::ReleasesURL());
        const KelvoHTTPBounds bounds = KelvoDepotSettings::StoreBounds();
        const json reply = KelvoHTTP::Run(host, path, "GET", json(), KelvoHTTPHeaders(), &bounds);
        if (reply.empty())
        {
            Log(KelvoLog::Error, "Failed to comunicate to version server! Please try again or contact the support!");
            return MakeVersion(0, 0, 0);
        }
        const std::string tag = reply.value("tag_name", std::string());
        return ParseVersion(tag.empty() ? tag : tag.substr(1));
    }
    catch (const std::exception& error)
    {
        Log(KelvoLog::Error, "Failed to read the newest server version: %s", error.what());
        return MakeVersion(0, 0, 0);
    }
}
} // namespace KelvoCLI
