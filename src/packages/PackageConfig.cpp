// Reading and writing Package.toml.
#include "packages/PackageConfig.h"

#include "content/ConfinedFile.h"
#include "foundation/Log.h"
#include "foundation/PersonFile.h"
#include "foundation/TomlRead.h"
#include "foundation/Utils.h"

#include <algorithm>
#include <filesystem>
#include <stdexcept>

// Only the three current names and the two old ones are recognised; anything else, including the
// empty text left when the "type" key is missing, takes the error branch and still comes back as
// Script.
KelvoPackageType ParsePackageType(const std::string& text, bool quiet, const std::string& package_name)
{
    if (text == "script")
        return KelvoPackageType::Script;
    if (text == "game-mode")
        return KelvoPackageType::GameMode;
    if (text == "loading-screen")
        return KelvoPackageType::LoadingScreen;
    if (text == "executable" || text == "library")
    {
        if (!quiet)
            Log(KelvoLog::Success, "Package.toml: Converting Package Type to 'script'! Package '%s'.",
                package_name.c_str());
        return KelvoPackageType::Script;
    }
    if (!quiet)
        Log(KelvoLog::Error,
            "Package.toml: Invalid Package Type! Should be 'script', 'game-mode' or 'loading-screen'. "
            "Reseting it to 'script'. Package '%s'.",
            package_name.c_str());
    return KelvoPackageType::Script;
}

const char* PackageTypeName(KelvoPackageType type)
{
    switch (type)
    {
    case KelvoPackageType::Script: return "script";
    case KelvoPackageType::GameMode: return "game-mode";
    case KelvoPackageType::LoadingScreen: return "loading-screen";
    }
    // Reached only for a value outside the three enumerators, such as one cast from 3.
    return "invalid";
}

namespace
{
// One key of the manifest: a missing key warns (the rewrite adds it), a wrong type is an error;
// either way the default stays and reading goes on.
template <typename T>
void ReadKey(const toml::value& table, const char* key, T& out, bool quiet)
{
    // out_of_range derives from std::exception, so its handler must come first; otherwise a
    // missing key would be logged as a parse error instead of a warning.
    try
    {
        out = toml::find<T>(table, key);
    }
    catch (const std::out_of_range& e)
    {
        if (!quiet)
            Log(KelvoLog::Warning, "%s\nAdding the missing key to Package.toml...", e.what());
    }
    catch (const std::exception& e)
    {
        if (!quiet)
            Log(KelvoLog::Error, "Error parsing Package.toml:\n%s", e.what());
    }
}

// Pads the "key =" part to 27 characters so the values line up. For example, "    name =" is 10
// characters, gets 17 spaces, and its value starts in column 28.
std::string KeyLine(const char* key, const std::string& value)
{
    std::string line = std::string("    ") + key + " =";
    while (line.size() < 27)
        line += ' ';
    return line + value + "\n";
}
} // namespace

