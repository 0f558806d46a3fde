// Engine: the abstract interface through which packages, classes and bindings talk to one script
// interpreter (one per package). The Lua implementation is LuaEngine in scripting/lua/.
#pragma once

#include "scripting/ScriptInterfaces.h"
#include "scripting/ScriptValue.h"
#include "scripting/TypeId.h"

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace kelvo::scripting
{
// An error of the scripting layer that is not a standard exception (it never crosses a Lua frame).
class Error
{
public:
    explicit Error(std::string message) : message_(std::move(message)) {}
    virtual ~Error() = default;
    virtual const std::string& GetMessage() const { return message_; }

private:
    std::string message_;
};

// A text that failed to load or to run.
class ScriptLoadError : public Error
{
public:
    using Error::Error;
};

class Engine
{
public:
    using LogCallback = std::function<void(unsigned level, const std::string& text)>;
    using ErrorHandler = std::function<void(const ScriptLoadError&)>;

    Engine() : root_(this) {}
    Engine(const Engine&) = delete;
    Engine& operator=(const Engine&) = delete;

    // A native object that scripts can see is gone / becomes visible to this engine's scripts.
    virtual void OnEntityDestroyed(const UserdataPair& object) = 0;
    virtual void OnEntityCreated(const UserdataPair& object) = 0;
    // Typed announcement: {type_hash<T>, object}. (A derived class that overrides the virtual
    // above should add `using Engine::OnEntityCreated;` to keep this visible.)
    template <class T>
    void OnEntityCreated(T* object)
    {
        OnEntityCreated(MakeUserdataPair(type_hash<T>(), static_cast<void*>(object)));
    }

    // Destroys the log callback, the subscriptions and then the root namespace (classes and
    // bindings with it). Implementations shut their interpreter down first.
    virtual ~Engine() = default;

    virtual void Shutdown() = 0;
    // Empties the object-level handler map, then every class's class-level map (hot reload and
    // shutdown). Releasing the references releases their script functions.
    virtual void ClearSubscriptions()
    {
        entityEventSubscribers_.clear();
        for (auto& cls : root_.classes)
            cls->GetEventSubscribers().Clear();
    }
    virtual void Initialize(bool isServer) = 0;
    // The package the engine belongs to, named in messages about values passed into it.
    virtual void SetOwnerName(const std::string& name) { ownerName_ = name; }
    const std::string& GetOwnerName() const { return ownerName_; }
    virtual void SetModuleFolder(const std::string& folder) = 0;
    virtual std::string GetCurrentScriptSource() = 0;
    // The first value the text returns; nil (and on_error called) when it fails to load or run.
    virtual ScriptValue RunChunk(const std::string& text, const std::string& chunkName, const ErrorHandler& onError) = 0;
    virtual ScriptValue RunString(const std::string& text, const ErrorHandler& onError) = 0;
    virtual void SetLogCallback(LogCallback callback) { logCallback_ = std::move(callback); }
    // Passes (level, text) to the log callback when one is set.
    virtual void Log(unsigned level, const std::string& text)
    {
        if (logCallback_)
            logCallback_(level, text);
    }
    // Runs one dispatch of an event's handlers with args: false when one of them returned boolean
    // false (no other result is looked at). A handler's error ends the dispatch and passes on. The
    // default calls each function through its reference; an interpreter may do better.
    virtual bool CallHandlers(HandlerList& handlers, ScriptArguments args);
    // The interpreter's steps of an event's read-ahead (IClass::WarmEvent), once the class has
    // brought in the handlers' list, its first function and what the engine's read-ahead links
    // point at: step 0 reads those, each later step what the one before asked for. Runs nothing and changes
    // nothing a script can see; false when nothing further is to be brought in.
    virtual bool WarmHandlers(HandlerList& handlers, int step, EventReadAhead& ahead);
    // Asks for the memory of the engine's read-ahead links and its own start (what a call of its
    // virtual functions reads), without reading it.
    void PrefetchReadAheadLinks() const
    {
        __builtin_prefetch(this);
        __builtin_prefetch(&readAheadLinks_.back());
    }
    // Asks for the memory the links point at (read from the engine's own memory: bring that in
    // first): what every call of the interpreter reads before anything else.
    void PrefetchReadAheadTargets() const
    {
        for (const auto& link : readAheadLinks_)
        {
            if (link.bytes == 0)
                continue;
            const auto start = reinterpret_cast<std::uintptr_t>(link.address);
            for (std::uintptr_t line = start & ~std::uintptr_t(63); line < start + link.bytes; line += 64)
                __builtin_prefetch(reinterpret_cast<const void*>(line));
        }
    }
    // Calls a global script function; its boolean result, true for any other result. A script
    // error is a std::runtime_error.
    virtual bool CallGlobalFunction(const std::string& name, const std::vector<ScriptValue>& args) = 0;

    Namespace& GetRootNamespace() { return root_; }
    const Namespace& GetRootNamespace() const { return root_; }
    EntityEventSubscriberMap& GetEntityEventSubscribers() { return entityEventSubscribers_; }

protected:
    // Memory of the interpreter that every call reads first (its state, its handle), kept here
    // where the read-ahead finds it in one step. Only asked for, never read through: a stale
    // address costs a wasted fetch, nothing else. Empty when the interpreter has none.
    struct ReadAheadLink
    {
        const void* address = nullptr;
        std::size_t bytes = 0;
    };
    void SetReadAheadLinks(ReadAheadLink first, ReadAheadLink second, ReadAheadLink third)
    {
        readAheadLinks_ = {first, second, third};
    }

private:
    // Beside the engine's start, so that one fetch brings in both.
    std::array<ReadAheadLink, 3> readAheadLinks_{};
    // Destroyed last: bindings must outlive the subscriptions' script functions.
    Namespace root_;
    EntityEventSubscriberMap entityEventSubscribers_;
    LogCallback logCallback_;
    std::string ownerName_;
};
} // namespace kelvo::scripting
