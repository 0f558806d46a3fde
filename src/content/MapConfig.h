// Maps: the configuration a map's Map.toml gives, the listing of every map the server can offer,
// and the loading of the script package that travels with the running map.
#pragma once

#include <string>
#include <vector>

struct KelvoMapConfig
{
    std::string pack;
    std::string key;
    std::string author;
    std::string path;
    bool built_in = false;
    std::vector<std::string> compatible_game_modes;
    // The whole Map.toml as read (empty when there is none). Its top-level keys, in file order, are
    // document_keys; the script layer converts the text into script values (MapDocumentToScript).
    std::string document_toml;
    std::vector<std::string> document_keys;
};

// The running map's configuration, replaced by every content load (main thread).
extern KelvoMapConfig g_CurrentMapConfig;

std::vector<KelvoMapConfig> ListAllMaps();
KelvoMapConfig LoadMapConfig(const std::string& pack, const std::string& key, const std::string& path,
                             const std::string& author, bool log);
// Loads the map's script package (named "map-package") from Assets/<map_path> (folder or .lua).
void LoadMapPackage(const std::string& map_path);
