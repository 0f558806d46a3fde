// The package natives of scripts ("Package_S") and the free functions __Warning and __Verbose.
#include "packages/SPackage.h"

#include "content/ConfinedFile.h"
#include "foundation/Globals.h"
#include "foundation/Log.h"
#include "foundation/Utils.h"
#include "network/ScriptWire.h"
#include "packages/KelvoPackage.h"
#include "packages/PackageList.h"
#include "packages/PackageWalk.h"
#include "scripting/binding/Binding.h"

#include <algorithm>
#include <filesystem>
#include <stdexcept>

namespace fs = std::filesystem;
using kelvo::scripting::ScriptFunctionRef;
using kelvo::scripting::ScriptMap;
using kelvo::scripting::ScriptValue;
using kelvo::scripting::ScriptVariadicArray;

namespace
{
void WarningFunction(const std::string& text)
{
    ::Log(KelvoLog::Warning, "%s", text.c_str());
}
void VerboseFunction(const std::string& text)
{
    ::Log(KelvoLog::Verbose, "%s", text.c_str());
}

std::string Slashes(std::string text)
{
    std::replace(text.begin(), text.end(), '\\', '/');
    return text;
}

// Every entry below the package folder that passes `keep`, as a path relative to the folder with
// '/' separators, in walk order. The walk is the one that lists the files clients get: in Shared
// and Client a folder linked to another of the package is listed under the link's name, one that
// leads out of it or up to a folder that holds it is named and left out, so a script lists there
// what a client's copy holds. A folder that cannot be walked throws the file-system error; a
// sub-folder that cannot be read is named and costs only what it holds. The folder's real path is
// resolved once for the whole list (keep gets it), not once per entry.
template <class Keep>
std::vector<std::string> ListPackage(const std::string& folder, const std::string& prefix, Keep keep)
{
    std::vector<std::string> out;
    const fs::path root(folder);
    const RealFolder real(root);
    PackageWalkCalls calls;
    calls.visit = [&](const fs::directory_entry& entry) {
        if (!keep(entry, real))
            return;
        std::string rel = Slashes(entry.path().lexically_relative(root).generic_string());
        if (prefix.empty() || rel.compare(0, prefix.size(), prefix) == 0)
            out.push_back(std::move(rel));
    };
    calls.left_out = [](const fs::path& left, const std::string& why) {
        ::Log(KelvoLog::Warning, "Folder '%s' %s, it will not be listed.", left.c_str(), why.c_str());
    };
    calls.unreadable = [](const fs::path& unread, const std::error_code& error) {
        ::Log(KelvoLog::Warning, "Folder '%s' cannot be read (%s), its entries will not be listed.", unread.c_str(),
              error.message().c_str());
    };
    if (const std::error_code failed = WalkPackageFolder(root, {}, calls))
        throw fs::filesystem_error("cannot list the Package folder", root, failed);
    return out;
}
} // namespace

SPackage::SPackage(KelvoPackage* owner) : package(owner), cls(nullptr)
{
    auto& root = package->GetEngine()->GetRootNamespace();
    cls = root.RegisterClass<SPackage>("Package_S");
    // Registration order is the order scripts and tools see the natives in.
    cls->AddFunction("GetFiles", &SPackage::GetFiles);
    cls->AddFunction("GetDirectories", &SPackage::GetDirectories);
    cls->AddFunction("GetName", &SPackage::GetName);
    cls->AddFunction("GetPath", &SPackage::GetPath);
    cls->AddFunction("Require", &SPackage::Require);
    cls->AddFunction("RequirePackage", &SPackage::RequirePackage);
    cls->AddFunction("Log", &SPackage::Log);
    cls->AddFunction("Warn", &SPackage::Warn);
    cls->AddFunction("Error", &SPackage::Error);
    cls->AddFunction("Call", &SPackage::Call);
    cls->AddFunction("Export", &SPackage::Export);
    cls->AddFunction("SetPersistentData_I", &SPackage::SetPersistentData_I);
    cls->AddFunction("GetPersistentData_I", &SPackage::GetPersistentData_I);
    root.AddFunction("__Warning", &WarningFunction);
    root.AddFunction("__Verbose", &VerboseFunction);
}

