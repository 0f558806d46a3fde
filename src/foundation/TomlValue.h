// The conversion from a parsed TOML value to a script value. Includes the TOML library: include this
// only from .cpp files.
#pragma once

#include "scripting/ScriptValue.h"

#include <toml.hpp>

// booleans, integers (all 64 bits), floats (as doubles), texts (a text that is exactly the written
// form of a value type, such as "Vector(1.000000, 2.000000, 3.000000)", reads as that type), arrays
// and tables; dates and times become nil.
kelvo::scripting::ScriptValue TomlToScriptValue(const toml::value& value);
