// SPackage: the native object through which a package's scripts reach their own package and the
// other packages (class "Package_S"): file lists, Require, logging, calls between packages,
// exports and persistent data.
#pragma once

#include "scripting/ScriptValue.h"

#include <optional>
#include <string>
#include <vector>

class KelvoPackage;

namespace kelvo::scripting
{
template <class S>
class Class;
}

struct SPackage
{
    // Registers "Package_S" with its natives, and the free functions "__Warning" and "__Verbose",
    // in the package's engine.
    explicit SPackage(KelvoPackage* package);

    std::vector<std::string> GetFiles(std::optional<std::string> path, std::optional<std::string> extension);
    std::vector<std::string> GetDirectories(std::optional<std::string> path);
    std::string GetName();
    std::string GetPath();
    kelvo::scripting::ScriptValue Require(const std::string& file);
    void RequirePackage(const std::string& name);
    void Log(const std::string& text);
    void Warn(const std::string& text);
    void Error(const std::string& text);
    kelvo::scripting::ScriptValue Call(const std::string& package, const std::string& function,
                                       kelvo::scripting::ScriptVariadicArray<kelvo::scripting::ScriptValue> rest);
    void Export(const std::string& name, const kelvo::scripting::ScriptFunctionRef& function);
    void SetPersistentData_I(const std::string& key, kelvo::scripting::ScriptValue value);
    kelvo::scripting::ScriptMap GetPersistentData_I();

    KelvoPackage* package;
    kelvo::scripting::Class<SPackage>* cls;
};
