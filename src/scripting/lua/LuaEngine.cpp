// The Lua state of one package: set-up, running texts, global calls, the script side of native
// objects and teardown.
#include "scripting/lua/LuaEngine.h"

#include "scripting/lua/LuaInternal.h"

#include "foundation/Log.h"
#include "foundation/PersonFile.h"
#include "foundation/StartServer.h"
#include "scripting/ScriptInterfaces.h"
#include "scripting/TypeId.h"
#include "scripting/builtin/BuiltinScripts.h"

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <system_error>
#include <unistd.h>

namespace kelvo::scripting::lua
{

namespace
{
// A destroyed object's userdata counts for the state's collector as 1 KB per this many objects
// (512 bytes each): about what it keeps alive (the userdata with its class and marker, the
// wrapper, its slots in the state's tables). More makes every destroy pay for traversals of the live objects; less lets a state
// that only watches fall behind.
constexpr int kDestroyedPerStep = 2;

// What the standard auxiliary library gives a state it creates: the message of an error outside
// any protected call, and warnings that stay silent until a script turns them on ("@on").
int PanicBody(lua_State* L)
{
    const char* message = lua_tostring(L, -1);
    std::fprintf(stderr, "PANIC: unprotected error in call to Lua API (%s)\n",
                 message != nullptr ? message : "error object is not a string");
    std::fflush(stderr);
    return 0;
}

void WarnOff(void* state, const char* message, int toContinue);
void WarnOn(void* state, const char* message, int toContinue);

// A control message ("@on", "@off") switches warnings; true when the message was one.
bool WarningControl(lua_State* L, const char* message, int toContinue)
{
    if (toContinue || message[0] != '@')
        return false;
    if (std::strcmp(message + 1, "off") == 0)
        lua_setwarnf(L, WarnOff, L);
    else if (std::strcmp(message + 1, "on") == 0)
        lua_setwarnf(L, WarnOn, L);
    return true;
}

void WarnOff(void* state, const char* message, int toContinue)
{
    WarningControl(static_cast<lua_State*>(state), message, toContinue);
}

// The pieces of a warning after its first: written on, a line ending the last.
void WarnContinued(void* state, const char* message, int toContinue)
{
    auto* L = static_cast<lua_State*>(state);
    std::fputs(message, stderr);
    if (toContinue)
    {
        lua_setwarnf(L, WarnContinued, L);
        return;
    }
    std::fputs("\n", stderr);
    std::fflush(stderr);
    lua_setwarnf(L, WarnOn, L);
}

void WarnOn(void* state, const char* message, int toContinue)
{
    if (WarningControl(static_cast<lua_State*>(state), message, toContinue))
        return;
    std::fputs("Lua warning: ", stderr);
    WarnContinued(state, message, toContinue);
}

int DisabledFunctionBody(lua_State*)
{
    throw std::runtime_error("Disabled function was called.");
}

void DisableUnsafeFunctions(lua_State* L)
{
    lua_getglobal(L, "os");
    for (const char* name : {"execute", "rename", "remove", "exit", "getenv", "tmpname", "setlocale"})
    {
        lua_pushcfunction(L, Native<DisabledFunctionBody>);
        lua_setfield(L, -2, name);
    }
    lua_pop(L, 1);
    for (const char* name : {"dofile", "loadfile"})
    {
        lua_pushcfunction(L, Native<DisabledFunctionBody>);
        lua_setglobal(L, name);
    }
}

// os.exit([code [, close]]) of a server script: ending the process there would skip the stop (no
// "Stop" handler, no save, clients left hanging) and run the exit handlers under a live main loop.
// The server stops in order instead, as Server.Stop() stops it, and the process then ends with the
// status stock Lua would give (true or none 0, false 1, a number that number); close is moot, every
// state is closed by the stop. Like Server.Stop(), the call returns to the script: the stop comes
// at the end of the tick.
int ExitThroughStop(lua_State* L)
{
    const int status = lua_isboolean(L, 1) ? (lua_toboolean(L, 1) ? EXIT_SUCCESS : EXIT_FAILURE)
                                           : static_cast<int>(luaL_optinteger(L, 1, EXIT_SUCCESS));
    ExitFromScript(status);
    return 0;
}

// A client's scripts come from the server it joined, so they are outside input: their debug
// library keeps only what reads a call stack (tracebacks, call information), never the registry,
// the metatables of other types, upvalues, locals or hooks, through which a script could reach the
// engine's own tables.
void OpenReadingDebugLibrary(lua_State* L)
{
    luaopen_debug(L);
    lua_createtable(L, 0, 2);
    for (const char* name : {"traceback", "getinfo"})
    {
        lua_getfield(L, -2, name);
        lua_setfield(L, -2, name);
    }
    lua_setglobal(L, LUA_DBLIBNAME);
    lua_pop(L, 1);
}

// ---- text-only loading ----
// A precompiled chunk is not checked by Lua before it runs: a crafted one can crash the process.
// Every way a script can turn bytes into code therefore loads text only; the functions below take
// the place of the standard ones and never pass on a mode that allows binary chunks.

// Slot that keeps the last piece a reader function returned alive while the parser reads it.
constexpr int kReaderPieceSlot = 5;

const char* ReadFromFunction(lua_State* L, void*, size_t* size)
{
    luaL_checkstack(L, 2, "too many nested functions");
    lua_pushvalue(L, 1);
    lua_call(L, 0, 1);
    if (lua_isnil(L, -1))
    {
        lua_pop(L, 1);
        *size = 0;
        return nullptr;
    }
    if (!lua_isstring(L, -1))
        luaL_error(L, "reader function must return a string");
    lua_replace(L, kReaderPieceSlot);
    return lua_tolstring(L, kReaderPieceSlot, size);
}

// The function just loaded (top of the stack) gets env as its first upvalue (_ENV) when given.
int FinishLoad(lua_State* L, int status, int env)
{
    if (status != LUA_OK)
    {
        luaL_pushfail(L);
        lua_insert(L, -2);
        return 2; // fail, message
    }
    if (env != 0)
    {
        lua_pushvalue(L, env);
        if (!lua_setupvalue(L, -2, 1))
            lua_pop(L, 1);
    }
    return 1;
}

// load(chunk [, chunkname [, mode [, env]]]): mode is ignored, chunks are text.
int TextOnlyLoad(lua_State* L)
{
    const int env = lua_isnone(L, 4) ? 0 : 4;
    size_t length = 0;
    const char* text = lua_tolstring(L, 1, &length);
    int status;
    if (text != nullptr)
    {
        const char* chunkName = luaL_optstring(L, 2, text);
        status = luaL_loadbufferx(L, text, length, chunkName, "t");
    }
    else
    {
        const char* chunkName = luaL_optstring(L, 2, "=(load)");
        luaL_checktype(L, 1, LUA_TFUNCTION);
        lua_settop(L, kReaderPieceSlot);
        status = lua_load(L, ReadFromFunction, nullptr, chunkName, "t");
    }
    return FinishLoad(L, status, env);
}

// ---- files a script names ----
// Lua's own file loaders and searchers open with fopen, which waits without end on a FIFO that has
// no writer (dlopen does too), and read a huge file whole. Whatever a person placed at a name a
// script loads is therefore opened here, without blocking, and read only as a regular file within
// a script's bound.

// Loads a file in text mode as luaL_loadfilex would (chunk name "@file"; a UTF-8 byte-order mark
// and a first line that starts with '#' are skipped, the line's end kept so line numbers stay). A
// file that cannot be read is LUA_ERRFILE with "cannot open <file>: <why>". No file name reads the
// standard input, as before.
int LoadFileText(lua_State* L, const char* file)
{
    if (file == nullptr)
        return luaL_loadfilex(L, nullptr, "t");
    std::string text;
    std::string why;
    const PersonFileState state = ReadPersonFile(file, kScriptFileBound, text, why);
    if (state != PersonFileState::Read)
    {
        // Nothing at that name: the text fopen's failure gave (errno is still the last lookup's).
        if (state == PersonFileState::Missing)
            why = std::strerror(errno == ENOTDIR ? ENOTDIR : ENOENT);
        lua_pushfstring(L, "cannot open %s: %s", file, why.c_str());
        return LUA_ERRFILE;
    }
    std::size_t start = text.compare(0, 3, "\xEF\xBB\xBF") == 0 ? 3 : 0;
    if (start < text.size() && text[start] == '#')
    {
        const std::size_t end = text.find('\n', start);
        if (end == std::string::npos)
        {
            text = "\n";
            start = 0;
        }
        else
            start = end;
        // A precompiled chunk after the comment is seen as one (and refused) without the line end.
        if (start + 1 < text.size() && text[start + 1] == LUA_SIGNATURE[0])
            ++start;
    }
    const std::string chunkName = std::string("@") + file;
    return luaL_loadbufferx(L, text.data() + start, text.size() - start, chunkName.c_str(), "t");
}

// loadfile([filename [, mode [, env]]]): mode is ignored, files are text.
int TextOnlyLoadFile(lua_State* L)
{
    const char* file = luaL_optstring(L, 1, nullptr);
    const int env = lua_isnone(L, 3) ? 0 : 3;
    return FinishLoad(L, LoadFileText(L, file), env);
}

// dofile([filename]): loads the text file and runs it, returning what it returns.
int TextOnlyDoFile(lua_State* L)
{
    const char* file = luaL_optstring(L, 1, nullptr);
    lua_settop(L, 1);
    if (LoadFileText(L, file) != LUA_OK)
        return lua_error(L);
    lua_call(L, 0, LUA_MULTRET);
    return lua_gettop(L) - 1;
}

// The first name along path (templates split by ';', '?' replaced by name with each sep turned
// into dirsep) that can be read, as package.searchpath finds it: pushed and returned, or null with
// the list of what each entry held pushed. Readable is what the standard searchers take it for (the
// name opens), but without blocking and only as a regular file within maxBytes: a name that does
// not open (no permission, a link that leads nowhere or round in a loop), a FIFO, a device, a
// folder or a larger file is passed over, so the next template gets its turn. The list says "no
// file" only where nothing has the name; a name passed over is listed with the reason.
const char* SearchPath(lua_State* L, const char* name, const char* path, const char* sep, const char* dirsep,
                       uint64_t maxBytes)
{
    std::string module = name;
    if (*sep != '\0')
        for (std::size_t at = module.find(sep); at != std::string::npos;
             at = module.find(sep, at + std::strlen(dirsep)))
            module.replace(at, std::strlen(sep), dirsep);
    std::string names = path;
    for (std::size_t at = names.find('?'); at != std::string::npos; at = names.find('?', at + module.size()))
        names.replace(at, 1, module);
    // An empty path tries nothing, and is listed as the one empty name it is.
    std::string message = names.empty() ? "no file ''" : "";
    std::size_t begin = 0;
    while (!names.empty() && begin <= names.size())
    {
        const std::size_t end = std::min(names.find(';', begin), names.size());
        const std::string file = names.substr(begin, end - begin);
        PersonFileState state;
        std::string why;
        const int fd = OpenPersonFile(file, maxBytes, state, why);
        if (fd >= 0)
        {
            ::close(fd);
            return lua_pushlstring(L, file.data(), file.size());
        }
        if (!message.empty())
            message += "\n\t";
        message += state == PersonFileState::Missing ? "no file '" + file + "'"
                                                     : "file '" + file + "' is not used: " + why;
        begin = end + 1;
    }
    lua_pushlstring(L, message.data(), message.size());
    return nullptr;
}

// package.searchpath(name, path [, sep [, rep]]), finding as the searchers do.
int CheckedSearchPath(lua_State* L)
{
    // Whatever a script searches for: a name either searcher would take.
    const char* found =
        SearchPath(L, luaL_checkstring(L, 1), luaL_checkstring(L, 2), luaL_optstring(L, 3, "."),
                   luaL_optstring(L, 4, LUA_DIRSEP), kAnySize);
    if (found != nullptr)
        return 1;
    luaL_pushfail(L);
    lua_insert(L, -2);
    return 2;
}

// The searchers keep the package table as their first upvalue, as the standard ones do, so a
// script that replaces the global still finds modules along package.path and package.cpath.
const char* FindModuleFile(lua_State* L, const char* name, const char* pathField, uint64_t maxBytes)
{
    lua_getfield(L, lua_upvalueindex(1), pathField);
    const char* path = lua_tostring(L, -1);
    if (path == nullptr)
        luaL_error(L, "'package.%s' must be a string", pathField);
    return SearchPath(L, name, path, ".", LUA_DIRSEP, maxBytes);
}

int ModuleLoadError(lua_State* L, const char* file)
{
    return luaL_error(L, "error loading module '%s' from file '%s':\n\t%s", lua_tostring(L, 1), file,
                      lua_tostring(L, -1));
}

// require's searcher for Lua files along package.path, loading text only.
int TextOnlyLuaSearcher(lua_State* L)
{
    const char* name = luaL_checkstring(L, 1);
    const char* file = FindModuleFile(L, name, "path", kScriptFileBound);
    if (file == nullptr)
        return 1; // the searched-path report
    if (LoadFileText(L, file) != LUA_OK)
        return ModuleLoadError(L, file);
    lua_pushstring(L, file); // the loader's second argument
    return 2;
}

// What package.loadlib reports: its function, or why the library did not open or had no such
// function.
enum class NativeLoad
{
    Loaded,
    LibraryFailed,
    FunctionMissing,
};

// The open function of a module in a native library, named as the standard searchers name it
// ("luaopen_" and the name with '.' as '_'; the part before a '-' first, then the part after it),
// through the package.loadlib that the library opened with (the second upvalue). Leaves the
// function or the reason on the stack. The file is checked first: dlopen would wait on a FIFO too.
NativeLoad LoadNativeFunction(lua_State* L, const char* file, const char* name)
{
    PersonFileState state;
    std::string why;
    const int fd = OpenPersonFile(file, kAnySize, state, why);
    if (fd < 0)
    {
        if (state == PersonFileState::Missing)
            why = std::strerror(ENOENT);
        lua_pushlstring(L, why.data(), why.size());
        return NativeLoad::LibraryFailed;
    }
    ::close(fd);
    std::string module = name;
    std::replace(module.begin(), module.end(), '.', '_');
    const auto lookFor = [L, file](const std::string& function) {
        lua_pushvalue(L, lua_upvalueindex(2));
        lua_pushstring(L, file);
        lua_pushlstring(L, function.data(), function.size());
        lua_call(L, 2, 3);
        if (!lua_isnil(L, -3))
        {
            lua_pop(L, 2);
            return NativeLoad::Loaded;
        }
        const bool missing = lua_isstring(L, -1) && std::strcmp(lua_tostring(L, -1), "init") == 0;
        lua_pop(L, 1);
        lua_remove(L, -2); // the message stays
        return missing ? NativeLoad::FunctionMissing : NativeLoad::LibraryFailed;
    };
    const std::size_t mark = module.find('-');
    if (mark != std::string::npos)
    {
        const NativeLoad result = lookFor("luaopen_" + module.substr(0, mark));
        if (result != NativeLoad::FunctionMissing)
            return result;
        lua_pop(L, 1);
        module.erase(0, mark + 1);
    }
    return lookFor("luaopen_" + module);
}

// require's searcher for native modules along package.cpath.
int CheckedNativeSearcher(lua_State* L)
{
    const char* name = luaL_checkstring(L, 1);
    const char* file = FindModuleFile(L, name, "cpath", kAnySize);
    if (file == nullptr)
        return 1;
    if (LoadNativeFunction(L, file, name) != NativeLoad::Loaded)
        return ModuleLoadError(L, file);
    lua_pushstring(L, file);
    return 2;
}

// require's searcher for a submodule ("a.b") in its root's native library ("a").
int CheckedNativeRootSearcher(lua_State* L)
{
    const char* name = luaL_checkstring(L, 1);
    const char* dot = std::strchr(name, '.');
    if (dot == nullptr)
        return 0;
    lua_pushlstring(L, name, static_cast<std::size_t>(dot - name));
    const char* file = FindModuleFile(L, lua_tostring(L, -1), "cpath", kAnySize);
    if (file == nullptr)
        return 1;
    switch (LoadNativeFunction(L, file, name))
    {
    case NativeLoad::Loaded:
        lua_pushstring(L, file);
        return 2;
    case NativeLoad::FunctionMissing:
        lua_pushfstring(L, "no module '%s' in file '%s'", name, file);
        return 1;
    case NativeLoad::LibraryFailed:
        break;
    }
    return ModuleLoadError(L, file);
}

void UseTextOnlyLoading(lua_State* L)
{
    lua_pushcfunction(L, TextOnlyLoad);
    lua_setglobal(L, "load");
    lua_pushcfunction(L, TextOnlyLoadFile);
    lua_setglobal(L, "loadfile");
    lua_pushcfunction(L, TextOnlyDoFile);
    lua_setglobal(L, "dofile");
    if (lua_getglobal(L, LUA_LOADLIBNAME) == LUA_TTABLE)
    {
        const int package = lua_gettop(L);
        lua_pushcfunction(L, CheckedSearchPath);
        lua_setfield(L, package, "searchpath");
        if (lua_getfield(L, package, "searchers") == LUA_TTABLE)
        {
            // The standard searchers' places: Lua files, native modules, submodules of a native one.
            lua_pushvalue(L, package);
            lua_pushcclosure(L, TextOnlyLuaSearcher, 1);
            lua_rawseti(L, -2, 2);
            lua_pushvalue(L, package);
            lua_getfield(L, package, "loadlib");
            lua_pushcclosure(L, CheckedNativeSearcher, 2);
            lua_rawseti(L, -2, 3);
            lua_pushvalue(L, package);
            lua_getfield(L, package, "loadlib");
            lua_pushcclosure(L, CheckedNativeRootSearcher, 2);
            lua_rawseti(L, -2, 4);
        }
    }
    lua_settop(L, 0);
}

void OpenLibrary(lua_State* L, const char* name, lua_CFunction open)
{
    luaL_requiref(L, name, open, 1);
    lua_pop(L, 1);
}

std::string MessageAt(lua_State* L, int index)
{
    std::size_t len = 0;
    const char* s = lua_tolstring(L, index, &len);
    return s ? std::string(s, len) : std::string();
}

// Handler references (luaL_ref) are integer keys of the registry, read on every event a handler
// gets. A state with few of them keeps them in the registry's hash part, where each read walks a
// collision chain (cold on a server's tick: one more cache miss per package and event). Taking
// this many references at start and giving them back moves the keys to the array part (the table
// is resized as they go in); the references made later reuse these slots.
constexpr int kReservedReferences = 64;

void ReserveReferenceSlots(lua_State* L)
{
    int refs[kReservedReferences];
    for (int& ref : refs)
    {
        lua_pushboolean(L, 0);
        ref = luaL_ref(L, LUA_REGISTRYINDEX);
    }
    for (int i = kReservedReferences - 1; i >= 0; --i)
        luaL_unref(L, LUA_REGISTRYINDEX, refs[i]);
}

// Whether the event read-ahead can find a Lua function's code (below, beside the read-ahead).
bool CodeIsReachable(lua_State* L);

// Loads a text in text mode only: a precompiled chunk is a load error, never run.
int LoadText(lua_State* L, const std::string& text, const char* chunkName)
{
    return luaL_loadbufferx(L, text.data(), text.size(), chunkName, "t");
}
} // namespace

LuaEngine::LuaEngine() : handle_(std::make_shared<LuaStateHandle>())
{
    handle_->owner_thread = std::this_thread::get_id();
}

LuaEngine::~LuaEngine()
{
    Shutdown();
}

void LuaEngine::SetOwnerName(const std::string& name)
{
    Engine::SetOwnerName(name);
    handle_->owner_name = name;
}

lua_State* LuaEngine::GetState() const
{
    return handle_->state;
}

void LuaEngine::RunBuiltinTexts(bool run)
{
    handle_->builtin_texts = run;
}

void LuaEngine::CollectGarbage()
{
    if (handle_->state != nullptr)
        lua_gc(handle_->state, LUA_GCCOLLECT);
}

void LuaEngine::CollectAfterBurst()
{
    if (handle_->state == nullptr)
        return;
    lua_gc(handle_->state, LUA_GCCOLLECT);
    CompactUserdataTable(handle_->state);
    lua_gc(handle_->state, LUA_GCCOLLECT);
}

void LuaEngine::SetModuleFolder(const std::string& folder)
{
    std::error_code ec;
    std::filesystem::create_directories(folder, ec);
    if (!ec)
    {
        auto canonical = std::filesystem::canonical(folder, ec);
        if (!ec)
        {
            moduleFolder_ = canonical.string();
            return;
        }
    }
    std::printf("Failed to set module folder path. Error: %s", ec.message().c_str());
    std::fflush(stdout);
}

void LuaEngine::Initialize(bool isServer)
{
    if (handle_->state != nullptr)
        throw std::runtime_error("The Lua state is already initialized! Was it supposed to happen?");
    lua_State* L = lua_newstate(&LuaHeap::Allocate, &handle_->heap);
    if (L == nullptr)
        throw std::runtime_error("Failed to create a Lua state.");
    lua_atpanic(L, &PanicBody);
    lua_setwarnf(L, &WarnOff, L);
    handle_->state = L;
    handle_->alive = true;
    AttachStateHandle(L, &handle_);
    codeReachable_ = CodeIsReachable(L);
    // What every event call reads first: this engine's pointer to the handle, the handle (a
    // function reference checks the state through it) and the state, whose block the
    // interpreter's global part follows (the registry is near its start).
    const auto* handle = handle_.get();
    SetReadAheadLinks({&handle_, sizeof handle_},
                      {handle, static_cast<std::size_t>(reinterpret_cast<const char*>(&handle->alive + 1) -
                                                        reinterpret_cast<const char*>(handle))},
                      {static_cast<const char*>(lua_getextraspace(L)), kStateReadAheadBytes});

    OpenLibrary(L, LUA_GNAME, luaopen_base);
    OpenLibrary(L, LUA_COLIBNAME, luaopen_coroutine);
    OpenLibrary(L, LUA_TABLIBNAME, luaopen_table);
    OpenLibrary(L, LUA_STRLIBNAME, luaopen_string);
    OpenLibrary(L, LUA_MATHLIBNAME, luaopen_math);
    OpenLibrary(L, LUA_UTF8LIBNAME, luaopen_utf8);
    if (isServer)
        OpenLibrary(L, LUA_DBLIBNAME, luaopen_debug);
    else
        OpenReadingDebugLibrary(L);
    OpenLibrary(L, LUA_OSLIBNAME, luaopen_os);
    if (isServer)
        OpenLibrary(L, LUA_IOLIBNAME, luaopen_io);

    if (!moduleFolder_.empty())
    {
        OpenLibrary(L, LUA_LOADLIBNAME, luaopen_package);
        lua_getglobal(L, "package");
        // Lua files are found only through the package's own lookup, never the standard path.
        lua_pushliteral(L, "");
        lua_setfield(L, -2, "path");
        const std::string cpath = moduleFolder_ + "/?.so";
        lua_pushlstring(L, cpath.data(), cpath.size());
        lua_setfield(L, -2, "cpath");
        lua_pop(L, 1);
    }

    UseTextOnlyLoading(L);
    if (isServer)
    {
        lua_getglobal(L, LUA_OSLIBNAME);
        lua_pushcfunction(L, Native<ExitThroughStop>);
        lua_setfield(L, -2, "exit");
        lua_pop(L, 1);
    }
    else
        DisableUnsafeFunctions(L);

    CreateClassesRegistry(L);
    ReserveReferenceSlots(L);

    // The prelude runs without a message handler; its errors are ignored.
    const std::string prelude(builtin::LuaPreludeText());
    if (LoadText(L, prelude, builtin::kLuaPreludeChunk.data()) == LUA_OK)
        lua_pcall(L, 0, 0, 0);
    lua_settop(L, 0);

    LuaStackGuard guard(L, 0);
    // The root classes, and the built-in texts that only define a global, are made on first use.
    InstallPendingGlobals(L);
    Namespace& root = GetRootNamespace();
    for (auto& cls : root.classes)
        DeferClass(L, *cls);
    for (const builtin::BuiltinScript& script : builtin::LoadSeries())
        if (handle_->builtin_texts && !script.first_use.empty() && builtin::RunsOn(script, isServer))
            for (std::string_view names = script.first_use; !names.empty();)
            {
                const std::size_t end = std::min(names.find(' '), names.size());
                if (end > 0)
                    DeferBuiltinText(L, names.substr(0, end), script.name);
                names.remove_prefix(std::min(end + 1, names.size()));
            }
    for (auto& f : root.functions)
    {
        PushBoundFunction(L, *f);
        lua_setglobal(L, f->GetName().c_str());
    }
    for (auto& ns : root.namespaces)
    {
        lua_newtable(L);
        for (auto& cls : ns->classes)
        {
            PushClassTable(L, *cls);
            lua_setfield(L, -2, cls->GetName().c_str());
        }
        for (auto& f : ns->functions)
        {
            PushBoundFunction(L, *f);
            lua_setfield(L, -2, f->GetName().c_str());
        }
        lua_setglobal(L, ns->name.c_str());
    }
    guard.Check();
}

ScriptValue LuaEngine::RunChunk(const std::string& text, const std::string& chunkName, const ErrorHandler& onError)
{
    lua_State* L = handle_->state;
    if (L == nullptr)
        throw std::runtime_error("The Lua state is not initialized! Was it supposed to happen?");
    DrainDeferredReleases();
    LuaStackGuard guard(L, 0);
    lua_pushcfunction(L, CleanLuaErrorMessage);
    const int handler = lua_gettop(L);
    int status = LoadText(L, text, chunkName.c_str());
    if (status == LUA_OK)
        status = lua_pcall(L, 0, 1, handler);
    if (status != LUA_OK)
    {
        ScriptLoadError error(MessageAt(L, -1));
        lua_settop(L, handler - 1);
        onError(error);
        guard.Check();
        return ScriptValue();
    }
    ScriptValue result;
    try
    {
        ReadLuaValue(L, -1, result);
    }
    catch (const std::exception& e)
    {
        lua_settop(L, handler - 1);
        onError(ScriptLoadError(e.what()));
        return ScriptValue();
    }
    lua_pop(L, 1);
    guard.Check();
    return result;
}

ScriptValue LuaEngine::RunString(const std::string& text, const ErrorHandler& onError)
{
    lua_State* L = handle_->state;
    if (L == nullptr)
        throw std::runtime_error("The Lua state is not initialized! Was it supposed to happen?");
    DrainDeferredReleases();
    LuaStackGuard guard(L, 0);
    int status = LoadText(L, text, text.c_str());
    if (status == LUA_OK)
        status = lua_pcall(L, 0, LUA_MULTRET, 0);
    if (status != LUA_OK)
    {
        ScriptLoadError error(MessageAt(L, -1));
        lua_settop(L, guard.Top());
        onError(error);
        return ScriptValue();
    }
    lua_settop(L, guard.Top());
    guard.Check();
    return ScriptValue();
}

bool LuaEngine::CallGlobalFunction(const std::string& name, const std::vector<ScriptValue>& args)
{
    lua_State* L = handle_->state;
    if (L == nullptr)
        throw std::runtime_error("The Lua state is not initialized! Was it supposed to happen?");
    DrainDeferredReleases();
    LuaStackGuard guard(L, 0);
    lua_checkstack(L, static_cast<int>(args.size()) + 2);
    // The lookup itself may run a script's metamethods on the globals table: it is protected too,
    // so a failing one is a script error and never an unprotected error that ends the process.
    lua_pushcfunction(L, [](lua_State* state) -> int {
        lua_getglobal(state, lua_tostring(state, 1));
        return 1;
    });
    lua_pushstring(L, name.c_str());
    if (lua_pcall(L, 1, 1, 0) != LUA_OK)
    {
        std::string message = MessageAt(L, -1);
        lua_settop(L, guard.Top());
        throw std::runtime_error(message);
    }
    try
    {
        for (const auto& a : args)
            PushScriptValue(L, a);
    }
    catch (...)
    {
        lua_settop(L, guard.Top());
        throw;
    }
    if (lua_pcall(L, static_cast<int>(args.size()), 1, 0) != LUA_OK)
    {
        std::string message = MessageAt(L, -1);
        lua_settop(L, guard.Top());
        throw std::runtime_error(message);
    }
    const bool result = lua_isboolean(L, -1) ? lua_toboolean(L, -1) != 0 : true;
    lua_pop(L, 1);
    guard.Check();
    return result;
}

bool LuaEngine::CallHandlers(HandlerList& handlers, ScriptArguments args)
{
    lua_State* L = handle_->state;
    if (L == nullptr)
        return Engine::CallHandlers(handlers, args);
    const int count = static_cast<int>(args.size());
    // The event may come from a native function that a script of this state called: its stack
    // has room for only what that call was promised.
    if (!lua_checkstack(L, 2 * count + 4))
        throw InvalidValue("Cannot pass the event's values to Lua: its stack is full.");
    const int base = lua_gettop(L);
    // Whatever ends the dispatch (a handler's error, a value that cannot be pushed) leaves the
    // stack as it found it.
    struct Restore
    {
        lua_State* L;
        int top;
        ~Restore() { lua_settop(L, top); }
    } restore{L, base};
    // The message handler and the arguments are pushed once for all handlers; a handler gets
    // copies of the arguments' slots. A value that becomes a new table is pushed for each handler
    // instead, so that no handler sees what another one did to its table.
    lua_pushcfunction(L, CleanLuaErrorMessage);
    const int handler = base + 1;
    bool tablePerHandler = false;
    for (const ScriptValue& a : args)
    {
        if (PushScalarValue(L, a))
            continue;
        if (PushesAsNewTable(a))
        {
            lua_pushnil(L); // a placeholder: pushed for each handler below
            tablePerHandler = true;
        }
        else
            PushScriptValue(L, a);
    }
    bool result = true;
    bool resultOnStack = false;
    HandlerDispatch dispatch(handlers);
    for (IScriptFunctionRef* function = dispatch.Next(); function != nullptr; function = dispatch.Next())
    {
        const int ref = function->GetLuaReference(L);
        if (ref < 0) [[unlikely]]
        {
            // A function of another state (or a native one): through its own call.
            ScriptValue out;
            function->Call(out, args);
            if (out.Kind() == ScriptValueKind::Boolean && !out.GetBoolean())
                result = false;
            continue;
        }
        // A handler's result stays on the stack until the next handler runs; the restore takes
        // the last one, so a single handler costs no pop.
        if (resultOnStack)
            lua_settop(L, handler + count);
        resultOnStack = true;
        lua_rawgeti(L, LUA_REGISTRYINDEX, ref);
        for (int i = 0; i < count; ++i)
        {
            if (tablePerHandler && PushesAsNewTable(args[static_cast<std::size_t>(i)]))
                PushScriptValue(L, args[static_cast<std::size_t>(i)]);
            else
                lua_pushvalue(L, handler + 1 + i);
        }
        if (lua_pcall(L, count, 1, handler) != LUA_OK) [[unlikely]]
            throw std::runtime_error(MessageAt(L, -1));
        // Only false cancels: any other result, nil and nothing included, lets the event go on.
        if (lua_type(L, -1) == LUA_TBOOLEAN && !lua_toboolean(L, -1))
            result = false;
    }
    return result;
}

namespace
{
// Called in the read-ahead for the memory a call goes through (the protected-call machinery, the
// state's next call record); does nothing itself.
int NoWork(lua_State*)
{
    return 0;
}

// A cold handler's code is the last link of its call, and the state's API does not say where it
// is: the read-ahead reads the two addresses that lead to it (a function's prototype, the
// prototype's code) where Lua 5.4 keeps them. Whether they are there is checked once, on a
// function that the API describes, before the first read; if not, the code is left to the call.
// The addresses are only ever asked for, never read through: a wrong one costs a useless fetch.
constexpr std::size_t kClosurePrototype = 24; // after the object header, upvalue count and list link
constexpr std::size_t kPrototypeParameters = 10;
constexpr std::size_t kPrototypeFirstLine = 44;
constexpr std::size_t kPrototypeLastLine = 48;
constexpr std::size_t kPrototypeCode = 64;

const unsigned char* ReadInnerAddress(const unsigned char* at)
{
    const unsigned char* address = nullptr;
    std::memcpy(&address, at, sizeof address);
    return address;
}

// The prototype of the Lua function at the top of the stack, or null.
const unsigned char* PrototypeAtTop(lua_State* L)
{
    if (lua_type(L, -1) != LUA_TFUNCTION || lua_iscfunction(L, -1))
        return nullptr;
    return ReadInnerAddress(static_cast<const unsigned char*>(lua_topointer(L, -1)) + kClosurePrototype);
}

// Whether the places above hold what Lua's own description of a function says (once per process,
// on the first state; leaves the stack as it was).
bool CodeIsReachable(lua_State* L)
{
    static const bool reachable = [L] {
        if (LUA_VERSION_NUM != 504)
            return false;
        const int top = lua_gettop(L);
        bool same = false;
        if (luaL_loadstring(L, "return function(a, b, c)\n\nend") == LUA_OK && lua_pcall(L, 0, 1, 0) == LUA_OK)
        {
            const unsigned char* proto = PrototypeAtTop(L);
            lua_Debug ar;
            lua_pushvalue(L, -1);
            if (proto != nullptr && reinterpret_cast<std::uintptr_t>(proto) % alignof(void*) == 0 &&
                lua_getinfo(L, ">Su", &ar) != 0)
            {
                int first = 0;
                int last = 0;
                std::memcpy(&first, proto + kPrototypeFirstLine, sizeof first);
                std::memcpy(&last, proto + kPrototypeLastLine, sizeof last);
                same = proto[kPrototypeParameters] == ar.nparams && first == ar.linedefined &&
                       last == ar.lastlinedefined && ar.linedefined == 1 && ar.lastlinedefined == 3 &&
                       ReadInnerAddress(proto + kPrototypeCode) != nullptr;
            }
        }
        lua_settop(L, top);
        return same;
    }();
    return reachable;
}
} // namespace

bool LuaEngine::WarmHandlers(HandlerList& handlers, int step, EventReadAhead& ahead)
{
    // The state and the handle came in with the engine's read-ahead links, the first handler's
    // function with the class's steps. Each step below reads only what the one before asked for,
    // and the parts of the call that the state keeps to itself are walked through its own API.
    lua_State* L = handle_->state;
    if (L == nullptr)
        return false;
    switch (step)
    {
    case 0:
    {
        IScriptFunctionRef* first = handlers.First();
        const int ref = first != nullptr ? first->GetLuaReference(L) : -1;
        if (ref < 0)
            return false;
        ahead.number = ref;
        __builtin_prefetch(first->GetIdentity()); // the handler's closure
        __builtin_prefetch(lua_topointer(L, LUA_REGISTRYINDEX));
        return true;
    }
    case 1:
        // The registry's slot of the handler, and the stack's top where the call pushes it.
        if (!lua_checkstack(L, LUA_MINSTACK))
            return false;
        lua_rawgeti(L, LUA_REGISTRYINDEX, ahead.number);
        lua_pop(L, 1);
        return true;
    case 2:
    {
        // The handler's prototype, and the record and machinery of a protected call (a call that
        // a script's hook would see is left out).
        if (lua_rawgeti(L, LUA_REGISTRYINDEX, ahead.number) != LUA_TFUNCTION)
        {
            lua_pop(L, 1);
            return false;
        }
        const unsigned char* proto = codeReachable_ ? PrototypeAtTop(L) : nullptr;
        lua_Debug ar;
        lua_getinfo(L, ">u", &ar);
        if (lua_gethookmask(L) == 0)
        {
            lua_pushcfunction(L, &NoWork);
            if (lua_pcall(L, 0, 0, 0) != LUA_OK)
                lua_pop(L, 1);
        }
        ahead.links[1] = const_cast<unsigned char*>(proto);
        return proto != nullptr;
    }
    default:
        // The handler's code (its prototype came in with the step before).
        __builtin_prefetch(ReadInnerAddress(static_cast<const unsigned char*>(ahead.links[1]) + kPrototypeCode));
        return false;
    }
}

std::string LuaEngine::GetCurrentScriptSource()
{
    // The thread of the native call that is running, when it is one of this state's.
    lua_State* running = stack::t_RunningThread;
    lua_State* L = running && StateHandleOf(running) == &handle_ ? running : handle_->state;
    if (L == nullptr)
        return "";
    // The script that asked: the first script frame above the native call that is neither native
    // (pcall and friends) nor a built-in text: a wrapper such as Package.Require, or require's
    // searcher and alias, which run as library chunks.
    lua_Debug ar;
    for (int level = 1; lua_getstack(L, level, &ar); ++level)
    {
        if (!lua_getinfo(L, "S", &ar) || ar.source == nullptr)
            continue;
        if (std::strcmp(ar.what, "C") == 0 || std::strncmp(ar.source, "INTERNAL", 8) == 0 ||
            builtin::FindBuiltinScriptByChunk(ar.source) != nullptr)
            continue;
        return ar.source;
    }
    return "";
}

void LuaEngine::OnEntityCreated(const UserdataPair& object)
{
    if (object.pointer == nullptr)
        throw std::runtime_error("Passing a null pointer to Lua is not a valid operation! Was it supposed to happen?");
    lua_State* L = handle_->state;
    if (L == nullptr)
        return;
    LuaStackGuard guard(L, 0);
    // An entity wrapper comes with one reference taken for this state, which the userdata's
    // finaliser gives back; a state that does not keep a userdata of it gives it back here.
    const auto notKept = [this, &object] {
        if (!IsEntityScriptType(object.typeId))
            return;
        const auto found = handle_->classes_by_type.find(object.typeId);
        if (found != handle_->classes_by_type.end())
            found->second->ReleaseInstance(object.pointer);
    };
    if (!PushUserdataTable(L))
    {
        ReportBrokenTables();
        notKept();
        return;
    }
    if (GetObjectEntry(L, lua_gettop(L), object) != LUA_TNIL)
    {
        lua_pop(L, 2); // already known to this state, which holds its reference already
        notKept();
        return;
    }
    lua_pop(L, 1);
    if (!PushClassesTable(L))
    {
        lua_pop(L, 1);
        ReportBrokenTables();
        notKept();
        return;
    }
    int classType = lua_rawgeti(L, -1, static_cast<lua_Integer>(object.typeId));
    if (classType == LUA_TLIGHTUSERDATA)
    {
        // The first object of a class this state has not made yet: made now.
        lua_pop(L, 1);
        MakePendingClass(L, lua_gettop(L), object.typeId);
        classType = lua_rawgeti(L, -1, static_cast<lua_Integer>(object.typeId));
    }
    if (classType != LUA_TTABLE)
    {
        // A type without a class table in this state cannot be shown to its scripts.
        lua_pop(L, 3);
        notKept();
        return;
    }
    const int cls = lua_gettop(L);
    const ObjectBlock contents{object.pointer, object.typeId, object.key, kObjectTag};
    std::memcpy(lua_newuserdatauv(L, sizeof(ObjectBlock), kObjectUserValues), &contents, sizeof(contents));
    lua_pushvalue(L, cls);
    lua_setmetatable(L, -2);
    // registry.userdata[key or pointer] = userdata
    lua_pushvalue(L, -1);
    SetObjectEntry(L, cls - 2, object);
    AppendLiveObject(L, cls, lua_gettop(L));
    lua_pop(L, 1);
    RawGetField(L, cls, "__count");
    const auto count = static_cast<std::int32_t>(lua_tointeger(L, -1));
    lua_pop(L, 1);
    lua_pushinteger(L, count + 1);
    RawSetField(L, cls, "__count");
    lua_pop(L, 3);
    guard.Check();
}

void LuaEngine::ReportBrokenTables()
{
    if (handle_->broken_reported)
        return;
    handle_->broken_reported = true;
    ::Log(KelvoLog::Error,
        "Package '%s' changed the Lua registry that holds its class and object tables: objects are no longer shown "
        "to it.",
        handle_->owner_name.c_str());
}

void LuaEngine::OnEntityDestroyed(const UserdataPair& object)
{
    lua_State* L = handle_->state;
    if (L == nullptr)
        return;
    LuaStackGuard guard(L, 0);
    if (!PushClassesTable(L))
    {
        ReportBrokenTables();
        return;
    }
    if (lua_rawgeti(L, -1, static_cast<lua_Integer>(object.typeId)) != LUA_TTABLE)
    {
        lua_pop(L, 2);
        return;
    }
    const int cls = lua_gettop(L);
    RawGetField(L, cls, "__count");
    const auto n = static_cast<std::int32_t>(lua_tointeger(L, -1));
    lua_pop(L, 1);
    lua_pushinteger(L, n - 1);
    RawSetField(L, cls, "__count");

    // The state's userdata of the object (the live list holds it, so the weak table still does).
    const bool known = PushUserdataTable(L) && GetObjectEntry(L, lua_gettop(L), object) == LUA_TUSERDATA;
    if (!known || !RemoveLiveObject(L, cls, lua_gettop(L)))
    {
        lua_settop(L, guard.Top());
        throw std::runtime_error("Failed to find entity to be Destroyed! Was it supposed to happen?");
    }
    // Only a table can become a metatable; a replaced one leaves the object as it was.
    if (PushTableField(L, cls, "__destroyedMT"))
        lua_setmetatable(L, -2);
    lua_settop(L, guard.Top());
    guard.Check();
    // The userdata is garbage now unless a script holds it, and it keeps the native object (and
    // its number, and so the size of every state's tables) until this state collects it. A state
    // that only sees objects (a map's package runs no code) allocates too little for its
    // collector to keep up with a world that spawns and destroys thousands a second: each
    // destroy counts as the memory it keeps, so the collector runs in step with the churn.
    if (++destroyedSinceStep_ >= kDestroyedPerStep)
    {
        destroyedSinceStep_ = 0;
        if (lua_gc(L, LUA_GCISRUNNING) != 0)
            lua_gc(L, LUA_GCSTEP, 1);
    }
}

void LuaEngine::Shutdown()
{
    ClearSubscriptions();
    lua_State* L = handle_->state;
    if (L == nullptr)
        return;
    DrainDeferredReleases();
    // References that outlive the state must not touch it: mark it gone before closing, so the
    // finalisers that run while closing cannot call back into released functions either.
    handle_->alive = false;
    lua_close(L);
    handle_->state = nullptr;
    SetReadAheadLinks({}, {}, {});
    handle_->classesRef = LUA_NOREF;
    handle_->userdataRef = LUA_NOREF;
    handle_->heap.Release();
}

} // namespace kelvo::scripting::lua

namespace kelvo::scripting
{
std::unique_ptr<Engine> CreateScriptEngine()
{
    return std::make_unique<lua::LuaEngine>();
}
} // namespace kelvo::scripting
