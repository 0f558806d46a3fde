// The loaded-package list and the operations over all packages.
#include "packages/PackageList.h"

#include "content/ConfinedFile.h"
#include "content/Requirements.h"
#include "foundation/Globals.h"
#include "foundation/Log.h"
#include "foundation/ServerConfig.h"
#include "foundation/Utils.h"
#include "packages/PackageConfig.h"
#include "packages/PackageSignals.h"

#include <algorithm>
#include <filesystem>
#include <unordered_set>

namespace fs = std::filesystem;

std::vector<std::unique_ptr<KelvoPackage>> g_LoadedPackages;

namespace
{
bool g_PackageBatchLoading = false;
// Packages that a reload of all has unloaded and not yet loaded again, in list order. A package
// that requires one of them loads it first, as the start does (through LoadPackage).
std::vector<KelvoPackage*> g_AwaitingReload;
// Packages whose load failed in the running batch (a start, a reload of all) or the running load
// (one package and what it requires): a requirer that names one again gets it refused at once, so
// one failure is reported once.
std::unordered_set<std::string> g_FailedThisBatch;
// How deep the running loads are: a load of a package loads what it requires inside its own.
int g_LoadDepth = 0;
// Packages whose manifest could not be read at their last load, so that a command naming one can
// say why it is not loaded.
std::unordered_set<std::string> g_UnreadableManifests;

// Loads a package that is already in the list; one whose load fails is taken out and destroyed.
// Returns the package, or null when it failed.
KelvoPackage* LoadListed(KelvoPackage* package)
{
    const std::string name = package->GetName();
    // A load that is not part of a batch starts a failure record of its own.
    if (g_LoadDepth == 0 && !g_PackageBatchLoading)
        g_FailedThisBatch.clear();
    struct Depth
    {
        Depth() { ++g_LoadDepth; }
        ~Depth() { --g_LoadDepth; }
    } depth;
    try
    {
        package->Load();
    }
    catch (const PackageTomlError&)
    {
        // The manifest's reader has said why, naming the file, and that the package will not load.
        g_UnreadableManifests.insert(name);
        g_FailedThisBatch.insert(name);
        DropPackage(package);
        return nullptr;
    }
    catch (const std::exception& e)
    {
        Log(KelvoLog::Error, "Package '%s' failed to load and was removed: %s", name.c_str(), e.what());
        g_UnreadableManifests.erase(name);
        g_FailedThisBatch.insert(name);
        DropPackage(package);
        return nullptr;
    }
    g_UnreadableManifests.erase(name);
    return package;
}

// Takes the package off the reload list; false when it was not waiting there.
bool TakeAwaitingReload(KelvoPackage* package)
{
    auto it = std::find(g_AwaitingReload.begin(), g_AwaitingReload.end(), package);
    if (it == g_AwaitingReload.end())
        return false;
    g_AwaitingReload.erase(it);
    return true;
}
} // namespace

void DropPackage(KelvoPackage* package)
{
    TakeAwaitingReload(package);
    auto it = std::find_if(g_LoadedPackages.begin(), g_LoadedPackages.end(),
                           [package](const auto& p) { return p.get() == package; });
    if (it != g_LoadedPackages.end())
        g_LoadedPackages.erase(it);
}

PackageServiceHooks::PackageServiceHooks()
{
    SetStandIns(*this);
}

PackageServiceHooks& PackageServices()
{
    static PackageServiceHooks hooks;
    return hooks;
}

void ResetPackageServices()
{
    PackageServices() = PackageServiceHooks{};
    ForgetReportedHooks();
}

std::vector<std::string> UnprovidedPackageServices()
{
    return UnprovidedHooksIn(PackageServices());
}

KelvoPackage* FindLoadedPackage(const std::string& name)
{
    const std::string lower = ToLower(name);
    for (const auto& p : g_LoadedPackages)
        if (p->GetName() == lower)
            return p.get();
    return nullptr;
}

std::vector<KelvoPackage*> GetLoadedPackages()
{
    std::vector<KelvoPackage*> out;
    out.reserve(g_LoadedPackages.size());
    for (const auto& p : g_LoadedPackages)
        out.push_back(p.get());
    return out;
}

