// Moving values between Lua and native code: ScriptValue <-> Lua value, and script functions held
// by native code (LuaFunctionRef). Light header: the Lua state is only forward-declared.
#pragma once

#include "scripting/ScriptValue.h"

#include "scripting/lua/LuaHeap.h"

#include <atomic>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <unordered_map>

struct lua_State;

namespace kelvo::scripting
{
class IClass;
// A value that cannot cross into Lua (a null object pointer, another package's function).
class InvalidValue : public std::runtime_error
{
public:
    using std::runtime_error::runtime_error;
};
} // namespace kelvo::scripting

namespace kelvo::scripting::lua
{

// Shared between an engine and every function reference made in its state, so a reference knows
// when the state has been closed. Touched on the main thread only.
struct LuaStateHandle
{
    lua_State* state = nullptr;
    // The state's memory; it outlives the state, which is closed before the handle goes.
    LuaHeap heap;
    // Registry references of the class tables and the object userdata (also under their names):
    // an integer reference is an array read where a name is a string look-up, on paths taken per
    // object and state. LUA_NOREF (-2) until made.
    int classesRef = -2;
    int userdataRef = -2;
    std::atomic<bool> alive{false};
    std::thread::id owner_thread;
    // The package that owns the state, for messages about values passed into it.
    std::string owner_name;
    // A script broke the engine's tables in this state: said once, then the state is left alone.
    bool broken_reported = false;
    // The native class of each class table, kept out of the scripts' reach: an object the state
    // cannot keep (its tables broken) still gives back the reference its announcer took for it.
    std::unordered_map<std::uint64_t, IClass*> classes_by_type;
    // A package's state: making an entity class's table also runs the class's built-in text, and
    // the built-in texts that wait for the first use of their globals are set up to do so.
    bool builtin_texts = false;
};

// Pushes exactly one Lua value or throws (InvalidValue, std::runtime_error). The stack is left
// unchanged when it throws. Tables and value types are built inside a protected call, so a state
// that is not running (another package, an event from native code) never meets an unprotected Lua
// error; a map key that cannot be a Lua key (nil, NaN, an object the state does not know) is left
// out, with one warning naming the package.
void PushScriptValue(lua_State* L, const ScriptValue& value);
// Converts the value at `index` into out and removes it from the stack. Throws std::runtime_error
// for values that have no script form ("Not implemented") and for tables that contain themselves
// or nest too deeply.
void ReadLuaValue(lua_State* L, int index, ScriptValue& out);
// The same conversion without removing the value.
ScriptValue ToScriptValue(lua_State* L, int index);

// A Lua function held by native code (event handlers, exports, callbacks).
class LuaFunctionRef final : public IScriptFunctionRef
{
public:
    // Takes the function on top of the stack (popping it).
    LuaFunctionRef(lua_State* L, std::shared_ptr<LuaStateHandle> handle);
    // Releases the registry reference on the main thread while the state lives; from another
    // thread the release is queued for the main thread; after the state closed it does nothing.
    ~LuaFunctionRef() override;
    // Runs the function protected, with the cleaned error report as the failure text. Calling a
    // reference whose package has unloaded is a script error (std::runtime_error).
    void Call(ScriptValue& result, ScriptArguments args) override;
    const void* GetIdentity() const override { return identity_; }
    int GetLuaReference(const lua_State* state) const override
    {
        return handle_ && handle_->alive && handle_->state == state ? ref_ : -1;
    }

    bool BelongsTo(const lua_State* main_state) const { return handle_ && handle_->state == main_state; }
    bool IsAlive() const { return handle_ && handle_->alive; }
    // Pushes the referenced function (the caller checked BelongsTo).
    void PushFunction(lua_State* L) const;

private:
    std::shared_ptr<LuaStateHandle> handle_;
    int ref_;
    const void* identity_;
};

// Whether a value becomes a new Lua table each time it is pushed (lists, maps, value types): a
// callee may change such a table, so every callee gets its own.
bool PushesAsNewTable(const ScriptValue& value);

// Releases the references that other threads dropped (main thread; the engine calls it).
void DrainDeferredReleases();

} // namespace kelvo::scripting::lua
