// libFuzzer target: the built-in JSON text run in a Lua state, on text a package got from outside
// (an HTTP reply, a client's event). JSON.parse either gives a value or fails with a "JSON" error;
// a value that JSON.stringify can write must parse back and write the same length of text (object
// keys may come in another order).
#include "scripting/builtin/BuiltinScripts.h"

#include <lua.hpp>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

// The fuzzing build compiles Lua itself with coverage, so libFuzzer sees which of the interpreter's
// branches a text took (string scanning, number conversion, table growth), but not which lines of
// the JSON text ran. A line hook reports those: each (previous line, line) pair bumps one of these
// extra counters, which libFuzzer reads as coverage too.
__attribute__((used, section("__libfuzzer_extra_counters"))) uint8_t g_LineCounters[1 << 14];

namespace
{
int g_PreviousLine = 0;

void CountLine(lua_State*, lua_Debug* ar)
{
    const unsigned pair = static_cast<unsigned>(g_PreviousLine) * 7919u + static_cast<unsigned>(ar->currentline);
    uint8_t& counter = g_LineCounters[pair % sizeof(g_LineCounters)];
    counter = static_cast<uint8_t>(counter + 1);
    g_PreviousLine = ar->currentline;
}

lua_State* MakeState()
{
    lua_State* L = luaL_newstate();
    luaL_openlibs(L);
    const std::string_view text = kelvo::scripting::builtin::EmbeddedFile("Json.lua");
    if (text.empty() || luaL_loadbuffer(L, text.data(), text.size(), "=Json") != LUA_OK ||
        lua_pcall(L, 0, 0, 0) != LUA_OK)
    {
        std::fprintf(stderr, "the JSON text does not load: %s\n", lua_tostring(L, -1));
        std::abort();
    }
    // Runs parse, stringify, parse, stringify; returns the two texts' lengths, or the error.
    constexpr const char* kRound = R"LUA(
        local text = ...
        local ok, value = pcall(JSON.parse, text)
        if not ok then return "parse", value end
        local wrote, first = pcall(JSON.stringify, value)
        if not wrote then return "stringify", first end
        local again, back = pcall(JSON.parse, first)
        if not again then return "reparse", back, first end
        local wrote2, second = pcall(JSON.stringify, back)
        if not wrote2 then return "restringify", second, first end
        if #first ~= #second then return "differs", first .. " / " .. second end
        return "ok"
    )LUA";
    if (luaL_loadstring(L, kRound) != LUA_OK)
        std::abort();
    lua_setglobal(L, "__round");
    lua_sethook(L, &CountLine, LUA_MASKLINE, 0);
    return L;
}

bool IsJsonError(const char* message)
{
    const std::string text = message ? message : "";
    return text.rfind("JSON", 0) == 0 || text.find(": JSON") != std::string::npos;
}
} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static lua_State* L = MakeState();
    lua_settop(L, 0);
    g_PreviousLine = 0;
    lua_getglobal(L, "__round");
    lua_pushlstring(L, reinterpret_cast<const char*>(data), size);
    if (lua_pcall(L, 1, 3, 0) != LUA_OK)
    {
        std::fprintf(stderr, "the round itself failed: %s\n", lua_tostring(L, -1));
        std::abort();
    }
    const std::string step = lua_tostring(L, 1);
    const char* message = lua_tostring(L, 2);
    // A parse or stringify may refuse (bad text, a sparse array, a number JSON cannot hold) but only
    // with its own error; text it wrote itself must always read back.
    if ((step == "parse" || step == "stringify") && !IsJsonError(message))
    {
        std::fprintf(stderr, "%s failed without a JSON error: %s\n", step.c_str(), message ? message : "");
        std::abort();
    }
    if (step == "reparse" || step == "restringify" || step == "differs")
    {
        std::fprintf(stderr, "%s: %s [%s]\n", step.c_str(), message ? message : "", lua_tostring(L, 3));
        std::abort();
    }
    lua_gc(L, LUA_GCSTEP, 0);
    return 0;
}