std::string JoinLoadedPackageNames()
{
    std::string out;
    for (const auto& p : g_LoadedPackages)
    {
        if (!out.empty())
            out += ',';
        out += p->GetName();
    }
    return out;
}

KelvoPackage* FindPackageByEngine(const kelvo::scripting::Engine* engine)
{
    for (const auto& p : g_LoadedPackages)
        if (engine != nullptr && p->GetEngine() == engine)
            return p.get();
    return nullptr;
}

bool NamedUnresolvedPackageFolder(const std::string& name)
{
    const fs::path folder = fs::path(g_PackagesFolder) / name;
    fs::file_type kind = fs::file_type::none;
    const std::error_code unresolved = ResolvedKind(folder, kind);
    if (unresolved)
        Log(KelvoLog::Warning, "Package folder '%s' cannot be read (%s), it will not be loaded.", folder.c_str(),
            unresolved.message().c_str());
    return static_cast<bool>(unresolved);
}

KelvoPackage* LoadPackage(const std::string& name, bool is_library, bool is_map_package, const std::string& map_path,
                          bool* not_found)
{
    if (not_found != nullptr)
        *not_found = false;
    if (name == "none")
    {
        if (not_found != nullptr)
            *not_found = true;
        return nullptr;
    }
    if (name.empty())
    {
        Log(KelvoLog::Warning, "Failed to load Package with empty name! Please remove it from the Config list.");
        return nullptr;
    }
    // A client loads the server's map package from its downloaded copy (".map-package"), which a
    // map without client files does not have: then it is an empty package, as on the server.
    const bool client_map_package = !is_map_package && name == "map-package" && !g_IsServerSide.load();
    if (!is_map_package && !client_map_package)
    {
        // Checked before the name is used as a path: a name that could leave the packages folder
        // never reaches the disk.
        if (!IsSafeFolderName(name))
        {
            Log(KelvoLog::Error, "Package '%s' has a folder name that is not safe as a path! The Package will not be loaded.",
                name.c_str());
            return nullptr;
        }
        std::error_code ec;
        // Never taken for a missing folder, nor one to fetch.
        if (NamedUnresolvedPackageFolder(name))
            return nullptr;
        if (!fs::is_directory(fs::path(g_PackagesFolder) / name, ec))
        {
            auto& services = PackageServices();
            // With --auto_download a missing package is fetched from the Depot first; when the
            // Depot cannot provide it, it is missing like any other.
            const bool installed = g_IsServerSide.load() && ServerConfig.auto_download && g_PackageBatchLoading &&
                                   IsValidName(name) &&
                                   services.install_from_depot(name) &&
                                   fs::is_directory(fs::path(g_PackagesFolder) / name, ec);
            if (!installed)
            {
                Log(KelvoLog::Error, "Failed to load Package '%s'. Folder not found!", name.c_str());
                if (not_found != nullptr)
                    *not_found = true;
                return nullptr;
            }
        }
        // Existing folders with other names rely on loading: they are only told to change.
        if (!IsValidName(name))
            Log(KelvoLog::Warning,
                "Package '%s' contains an invalid folder name! Please fix it otherwise it will stop working in future "
                "updates! It can contain only lowercase alphanumeric, '-' and max 64 characters.",
                name.c_str());
    }
    // Reported once already in this batch or load: a second try would only report it again.
    if ((g_PackageBatchLoading || g_LoadDepth > 0) && g_FailedThisBatch.count(name) != 0 &&
        FindLoadedPackage(name) == nullptr)
        return nullptr;
    if (KelvoPackage* listed = FindLoadedPackage(name))
    {
        // Unloaded by a reload of all and required by a package that loads before it: it loads
        // now, so the requirer's scripts find it loaded, as they do at the start.
        if (TakeAwaitingReload(listed))
            return LoadListed(listed);
        Log(KelvoLog::Debug, "Package '%s' already loaded, skipping.", name.c_str());
        return nullptr;
    }
    g_LoadedPackages.push_back(std::make_unique<KelvoPackage>(name, is_library, is_map_package, map_path));
    return LoadListed(g_LoadedPackages.back().get());
}

