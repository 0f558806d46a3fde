// Package lifecycle: load, unload, reload, hot reload, script files, required packages, the
// manifest and persistent data files, and the client file list.
#include "packages/KelvoPackage.h"

#include "content/AssetPack.h"
#include "content/ConfinedFile.h"
#include "content/Requirements.h"
#include "foundation/FileWriter.h"
#include "foundation/Globals.h"
#include "foundation/Log.h"
#include "foundation/PersonFile.h"
#include "foundation/ServerConfig.h"
#include "foundation/TomlText.h"
#include "foundation/Utils.h"
#include "network/Profiler.h"
#include "packages/PackageList.h"
#include "packages/PackageSignals.h"
#include "packages/PackageWalk.h"
#include "packages/SPackage.h"
#include "scripting/Events.h"
#include "scripting/builtin/BuiltinScripts.h"
#include "scripting/lua/LuaEngine.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <sys/stat.h>
#include <unistd.h>

namespace fs = std::filesystem;
using namespace kelvo::scripting;

namespace
{
bool g_NoMapScript = false;

std::string SideFolder()
{
    return g_IsServerSide.load() ? "Server" : "Client";
}

std::string LowerExtension(const fs::path& path)
{
    std::string ext = path.extension().string();
    std::transform(ext.begin(), ext.end(), ext.begin(), [](unsigned char c) { return std::tolower(c); });
    return ext;
}

std::string PersistentDataPath(const std::string& folder)
{
    return (fs::path(folder) / "PersistentData.toml").string();
}

// A script file below a package's Shared or Client folder, which clients get as well: its package
// folder (below the packages folder, as the package names it) and its path below that (lexically
// normal). Empty for any other file.
struct SentFile
{
    fs::path package;
    fs::path relative;
};
SentFile SentPackageFile(const fs::path& file)
{
    const fs::path packages = fs::absolute(g_PackagesFolder).lexically_normal();
    const fs::path below = fs::absolute(file).lexically_normal().lexically_relative(packages);
    auto part = below.begin();
    if (part == below.end() || *part == ".." || *part == ".")
        return {};
    const fs::path package = *part;
    const fs::path relative = below.lexically_relative(package);
    if (!IsInSentFolder(relative) || std::next(relative.begin()) == relative.end())
        return {};
    return {fs::path(g_PackagesFolder) / package, relative};
}
} // namespace

bool PackagesServerSide()
{
    return g_IsServerSide.load();
}

bool NoMapScriptRequested()
{
    return g_NoMapScript;
}

KelvoPackage::KelvoPackage(const std::string& name, bool is_library, bool is_map_package, const std::string& map_path)
    : name_(name), map_path_(map_path), is_library_(is_library), is_map_package_(is_map_package)
{
    config_.name = name;
    folder_ = g_PackagesFolder + "/" + (name == "map-package" ? std::string(".map-package") : name);
}

KelvoPackage::~KelvoPackage()
{
    // A package that ends without Unload (a failed load, the end of the run) still leaves what it
    // saved with the file writer, which writes it before the process ends.
    try
    {
        SaveChangedPersistentData();
    }
    catch (const std::exception& e)
    {
        Log(KelvoLog::Error, "Failed to save the Persistent Data of Package '%s': %s", name_.c_str(), e.what());
    }
    // A package destroyed without Unload (a failed load, the end of the run) must not stay in the
    // per-type class lists, which hold plain pointers to it.
    if (classes_registered_)
        ClassesByPackage::RemovePackage(this);
    exports_.clear();
    // Nor may its HTTP and Timer objects outlive it (a running request's thread is joined there);
    // they go while the engine they call into still exists. Unload has released them already.
    if (http_object != nullptr || timer_object != nullptr)
    {
        PackageServices().release_service_objects(*this);
        http_object = nullptr;
        timer_object = nullptr;
    }
    engine_.reset();
}

ScriptValue KelvoPackage::RunScript(const std::string& code, const std::string& chunk_name)
{
    if (!engine_)
    {
        Log(KelvoLog::Error, "The Package '%s' doesn't have Scripting Engine!", name_.c_str());
        return ScriptValue();
    }
    if (!chunk_name.empty())
        return engine_->RunChunk(code, chunk_name, [&chunk_name](const ScriptLoadError& e) {
            Log(KelvoLog::Error, "Lua Error on loading file '%s':\n\t%s\n", chunk_name.c_str(), e.GetMessage().c_str());
        });
    return engine_->RunString(code, [](const ScriptLoadError& e) {
        Log(KelvoLog::Error, "Lua Error:\n\t%s\n", e.GetMessage().c_str());
    });
}

void KelvoPackage::FirePackageEvent(const std::string& event)
{
    if (!package_object_ || package_object_->cls == nullptr)
        return;
    CallEntityEventGuarded(*package_object_->cls, event, package_object_.get(), {});
}

