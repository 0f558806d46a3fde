// The conversion from a parsed TOML value to a script value. Includes the TOML library: include this
// only from .cpp files.
#pragma once

#include "scripting/ScriptValue.h"

#include <toml.hpp>

// booleans, integers (low 32 bits, signed), floats (rounded to single precision), texts (those that
// begin with "Vector2D", "Vector", "Rotator" or "Color" are read as that value type), arrays and
// tables; dates and times become nil.
kelvo::scripting::ScriptValue TomlToScriptValue(const toml::value& value);
