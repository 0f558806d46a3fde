// Test doubles for the scripting core: an engine without an interpreter and script functions that
// are plain native callables.
#pragma once

#include "scripting/Engine.h"
#include "scripting/ScriptValue.h"

#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

namespace kelvo::scripting::fakes
{
// A script function: runs body, counts its calls, records its last arguments.
class FakeFunction : public IScriptFunctionRef
{
public:
    using Body = std::function<ScriptValue(const std::vector<ScriptValue>&)>;
    explicit FakeFunction(Body b, const void* identity = nullptr) : body(std::move(b)), identity_(identity) {}

    void Call(ScriptValue& result, ScriptArguments args) override
    {
        ++calls;
        lastArgs = args.ToVector();
        result = body ? body(lastArgs) : ScriptValue();
    }
    const void* GetIdentity() const override { return identity_ ? identity_ : this; }

    Body body;
    int calls = 0;
    std::vector<ScriptValue> lastArgs;

private:
    const void* identity_;
};

// A text value, as the tests spell their arguments and results.
inline ScriptValue S(const char* s)
{
    return ScriptValue::String(s);
}

inline std::shared_ptr<FakeFunction> MakeFake(FakeFunction::Body body = {}, const void* identity = nullptr)
{
    return std::make_shared<FakeFunction>(std::move(body), identity);
}

// Runs a call and gives back the text of the exception of type E it threw ("<no error>" if none).
template <class E = std::exception>
std::string ErrorOf(const std::function<void()>& call)
{
    try
    {
        call();
    }
    catch (const E& e)
    {
        return e.what();
    }
    return "<no error>";
}

// An engine that records what it is told and runs nothing.
class FakeEngine : public Engine
{
public:
    using Engine::OnEntityCreated;
    void OnEntityDestroyed(const UserdataPair& object) override { destroyed.push_back(object); }
    void OnEntityCreated(const UserdataPair& object) override { created.push_back(object); }
    void Shutdown() override { ClearSubscriptions(); }
    void Initialize(bool) override {}
    void SetModuleFolder(const std::string&) override {}
    std::string GetCurrentScriptSource() override { return {}; }
    ScriptValue RunChunk(const std::string&, const std::string&, const ErrorHandler&) override { return {}; }
    ScriptValue RunString(const std::string&, const ErrorHandler&) override { return {}; }
    bool CallGlobalFunction(const std::string&, const std::vector<ScriptValue>&) override { return true; }

    std::vector<UserdataPair> created;
    std::vector<UserdataPair> destroyed;
};
} // namespace kelvo::scripting::fakes
