// The built-in asset pack, built before main from the (key, path) pairs of the data file that the
// build compiles into the program.
#include "content/DefaultAssetPack.h"

#include <cstddef>
#include <string_view>

extern const unsigned char kDefaultAssetPackData[];
extern const std::size_t kDefaultAssetPackDataSize;

namespace
{
// Counts each line accepted into a map before the insert, so a key given twice counts twice and
// the total can exceed the maps' combined size.
size_t g_PairCount = 0;

// A name other than these eight returns nullptr, and BuildDefaultAssetPack skips that line.
KelvoAssetMap* MapByName(KelvoAssetPackConfig& config, std::string_view name)
{
    if (name == "maps") return &config.maps;
    if (name == "static_meshes") return &config.static_meshes;
    if (name == "skeletal_meshes") return &config.skeletal_meshes;
    if (name == "sounds") return &config.sounds;
    if (name == "animations") return &config.animations;
    if (name == "particles") return &config.particles;
    if (name == "materials") return &config.materials;
    if (name == "others") return &config.others;
    return nullptr;
}

KelvoAssetPackConfig BuildDefaultAssetPack()
{
    KelvoAssetPackConfig config;
    config.name = "kelvo world Default Assets";
    config.folder = "kelvo-world";
    config.unreal_folder = "KelvoWorld";
    config.author = "kelvo\xE2\x84\xA2";
    config.version = "1.0.0";
    // Each line reads "section<TAB>key<TAB>path"; "sounds<TAB>A<TAB>B" puts key A with path B into
    // sounds.
    const std::string_view data(reinterpret_cast<const char*>(kDefaultAssetPackData), kDefaultAssetPackDataSize);
    size_t start = 0;
    while (start < data.size())
    {
        // A last line without '\n' ends at the data's size, and start then moves past the end,
        // which stops the loop.
        size_t end = data.find('\n', start);
        if (end == std::string_view::npos)
            end = data.size();
        std::string_view line = data.substr(start, end - start);
        start = end + 1;
        // Dropping a trailing '\r' lets lines that end in "\r\n" parse like lines that end in
        // '\n'.
        if (!line.empty() && line.back() == '\r')
            line.remove_suffix(1);
        if (line.empty() || line.front() == '#')
            continue;
        const size_t tab1 = line.find('\t');
        // Without a first tab, tab2 stays npos, and a line with only one tab is skipped as well;
        // the path runs from the second tab to the end of the line, later tabs included.
        const size_t tab2 = tab1 == std::string_view::npos ? tab1 : line.find('\t', tab1 + 1);
        if (tab2 == std::string_view::npos)
            continue;
        KelvoAssetMap* map = MapByName(config, line.substr(0, tab1));
        if (!map)
            continue;
        ++g_PairCount;
        // A key given twice keeps its first path.
        map->emplace(std::string(line.substr(tab1 + 1, tab2 - tab1 - 1)), std::string(line.substr(tab2 + 1)));
    }
    return config;
}

const KelvoAssetPackConfig& DefaultAssetPackInstance()
{
    // Built once, on the first call from any caller; later calls return the same object.
    static const KelvoAssetPackConfig instance = BuildDefaultAssetPack();
    return instance;
}
} // namespace

// Bound to the function-local instance, so any static initialiser that reads it finds it built.
const KelvoAssetPackConfig& g_DefaultAssetPack = DefaultAssetPackInstance();

const KelvoAssetPackConfig& DefaultAssetPack()
{
    return DefaultAssetPackInstance();
}

void InitDefaultAssetPack()
{
    (void)DefaultAssetPackInstance();
}

// Calls InitDefaultAssetPack first so that the count covers the parsed data even when it is asked
// for before any other use.
size_t DefaultAssetPackPairCount()
{
    InitDefaultAssetPack();
    return g_PairCount;
}