KelvoPackageConfig ParsePackageToml(const std::string& package_name, const std::string& path, bool quiet,
                                    const TomlBounds& bounds, std::string* unreadable, std::string* text)
{
    KelvoPackageConfig config;
    // Both outputs are cleared first, so every early return below leaves them empty rather than
    // holding text from an earlier call.
    if (unreadable != nullptr)
        unreadable->clear();
    if (text != nullptr)
        text->clear();
    // Opened without blocking and kept only as a regular file within the bound: a FIFO or a device
    // in its place must not hold the caller, and only nothing at all under the name is "missing" (a
    // link that leads nowhere is a file that cannot be read, never one to replace with defaults).
    std::string content;
    std::string why;
    // A manifest that leads outside its package is no part of what clients get: it is not read.
    const PersonFileState state =
        ReadConfinedFile(path, std::filesystem::path(path).parent_path().string(),
                         std::min<uint64_t>(kManifestFileBound, bounds.max_text_bytes), content, why);
    if (state == PersonFileState::Missing)
    {
        if (!quiet)
            Log(KelvoLog::Warning, "Package.toml not found for Package '%s'!", package_name.c_str());
        return config;
    }

    toml::value table;
    try
    {
        // Thrown inside the try so that a refused file goes through the same log-or-store and
        // PackageTomlError path as a parse failure.
        if (state == PersonFileState::Refused)
            throw std::runtime_error("toml::parse: '" + path + "' cannot be read: " + why);
        toml::value root = ParseTomlText(content, path, bounds);
        // toml::find throws when there is no "package" key. The is_table check catches a "package"
        // key that holds a non-table value.
        table = toml::find(root, "package");
        if (!table.is_table())
            throw std::runtime_error("[package] is not a table");
    }
    catch (const std::exception& e)
    {
        // In quiet mode nothing is logged and nothing is thrown: the defaults come back, with the
        // reason kept in `unreadable`.
        if (quiet)
        {
            if (unreadable != nullptr)
                *unreadable = e.what();
            return config;
        }
        Log(KelvoLog::Error,
            "Package.toml: Error parsing Package.toml of Package '%s', please fix it! The Package will not be "
            "loaded!\n%s",
            package_name.c_str(), e.what());
        // Thrown only after the log line, so a caller that catches PackageTomlError, as LoadListed
        // does, drops the package without logging again.
        throw PackageTomlError(e.what());
    }

    // Each key is read on its own: a missing or ill-typed key keeps its default and the rest are
    // still read.
    ReadKey(table, "name", config.name, quiet);
    ReadKey(table, "author", config.author, quiet);
    ReadKey(table, "version", config.version, quiet);
    ReadKey(table, "image", config.image, quiet);
    ReadKey(table, "force_no_map_script", config.force_no_map_script, quiet);
    ReadKey(table, "auto_cleanup", config.auto_cleanup, quiet);
    ReadKey(table, "assets_requirements", config.assets_requirements, quiet);
    ReadKey(table, "packages_requirements", config.packages_requirements, quiet);
    std::string type;
    // The type is read as text and then mapped, so a wrong string becomes Script with a log line
    // instead of failing the whole read.
    ReadKey(table, "type", type, quiet);
    config.type = ParsePackageType(type, quiet, package_name);
    // The text is handed back only here, after a successful parse; on every other path it stays as
    // cleared above.
    if (text != nullptr)
        *text = std::move(content);
    return config;
}

std::string FormatPackageToml(const KelvoPackageConfig& c)
{
    // Every key is always written in this fixed order, so rewriting the manifest restores any key
    // the reader found missing.
    std::string out = "# package configurations\n[package]\n";
    out += "    # package name\n" + KeyLine("name", TomlQuote(c.name));
    out += "    # contributors\n" + KeyLine("author", TomlQuote(c.author));
    out += "    # version\n" + KeyLine("version", TomlQuote(c.version));
    out += "    # image URL\n" + KeyLine("image", TomlQuote(c.image));
    out += "    # package type: 'script' (normal package), 'game-mode' (unique package - can only load one at a "
           "time) or 'loading-screen' (special package loaded in loading screen)\n" +
           KeyLine("type", TomlQuote(PackageTypeName(c.type)));
    out += "    # whether to force the custom map Script to do not load\n" +
           KeyLine("force_no_map_script", c.force_no_map_script ? "true" : "false");
    out += "    # auto destroy all entities spawned by this package when it unloads\n" +
           KeyLine("auto_cleanup", c.auto_cleanup ? "true" : "false");
    // Both arrays are written one item per line between an opening line and an indented closing
    // bracket, unlike the single-line scalar keys.
    out += "    # packages requirements\n    packages_requirements = [\n" + FormatTomlArrayLines(c.packages_requirements) +
           "    ]\n";
    out += "    # asset packs requirements\n    assets_requirements = [\n" + FormatTomlArrayLines(c.assets_requirements) +
           "    ]\n";
    return out;
}
