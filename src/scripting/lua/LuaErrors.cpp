// Error reports of scripts: message cleaning, the traceback of visible frames, the stack guard.
#include "scripting/lua/LuaInternal.h"

#include <cstring>
#include <regex>

namespace kelvo::scripting::lua
{

void LuaStackGuard::Fail() const
{
    const int top = lua_gettop(L_);
    throw std::runtime_error("Lua Stack Error: Should be " + std::to_string(top_ + change_) + ", is " +
                             std::to_string(top) + " (Offset should be " + std::to_string(change_) + ", is " +
                             std::to_string(top - top_) + ")");
}

std::string CleanErrorText(const std::string& message)
{
    // Positions inside built-in texts mean nothing to a package author: drop them.
    static const std::regex internal(R"re(\[(.*) "INTERNAL(.*)\]:((\d)+)?:? )re");
    // Lua shows a chunk as [string "name"]; reports show [name].
    static const std::regex chunk(R"re(\[(.*) "(.*)"\])re");
    std::string text = std::regex_replace(message, internal, "");
    return std::regex_replace(text, chunk, "[$2]");
}

namespace
{
int CleanLuaErrorMessageBody(lua_State* L)
{
    std::string report = "- [0] ";
    if (const char* msg = lua_tostring(L, 1))
        report += CleanErrorText(msg);

    lua_Debug ar;
    int shown = 0;
    for (int level = 0; lua_getstack(L, level, &ar); ++level)
    {
        if (!lua_getinfo(L, "Snl", &ar))
            continue;
        if (std::strcmp(ar.short_src, "[C]") == 0)
            continue;
        const char* source = ar.source ? ar.source : "";
        if (std::strncmp(source, "INTERNAL", 8) == 0)
            continue;
        ++shown;
        report += "\n\t- [" + std::to_string(shown) + "] [" + source + "]:";
        if (ar.currentline >= 1)
            report += std::to_string(ar.currentline) + ":";
        report += " in ";
        if (ar.name && std::strcmp(ar.name, "__callback") == 0)
            report += "'Timer Callback'";
        else if (ar.name && ar.namewhat && *ar.namewhat)
            report += std::string(ar.namewhat) + " '" + ar.name + "'";
        else if (ar.what && std::strcmp(ar.what, "main") == 0)
            report += "main chunk";
        else if (ar.what && std::strcmp(ar.what, "C") == 0)
            report += "?";
        else
            report += std::string("function <") + ar.short_src + ":" + std::to_string(ar.linedefined) + ">";
    }
    lua_pushlstring(L, report.data(), report.size());
    return 1;
}
} // namespace

int CleanLuaErrorMessage(lua_State* L)
{
    return Native<CleanLuaErrorMessageBody>(L);
}

} // namespace kelvo::scripting::lua
