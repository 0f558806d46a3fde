// Map configuration (Map.toml), the listing of every map the server can offer, and the loading of
// the running map's script package.
#include "content/MapConfig.h"

#include "content/AssetPack.h"
#include "content/ConfinedFile.h"
#include "content/ContentLoading.h"
#include "content/DefaultAssetPack.h"
#include "foundation/Log.h"
#include "foundation/ServerConfig.h"
#include "foundation/TomlRead.h"

#include <algorithm>
#include <filesystem>
#include <stdexcept>
#include <unistd.h>

namespace fs = std::filesystem;

KelvoMapConfig g_CurrentMapConfig;

namespace
{
// Map paths travel with backslashes; the file system wants slashes.
std::string ToFileSystemPath(std::string path)
{
    std::replace(path.begin(), path.end(), '\\', '/');
    return path;
}

bool IsBuiltInMapReference(const std::string& reference)
{
    return reference == "kelvo-world::TestingMap" || reference == "kelvo-world::BlankMap";
}
} // namespace

KelvoMapConfig LoadMapConfig(const std::string& pack, const std::string& key, const std::string& path,
                             const std::string& author, bool log)
{
    KelvoMapConfig config;
    config.pack = pack;
    config.key = key;
    config.author = author;
    config.path = path;
    const std::string reference = pack + "::" + key;
    if (IsBuiltInMapReference(reference))
    {
        if (log)
            Log(KelvoLog::Debug, "Loading Config for Map '%s'...", reference.c_str());
        return config;
    }
    const std::string file = g_AssetsFolder + "/" + ToFileSystemPath(path) + "/Map.toml";
    // Read without blocking, as a regular file of manifest size whose real path stays in its pack;
    // anything else is reported like a file that does not parse. Only "not there" means no config.
    std::string content;
    std::string why;
    const PersonFileState state = ReadConfinedFile(file, g_AssetsFolder + "/" + pack, kManifestFileBound, content, why);
    if (state == PersonFileState::Missing)
        return config;
    if (log)
        Log(KelvoLog::Debug, "Loading Config for Map '%s'...", reference.c_str());
    try
    {
        if (state == PersonFileState::Refused)
            throw std::runtime_error("'" + file + "' cannot be read: " + why);
        const toml::value document = ParseTomlText(content, file);
        config.compatible_game_modes =
            toml::find<std::vector<std::string>>(toml::find(document, "map"), "compatible_game_modes");
        (void)toml::find(document, "custom_data");
        std::vector<std::string> keys;
        for (const auto& [name, value] : document.as_table())
            keys.push_back(name);
        std::sort(keys.begin(), keys.end());
        config.document_toml = content;
        config.document_keys = std::move(keys);
    }
    catch (const std::exception& e)
    {
        Log(KelvoLog::Error, "Error parsing Map.toml '%s', please fix it! The Map Config will not be loaded!\n%s",
            file.c_str(), e.what());
        return KelvoMapConfig();
    }
    return config;
}

