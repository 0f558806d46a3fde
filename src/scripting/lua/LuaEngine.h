// LuaEngine: the Lua 5.4 implementation of Engine, one state per package.
#pragma once

#include "scripting/Engine.h"

#include <memory>
#include <string>

struct lua_State;

namespace kelvo::scripting::lua
{
struct LuaStateHandle;

class LuaEngine final : public Engine
{
public:
    LuaEngine();
    ~LuaEngine() override;

    using Engine::OnEntityCreated;
    void OnEntityDestroyed(const UserdataPair& object) override;
    void OnEntityCreated(const UserdataPair& object) override;
    void Shutdown() override;
    void Initialize(bool isServer) override;
    void SetOwnerName(const std::string& name) override;
    // Creates the folder, stores its canonical path; native modules are then found through
    // package.cpath = "<folder>/?.so". Never fails (a failure is printed and the folder kept).
    void SetModuleFolder(const std::string& folder) override;
    std::string GetCurrentScriptSource() override;
    // Texts load in text mode only: precompiled chunks are refused as a load error.
    ScriptValue RunChunk(const std::string& text, const std::string& chunkName, const ErrorHandler& onError) override;
    ScriptValue RunString(const std::string& text, const ErrorHandler& onError) override;
    bool CallGlobalFunction(const std::string& name, const std::vector<ScriptValue>& args) override;
    // The message handler and the arguments are pushed once; each handler of this state then
    // costs one protected call (a table argument is pushed afresh for each, as it may be changed).
    bool CallHandlers(HandlerList& handlers, ScriptArguments args) override;
    bool WarmHandlers(HandlerList& handlers, int step, EventReadAhead& ahead) override;

    // A full collection now (nothing happens without an open state): the package asks for one
    // after the built-in text that leaves the most garbage behind, so that what the state
    // allocates next reuses that memory instead of growing the state.
    void CollectGarbage();
    // After a burst of objects ended: a full collection, then the object table moves to a table of
    // the live objects' size (its hash part keeps the size the burst gave it until a new key
    // happens to rehash it, which never comes once the world is quiet), and a second collection
    // frees the old one.
    void CollectAfterBurst();

    // A package's engine: the table of an entity class is made on its first use together with
    // the class's built-in text (list functions, value bookkeeping), and the built-in texts with
    // first-use globals run when one of those is first read. Set before Initialize.
    void RunBuiltinTexts(bool run);

    // For tests and benchmarks: the open state (null before Initialize and after Shutdown).
    lua_State* GetState() const;
    const std::string& GetModuleFolder() const { return moduleFolder_; }

private:
    // The bytes from the start of a state's block that an event call reads: the state itself and
    // the head of the interpreter's global part that follows it.
    static constexpr std::size_t kStateReadAheadBytes = 320;
    // One Error line per state when a script replaced the engine's registry tables.
    void ReportBrokenTables();

    std::shared_ptr<LuaStateHandle> handle_;
    std::string moduleFolder_;
    // Objects destroyed since the collector last got its share of them (OnEntityDestroyed).
    int destroyedSinceStep_ = 0;
    // Whether the event read-ahead finds a handler's code (checked once per process).
    bool codeReachable_ = false;
};

} // namespace kelvo::scripting::lua

namespace kelvo::scripting
{
// A new LuaEngine with no state yet.
std::unique_ptr<Engine> CreateScriptEngine();
} // namespace kelvo::scripting