namespace
{
// The most a file a package hands to clients (or a map package holds) may have: no real script,
// manifest or other client file of a package reaches its bound, and one that does is not read.
uint64_t PackageFileBound(const fs::path& path)
{
    const std::string ext = LowerExtension(path);
    if (ext == ".lua")
        return kScriptFileBound;
    if (ext == ".toml")
        return kManifestFileBound;
    return kDataFileBound;
}

// The server's copy of the map folder, "Packages/.map-package", is made anew at every map load.
// Everything inside it is reached through the copy folder's descriptor, never by its path: a folder
// of the copy swapped for a link to elsewhere (even between a look and a write) takes no write and
// no removal outside.
constexpr const char* kMapCopyName = ".map-package";

// Removes the copy with everything in it, never following a link inside it. Errors are passed over:
// what stays is removed by the next removal, and the copy goes on in what is there.
void RemoveMapCopy()
{
    const int packages = ::open(g_PackagesFolder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (packages < 0)
        return;
    RemoveTreeAt(packages, kMapCopyName);
    ::close(packages);
}

// Opens the folder of the copy that holds `relative` (a path below the copy), beneath the copy's
// descriptor; -1 with the reason in error.
int OpenCopyFolderOf(int copy, const fs::path& relative, std::string& error)
{
    return OpenFolderBeneathAt(copy, relative.parent_path().generic_string(), error);
}

// Copies one regular file of the map folder that lies inside `pack` to `relative` below the copy
// open at `copy`, a name the copy creates: never through a link, never more than the file had when
// it was opened. Names what it does not copy in a log line.
void CopyMapFile(const fs::path& from, int copy, const fs::path& relative, const fs::path& pack)
{
    const fs::path to = fs::path(g_PackagesFolder) / kMapCopyName / relative;
    std::error_code ec;
    if (fs::is_regular_file(from, ec) && !IsRegularFileInside(from, pack))
    {
        Log(KelvoLog::Warning, "Map file '%s' leads outside its Asset Pack, it will not be copied.",
            from.generic_string().c_str());
        return;
    }
    PersonFileState state;
    std::string why;
    uint64_t size = 0;
    const int in = OpenConfinedFile(from.string(), pack.string(), PackageFileBound(from), state, why, &size);
    if (in < 0)
    {
        Log(KelvoLog::Error, "Failed to copy map file '%s': %s", from.generic_string().c_str(),
            state == PersonFileState::Missing ? "it is gone" : why.c_str());
        return;
    }
    std::string failure;
    const int folder = OpenCopyFolderOf(copy, relative, failure);
    const std::string name = relative.filename().string();
    const int out = folder < 0 ? -1
                               : ::openat(folder, name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                                          0644);
    bool written = out >= 0;
    if (folder >= 0 && !written)
        failure = std::strerror(errno);
    char buffer[1 << 16];
    for (uint64_t left = size; written && left > 0;)
    {
        const ssize_t n = ::read(in, buffer, static_cast<size_t>(std::min<uint64_t>(left, sizeof(buffer))));
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
        {
            // An error, or a file that shrank since it was opened: the copy keeps what was read.
            if (n < 0)
            {
                failure = std::strerror(errno);
                written = false;
            }
            break;
        }
        for (ssize_t done = 0; written && done < n;)
        {
            const ssize_t w = ::write(out, buffer + done, static_cast<size_t>(n - done));
            if (w < 0 && errno == EINTR)
                continue;
            if (w < 0)
            {
                failure = std::strerror(errno);
                written = false;
            }
            else
                done += w;
        }
        left -= static_cast<uint64_t>(n);
    }
    ::close(in);
    if (out >= 0)
    {
        ::close(out);
        if (!written)
            ::unlinkat(folder, name.c_str(), 0);
    }
    if (folder >= 0)
        ::close(folder);
    if (!written)
        Log(KelvoLog::Error, "Failed to copy map file '%s' to '%s': %s", from.generic_string().c_str(),
            to.generic_string().c_str(), failure.c_str());
}
} // namespace

void KelvoPackage::MakeMapCopy()
{
    std::error_code ec;
    const fs::path target = fs::path(g_PackagesFolder) / kMapCopyName;
    const fs::path source(map_path_);
    // The copy takes only what lies in the map's asset pack (the map folder itself when it is not
    // below the assets folder): a link from the map folder to elsewhere reaches no client.
    const fs::path below = source.lexically_relative(g_AssetsFolder);
    const fs::path pack = below.empty() || *below.begin() == ".." || *below.begin() == "."
                              ? source
                              : fs::path(g_AssetsFolder) / *below.begin();
    fs::create_directories(g_PackagesFolder, ec);
    const int packages = ::open(g_PackagesFolder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    int copy = -1;
    if (packages >= 0)
    {
        RemoveTreeAt(packages, kMapCopyName);
        if (::mkdirat(packages, kMapCopyName, 0755) == 0 || errno == EEXIST)
            copy = ::openat(packages, kMapCopyName, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    }
    if (copy < 0)
    {
        Log(KelvoLog::Error, "Failed to create the folder '%s' (%s)!", target.generic_string().c_str(),
            std::strerror(errno));
        if (packages >= 0)
            ::close(packages);
        return;
    }
    ::close(packages);
    // The walk enters no linked folder: each entry is made anew below the copy, through its
    // descriptor, so nothing is written through a link either. A sub-folder that cannot be read is
    // named and left out.
    const RealFolder real_pack(pack);
    const std::error_code failed = WalkFolder(
        source,
        [&](const fs::directory_entry& entry) {
            const fs::path relative = entry.path().lexically_relative(source);
            std::error_code kind_error;
            if (!entry.is_directory(kind_error))
            {
                CopyMapFile(entry.path(), copy, relative, pack);
                return;
            }
            if (entry.is_symlink(kind_error))
            {
                Log(KelvoLog::Warning, "Map folder '%s' is a link%s, it will not be copied.",
                    entry.path().generic_string().c_str(),
                    real_pack.Holds(entry.path()) ? "" : " that leads outside its Asset Pack");
                return;
            }
            std::string why;
            const int folder = OpenCopyFolderOf(copy, relative, why);
            if (folder >= 0 && ::mkdirat(folder, relative.filename().c_str(), 0755) != 0)
                why = errno == EEXIST ? "it exists" : std::strerror(errno);
            if (folder >= 0)
                ::close(folder);
            if (!why.empty())
                Log(KelvoLog::Error, "Failed to create the folder '%s' (%s)!",
                    (target / relative).generic_string().c_str(), why.c_str());
        },
        [](const fs::path& unread, const std::error_code& error) {
            Log(KelvoLog::Warning, "Map folder '%s' cannot be read (%s), it will not be copied.",
                unread.generic_string().c_str(), error.message().c_str());
        });
    ::close(copy);
    if (failed)
        Log(KelvoLog::Error, "Failed to copy the map folder '%s' (%s)!", source.generic_string().c_str(),
            failed.message().c_str());
}

void KelvoPackage::Load()
{
    kelvo::network::ScopedProfiler profiler("Loading Package '" + name_ + "'");
    Log(KelvoLog::Verbose, "Loading Package '%s'%s...", name_.c_str(), is_library_ ? " as library" : "");
    const bool server = g_IsServerSide.load();
    // Copies left by a process that died between writing a file's temporary copy and the rename.
    if (!folder_.empty())
        if (const int stale =
                RemoveStaleTempCopies(folder_, {"Package.toml", "Package.toml.bak", "PersistentData.toml"});
            stale > 0)
            Log(KelvoLog::Verbose, "Removed %d stale temporary file(s) of Package '%s'.", stale, name_.c_str());

    if (!is_map_package_ && name_ != "map-package")
        ReadPackageToml();
    else if (std::error_code kind_error;
             server && !map_path_.empty() && fs::is_directory(map_path_, kind_error))
        MakeMapCopy();

    if (server)
        BuildClientFileList();
    if (is_library_)
        return;

    auto& services = PackageServices();
    engine_ = CreateScriptEngine();
    engine_->SetOwnerName(name_);
    engine_->SetLogCallback([](unsigned level, const std::string& text) {
        static constexpr int kLevels[] = {KelvoLog::Display, KelvoLog::Debug, KelvoLog::Verbose, KelvoLog::Warning,
                                          KelvoLog::Error};
        Log(level < 5 ? kLevels[level] : KelvoLog::Debug, "%s", text.c_str());
    });
    try
    {
        services.register_server_classes(*this);
        services.register_script_classes(*this);
        package_object_ = std::make_unique<SPackage>(this);
        services.create_service_objects(*this);
        ClassesByPackage::AddPackage(this, name_, engine_->GetRootNamespace());
        classes_registered_ = true;
        if (auto* lua = dynamic_cast<kelvo::scripting::lua::LuaEngine*>(engine_.get()))
            lua->RunBuiltinTexts(true);
        if (server)
            engine_->SetModuleFolder("Modules");
        engine_->Initialize(server);
        if (!is_map_package_)
            LoadPersistentData();
    }
    catch (...)
    {
        // Nothing of a failed load may stay behind: class lists, native objects, the engine.
        Cleanup();
        engine_.reset();
        throw;
    }

    RunInternalScripts();
    Log(KelvoLog::Display, "Package '%s' loaded.", name_.c_str());

    if (!is_map_package_)
    {
        const std::string folder = name_ == "map-package" ? ".map-package" : name_;
        LoadIndexScript(folder, "Shared");
        LoadIndexScript(folder, SideFolder());
        if (server)
            SendPackageReloadNotice();
    }
    else if (server)
    {
        const auto* content = builtin::FindContentScript(map_path_);
        std::error_code ec;
        if (content != nullptr && map_path_.find("::") != std::string::npos)
            RunScript(std::string(content->text), std::string(content->chunk_name));
        else if (!map_path_.empty() && fs::is_directory(map_path_, ec))
        {
            LoadIndexScript(".map-package", "Shared");
            LoadIndexScript(".map-package", "Server");
        }
        // Anything else at the map's script name (a FIFO, a device, a dangling link) is named in
        // an Error line, never waited on or read without end.
        else if (!map_path_.empty() && fs::exists(fs::symlink_status(map_path_, ec)))
        {
            Log(KelvoLog::Warning,
                "Loading Map Script file directly is deprecated! Please update it with the new Map Package pattern.");
            std::string text;
            std::string why;
            const PersonFileState state = ReadPersonFile(map_path_, kScriptFileBound, text, why);
            if (state == PersonFileState::Read)
                RunScript(text, map_path_);
            else
                Log(KelvoLog::Error, "Failed to open the Map Script file '%s' for reading: %s", map_path_.c_str(),
                    state == PersonFileState::Missing ? "it is gone" : why.c_str());
        }
        // Clients load the map package as well (empty when the map has no client files): after a
        // reload they load it again, whatever kind of map it is.
        SendPackageReloadNotice();
    }

    if (!IsBatchLoading())
        FirePackageEvent("Load");
}

void KelvoPackage::Unload(bool remove_from_list, bool reloading)
{
    Log(KelvoLog::Verbose, "Unloading Package '%s'...", name_.c_str());
    if (package_object_)
        FirePackageEvent("Unload");
    exports_.clear();
    if (!is_library_)
        Cleanup();
    // The server's copy of the map folder is made anew at every load. A client's copy is what it
    // downloaded: it stays, so the next join (or the reload) checks it instead of fetching it again.
    if (name_ == "map-package" && g_IsServerSide.load())
        RemoveMapCopy();
    Log(KelvoLog::Display, "Package '%s' unloaded.", name_.c_str());
    engine_.reset();
    // What the package saved (its "Unload" handlers included) is on disk once it is unloaded: a
    // stop, a reload or the operator may read the file next.
    SaveChangedPersistentData();
    kelvo::WaitForFileWrites(PersistentDataPath(folder_));

    // Read before the package may be destroyed below.
    const bool library = is_library_;
    const std::string name = name_;
    if (remove_from_list)
    {
        auto it = std::find_if(g_LoadedPackages.begin(), g_LoadedPackages.end(),
                               [this](const auto& p) { return p.get() == this; });
        if (it != g_LoadedPackages.end())
            g_LoadedPackages.erase(it); // destroys this package
        if (ServerExists())
            g_RequirementsDirty = true;
    }
    if (!library)
        SendPackageUnloadNotice(name, reloading);
}

void KelvoPackage::Reload()
{
    Unload(false, true);
    Load();
}

void KelvoPackage::Cleanup()
{
    auto& services = PackageServices();
    if (config_.auto_cleanup && engine_)
        services.destroy_package_entities(*this);
    ClassesByPackage::RemovePackage(this);
    classes_registered_ = false;
    services.release_service_objects(*this);
    http_object = nullptr;
    timer_object = nullptr;
    package_object_.reset();
}

void KelvoPackage::HotReload()
{
    if (is_library_ || !engine_)
    {
        // A library runs inside the packages that required it: it has no state of its own.
        Log(KelvoLog::Warning, "Cannot hot reload the library Package '%s'! Ignoring it.", name_.c_str());
        return;
    }
    Log(KelvoLog::Display, "Package '%s' hot reloaded.", name_.c_str());
    engine_->ClearSubscriptions();
    exports_.clear();
    for (const auto& script : builtin::LoadSeries())
    {
        if (!script.rerun_on_reload || !builtin::RunsOn(script, g_IsServerSide.load()))
            continue;
        RunScript(std::string(script.text), std::string(script.chunk_name));
        UserdataPair object;
        IClass* cls = nullptr;
        if (script.step == builtin::BuiltinStep::ServiceObject &&
            PackageServices().find_service_object(*this, std::string(script.subject), object, cls) && cls)
            CallEventGuarded(*cls, "Init", {ScriptValue::Userdata(object)});
    }
    const bool server = g_IsServerSide.load();
    if (server)
        BuildClientFileList();
    const std::string folder = name_ == "map-package" ? ".map-package" : name_;
    LoadIndexScript(folder, "Shared");
    LoadIndexScript(folder, SideFolder());
    if (server)
        SendPackageHotReloadNotice();
}

void KelvoPackage::RunInternalScripts()
{
    const bool server = g_IsServerSide.load();
    auto& services = PackageServices();
    for (const auto& script : builtin::LoadSeries())
    {
        if (!builtin::RunsOn(script, server))
            continue;
        const std::string subject(script.subject);
        UserdataPair object;
        IClass* cls = nullptr;
        bool init = false;
        switch (script.step)
        {
        case builtin::BuiltinStep::EntityClass: services.announce_existing_objects(*this, subject); break;
        case builtin::BuiltinStep::Plain: break;
        case builtin::BuiltinStep::ServiceObject:
            if (subject == "Package_S")
            {
                object = UserdataPair{type_hash<SPackage>(), package_object_.get()};
                cls = package_object_->cls;
                // The Timer object is announced together with the Package object.
                UserdataPair timer;
                IClass* timerClass = nullptr;
                if (services.find_service_object(*this, "Timer_I", timer, timerClass) && timer.pointer)
                    engine_->OnEntityCreated(timer);
            }
            else if (!services.find_service_object(*this, subject, object, cls))
                cls = nullptr;
            if (cls != nullptr && object.pointer != nullptr)
            {
                engine_->OnEntityCreated(object);
                init = true;
            }
            break;
        }
        // The engine runs an entity class's text when it makes the class (on the first use of
        // its name or the first object of it), and a text with a first-use global when a script
        // reads that global.
        if (script.step != builtin::BuiltinStep::EntityClass && script.first_use.empty())
            RunScript(std::string(script.text), std::string(script.chunk_name));
        // The default library is the longest text: its compiled top-level code (and all that
        // compiling it left) is garbage once it has run. Collected here, before the texts after
        // it and the package's own scripts allocate, the state reuses that memory instead of
        // growing by it (about 85 KB of an idle package).
        if (script.name == "DefaultLibrary")
            if (auto* lua = dynamic_cast<kelvo::scripting::lua::LuaEngine*>(engine_.get()))
                lua->CollectGarbage();
        if (init)
            CallEventGuarded(*cls, "Init", {ScriptValue::Userdata(object)});
    }
    // The Package text received the persistent data before the default library defined Vector,
    // Rotator, Color and Vector2D, so those values arrived as plain tables; read them again now
    // that the value types exist, so a stored Vector2D is a Vector2D to the package's scripts.
    RunScript("if Package_I ~= nil and Package ~= nil then Package.__PersistentData = Package_I:GetPersistentData_I() end",
              "INTERNAL - Persistent Data");
    // And once more at the end of the series: the top-level code of the texts after the default
    // library (JSON, HTTP, Server) is garbage too, and no script of the package has run yet.
    if (auto* lua = dynamic_cast<kelvo::scripting::lua::LuaEngine*>(engine_.get()))
        lua->CollectGarbage();
}

ScriptValue KelvoPackage::LoadScriptFile(const std::string& file, const std::string& caller_folder)
{
    const fs::path resolved = ResolveScriptFile(DefaultScriptPathBuilders(), file, caller_folder);
    const std::string path = resolved.generic_string();
    if (resolved.extension() != ".lua")
        throw std::runtime_error("You can only load .lua files! ('" + path + "')");
    std::string text;
    std::string why;
    // A script that clients get too runs on the server only when it is one they get, by the rule
    // of the walk that lists their files: a file (or a folder on its way) that leads outside its
    // package, or a folder linked up to one that holds it, is sent to no client, so it is not run
    // either. The path judged is the path read.
    const SentFile sent = SentPackageFile(resolved);
    if (!sent.package.empty())
        if (const NotSent refused = WhyFileNotSent(sent.package, sent.relative); !refused.Empty())
            throw std::runtime_error("Failed to open file '" + path + "' for reading: '" +
                                     refused.where.generic_string() + "' " + refused.why +
                                     ", it is not sent to clients");
    const PersonFileState state =
        sent.package.empty()
            ? ReadPersonFile(resolved.string(), kScriptFileBound, text, why)
            : ReadConfinedFile((sent.package / sent.relative).string(), sent.package.string(), kScriptFileBound, text,
                               why);
    if (state == PersonFileState::Missing)
        throw std::runtime_error("Failed to open file '" + path + "' for reading!");
    if (state == PersonFileState::Refused)
        throw std::runtime_error("Failed to open file '" + path + "' for reading: " + why);
    Log(KelvoLog::Verbose, "File '%s' loaded for package '%s'!", path.c_str(), name_.c_str());
    std::string chunk = caller_folder + "/" + file;
    std::replace(chunk.begin(), chunk.end(), '\\', '/');
    for (auto at = chunk.find("//"); at != std::string::npos; at = chunk.find("//", at))
        chunk.erase(at, 1);
    return RunScript(text, chunk);
}

void KelvoPackage::LoadIndexScript(const std::string& package_folder, const std::string& side_folder)
{
    const fs::path dir = fs::path(g_PackagesFolder) / package_folder / side_folder;
    std::error_code ec;
    if (!fs::is_directory(dir, ec))
    {
        // Something there that cannot be read as a folder (a link that loops or leads nowhere, a
        // FIFO, a file) is named once: on the server the walk of the files clients get names Shared
        // and Client, so this names the folders it does not walk.
        if (fs::symlink_status(dir, ec).type() != fs::file_type::not_found)
        {
            if (!g_IsServerSide.load() || side_folder == "Server")
                Log(KelvoLog::Warning, "'%s' is not a folder that can be read, its Index.lua will not be run.",
                    dir.generic_string().c_str());
        }
        else
            Log(KelvoLog::Verbose, "No '%s' folder found for loading Index.lua, skipping.", side_folder.c_str());
        return;
    }
    // Clients get a side folder only as the walk of their files takes it: one linked from elsewhere,
    // or up to a folder that holds it, is not sent, so it is not run here either.
    if (const NotSent refused = WhyFolderNotSent(fs::path(g_PackagesFolder) / package_folder, side_folder);
        !refused.Empty())
    {
        Log(KelvoLog::Error, "Folder '%s' %s, its Index.lua will not be run.", refused.where.generic_string().c_str(),
            refused.why.c_str());
        return;
    }
    // A link that leads nowhere is something there: its load fails with an Error line naming it.
    if (!fs::exists(fs::symlink_status(dir / "Index.lua", ec)))
    {
        Log(KelvoLog::Verbose, "No '%s' file found, skipping.", (dir / "Index.lua").generic_string().c_str());
        return;
    }
    try
    {
        LoadScriptFile("Index.lua", package_folder + "\\" + side_folder);
    }
    catch (const std::exception& e)
    {
        Log(KelvoLog::Error, "Failed to load %s/Index.lua. Was it supposed to happen?\n\t%s\n", side_folder.c_str(),
            e.what());
    }
}

void KelvoPackage::RequirePackage(const std::string& name)
{
    static const std::pair<const char*, const char*> kRenamed[] = {
        {"KelvoWorldWeapons", "kelvo-world-weapons"},
        {"KelvoWorldVehicles", "kelvo-world-vehicles"},
    };
    std::string builtin_name = name;
    for (const auto& [old_name, new_name] : kRenamed)
        if (name == old_name)
        {
            Log(KelvoLog::Warning, "Importing default Package with deprecated name '%s', please update it to '%s'.",
                old_name, new_name);
            builtin_name = new_name;
        }
    if (builtin_name == "kelvo-world-weapons" || builtin_name == "kelvo-world-vehicles")
    {
        Log(KelvoLog::Verbose, "Loading Package '%s' in Package '%s'.", builtin_name.c_str(), name_.c_str());
        if (const auto* content = builtin::FindContentScript(builtin_name))
            RunScript(std::string(content->text), std::string(content->chunk_name));
        return;
    }
    // A name becomes a path only once it is known to be a plain folder name.
    if (!IsValidName(name))
    {
        Log(KelvoLog::Error, "Package '%s' contains an invalid folder name! It can contain only lowercase alphanumeric, "
                             "'-' and max 64 characters. It will not be loaded.",
            name.c_str());
        return;
    }
    std::error_code ec;
    if (NamedUnresolvedPackageFolder(name))
        return;
    if (!fs::is_directory(fs::path(g_PackagesFolder) / name, ec))
    {
        Log(KelvoLog::Error, "Package '%s' not found when trying to include it!", name.c_str());
        return;
    }
    Log(KelvoLog::Debug, "Loading Package '%s' in Package '%s'.", name.c_str(), name_.c_str());
    LoadIndexScript(name, "Shared");
    LoadIndexScript(name, SideFolder());
    if (::LoadPackage(name, true, false, "") != nullptr && !IsBatchLoading())
        SendScriptingFilesRequirements();
}

// ---- manifest ----

void KelvoPackage::ReadPackageToml()
{
    const std::string path = folder_ + "/Package.toml";
    // Only nothing at all under the name gets the template: a link that leads nowhere, a folder or
    // a FIFO there is a manifest that cannot be read, and the read below refuses the package.
    std::error_code missing;
    bool made = false;
    if (fs::symlink_status(path, missing).type() == fs::file_type::not_found)
    {
        Log(KelvoLog::Warning, "Package.toml not found for Package '%s'! Creating a new one!", name_.c_str());
        WritePackageToml();
        made = true;
    }
    // On a client the manifest is what the server sent.
    std::string earlier;
    config_ = ParsePackageToml(name_, path, false, g_IsServerSide.load() ? TomlBounds{} : kServerSentTomlBounds,
                               nullptr, &earlier);
    if (config_.force_no_map_script)
        g_NoMapScript = true;
    if (!g_IsServerSide.load())
        return;

    auto& assets = config_.assets_requirements;
    for (auto it = assets.begin(); it != assets.end();)
    {
        if (it->empty())
        {
            Log(KelvoLog::Warning, "Package.toml: Removing empty Assets entry from Package.toml of Package '%s'!",
                name_.c_str());
            it = assets.erase(it);
            continue;
        }
        LoadAssetPack(*it, name_);
        ++it;
    }
    // Copied: loading a requirement may load further packages, never this list.
    auto& packages = config_.packages_requirements;
    for (std::size_t i = 0; i < packages.size();)
    {
        if (packages[i].empty())
        {
            Log(KelvoLog::Warning,
                "Package.toml: Removing empty Packages Requirements entry from Package.toml of Package '%s'!",
                name_.c_str());
            packages.erase(packages.begin() + static_cast<std::ptrdiff_t>(i));
            continue;
        }
        const std::string required = packages[i];
        // The requirement's own failure has been reported (once per batch); this line says who
        // goes on without it.
        if (::LoadPackage(required, false, false, "") == nullptr && FindLoadedPackage(required) == nullptr)
            Log(KelvoLog::Error, "Package '%s' requires Package '%s', which could not be loaded.", name_.c_str(),
                required.c_str());
        ++i;
    }
    // The template holds the values read; what else the file held (comments, keys of its own, a
    // value of the wrong type) is kept aside before a rewrite changes it. A manifest that read as
    // nothing was never written (its template could not be): it is written now.
    // A manifest just made from the template holds no text of a person's: it needs no copy.
    if (RewriteAtLoad(path, earlier.empty() || made ? nullptr : &earlier, FormatPackageToml(config_), 0644) ==
        LoadRewrite::Write)
        WritePackageToml();
}

void KelvoPackage::WritePackageToml()
{
    const std::string path = folder_ + "/Package.toml";
    std::string error;
    if (!WriteFileAtomically(path, FormatPackageToml(config_), 0644, error))
        Log(KelvoLog::Error, "Failed to write file '%s'!", path.c_str());
}

// ---- persistent data ----

void KelvoPackage::LoadPersistentData()
{
    const fs::path path = PersistentDataPath(folder_);
    // A save of the package's previous run may still be on its way to the disk.
    kelvo::WaitForFileWrites(path.string());
    persistent_file_.RefuseSaves({});
    // Opened without blocking and read only as a regular file within the bound: a FIFO or a device
    // in its place must not hold the load, nor a file that never ends fill the memory.
    std::string text;
    std::string unread;
    const PersonFileState state = ReadPersonFile(path.string(), kDataFileBound, text, unread);
    if (state == PersonFileState::Missing)
    {
        Log(KelvoLog::Verbose, "PersistentData file for package '%s' not found, skipping.", name_.c_str());
        return;
    }
    if (state == PersonFileState::Refused)
    {
        // Something is there that may hold all of the package's data: it is neither replaced by the
        // next save nor taken as empty without a word.
        persistent_file_.RefuseSaves("'" + path.string() + "' cannot be read: " + unread);
        Log(KelvoLog::Error,
            "Failed to read PersistentData.toml of Package '%s': '%s' cannot be read: %s. The Package starts "
            "with empty Persistent Data and its saves are refused until the file is read.",
            name_.c_str(), path.c_str(), unread.c_str());
        return;
    }
    Log(KelvoLog::Debug, "Loading Persistent Data from package '%s'...", name_.c_str());
    std::map<std::string, ScriptValue> values;
    std::string error;
    if (!ParseTomlScriptValues(text, path.string(), values, error))
    {
        // A damaged data file never locks the package out: it is set aside for the operator and the
        // package starts with no data (the next save writes a fresh file). An earlier set-aside (or
        // the operator's own file of that name) is moved aside in turn, never replaced: each
        // unreadable file may hold all that is left of the package's data.
        const std::string backup = path.string() + ".bak";
        KeptBackup kept;
        std::string why;
        if (!MoveToBackup(path.string(), backup, kept, why))
        {
            // Still under its own name: the next save would replace it.
            if (kept.path.empty())
                persistent_file_.RefuseSaves("'" + path.string() + "' could not be set aside: " + why);
            Log(KelvoLog::Error,
                "Failed to parse PersistentData.toml of Package '%s' and could not keep it as '%s' (%s); the "
                "Package starts with empty Persistent Data%s.\n%s",
                name_.c_str(), (kept.path.empty() ? backup : kept.path).c_str(), why.c_str(),
                kept.path.empty() ? " and its saves are refused until the file is set aside" : "", error.c_str());
            return;
        }
        const std::string older =
            kept.older.empty() ? "" : " (the earlier '" + backup + "' was moved to '" + kept.older + "')";
        Log(KelvoLog::Error,
            "Failed to parse PersistentData.toml of Package '%s'! It was kept as '%s'%s and the Package "
            "starts with empty Persistent Data.\n%s",
            name_.c_str(), kept.path.c_str(), older.c_str(), error.c_str());
        return;
    }
    for (auto& [key, value] : values)
        MapInsert(persistent_data_, ScriptValue::String(key), std::move(value));
}

void KelvoPackage::SavePersistentData()
{
    if (const std::string& refused = persistent_file_.SavesRefused(); !refused.empty())
    {
        Log(KelvoLog::Error, "The Persistent Data of Package '%s' was not saved: %s.", name_.c_str(),
            refused.c_str());
        persistent_file_.HoldChanges();
        return;
    }
    Log(KelvoLog::Debug, "Saving Persistent Data from package '%s'...", name_.c_str());
    // Lines in key order, so the file does not reorder itself on every save. A save renders only
    // the values that changed since the last one: a large value held beside small ones that change
    // is not written out again on the main thread for each of them.
    auto lines = persistent_file_.Lines(persistent_data_, [this](const std::string& key) {
        Log(KelvoLog::Warning, "Persistent Data '%s' of package '%s' has no text form and is not saved.", key.c_str(),
            name_.c_str());
    });
    // Joined and written by the file writer's thread: the tick waits neither for the whole file's
    // text nor for the disk, and of saves that follow each other only the latest is written.
    kelvo::QueueFileWrite(PersistentDataPath(folder_), std::move(lines), 0644,
                          "Failed opening PersistentData file for package '" + name_ + "'!.");
}

void KelvoPackage::SaveChangedPersistentData()
{
    if (persistent_file_.SavePending())
        SavePersistentData();
}

void KelvoPackage::SetPersistentData(const std::string& key, const ScriptValue& value)
{
    // Persistent data outlives the state: a function (or a value that contains itself) has no
    // meaning there.
    if (ContainsFunction(value))
        throw std::runtime_error("Persistent Data cannot hold functions.");
    // What would not read back as it was is refused here, where the script still learns of it;
    // a later save must not make the damage permanent.
    if (!IsValidUtf8(key))
        throw std::runtime_error("Persistent Data keys must be valid UTF-8 text.");
    if (!value.IsNil())
        if (const std::string why = WhyNotStorable(value); !why.empty())
            throw std::runtime_error("Persistent Data cannot hold " + why + ".");
    if (value.IsNil())
        persistent_data_.erase(ScriptValue::String(key));
    else
        persistent_data_[ScriptValue::String(key)] = value;
    // Saved once per tick with every other change of the tick (and at the latest when the package
    // unloads), not once per call.
    persistent_file_.MarkChanged(key);
}

// ---- client files ----

void KelvoPackage::BuildClientFileList()
{
    client_files_.clear();
    StoreClientFiles("Shared");
    StoreClientFiles("Client");

    KelvoFileRequirement manifest;
    std::string manifest_text;
    if (is_map_package_)
        manifest_text = FormatPackageToml(config_);
    else
    {
        std::string text;
        std::string why;
        if (ReadConfinedFile(folder_ + "/Package.toml", folder_, kManifestFileBound, text, why) !=
            PersonFileState::Read)
        {
            Log(KelvoLog::Error, "Failed to store file '%s'! Reason: %s.", (folder_ + "/Package.toml").c_str(),
                why.empty() ? "it is gone" : why.c_str());
            return;
        }
        // Bare line feeds, like the generated text.
        for (auto at = text.find("\r\n"); at != std::string::npos; at = text.find("\r\n", at))
            text.erase(at, 1);
        manifest_text = std::move(text);
    }
    manifest.hash = HashFileContent(manifest_text);
    manifest.path = "Package.toml";
    manifest.owner = name_;
    manifest.kind = 2;
    manifest.size = manifest_text.size();
    manifest.content = std::make_shared<const std::string>(std::move(manifest_text));
    client_files_.push_back(std::move(manifest));
}

void KelvoPackage::StoreClientFiles(const std::string& side_folder)
{
    const fs::path package_dir(folder_);
    const fs::path dir = package_dir / side_folder;
    std::error_code ec;
    if (!fs::is_directory(dir, ec))
    {
        // Something there that is no folder that can be reached (a link that leads nowhere or in a
        // loop, a FIFO, a file) holds nothing clients get: said, as the server runs none of it either.
        if (fs::symlink_status(dir, ec).type() != fs::file_type::not_found)
            Log(KelvoLog::Warning, "'%s' is not a folder that can be read, its files will not be sent to clients.",
                dir.c_str());
        return;
    }
    const std::string owner_root = fs::path(folder_).lexically_relative(g_PackagesFolder).generic_string();
    std::vector<fs::path> files;
    const RealFolder real(package_dir);
    // The walk the server's own loading follows (its rule): a folder linked to another of the
    // package is walked under the link's name, one that leads out of it or up to a folder that
    // holds it is named and left out, and a side folder linked from elsewhere is named once.
    PackageWalkCalls calls;
    calls.visit = [&](const fs::directory_entry& entry) {
        // Anything that is no regular file (a FIFO, a device, a link that leads nowhere) is refused
        // by the read below, by name.
        std::error_code kind_error;
        if (entry.is_directory(kind_error))
        {
            // The entry script's name taken by a folder: clients would run nothing.
            if (entry.path().filename() == "Index.lua" && entry.path().parent_path() == dir)
                Log(KelvoLog::Warning, "'%s' is a folder, not a file: it will not be sent to clients as a script.",
                    entry.path().c_str());
            return;
        }
        // Clients get the package's own files: a link that leads out of it is not one.
        if (entry.is_regular_file(kind_error) && !real.Holds(entry))
        {
            Log(KelvoLog::Warning, "File '%s' leads outside its Package, it will not be sent to clients.",
                entry.path().c_str());
            return;
        }
        files.push_back(entry.path());
    };
    calls.left_out = [](const fs::path& folder, const std::string& why) {
        Log(KelvoLog::Warning, "Folder '%s' %s, its files will not be sent to clients.", folder.c_str(), why.c_str());
    };
    calls.unreadable = [](const fs::path& unread, const std::error_code& error) {
        Log(KelvoLog::Warning, "Folder '%s' cannot be read (%s), its files will not be sent to clients.",
            unread.c_str(), error.message().c_str());
    };
    const std::error_code failed = WalkPackageFolder(package_dir, side_folder, calls);
    if (failed)
    {
        Log(KelvoLog::Warning, "Folder '%s' cannot be read (%s), its files will not be sent to clients.", dir.c_str(),
            failed.message().c_str());
        return;
    }
    // Directory order is not stable across file systems; sorted lists are the same on every run.
    std::sort(files.begin(), files.end());
    for (const auto& file : files)
    {
        const fs::path rel = file.lexically_relative(package_dir);
        if (!IsSentName(rel))
            continue;
        std::string bytes;
        std::string why;
        if (ReadConfinedFile(file.string(), folder_, PackageFileBound(file), bytes, why) != PersonFileState::Read)
        {
            // One unreadable file must not hide the others from clients.
            Log(KelvoLog::Error, "Failed to store file '%s'! Reason: %s.", file.generic_string().c_str(),
                why.empty() ? "it is gone" : why.c_str());
            continue;
        }
        KelvoFileRequirement record;
        // Clients check what they download with the file hash, whose blocks differ from one plain
        // run of the bytes past the first chunk: the list carries the value they compute.
        record.hash = HashFileContent(bytes);
        record.path = file.filename().string();
        std::string owner = owner_root + "/" + rel.parent_path().generic_string();
        std::replace(owner.begin(), owner.end(), '/', '\\');
        record.owner = owner;
        record.kind = 2;
        record.size = bytes.size();
        record.content = std::make_shared<const std::string>(std::move(bytes));
        Log(KelvoLog::Verbose, "Storing client file '%s\\%s' for Package '%s' (hash %lu - %s)", record.owner.c_str(),
            record.path.c_str(), name_.c_str(), static_cast<unsigned long>(record.hash),
            FormatBytes(record.size).c_str());
        client_files_.push_back(std::move(record));
    }
}

void KelvoPackage::CollectClientFiles(std::vector<std::string>& paths, std::vector<uint32_t>& hashes,
                                      std::vector<uint32_t>& sizes, uint64_t& total,
                                      std::vector<std::shared_ptr<const std::string>>* contents) const
{
    for (const auto& f : client_files_)
    {
        paths.push_back(f.owner + "\\" + f.path);
        hashes.push_back(f.hash);
        sizes.push_back(static_cast<uint32_t>(f.size));
        total += f.size;
        if (contents)
            contents->push_back(f.content);
    }
}

// ---- signals ----

void KelvoPackage::SendPackageReloadNotice()
{
    SendPackageNameSignal(6, name_);
}

void KelvoPackage::SendPackageHotReloadNotice()
{
    SendPackageNameSignal(5, name_);
}
