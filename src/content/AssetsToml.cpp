// Assets.toml: the reader with its per-key reports, the fixed template and the read-rewrite cycle
// every loaded pack goes through.
#include "content/AssetPack.h"
#include "content/ConfinedFile.h"

#include "foundation/Log.h"
#include "foundation/PersonFile.h"
#include "foundation/ServerConfig.h"
#include "foundation/TomlRead.h"
#include "foundation/Utils.h"

#include <algorithm>
#include <filesystem>
#include <stdexcept>

namespace
{
// The eight asset tables in file order, with their template comment and example line.
struct AssetSection
{
    const char* key;
    KelvoAssetMap KelvoAssetPackConfig::*field;
    const char* comment;
    const char* example_key;
    const char* example_path;
};
constexpr AssetSection kSections[] = {
    {"maps", &KelvoAssetPackConfig::maps, "# maps", "MyMap", "MyFolder/MyAwesomeMap"},
    {"static_meshes", &KelvoAssetPackConfig::static_meshes, "# static meshes", "SM_Flower_01",
     "MyFolder/SM_Awesome_Flower_01"},
    {"skeletal_meshes", &KelvoAssetPackConfig::skeletal_meshes, "# skeletal meshes", "SK_Better_Man",
     "Characters/SK_BetterMan_03"},
    {"sounds", &KelvoAssetPackConfig::sounds, "# sounds", "A_Awesome_Music", "Sounds/A_Awesome_Music"},
    {"animations", &KelvoAssetPackConfig::animations, "# animations", "A_Character_Jump",
     "Animations/A_Character_Jump"},
    {"particles", &KelvoAssetPackConfig::particles, "# particles", "P_Big_Explosion", "Particles/P_Big_Explosion"},
    {"materials", &KelvoAssetPackConfig::materials, "# materials", "M_Red_Textured", "Materials/M_Red_Textured"},
    {"others", &KelvoAssetPackConfig::others, "# other assets (for not yet categorized ones)", "A_Audio_Rifle_Fire",
     "Audios/A_Audio_Rifle_Fire_03"},
};

// The five texts of [asset_pack] in reading order.
struct TextKey
{
    const char* key;
    std::string KelvoAssetPackConfig::*field;
};
constexpr TextKey kTextKeys[] = {
    {"name", &KelvoAssetPackConfig::name},
    {"author", &KelvoAssetPackConfig::author},
    {"unreal_folder", &KelvoAssetPackConfig::unreal_folder},
    {"version", &KelvoAssetPackConfig::version},
    {"image", &KelvoAssetPackConfig::image},
};

// Reads one value, reporting a missing key as a warning and a wrong type as an error; the target
// keeps its default in both cases.
template <typename T, typename Assign>
void ReadKey(const toml::value& table, const char* key, bool quiet, Assign assign)
{
    try
    {
        assign(toml::find<T>(table, key));
    }
    catch (const toml::type_error& e)
    {
        if (!quiet)
            Log(KelvoLog::Error, "Error parsing Assets.toml:\n%s", e.what());
    }
    catch (const std::out_of_range& e)
    {
        if (!quiet)
            Log(KelvoLog::Warning, "%s\nAdding the missing key to Assets.toml...", e.what());
    }
}

// As ParseAssetsToml; `text`, when given, receives the text that was read (left empty unless the
// file was read), so that a rewrite can tell what it would change.
KelvoAssetPackConfig ParseAssetsTomlWithin(const std::string& path, bool quiet, const TomlBounds& bounds,
                                           std::string* unreadable = nullptr, std::string* text = nullptr)
{
    KelvoAssetPackConfig config;
    if (unreadable != nullptr)
        unreadable->clear();
    if (text != nullptr)
        text->clear();
    config.folder = std::filesystem::path(path).parent_path().filename().string();
    // Opened without blocking and kept only as a regular file within the bound: a FIFO or a device
    // in its place must not hold the caller, and only nothing at all under the name is "missing" (a
    // link that leads nowhere is a file that cannot be read).
    std::string content;
    std::string why;
    // A manifest that leads outside its pack is no part of what clients get: it is not read.
    const PersonFileState state =
        ReadConfinedFile(path, std::filesystem::path(path).parent_path().string(),
                         std::min<uint64_t>(kManifestFileBound, bounds.max_text_bytes), content, why);
    try
    {
        if (state == PersonFileState::Missing)
            throw std::runtime_error("toml::parse: file open error -> " + path);
        if (state == PersonFileState::Refused)
            throw std::runtime_error("toml::parse: '" + path + "' cannot be read: " + why);
        const toml::value document = ParseTomlText(content, path, bounds);
        const toml::value& asset_pack = toml::find(document, "asset_pack");
        if (!asset_pack.is_table())
            throw std::runtime_error("[asset_pack] is not a table");
        for (const TextKey& text : kTextKeys)
            ReadKey<std::string>(asset_pack, text.key, quiet,
                                 [&](std::string value) { config.*text.field = std::move(value); });
        const toml::value& assets = toml::find(document, "assets");
        if (!assets.is_table())
            throw std::runtime_error("[assets] is not a table");
        for (const AssetSection& section : kSections)
            ReadKey<KelvoAssetMap>(assets, section.key, quiet,
                                   [&](KelvoAssetMap value) { config.*section.field = std::move(value); });
        if (text != nullptr)
            *text = std::move(content);
    }
    catch (const std::exception& e)
    {
        if (!quiet)
        {
            Log(KelvoLog::Error, "Error parsing Assets.toml, please fix it! The Asset Pack will not be loaded!\n%s",
                e.what());
            throw std::runtime_error(e.what());
        }
        if (unreadable != nullptr && state != PersonFileState::Missing)
            *unreadable = e.what();
    }
    if (config.unreal_folder.empty())
        config.unreal_folder = config.folder;
    return config;
}
} // namespace