std::vector<KelvoMapConfig> ListAllMaps()
{
    std::vector<KelvoMapConfig> maps;
    const KelvoAssetPackConfig& builtin = DefaultAssetPack();
    maps.reserve(builtin.maps.size());
    for (const auto& [key, path] : builtin.maps)
    {
        KelvoMapConfig config;
        config.pack = "kelvo-world";
        config.key = key;
        config.author = builtin.author;
        config.path = path;
        config.built_in = true;
        maps.push_back(std::move(config));
    }
    std::error_code error;
    if (!fs::is_directory(g_AssetsFolder, error))
        return maps;
    // Sorted, so the listing is the same on every run. A folder that cannot be read costs only the
    // maps below it.
    std::vector<fs::path> files;
    WalkFolder(
        g_AssetsFolder,
        [&](const fs::directory_entry& entry) {
            std::error_code ignored;
            fs::file_type kind = fs::file_type::none;
            if (entry.path().filename() != "Assets.toml")
            {
                // A pack's folder that is a looping link or one to nothing is named, as any
                // folder the listing cannot read.
                if (entry.path().parent_path() == fs::path(g_AssetsFolder))
                    if (const std::error_code why = ResolvedKind(entry.path(), kind))
                        Log(KelvoLog::Warning, "Folder '%s' cannot be read (%s), its maps will not be listed.",
                            entry.path().c_str(), why.message().c_str());
                return;
            }
            if (!entry.is_regular_file(ignored))
                return;
            // A pack's manifest is its own file: one linked from elsewhere is not read.
            if (!IsRegularFileInside(entry.path(), entry.path().parent_path()))
            {
                Log(KelvoLog::Warning,
                    "Asset Pack file '%s' leads outside its Asset Pack, its maps will not be listed.",
                    entry.path().c_str());
                return;
            }
            files.push_back(entry.path());
        },
        [](const fs::path& folder, const std::error_code& why) {
            Log(KelvoLog::Warning, "Folder '%s' cannot be read (%s), its maps will not be listed.", folder.c_str(),
                why.message().c_str());
        });
    std::sort(files.begin(), files.end());
    for (const fs::path& file : files)
    {
        const KelvoAssetPackConfig pack = ParseAssetsToml(file.string(), true);
        const std::string folder = file.parent_path().filename().string();
        for (const auto& [key, path] : pack.maps)
            maps.push_back(LoadMapConfig(folder, key, folder + "\\" + path, pack.author, false));
    }
    return maps;
}

void LoadMapPackage(const std::string& map_path)
{
    KelvoContentSeams& seams = ContentSeams();
    if (seams.force_no_map_script && seams.force_no_map_script())
    {
        Log(KelvoLog::Debug, "Ignoring Map Script as requested.");
        return;
    }
    std::string source;
    const std::size_t separator = ServerConfig.map.find("::");
    const std::string key = separator == std::string::npos ? std::string() : ServerConfig.map.substr(separator + 2);
    if (ServerConfig.map == "kelvo-world::TestingMap")
        source = ServerConfig.map;
    else if (key == "KelvVillage")
        // The village's map comes in an asset pack of its own while its script ships with the
        // server: a map of that key, in whichever pack, runs the built-in village text.
        source = "kelvo-world::KelvVillage";
    else
    {
        const fs::path folder = fs::path(g_AssetsFolder) / ToFileSystemPath(map_path);
        fs::file_type kind = fs::file_type::none;
        const std::error_code unresolved = ResolvedKind(folder, kind);
        if (kind == fs::file_type::directory)
            source = folder.string();
        else
        {
            // A looping link or one to nothing at the folder's name is named; the script beside it
            // may still run.
            if (unresolved)
                Log(KelvoLog::Error, "Map folder '%s' cannot be read (%s); it will not be loaded.",
                    folder.c_str(), unresolved.message().c_str());
            fs::path script = folder;
            script.replace_extension(".lua");
            // The script is read whole when its package loads: only a regular file of script size
            // inside the pack is handed on, so a FIFO or a huge file in its place holds nothing.
            const std::string relative = ToFileSystemPath(map_path);
            const std::string pack_folder = g_AssetsFolder + "/" + relative.substr(0, relative.find('/'));
            PersonFileState state;
            std::string why;
            const int fd = OpenConfinedFile(script.string(), pack_folder, kScriptFileBound, state, why);
            if (fd >= 0)
            {
                ::close(fd);
                source = script.string();
            }
            else if (state == PersonFileState::Refused)
                Log(KelvoLog::Error, "Map Script '%s' cannot be read (%s); the map runs without it.",
                    script.string().c_str(), why.c_str());
        }
    }
    if (source.empty())
        return;
    Log(KelvoLog::Debug, "Loading Package for Map: '%s'.", ServerConfig.map.c_str());
    if (seams.load_package)
        seams.load_package("map-package", false, true, source);
}
