// libFuzzer target: every TOML file the server reads, as the server reads it (from a file on disk).
// The first byte picks the file: Config.toml, Package.toml, Assets.toml, Map.toml or a package's
// PersistentData.toml. Where the server writes the file back, what it writes must read back the same.
// The files are written in this process's scratch folder; maps where the map loader looks for them.
#include "common/FuzzSupport.h"
#include "content/AssetPack.h"
#include "content/MapConfig.h"
#include "foundation/ServerConfig.h"
#include "foundation/TomlText.h"
#include "packages/PackageConfig.h"
#include "scripting/ScriptValue.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>

using kelvo::scripting::ScriptValue;

namespace
{
// `name` below the scratch folder, its folders made when missing.
std::string Write(const std::string& name, const uint8_t* data, size_t size)
{
    const std::filesystem::path path = std::filesystem::path(kelvo::fuzz::ScratchFolder()) / name;
    std::error_code ignored;
    std::filesystem::create_directories(path.parent_path(), ignored);
    std::ofstream(path, std::ios::binary | std::ios::trunc).write(reinterpret_cast<const char*>(data),
                                                                  static_cast<std::streamsize>(size));
    return path.string();
}

void Config(const uint8_t* data, size_t size)
{
    const KelvoServerConfig saved = ServerConfig;
    const std::string path = Write("Config.toml", data, size);
    LoadConfig(path);
    ValidateConfig();
    // The settings as read are written back on start: that text must give the same settings.
    const std::string written = BuildConfigText(ServerConfig);
    Write("Config.toml", reinterpret_cast<const uint8_t*>(written.data()), written.size());
    ServerConfig = KelvoServerConfig{};
    LoadConfig(path);
    ValidateConfig();
    if (BuildConfigText(ServerConfig) != written)
        std::abort();
    ServerConfig = saved;
}

void Package(const uint8_t* data, size_t size)
{
    const std::string path = Write("Package.toml", data, size);
    const KelvoPackageConfig config = ParsePackageToml("fuzz-package", path, true);
    // The tool rewrites manifests from what it read; the rewrite must read back to itself.
    const std::string text = FormatPackageToml(config);
    Write("Package.toml", reinterpret_cast<const uint8_t*>(text.data()), text.size());
    if (FormatPackageToml(ParsePackageToml("fuzz-package", path, true)) != text)
        std::abort();
}

void Assets(const uint8_t* data, size_t size)
{
    const std::string path = Write("Assets.toml", data, size);
    const KelvoAssetPackConfig config = ParseAssetsToml(path, true);
    const std::string text = FormatAssetsToml(config);
    Write("Assets.toml", reinterpret_cast<const uint8_t*>(text.data()), text.size());
    if (FormatAssetsToml(ParseAssetsToml(path, true)) != text)
        std::abort();
}

void Map(const uint8_t* data, size_t size)
{
    // Where the map loader looks for it: <assets folder>/<map path>/Map.toml (the assets folder is
    // the scratch folder's, see below).
    Write("Assets/fuzz-pack/Map/Map.toml", data, size);
    (void)LoadMapConfig("fuzz-pack", "Map", "fuzz-pack/Map", "fuzz", true);
}

// Whether two values have the same kinds all the way down: a text that came back as the value type
// its text names, or the other way round, has changed even where its written text has not.
bool SameKinds(const ScriptValue& a, const ScriptValue& b)
{
    if (a.Kind() != b.Kind())
        return false;
    if (a.Kind() == kelvo::scripting::ScriptValueKind::Array)
    {
        if (a.GetArray()->size() != b.GetArray()->size())
            return false;
        for (size_t i = 0; i < a.GetArray()->size(); ++i)
            if (!SameKinds((*a.GetArray())[i], (*b.GetArray())[i]))
                return false;
    }
    if (a.Kind() == kelvo::scripting::ScriptValueKind::Map)
    {
        if (a.GetMap()->size() != b.GetMap()->size())
            return false;
        for (const auto& [key, item] : *a.GetMap())
        {
            const auto other = b.GetMap()->find(key);
            if (other == b.GetMap()->end() || !SameKinds(item, other->second))
                return false;
        }
    }
    return true;
}

void PersistentData(const uint8_t* data, size_t size)
{
    std::map<std::string, ScriptValue> values;
    std::string error;
    if (!ParseTomlScriptValues(std::string(reinterpret_cast<const char*>(data), size), "fuzz", values, error))
        return;
    // Saving writes each storable value as its text form; loading that text must give the same text,
    // and values of the same kinds (texts stay texts).
    for (const auto& [key, value] : values)
    {
        if (!WhyNotStorable(value).empty() || !HasTomlTextForm(value))
            continue;
        const std::string text = ScriptValueToTomlText(value);
        std::map<std::string, ScriptValue> back;
        if (!ParseTomlScriptValues("v = " + text + "\n", "fuzz", back, error) || back.count("v") == 0 ||
            ScriptValueToTomlText(back["v"]) != text || !SameKinds(back["v"], value))
            std::abort();
    }
}
} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static const bool ready = []
    {
        kelvo::fuzz::QuietLogging();
        g_AssetsFolder = kelvo::fuzz::ScratchFolder() + "/Assets";
        return true;
    }();
    (void)ready;
    if (size == 0)
        return 0;
    switch (data[0] % 5)
    {
    case 0: Config(data + 1, size - 1); break;
    case 1: Package(data + 1, size - 1); break;
    case 2: Assets(data + 1, size - 1); break;
    case 3: Map(data + 1, size - 1); break;
    default: PersistentData(data + 1, size - 1); break;
    }
    return 0;
}
