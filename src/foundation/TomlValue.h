// The conversion from a parsed TOML value to a script value. Includes the TOML library: include this
// only from .cpp files.
#pragma once

#include "scripting/ScriptValue.h"

#include <toml.hpp>

// booleans, integers (all 64 bits), floats (as doubles), texts (a basic string that is wholly a value
// type's form, as written ("Vector(1.000000, 2.000000, 3.000000)") or by hand ("Vector(100, 200, 300)"),
// reads as that type; a literal string ('Vector(1, 2, 3)') is always a text), arrays and tables;
// dates and times become nil. A value nested deeper than a script value may be (64 levels) throws
// std::runtime_error rather than losing its deeper parts.
kelvo::scripting::ScriptValue TomlToScriptValue(const toml::value& value);
