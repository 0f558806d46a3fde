// The load series of the built-in Lua texts and the lookups over the embedded files.
#include "scripting/builtin/BuiltinScripts.h"

#include "scripting/builtin/EmbeddedFiles.h"

#include <array>
#include <string>
#include <vector>

namespace kelvo::scripting::builtin
{
namespace
{
// The entity classes in the order their texts run (and their existing objects are announced).
constexpr std::array<std::string_view, 13> kEntityClasses = {
    "Cable", "Character",  "Grenade",    "Melee",   "Light",   "Particle", "Player",
    "Prop",  "StaticMesh", "TextRender", "Trigger", "Vehicle", "Weapon",
};

// The one entity class text is written once with this marker inside a string literal; each class
// gets its own copy with the marker replaced by its name.
constexpr std::string_view kClassMarker = "@CLASS@";

// The views in scripts point into the strings held by class_texts and class_chunks, so neither
// vector may reallocate or be cleared after those entries are made.
struct Series
{
    std::vector<std::string> class_texts; // owns the per-class texts and chunk names
    std::vector<std::string> class_chunks;
    std::vector<BuiltinScript> scripts;
};

// Replaces every non-overlapping match, scanning left to right and copying the text between
// matches. For example, "x@CLASS@y" with marker "@CLASS@" and with "Cable" gives "xCabley". Text
// with no match comes back as an unchanged copy.
std::string ReplaceAll(std::string_view text, std::string_view marker, std::string_view with)
{
    std::string out;
    out.reserve(text.size());
    std::size_t pos = 0;
    while (true)
    {
        const std::size_t hit = text.find(marker, pos);
        if (hit == std::string_view::npos) break;
        out.append(text.substr(pos, hit - pos));
        out.append(with);
        pos = hit + marker.size();
    }
    out.append(text.substr(pos));
    return out;
}

// Sets the run order: first the 13 entity class entries, in kEntityClasses order, then the 13
// kRows entries, in listed order.
Series BuildSeries()
{
    Series s;
    // Reserve first: the BuiltinScript entries keep views into these strings.
    s.class_texts.reserve(kEntityClasses.size());
    s.class_chunks.reserve(kEntityClasses.size());
    // EmbeddedFile gives an empty view when no file of that name is embedded, and then every class
    // text comes out empty.
    const std::string_view class_template = EmbeddedFile("EntityClass.lua");
    for (const std::string_view cls : kEntityClasses)
    {
        s.class_texts.push_back(ReplaceAll(class_template, kClassMarker, cls));
        // For example, "Cable" gives the chunk name "INTERNAL - Cable Lua Implementation".
        s.class_chunks.push_back("INTERNAL - " + std::string(cls) + " Lua Implementation");
    }
    // The entries are added only after both string vectors are complete, so each view refers to an
    // element that will not move. The entity class entries use the class name as subject and have
    // no first-use names.
    for (std::size_t i = 0; i < kEntityClasses.size(); ++i)
        s.scripts.push_back({kEntityClasses[i], s.class_chunks[i], s.class_texts[i], BuiltinSide::Both,
                             BuiltinStep::EntityClass, kEntityClasses[i], false, ""});

    // Has the same field order as BuiltinScript, but holds an embedded file name where the entry
    // holds the text. The file name is resolved in the loop below.
    struct Row
    {
        std::string_view name, chunk, file;
        BuiltinSide side;
        BuiltinStep step;
        std::string_view subject;
        bool rerun;
        std::string_view first_use;
    };
    using enum BuiltinSide;
    using enum BuiltinStep;
    // A static constexpr array, so its string views refer to literals that last for the whole
    // program. Timer is the only row marked for rerun. first_use holds space-separated global
    // names.
    static constexpr Row kRows[] = {
        {"KelvoWorld", "INTERNAL - KelvoWorld Lua Implementation", "KelvoWorld.lua", Both, Plain, "", false,
         "KelvoWorld"},
        {"Item", "INTERNAL - Item/Melee Lua Implementation", "Item.lua", Both, Plain, "", false, "Item"},
        {"Package", "INTERNAL - Package Lua Implementation", "Package.lua", Both, ServiceObject, "Package_S",
         false, ""},
        {"Timer", "INTERNAL - Timer Lua Implementation", "Timer.lua", Both, ServiceObject, "Timer_I", true, ""},
        {"DefaultLibrary", "Lua Default Library", "DefaultLibrary.lua", Both, Plain, "", false, ""},
        // The rest of the default library, each part made when one of its globals is first read.
        {"Enums", "Lua Default Library", "Enums.lua", Both, Plain, "", false,
         "AimMode AnimationSlotType AttachmentRule AttenuationFunction CameraMode "
         "CollisionChannel CollisionType ConstraintMotion CrosshairType CursorType "
         "DamageType DifferentialType FallingMode FontType GaitMode HandlingMode "
         "HighlightMode InputEvent LightType LightProfile LogType MaterialType SoundType "
         "SoundLoopMode StanceMode SurfaceType SwimmingMode TextRenderAlignCamera "
         "TextRenderBevelType TextRenderHorizontalAlignment TextRenderVerticalAlignment "
         "TriggerType ViewMode VOIPSetting WeatherType"},
        {"ValueTypes", "Lua Default Library", "ValueTypes.lua", Both, Plain, "", false,
         "Vector Rotator Color Vector2D Vector4 Matrix Quat"},
        {"KelvoUtils", "Lua Default Library", "KelvoUtils.lua", Both, Plain, "", false,
         "KelvoUtils KelvoMath KelvoMathLibrary"},
        {"JSON", "Lua JSON Library", "Json.lua", Both, Plain, "", false, "JSON"},
        {"HTTP", "INTERNAL - HTTP Lua Implementation", "HTTP.lua", ServerOnly, ServiceObject, "HTTP_S",
         false, ""},
        {"Server", "INTERNAL - Server Lua Implementation", "Server.lua", ServerOnly, Plain, "", false, ""},
        {"RequireServer", "Lua Default Library", "RequireServer.lua", ServerOnly, Plain, "", false, ""},
        {"RequireClient", "Lua Default Library", "RequireClient.lua", ClientOnly, Plain, "", false, ""},
    };
    for (const Row& r : kRows)
        s.scripts.push_back({r.name, r.chunk, EmbeddedFile(r.file), r.side, r.step, r.subject, r.rerun, r.first_use});
    return s;
}

// The function-local static is built once, on the first call. Every span and pointer handed out by
// the lookups below refers into it and stays valid for the rest of the program.
const Series& GetSeries()
{
    static const Series series = BuildSeries();
    return series;
}

constexpr std::array<std::string_view, 4> kContentFiles = {"ContentWeapons.lua", "ContentVehicles.lua",
                                                           "MapTestingMap.lua", "MapKelvVillage.lua"};

// The map entries have an empty second field, so they can be found only by their first name.
std::vector<ContentScript> BuildContent()
{
    return {
        {"kelvo-world-weapons", "KelvoWorldWeapons", "kelvo-world-weapons", EmbeddedFile(kContentFiles[0])},
        {"kelvo-world-vehicles", "KelvoWorldVehicles", "kelvo-world-vehicles",
         EmbeddedFile(kContentFiles[1])},
        {"kelvo-world::TestingMap", "", "TestingMap", EmbeddedFile(kContentFiles[2])},
        {"kelvo-world::KelvVillage", "", "KelvVillage", EmbeddedFile(kContentFiles[3])},
    };
}
} // namespace

// A linear search that returns the first entry whose name matches exactly.
std::string_view EmbeddedFile(std::string_view file_name)
{
    for (std::size_t i = 0; i < detail::kEmbeddedFileCount; ++i)
        if (detail::kEmbeddedFiles[i].file_name == file_name) return detail::kEmbeddedFiles[i].bytes;
    return {};
}

std::span<const BuiltinScript> LoadSeries()
{
    return GetSeries().scripts;
}

// Returns the first entry, in series order, whose name matches, or null when none does.
const BuiltinScript* FindBuiltinScript(std::string_view name)
{
    for (const BuiltinScript& s : GetSeries().scripts)
        if (s.name == name) return &s;
    return nullptr;
}

// Several entries share the chunk name "Lua Default Library": DefaultLibrary, Enums, ValueTypes,
// KelvoUtils, RequireServer and RequireClient. A lookup by that name therefore always returns
// DefaultLibrary, because it comes first.
const BuiltinScript* FindBuiltinScriptByChunk(std::string_view chunk_name)
{
    for (const BuiltinScript& s : GetSeries().scripts)
        if (s.chunk_name == chunk_name) return &s;
    return nullptr;
}

void RunLoadSeries(LoadSeriesHost& host, bool is_server)
{
    for (const BuiltinScript& script : LoadSeries())
    {
        // Entries that RunsOn rejects for this side are skipped whole, so nothing is announced or
        // initialised for them.
        if (!RunsOn(script, is_server)) continue;
        switch (script.step)
        {
        case BuiltinStep::EntityClass:
            // The existing objects of the class are announced before its text runs.
            host.AnnounceExistingObjects(script.subject);
            host.RunText(script);
            break;
        case BuiltinStep::Plain:
            host.RunText(script);
            break;
        // In series order, the Package entry announces Package_S and Timer_I, runs Package.lua and
        // fires init for Package_S. The Timer entry announces nothing, runs Timer.lua and fires
        // init for Timer_I. The HTTP entry announces HTTP_S, runs, and fires init.
        case BuiltinStep::ServiceObject:
            // The Package and Timer objects are both announced before the Package text runs;
            // the HTTP object right before its own text.
            if (script.subject == "Package_S")
            {
                host.AnnounceServiceObject("Package_S");
                host.AnnounceServiceObject("Timer_I");
            }
            else if (script.subject != "Timer_I")
            {
                host.AnnounceServiceObject(script.subject);
            }
            host.RunText(script);
            host.FireInit(script.subject);
            break;
        }
    }
}

// Only entries with rerun_on_reload set run again; in this series that is Timer alone. So a reload
// runs Timer.lua and then fires init for Timer_I. No side check is made here, and no announcement.
void RunReloadSeries(LoadSeriesHost& host)
{
    for (const BuiltinScript& script : LoadSeries())
    {
        if (!script.rerun_on_reload) continue;
        host.RunText(script);
        if (script.step == BuiltinStep::ServiceObject) host.FireInit(script.subject);
    }
}

// The prelude is not part of the load series. The result is empty if Prelude.lua is not embedded.
std::string_view LuaPreludeText()
{
    return EmbeddedFile("Prelude.lua");
}

std::span<const ContentScript> ContentScripts()
{
    // Built once, on first use, like the load series.
    static const std::vector<ContentScript> content = BuildContent();
    return content;
}

const ContentScript* FindContentScript(std::string_view name)
{
    // This check is needed because both map entries have an empty deprecated name. Without it, an
    // empty name would match TestingMap.
    if (name.empty()) return nullptr;
    for (const ContentScript& c : ContentScripts())
        if (c.name == name || c.deprecated_name == name) return &c;
    return nullptr;
}

} // namespace kelvo::scripting::builtin