KelvoAssetPackConfig ParseAssetsToml(const std::string& path, bool quiet, std::string* unreadable)
{
    return ParseAssetsTomlWithin(path, quiet, {}, unreadable);
}

std::string FormatAssetsToml(const KelvoAssetPackConfig& config)
{
    std::string text;
    text += "# asset pack configurations\n";
    text += "[asset_pack]\n";
    text += "    # asset pack name\n";
    text += "    name =              " + TomlQuote(config.name) + "\n";
    text += "    # contributors\n";
    text += "    author =            " + TomlQuote(config.author) + "\n";
    text += "    # version\n";
    text += "    version =           " + TomlQuote(config.version) + "\n";
    text += "    # image URL\n";
    text += "    image =             " + TomlQuote(config.image) + "\n";
    text += "    # unreal engine folder - the name of the root folder (the one inside UnrealProject/Content/) which "
            "the assets will have references to each other\n";
    text += "    unreal_folder =     " + TomlQuote(config.unreal_folder) + "\n";
    text += "\n";
    text += "# assets files\n";
    text += "[assets]\n";
    bool first = true;
    for (const AssetSection& section : kSections)
    {
        if (!first)
            text += "\n";
        first = false;
        text += std::string("    ") + section.comment + "\n";
        text += std::string("    [assets.") + section.key + "]\n";
        const KelvoAssetMap& entries = config.*section.field;
        if (entries.empty())
        {
            text += std::string("        # ") + section.example_key + " = \"" + section.example_path + "\"\n";
            text += "        # ...\n";
        }
        for (const auto& [key, path] : entries)
            text += "        " + TomlKey(key) + " = " + TomlQuote(path) + "\n";
    }
    return text;
}

KelvoAssetPack::KelvoAssetPack(const std::string& folder_name) : folder(folder_name)
{
    config.name = folder_name;
}

std::string KelvoAssetPack::AssetsTomlPath() const
{
    return g_AssetsFolder + "/" + folder + "/Assets.toml";
}

void KelvoAssetPack::WriteAssetsToml()
{
    if (!IsContentServerPresent())
        return;
    const std::string path = AssetsTomlPath();
    std::string error;
    if (!WriteFileAtomically(path, FormatAssetsToml(config), 0644, error))
        Log(KelvoLog::Error, "Failed to write file '%s'!", path.c_str());
}

void KelvoAssetPack::ReadAssetsToml()
{
    const std::string path = AssetsTomlPath();
    // Only nothing at all under the name gets the template: a link that leads nowhere, a folder or
    // a FIFO there is a manifest that cannot be read, and the read below refuses the pack.
    std::error_code missing;
    bool made = false;
    if (std::filesystem::symlink_status(path, missing).type() == std::filesystem::file_type::not_found)
    {
        config.name = folder;
        Log(KelvoLog::Warning, "Assets.toml not found for Asset Pack %s! Creating a new one!", folder.c_str());
        WriteAssetsToml();
        made = true;
    }
    // Without a server of its own (a client), the pack is what a server sent.
    std::string earlier;
    KelvoAssetPackConfig read = ParseAssetsTomlWithin(
        path, false, IsContentServerPresent() ? TomlBounds{} : kServerSentTomlBounds, nullptr, &earlier);
    config = std::move(read);
    // Only a server writes its packs' manifests. The template holds the values read; what else the
    // file held (comments, keys of its own, a value of the wrong type) is kept aside before a
    // rewrite changes it.
    if (IsContentServerPresent() &&
        RewriteAtLoad(path, earlier.empty() || made ? nullptr : &earlier, FormatAssetsToml(config), 0644) ==
            LoadRewrite::Write)
        WriteAssetsToml();
}
