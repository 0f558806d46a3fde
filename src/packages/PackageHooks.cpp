// Wiring of the package layer into the host (console "package" commands, the tick's package work,
// unloading at shutdown) and into the content subsystem (batch loading, requirement lists).
#include "content/ContentLoading.h"
#include "content/Requirements.h"
#include "foundation/Globals.h"
#include "foundation/Log.h"
#include "foundation/MemoryRuns.h"
#include "foundation/Utils.h"
#include "network/Seams.h"
#include "packages/PackageList.h"
#include "packages/PersistentDataFile.h"
#include "scripting/lua/LuaEngine.h"
#include "scripting/lua/LuaHeap.h"

#include <filesystem>
#include <lua.hpp>

namespace
{
// The state's own heap, when it has one (a state made elsewhere may use another allocator).
kelvo::scripting::lua::LuaHeap* HeapOf(lua_State* L)
{
    void* data = nullptr;
    if (lua_getallocf(L, &data) != &kelvo::scripting::lua::LuaHeap::Allocate)
        return nullptr;
    return static_cast<kelvo::scripting::lua::LuaHeap*>(data);
}

// After the heap gave memory back (a burst of objects ended), every state collects once: what the
// burst left in a state is garbage that its collector, driven by the state's own allocations, may
// not reach for minutes in a state that allocates little. The runs of the state's heap that the
// collection emptied go back at once (its own walk waits for a quarter of the heap to be freed,
// which a state that then idles never frees). When that frees much, the heap is asked to give it
// back too (a collection that frees nothing asks nothing, so this does not repeat).
void CollectAfterHeapTrim()
{
    static std::size_t trimsSeen = 0;
    const std::size_t trims = kelvo::HeapTrimsDone();
    if (trims == trimsSeen)
        return;
    trimsSeen = trims;
    int freedKb = 0;
    std::size_t released = 0;
    for (KelvoPackage* p : GetLoadedPackages())
        if (auto* lua = dynamic_cast<kelvo::scripting::lua::LuaEngine*>(p->GetEngine()))
            if (lua_State* L = lua->GetState())
            {
                const int before = lua_gc(L, LUA_GCCOUNT);
                lua->CollectAfterBurst();
                freedKb += before - lua_gc(L, LUA_GCCOUNT);
                if (kelvo::scripting::lua::LuaHeap* heap = HeapOf(L))
                    released += heap->ReleaseEmpty();
            }
    if (freedKb >= 1024 || released > 0)
        kelvo::RequestHeapTrim();
}
} // namespace

void InstallPackageHooks()
{
    auto& host = kelvo::network::Hooks();
    host.TickPackages = [](float seconds) {
        CollectAfterHeapTrim();
        auto& services = PackageServices();
        // Timers of every package first, then the finished HTTP requests, both in load order;
        // a walk with nothing to do anywhere is skipped.
        if (services.timers_armed())
            for (KelvoPackage* p : GetLoadedPackages())
                if (!p->IsLibrary())
                    services.tick_timers(*p, seconds);
        if (services.http_results_waiting())
            for (KelvoPackage* p : GetLoadedPackages())
                if (!p->IsLibrary())
                    services.deliver_http_results(*p);
        // Every SetPersistentData call since the last tick, timers and HTTP callbacks above
        // included, is one save per package.
        SaveChangedPersistentData();
    };
    host.UnloadAllPackages = [] { UnloadAllPackages(); };
    host.IsPackageLoaded = [](const std::string& name) { return FindLoadedPackage(name) != nullptr; };
    host.WhyPackageNotLoaded = [](const std::string& name) {
        if (!IsSafeFolderName(name))
            return kelvo::network::UnloadedPackage::NoFolder;
        const std::filesystem::path folder = std::filesystem::path(g_PackagesFolder) / name;
        std::error_code ec;
        if (!std::filesystem::is_directory(folder, ec))
        {
            // A link that loops or leads nowhere is there, it only cannot be read: not "not found".
            std::error_code entry_error;
            const bool entry = std::filesystem::symlink_status(folder, entry_error).type() ==
                               std::filesystem::file_type::symlink;
            return entry && !entry_error && ec ? kelvo::network::UnloadedPackage::FolderUnreadable
                                               : kelvo::network::UnloadedPackage::NoFolder;
        }
        return ManifestWasUnreadable(name) ? kelvo::network::UnloadedPackage::ManifestUnreadable
                                           : kelvo::network::UnloadedPackage::NotLoaded;
    };
    host.LoadPackage = [](const std::string& name) {
        bool not_found = false;
        if (LoadPackage(name, false, false, "", &not_found) != nullptr)
            return kelvo::network::PackageLoadResult::Loaded;
        return not_found ? kelvo::network::PackageLoadResult::NotFound : kelvo::network::PackageLoadResult::Failed;
    };
    host.UnloadPackage = [](const std::string& name) {
        if (KelvoPackage* p = FindLoadedPackage(name))
            p->Unload(true, false);
    };
    host.ReloadPackage = [](const std::string& name) {
        if (KelvoPackage* p = FindLoadedPackage(name))
            ReloadPackage(p);
    };
    host.HotReloadPackage = [](const std::string& name) {
        if (KelvoPackage* p = FindLoadedPackage(name))
            p->HotReload();
    };
    host.ReloadAllPackages = [] { ReloadAllPackages(); };
    host.HotReloadAllPackages = [] { HotReloadAllPackages(); };
    host.RunPackageScript = [](const std::string& name, const std::string& code, const std::string& chunk) {
        if (KelvoPackage* p = FindLoadedPackage(name))
            p->RunScript(code, chunk);
    };
    host.SendScriptingFilesRequirements = [] { SendScriptingFilesRequirements(); };

    auto& content = ContentSeams();
    content.load_package = [](const std::string& name, bool library, bool map_package, const std::string& source) {
        return LoadPackage(name, library, map_package, source) != nullptr;
    };
    content.loaded_package_count = [] { return g_LoadedPackages.size(); };
    content.set_batch_loading = [](bool on) { SetBatchLoading(on); };
    content.force_no_map_script = [] { return NoMapScriptRequested(); };

    SetPackageRequirementsCollector([](KelvoRequirementLists& lists) {
        CollectAllClientFiles(lists.package_paths, lists.package_hashes, lists.package_sizes, lists.total_size,
                              &lists.package_contents);
        // Clients load the packages in this order: requirements first, as the server did.
        for (KelvoPackage* p : LoadedPackagesRequirementsFirst())
            if (!p->IsLibrary())
                lists.package_names.push_back(p->GetName());
    });
}