std::vector<std::string> SPackage::GetFiles(std::optional<std::string> path, std::optional<std::string> extension)
{
    const std::string prefix = Slashes(path.value_or(""));
    const std::string ext = extension.value_or("");
    const std::string folder = package->GetFolder();
    return ListPackage(folder, prefix, [&ext](const fs::directory_entry& e, const RealFolder& real) {
        std::error_code error;
        if (!e.is_regular_file(error) || (!ext.empty() && e.path().extension().string() != ext))
            return false;
        // The package's own files only: a link that leads out of it is not one.
        if (!real.Holds(e))
        {
            ::Log(KelvoLog::Warning, "File '%s' leads outside its Package, it will not be listed.", e.path().c_str());
            return false;
        }
        // The copy a file write makes before its rename is the server's, not the package's: it
        // exists only while a write of the manifest or the persistent data is under way.
        const std::string name = e.path().filename().string();
        return !IsTempCopyOf(name, "PersistentData.toml") && !IsTempCopyOf(name, "Package.toml");
    });
}

std::vector<std::string> SPackage::GetDirectories(std::optional<std::string> path)
{
    const std::string folder = package->GetFolder();
    return ListPackage(folder, Slashes(path.value_or("")), [](const fs::directory_entry& e, const RealFolder& real) {
        std::error_code error;
        if (!e.is_directory(error))
            return false;
        if (!real.Holds(e))
        {
            ::Log(KelvoLog::Warning, "Folder '%s' leads outside its Package, it will not be listed.", e.path().c_str());
            return false;
        }
        return true;
    });
}

std::string SPackage::GetName()
{
    return package->GetConfig().name;
}

std::string SPackage::GetPath()
{
    return package->GetName();
}

ScriptValue SPackage::Require(const std::string& file)
{
    // The chunk name of the calling script is its path below Packages (my-pkg/Server/Index.lua);
    // its folder is where the lookup starts.
    const std::string source = package->GetEngine()->GetCurrentScriptSource();
    const fs::path packages = fs::absolute(g_PackagesFolder).lexically_normal();
    const fs::path caller = fs::absolute(fs::path(g_PackagesFolder) / source).lexically_normal();
    std::string folder = caller.lexically_relative(packages).parent_path().string();
    std::replace(folder.begin(), folder.end(), '/', '\\');
    return package->LoadScriptFile(file, folder);
}

void SPackage::RequirePackage(const std::string& name)
{
    package->RequirePackage(name);
}

void SPackage::Log(const std::string& text)
{
    ::Log(KelvoLog::Scripting, "%s", LogText(text).c_str());
}

void SPackage::Warn(const std::string& text)
{
    ::Log(KelvoLog::ScriptWarning, "%s", LogText(text).c_str());
}

void SPackage::Error(const std::string& text)
{
    ::Log(KelvoLog::ScriptError, "%s", LogText(text).c_str());
}

ScriptValue SPackage::Call(const std::string& packageName, const std::string& function,
                           ScriptVariadicArray<ScriptValue> rest)
{
    KelvoPackage* target = FindLoadedPackage(packageName);
    if (target == nullptr)
    {
        ::Log(KelvoLog::Debug, "Package '%s' not found for Package.Call. Method '%s'. Ignoring the call.",
              packageName.c_str(), function.c_str());
        return ScriptValue();
    }
    auto& exports = target->GetExports();
    auto it = exports.find(function);
    if (it == exports.end() || !it->second)
        throw std::runtime_error("No function called '" + function + "' was found exported by Package '" +
                                 packageName + "'.");
    // Hold the function while it runs: it may export a replacement or unload its package.
    ScriptFunctionRef callee = it->second;
    ScriptValue result;
    callee->Call(result, rest.values);
    return result;
}

void SPackage::Export(const std::string& name, const ScriptFunctionRef& function)
{
    package->GetExports()[name] = function;
}

void SPackage::SetPersistentData_I(const std::string& key, ScriptValue value)
{
    // An entity that is gone is named as such, as every store of values beyond the call names it.
    kelvo::network::RefuseGoneEntities(value);
    package->SetPersistentData(key, value);
}

ScriptMap SPackage::GetPersistentData_I()
{
    return package->GetPersistentData();
}
