// Finds the script file a script asks to load: beside the caller, in its package's side or shared
// folder, in its package's root, or under another package, in that order.
#include "foundation/Globals.h"
#include "foundation/Utils.h"

#include <algorithm>
#include <stdexcept>
#include <string>
#include <vector>

namespace
{
// First component of the caller's location: its package folder.
std::string PackageOf(const std::string& location)
{
    size_t end = location.find_first_of("\\/");
    return end == std::string::npos ? location : location.substr(0, end);
}

// The text keeps backslashes (as the other texts of packages do); the path uses slashes.
std::filesystem::path Join(std::initializer_list<std::string> parts, std::string& text)
{
    text.clear();
    for (const std::string& part : parts)
    {
        if (!text.empty()) text += '\\';
        text += part;
    }
    std::string fsPath = text;
    std::replace(fsPath.begin(), fsPath.end(), '\\', '/');
    return std::filesystem::path(fsPath);
}
} // namespace

std::filesystem::path ScriptPathInPackage(const std::string& file, const std::string& location,
                                          std::string& text)
{
    return Join({g_PackagesFolder, location, file}, text);
}

std::filesystem::path ScriptPathInCallerSide(const std::string& file, const std::string& location,
                                             std::string& text)
{
    return Join({g_PackagesFolder, PackageOf(location), g_IsServerSide.load() ? "Server" : "Client", file},
                text);
}

std::filesystem::path ScriptPathInCallerShared(const std::string& file, const std::string& location,
                                               std::string& text)
{
    return Join({g_PackagesFolder, PackageOf(location), "Shared", file}, text);
}

std::filesystem::path ScriptPathInCallerPackage(const std::string& file, const std::string& location,
                                                std::string& text)
{
    return Join({g_PackagesFolder, PackageOf(location), file}, text);
}

std::filesystem::path ScriptPathInPackagesFolder(const std::string& file, const std::string&,
                                                 std::string& text)
{
    return Join({g_PackagesFolder, file}, text);
}

const std::vector<ScriptPathBuilder>& DefaultScriptPathBuilders()
{
    static const std::vector<ScriptPathBuilder> kBuilders = {
        ScriptPathInPackage,       ScriptPathInCallerSide,     ScriptPathInCallerShared,
        ScriptPathInCallerPackage, ScriptPathInPackagesFolder,
    };
    return kBuilders;
}

std::filesystem::path ResolveScriptFile(const std::vector<ScriptPathBuilder>& builders,
                                        const std::string& file, const std::string& location)
{
    // The listed text names the packages folder as "Packages/", whatever folder it is (a client
    // keeps each server's packages under a folder of its own): what follows it is the path below.
    const std::size_t folder_length = g_PackagesFolder.size() + 1;
    std::vector<std::string> tried;
    for (ScriptPathBuilder builder : builders)
    {
        std::string text;
        std::filesystem::path path = builder(file, location, text);
        std::string line = "Packages/" + (text.size() > folder_length ? text.substr(folder_length) : std::string());
        std::replace(line.begin(), line.end(), '\\', '/');
        for (size_t at = line.find("//"); at != std::string::npos; at = line.find("//", at))
            line.erase(at, 1);
        // Two candidates can name one path (a caller in its side folder, or in its package's root):
        // it is looked at and listed once.
        if (std::find(tried.begin(), tried.end(), line) != tried.end()) continue;
        tried.push_back(line);
        // Throws for a status that cannot be read (for example access denied); "not found" is false.
        // Anything there is found, a link that leads nowhere too: its read then says why it fails.
        if (std::filesystem::exists(std::filesystem::symlink_status(path))) return path;
    }
    std::string listed;
    for (const std::string& line : tried)
        listed += (listed.empty() ? "" : ",\n") + std::string("\t\t'") + line + "'";
    throw std::runtime_error("File '" + file + "' not found! Tried:\n" + listed);
}
