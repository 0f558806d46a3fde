// Test harness: a plain Lua state with the standard libraries, stand-ins for the native classes
// and objects the built-in texts talk to, and the built-in texts run in their load order.
#pragma once

#include <string>
#include <vector>

struct lua_State;

namespace kelvo::test
{
class LuaHarness
{
  public:
    // is_server picks the side of the load series; load_series=false leaves only prelude + stand-ins.
    explicit LuaHarness(bool is_server = true, bool load_series = true, const std::string& map = "");
    ~LuaHarness();
    LuaHarness(const LuaHarness&) = delete;
    LuaHarness& operator=(const LuaHarness&) = delete;

    // Runs a chunk; returns "" on success, else the error message.
    std::string Run(const std::string& code, const std::string& chunk_name = "test");
    // Runs `return <expression>` and gives tostring of the result (or "ERROR: " + message).
    std::string Eval(const std::string& expression);
    // Runs the statements expecting them to fail; gives the error message without the position
    // prefix Lua adds for a chunk ([string "name"]:line: ), or "" when nothing failed.
    std::string Failure(const std::string& statements);

    // Errors raised by built-in texts while loading, as "chunk: message".
    const std::vector<std::string>& LoadErrors() const { return load_errors_; }
    // The steps of the load series as the harness saw them ("announce-existing Cable", "run <chunk>",
    // "announce Package_S", "init Package_S" ...).
    const std::vector<std::string>& Steps() const { return steps_; }
    // Runs the hot-reload series; returns its steps.
    std::vector<std::string> Reload();
    lua_State* State() const { return L_; }

  private:
    class SeriesHost;

    lua_State* L_ = nullptr;
    std::vector<std::string> load_errors_;
    std::vector<std::string> steps_;
};
} // namespace kelvo::test
