// TOML text forms of script values: how persistent data and map custom data are written and read.
// Texts are escaped and keys that are not bare are quoted, so every written line reads back.
#pragma once

#include <map>
#include <string>
#include <string_view>

namespace kelvo::scripting
{
class ScriptValue;
}

// The shortest TOML float text that reads back as the same double ("0.1", "1e-07", "100.0"); inf
// and nan come out as TOML's own words.
std::string FormatFloat(double value);
// At least five characters ending in ".toml".
bool EndsWithToml(std::string_view text);

// Whether the value has a text form at all (nil, userdata, opaque pointers, functions and deferred
// entities have none). A writer skips such a value with a warning instead of writing an empty value.
bool HasTomlTextForm(const kelvo::scripting::ScriptValue& value);
// The value as TOML value text: true/false, integers, FormatFloat numbers, quoted escaped texts, [a, b],
// {key = value}, and quoted "Vector(%f, %f, %f)"-style texts for the value types. A text that would
// read back as a value type ("Vector(4, 5, 6)") is written as a literal string ('Vector(4, 5, 6)'),
// which reads back as the text. A value without a text form gives an empty text; inside an array or
// a map such an element is left out with a warning. Throws std::runtime_error for a map key that is
// not a text, for nesting deeper than 64 levels and for a text in a value type's form that holds a
// control character (no literal string can hold it; WhyNotStorable names it).
std::string ScriptValueToTomlText(const kelvo::scripting::ScriptValue& value);

// Why the value would not read back as it is after a write and a read (a text that is not valid
// UTF-8, a text in a value type's form with a control character in it, an array with holes, a
// table with keys that are not texts, a value without a text form, nesting deeper than 64 levels
// with the table of the file's keys as the first); empty when it would.
std::string WhyNotStorable(const kelvo::scripting::ScriptValue& value);

// Reads the top-level keys of a TOML document into script values (see TomlToScriptValue in
// foundation/TomlValue.h for the rules). False with the parser's message in error when it does not
// parse or a value nests deeper than a script value may (the document's table being the first level).
bool ParseTomlScriptValues(const std::string& text, const std::string& sourceName,
                           std::map<std::string, kelvo::scripting::ScriptValue>& out, std::string& error);
