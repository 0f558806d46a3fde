// Small native classes and functions for driving a LuaEngine in tests without the entity layer.
#pragma once

#include "scripting/Engine.h"
#include "scripting/lua/LuaEngine.h"

#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace kelvo::test
{
using namespace kelvo::scripting;

// Wraps a std::function as a bound function: Call hands the argument vector to the body unchanged
// and returns its result, so any check on the number or kind of arguments must happen inside the
// body.
class LambdaFunction final : public IFunction
{
public:
    using Body = std::function<ScriptValue(const std::vector<ScriptValue>&)>;
    LambdaFunction(std::string name, Body body, bool isStatic = false)
        : name_(std::move(name)), body_(std::move(body)), static_(isStatic)
    {
    }
    const std::string& GetName() const override { return name_; }
    ScriptValue Call(const std::vector<ScriptValue>& args) override { return body_(args); }
    bool IsReserved() const override { return false; }
    // The count is always 0 whatever the body reads, and the function always reports itself as a
    // class member.
    int GetParameterCount() const override { return 0; }
    bool IsClassMember() const override { return true; }
    bool IsStatic() const override { return static_; }

private:
    std::string name_;
    Body body_;
    bool static_;
};

class LambdaProperty final : public IProperty
{
public:
    LambdaProperty(std::string name, bool writable) : name_(std::move(name)), writable_(writable) {}
    // The object argument is ignored, so every object of the class reads and writes the one public
    // value, which starts as Integer(7).
    ScriptValue Get(const ScriptValue&) override { return value; }
    void Set(const ScriptValue&, const ScriptValue& v) override
    {
        // A read-only property throws before assigning, so a refused write leaves value as it was.
        if (!writable_)
            throw std::invalid_argument("This property cannot be written to");
        value = v;
    }
    const std::string& GetName() const override { return name_; }
    ScriptValue value = ScriptValue::Integer(7);

private:
    std::string name_;
    bool writable_;
};

// A class with hand-made bindings; counts how often a state released one of its objects.
class FakeClass final : public IClass
{
public:
    FakeClass(std::string name, std::uint64_t id, bool constructible = true)
        : name_(std::move(name)), id_(id), constructible_(constructible)
    {
    }
    const std::string& GetName() const override { return name_; }
    std::uint64_t GetTypeHash() const override { return id_; }
    FunctionList& GetFunctions() override { return functions_; }
    FunctionList& GetStaticFunctions() override { return statics_; }
    PropertyList& GetProperties() override { return properties_; }
    StaticValueList& GetStaticValues() override { return values_; }
    EventSubscriberMap& GetEventSubscribers() override { return subscribers_; }
    DeprecatedEventMap& GetDeprecatedEvents() override { return deprecated_; }
    bool HasConstructor() const override { return constructible_; }
    // Frees nothing and only records the pointer, so a test can count how often and with which
    // objects a state released instances.
    void ReleaseInstance(void* object) override { released.push_back(object); }
    bool CallEvent(const EventName&, ScriptArguments) override { return true; }
    bool CallEntityEvent(const EventName&, const void*, ScriptArguments) override { return true; }

    void AddMethod(const std::string& name, LambdaFunction::Body body)
    {
        functions_.push_back(std::make_unique<LambdaFunction>(name, std::move(body)));
    }
    void AddStatic(const std::string& name, LambdaFunction::Body body)
    {
        statics_.push_back(std::make_unique<LambdaFunction>(name, std::move(body), true));
    }
    // The property lives on the heap under the unique_ptr in properties_, so the returned pointer
    // stays valid while this FakeClass exists, even if the list grows.
    LambdaProperty* AddProperty(const std::string& name, bool writable)
    {
        auto p = std::make_unique<LambdaProperty>(name, writable);
        auto* raw = p.get();
        properties_.push_back(std::move(p));
        return raw;
    }

    std::vector<void*> released;

private:
    std::string name_;
    std::uint64_t id_;
    bool constructible_;
    FunctionList functions_, statics_;
    PropertyList properties_;
    StaticValueList values_;
    EventSubscriberMap subscribers_;
    DeprecatedEventMap deprecated_;
};

// An engine whose run errors are collected instead of logged.
struct TestEngine
{
    std::unique_ptr<lua::LuaEngine> engine = std::make_unique<lua::LuaEngine>();
    std::vector<std::string> errors;

    // The engine's root namespace takes ownership; the reference stays valid as long as the engine
    // keeps the class in that list.
    FakeClass& AddClass(const std::string& name, std::uint64_t id, bool constructible = true)
    {
        auto cls = std::make_unique<FakeClass>(name, id, constructible);
        auto* raw = cls.get();
        engine->GetRootNamespace().classes.push_back(std::move(cls));
        return *raw;
    }
    // Initializes the engine, then defines the value-type names as empty tables so marshalling can
    // compare argument metatables against them.
    void Start(bool isServer = true)
    {
        engine->Initialize(isServer);
        // The value-type globals the default library defines; enough for marshalling.
        Run("Vector = {} Rotator = {} Color = {} Vector2D = {}", "INTERNAL - test types");
    }
    ScriptValue Run(const std::string& code, const std::string& chunk = "test.lua")
    {
        // Load and run errors go into errors through the callback instead of being logged; the
        // result is whatever RunChunk returns for the chunk.
        return engine->RunChunk(code, chunk, [this](const ScriptLoadError& e) { errors.push_back(e.GetMessage()); });
    }
    // Gives an empty string when no error has been recorded, so a test can print it without a
    // check.
    std::string LastError() const { return errors.empty() ? std::string() : errors.back(); }
};
} // namespace kelvo::test
