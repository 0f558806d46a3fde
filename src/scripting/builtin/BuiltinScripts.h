// The Lua texts every package runs before its own files, embedded into the binary at build time
// from scripts/*.lua, with the chunk names and the order in which a package must run them.
#pragma once

#include <span>
#include <string_view>

namespace kelvo::scripting::builtin
{

// Which side runs a text of the load series. The server always takes the server branch.
enum class BuiltinSide : unsigned char
{
    Both,
    ServerOnly,
    ClientOnly,
};

// What the package does around a text of the load series, besides running it.
enum class BuiltinStep : unsigned char
{
    // Before the text: every script object of the entity class `subject` that already exists is
    // announced to this engine (OnEntityCreated with the class's type id, plus one reference held
    // by this state). Then the text runs. A package's Lua engine runs it itself, when it makes
    // the class table on the class's first use (its name read, or an object of it announced).
    EntityClass,
    // Just run the text.
    Plain,
    // The package's own native object of class `subject` ("Package_S", "Timer_I", "HTTP_S") is
    // announced to the engine (OnEntityCreated) before the text; after the text the class event
    // "Init" of `subject` fires (guarded) with that object as its only argument. The Package and
    // the Timer object are both announced before the Package text: RunLoadSeries keeps that order.
    ServiceObject,
};

struct BuiltinScript
{
    std::string_view name;       // stable id: "Cable" ... "Weapon", "KelvoWorld", "Item", "Package",
                                 // "Timer", "DefaultLibrary", "JSON", "HTTP", "Server",
                                 // "RequireServer", "RequireClient"
    std::string_view chunk_name; // pass unchanged as the chunk name to RunScript/RunChunk
    std::string_view text;       // Lua source; load it in text mode only
    BuiltinSide side;
    BuiltinStep step;
    std::string_view subject; // class name for EntityClass / ServiceObject steps, else empty
    bool rerun_on_reload;     // hot reload re-runs only these (the Timer text)
    // A text that only defines globals may wait until a script first reads one of them: a
    // package that never does saves its memory. Its globals, separated by spaces (every global
    // the text sets, and only those); empty: runs in order.
    std::string_view first_use = {};
};

// The whole load series in order (both sides; filter with RunsOn). Errors of one text are logged
// by the package and the series goes on.
std::span<const BuiltinScript> LoadSeries();

// True when the text belongs to the series of the given side.
constexpr bool RunsOn(const BuiltinScript& script, bool is_server)
{
    return script.side == BuiltinSide::Both ||
           (is_server ? script.side == BuiltinSide::ServerOnly : script.side == BuiltinSide::ClientOnly);
}

// Lookups in the load series; nullptr when nothing matches. Several texts share the chunk name
// "Lua Default Library": the chunk lookup returns the first of them (the default library itself).
const BuiltinScript* FindBuiltinScript(std::string_view name);
const BuiltinScript* FindBuiltinScriptByChunk(std::string_view chunk_name);

// What a package provides to run the series (see RunLoadSeries). Errors of one text are the
// host's to log; they never stop the series.
class LoadSeriesHost
{
  public:
    virtual ~LoadSeriesHost() = default;
    // Announce to the engine every script object of this entity class that exists already
    // (OnEntityCreated with the class's type id, plus one reference held by this state).
    virtual void AnnounceExistingObjects(std::string_view entity_class) = 0;
    // Announce the package's own native object of this class ("Package_S", "Timer_I", "HTTP_S").
    virtual void AnnounceServiceObject(std::string_view service_class) = 0;
    // Run the text under its chunk name (text mode), logging a failure.
    virtual void RunText(const BuiltinScript& script) = 0;
    // Fire the class event "Init" of the service class with the package's object (guarded call).
    virtual void FireInit(std::string_view service_class) = 0;
};

// Drives the whole series in its exact order: per entity class (announce existing objects, run
// its text); KelvoWorld; Item; announce the Package and then the Timer object; Package text +
// Init; Timer text + Init; default library; JSON; then on the server: announce the HTTP object,
// HTTP text + Init, Server text, require searcher; elsewhere the require alias.
void RunLoadSeries(LoadSeriesHost& host, bool is_server);

// Hot reload: only the Timer text runs again (it keeps the Timer table and its pending timeouts),
// then "Init" of "Timer_I" hands the timer object to it again.
void RunReloadSeries(LoadSeriesHost& host);

// The engine's prelude (the globals __numpairs, __copy_table_shallow, __IsValidTrue,
// __IsValidFalse, __GetTypeInvalid, __EntityValues, __SetValueEntity, __GlobalValues,
// __SetValueGlobal), run once right after the class registry tables exist.
std::string_view LuaPreludeText();
inline constexpr std::string_view kLuaPreludeChunk = "INTERNAL - Lua Prelude";

// Texts that run only on request, in the state of the package that asks: the built-in content
// packages (chunk name = package name) and the scripts of the two built-in maps.
struct ContentScript
{
    std::string_view name;            // "kelvo-world-weapons", "kelvo-world-vehicles",
                                      // "kelvo-world::TestingMap", "kelvo-world::KelvVillage"
    std::string_view deprecated_name; // "KelvoWorldWeapons", "KelvoWorldVehicles", or empty
    std::string_view chunk_name;
    std::string_view text;
};
std::span<const ContentScript> ContentScripts();
// Matches name or deprecated_name exactly; nullptr when none.
const ContentScript* FindContentScript(std::string_view name);

// Raw embedded file by its file name below scripts/ (e.g. "Json.lua"); empty when absent.
std::string_view EmbeddedFile(std::string_view file_name);

} // namespace kelvo::scripting::builtin