std::vector<KelvoPackage*> LoadedPackagesRequirementsFirst()
{
    std::vector<KelvoPackage*> order;
    order.reserve(g_LoadedPackages.size());
    std::unordered_set<const KelvoPackage*> seen;
    // Depth first over each package's requirements, with an explicit stack: a package and the
    // index of the next requirement to visit. A requirement already seen (a cycle included) is
    // not visited again.
    std::vector<std::pair<KelvoPackage*, std::size_t>> stack;
    for (const auto& root : g_LoadedPackages)
    {
        if (!seen.insert(root.get()).second)
            continue;
        stack.emplace_back(root.get(), 0);
        while (!stack.empty())
        {
            auto& [package, next] = stack.back();
            const auto& required = package->GetConfig().packages_requirements;
            if (next < required.size())
            {
                KelvoPackage* requirement = FindLoadedPackage(required[next++]);
                if (requirement != nullptr && seen.insert(requirement).second)
                    stack.emplace_back(requirement, 0);
                continue;
            }
            order.push_back(package);
            stack.pop_back();
        }
    }
    return order;
}

void UnloadAllPackages()
{
    for (KelvoPackage* p : GetLoadedPackages())
        p->Unload(false, false);
    // Destroyed last to first would be just as correct; load order keeps the log readable.
    while (!g_LoadedPackages.empty())
        g_LoadedPackages.erase(g_LoadedPackages.begin());
}

void ReloadAllPackages()
{
    SetBatchLoading(true);
    const auto packages = GetLoadedPackages();
    for (KelvoPackage* p : packages)
        p->Unload(false, true);
    // Each load reads its manifest again and loads what it requires first (LoadPackage takes
    // such a package off this list), so the order is the start's even when a manifest changed.
    g_AwaitingReload = packages;
    while (!g_AwaitingReload.empty())
    {
        KelvoPackage* next = g_AwaitingReload.front();
        g_AwaitingReload.erase(g_AwaitingReload.begin());
        LoadListed(next);
    }
    SetBatchLoading(false);
}

void ReloadPackage(KelvoPackage* package)
{
    package->Unload(false, true);
    LoadListed(package);
}

void HotReloadAllPackages()
{
    // The manifests are not read again here: the requirements they named at load give the order.
    for (KelvoPackage* p : LoadedPackagesRequirementsFirst())
        p->HotReload();
    SendScriptingFilesRequirements();
}

bool ManifestWasUnreadable(const std::string& name)
{
    return g_UnreadableManifests.count(name) != 0;
}

bool IsBatchLoading()
{
    return g_PackageBatchLoading;
}

void SetBatchLoading(bool on)
{
    g_PackageBatchLoading = on;
    g_FailedThisBatch.clear();
    if (on)
        return;
    // A requirement's "Load" handlers run before those of the packages that require it.
    for (KelvoPackage* p : LoadedPackagesRequirementsFirst())
        if (!p->IsLibrary())
            p->FirePackageEvent("Load");
    SendScriptingFilesRequirements();
}

void CollectAllClientFiles(std::vector<std::string>& paths, std::vector<uint32_t>& hashes,
                           std::vector<uint32_t>& sizes, uint64_t& total,
                           std::vector<std::shared_ptr<const std::string>>* contents)
{
    for (const auto& p : g_LoadedPackages)
        p->CollectClientFiles(paths, hashes, sizes, total, contents);
}

void SendScriptingFilesRequirements()
{
    if (!ServerExists())
        return;
    Log(KelvoLog::Verbose, "Sending Scripting Files Requirements to clients.");
    KelvoRequirements::Rebuild();
    std::vector<std::string> paths;
    std::vector<uint32_t> hashes, sizes;
    uint64_t total = 0;
    CollectAllClientFiles(paths, hashes, sizes, total);
    SendScriptingFilesSignal(paths, hashes, sizes);
}
