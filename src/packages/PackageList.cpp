// The loaded-package list and the operations over all packages.
#include "packages/PackageList.h"

#include "content/Requirements.h"
#include "foundation/Globals.h"
#include "foundation/Log.h"
#include "foundation/ServerConfig.h"
#include "foundation/Utils.h"
#include "packages/PackageSignals.h"

#include <algorithm>
#include <filesystem>

namespace fs = std::filesystem;

std::vector<std::unique_ptr<KelvoPackage>> g_LoadedPackages;

namespace
{
bool g_PackageBatchLoading = false;
} // namespace

void DropPackage(KelvoPackage* package)
{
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

KelvoPackage* LoadPackage(const std::string& name, bool is_library, bool is_map_package, const std::string& map_path)
{
    if (name == "none")
        return nullptr;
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
    if (FindLoadedPackage(name) != nullptr)
    {
        Log(KelvoLog::Debug, "Package '%s' already loaded, skipping.", name.c_str());
        return nullptr;
    }
    g_LoadedPackages.push_back(std::make_unique<KelvoPackage>(name, is_library, is_map_package, map_path));
    KelvoPackage* package = g_LoadedPackages.back().get();
    try
    {
        package->Load();
    }
    catch (const std::exception& e)
    {
        Log(KelvoLog::Error, "Package '%s' failed to load and was removed: %s", name.c_str(), e.what());
        DropPackage(package);
        return nullptr;
    }
    return package;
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
    for (KelvoPackage* p : packages)
    {
        try
        {
            p->Load();
        }
        catch (const std::exception& e)
        {
            Log(KelvoLog::Error, "Package '%s' failed to load and was removed: %s", p->GetName().c_str(), e.what());
            DropPackage(p);
        }
    }
    SetBatchLoading(false);
}

void HotReloadAllPackages()
{
    for (KelvoPackage* p : GetLoadedPackages())
        p->HotReload();
    SendScriptingFilesRequirements();
}

bool IsBatchLoading()
{
    return g_PackageBatchLoading;
}

void SetBatchLoading(bool on)
{
    g_PackageBatchLoading = on;
    if (on)
        return;
    for (KelvoPackage* p : GetLoadedPackages())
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
