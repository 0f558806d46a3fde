// KelvoPackage: one script package of the Packages folder, with its engine, manifest, persistent
// data, client files and exports; its load, unload, reload and hot reload.
#pragma once

#include "packages/PackageConfig.h"
#include "packages/PersistentDataFile.h"
#include "scripting/Engine.h"
#include "scripting/ScriptValue.h"

#include <cstdint>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "foundation/FileRequirement.h"

struct SPackage;

class KelvoPackage
{
public:
    KelvoPackage(const std::string& name, bool is_library, bool is_map_package, const std::string& map_path);
    virtual ~KelvoPackage();
    KelvoPackage(const KelvoPackage&) = delete;
    KelvoPackage& operator=(const KelvoPackage&) = delete;

    // Runs a text in this package's engine: the first value it returns (nil on failure, which is
    // logged). An empty chunk name runs the text under its own name and always gives nil.
    virtual kelvo::scripting::ScriptValue RunScript(const std::string& code, const std::string& chunk_name);
    virtual void Reload();
    // With remove_from_list the package leaves the loaded list and is destroyed before this
    // returns: the caller must not touch it afterwards.
    virtual void Unload(bool remove_from_list, bool reloading);
    // Throws when the manifest or the persistent data cannot be read (the caller drops it then).
    virtual void Load();
    virtual void Cleanup();
    virtual void SendPackageReloadNotice();
    virtual void SendPackageHotReloadNotice();
    virtual void HotReload();
    // Resolves `file` from caller_folder (relative to Packages) and runs it; throws
    // std::runtime_error for a missing, non-.lua or unreadable file.
    virtual kelvo::scripting::ScriptValue LoadScriptFile(const std::string& file, const std::string& caller_folder);
    virtual void RequirePackage(const std::string& name);
    virtual void LoadIndexScript(const std::string& package_folder, const std::string& side_folder);
    virtual void BuildClientFileList();
    virtual void StoreClientFiles(const std::string& side_folder);
    virtual void RunInternalScripts();

    // ---- manifest and persistent data ----
    void ReadPackageToml();
    void WritePackageToml();
    void LoadPersistentData();
    // Hands the file writer the file's lines, rendering only the values that changed.
    void SavePersistentData();
    // Changes the data at once; the file follows with the next save (SaveChangedPersistentData).
    void SetPersistentData(const std::string& key, const kelvo::scripting::ScriptValue& value);
    kelvo::scripting::ScriptMap GetPersistentData() const { return persistent_data_; }
    // Saves when a change is waiting: the tick, an unload and the package's end call it.
    void SaveChangedPersistentData();
    const PersistentDataFile& GetPersistentDataFile() const { return persistent_file_; }

    // Appends owner\path, hash, size (low 32 bits) of every client file; adds the sizes to total.
    // Appends the package's client files; with contents, also the bytes listed for each.
    void CollectClientFiles(std::vector<std::string>& paths, std::vector<uint32_t>& hashes,
                            std::vector<uint32_t>& sizes, uint64_t& total,
                            std::vector<std::shared_ptr<const std::string>>* contents = nullptr) const;

    // ---- accessors ----
    const std::string& GetName() const { return name_; }
    // Folder relative to the working directory, with '/' (Packages/<name>, Packages/.map-package).
    const std::string& GetFolder() const { return folder_; }
    const KelvoPackageConfig& GetConfig() const { return config_; }
    KelvoPackageConfig& GetConfig() { return config_; }
    bool IsLibrary() const { return is_library_; }
    bool IsMapPackage() const { return is_map_package_; }
    kelvo::scripting::Engine* GetEngine() const { return engine_.get(); }
    SPackage* GetPackageObject() const { return package_object_.get(); }
    const std::vector<KelvoFileRequirement>& GetClientFiles() const { return client_files_; }
    std::unordered_map<std::string, kelvo::scripting::ScriptFunctionRef>& GetExports() { return exports_; }
    std::unordered_map<const void*, std::vector<int32_t>>& GetEntityBoundTimers() { return entity_timers_; }

    // The package's HTTP and Timer objects belong to the service that made them (through the
    // package hooks); the package only keeps them for that service and for the tick.
    void* http_object = nullptr;
    void* timer_object = nullptr;

    // Calls the package event ("Load", "Unload") on this package's own handlers, guarded.
    void FirePackageEvent(const std::string& event);

private:
    void MakeMapCopy();

    std::unique_ptr<SPackage> package_object_;
    KelvoPackageConfig config_;
    std::unique_ptr<kelvo::scripting::Engine> engine_;
    std::string name_;
    std::string folder_;
    std::string map_path_;
    bool is_library_;
    bool is_map_package_;
    std::vector<KelvoFileRequirement> client_files_;
    std::unordered_map<const void*, std::vector<int32_t>> entity_timers_;
    kelvo::scripting::ScriptMap persistent_data_;
    PersistentDataFile persistent_file_;
    std::unordered_map<std::string, kelvo::scripting::ScriptFunctionRef> exports_;
    // Whether this package's classes are entered in the per-type package lists.
    bool classes_registered_ = false;
};

// Whether this process is the server (true in the server; selects the "Server" script folder).
bool PackagesServerSide();
// True once a loaded manifest asked for no map script (never cleared).
bool NoMapScriptRequested();
