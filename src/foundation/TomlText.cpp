// Script values to TOML value text and back.
#include "foundation/TomlText.h"

#include "foundation/Log.h"
#include "foundation/TomlRead.h"
#include "foundation/TomlValue.h"
#include "foundation/Utils.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <locale.h>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <utility>
#include <vector>

using kelvo::scripting::ScriptValue;
using kelvo::scripting::ScriptValueKind;

std::string FormatFloat(double value)
{
    // The shortest text that reads back as the same double; TOML needs a dot or an exponent to
    // tell a float from an integer ("100" -> "100.0").
    char buffer[64];
    const auto result = std::to_chars(buffer, buffer + sizeof(buffer), value);
    std::string text(buffer, result.ptr);
    if (!std::isfinite(value))
        return std::isnan(value) ? "nan" : (value < 0 ? "-inf" : "inf");
    if (text.find_first_of(".e") == std::string::npos) text += ".0";
    return text;
}

bool EndsWithToml(std::string_view text)
{
    return text.size() >= 5 && text.substr(text.size() - 5) == ".toml";
}

bool HasTomlTextForm(const ScriptValue& value)
{
    switch (value.Kind())
    {
    case ScriptValueKind::Boolean:
    case ScriptValueKind::Integer:
    case ScriptValueKind::Number:
    case ScriptValueKind::String:
    case ScriptValueKind::Array:
    case ScriptValueKind::Map:
    case ScriptValueKind::Vector:
    case ScriptValueKind::Rotator:
    case ScriptValueKind::Color:
    case ScriptValueKind::Vector2D:
        return true;
    default:
        return false;
    }
}

namespace
{
constexpr int kMaxDepth = 64;

void WarnSkipped(const ScriptValue& value)
{
    Log(KelvoLog::Warning, "A value of kind '%s' has no TOML text form and was left out.", value.KindName());
}

// Defined with the reading of value types below, whose test it shares.
std::string TextToToml(const std::string& text);

std::string ToText(const ScriptValue& v, int depth)
{
    if (depth > kMaxDepth) throw std::runtime_error("value nests too deeply to be written as TOML");
    switch (v.Kind())
    {
    case ScriptValueKind::Boolean:
        return v.GetBoolean() ? "true" : "false";
    case ScriptValueKind::Integer:
        return std::to_string(v.GetInteger());
    case ScriptValueKind::Number:
        return FormatFloat(v.GetNumber());
    case ScriptValueKind::String:
        return TextToToml(v.GetString());
    case ScriptValueKind::Array:
    {
        std::string out = "[";
        bool first = true;
        for (const ScriptValue& item : *v.GetArray())
        {
            if (!HasTomlTextForm(item))
            {
                WarnSkipped(item);
                continue;
            }
            if (!first) out += ", ";
            out += ToText(item, depth + 1);
            first = false;
        }
        return out + "]";
    }
    case ScriptValueKind::Map:
    {
        // Written in the order of their keys: a table keeps no order, and the order of its hash
        // (which depends on how it was filled) would make the same value read back and saved again
        // come out as another text.
        std::vector<std::pair<const std::string*, const ScriptValue*>> entries;
        entries.reserve(v.GetMap()->size());
        for (const auto& [key, item] : *v.GetMap())
        {
            if (key.Kind() != ScriptValueKind::String)
                throw std::runtime_error(std::string("TOML table keys must be texts, got '") +
                                         key.KindName() + "'");
            entries.emplace_back(&key.GetString(), &item);
        }
        std::sort(entries.begin(), entries.end(), [](const auto& a, const auto& b) { return *a.first < *b.first; });
        std::string out = "{";
        bool first = true;
        for (const auto& [key, item] : entries)
        {
            if (!HasTomlTextForm(*item))
            {
                WarnSkipped(*item);
                continue;
            }
            if (!first) out += ", ";
            out += TomlKey(*key) + " = " + ToText(*item, depth + 1);
            first = false;
        }
        return out + "}";
    }
    case ScriptValueKind::Vector:
        return '"' + kelvo::structs::ToString(v.GetVector()) + '"';
    case ScriptValueKind::Rotator:
        return '"' + kelvo::structs::ToString(v.GetRotator()) + '"';
    case ScriptValueKind::Color:
        return '"' + kelvo::structs::ToString(v.GetColor()) + '"';
    case ScriptValueKind::Vector2D:
        return '"' + kelvo::structs::ToString(v.GetVector2D()) + '"';
    default:
        return {};
    }
}

// Reads "<name>(n, n, ...)" with exactly N numbers as the C library's scanning reads the format
// "<name>(%f, %f, ...)": the name and the parenthesis exactly, blanks before each number and after
// each comma skipped, each number in any form "%f" takes (a sign, with or without decimals, an
// exponent, hex, inf, nan). False unless that is the whole text, so the forms the program writes
// and those written by hand ("Vector(100, 200, 300)") read as the value, and nothing else does.
template <size_t N>
bool ReadValueType(const std::string& text, std::string_view name, float (&out)[N])
{
    static const locale_t c_locale = newlocale(LC_ALL_MASK, "C", static_cast<locale_t>(nullptr));
    const auto blank = [](char c) { return c == ' ' || (c >= '\t' && c <= '\r'); };
    if (text.size() < name.size() + 2 || std::string_view(text).substr(0, name.size()) != name || text[name.size()] != '(')
        return false;
    size_t at = name.size() + 1;
    for (size_t i = 0; i < N; ++i)
    {
        if (i > 0)
        {
            if (text[at] != ',')
                return false;
            ++at;
            while (blank(text[at]))
                ++at;
        }
        // The text's own terminating NUL ends every scan; a NUL inside the text ends it early.
        const char* begin = text.c_str() + at;
        char* end = nullptr;
        out[i] = strtof_l(begin, &end, c_locale);
        if (end == begin)
            return false;
        at += static_cast<size_t>(end - begin);
    }
    return text[at] == ')' && at + 1 == text.size();
}

// The value a text stands for when it is wholly a value type's form; nothing for any other text
// ("Colorful", "Vector of the day", a form with more after it). The one test of which texts read
// as values: the reader converts by it, and the writer keeps the texts it matches from converting.
std::optional<ScriptValue> ValueTypeFromText(const std::string& text)
{
    if (float f[2]; ReadValueType(text, "Vector2D", f))
        return ScriptValue::From(kelvo::structs::Vector2D{f[0], f[1]});
    if (float f[3]; ReadValueType(text, "Vector", f))
        return ScriptValue::From(kelvo::structs::Vector{f[0], f[1], f[2]});
    if (float f[3]; ReadValueType(text, "Rotator", f))
        return ScriptValue::From(kelvo::structs::Rotator{f[0], f[1], f[2]});
    if (float f[4]; ReadValueType(text, "Color", f))
        return ScriptValue::From(kelvo::structs::Color{f[0], f[1], f[2], f[3]});
    return std::nullopt;
}

// Whether the text can stand between single quotes: a literal string holds no quote of its own
// and no control character but the tab.
bool FitsLiteralString(const std::string& text)
{
    return std::none_of(text.begin(), text.end(), [](char c) { return c == '\'' || IsTomlControl(c); });
}

// Whether the text can stand in a multi-line literal string: no quote, and no control character but
// the tab and line breaks (a carriage return only before a line feed, as the reader keeps "\r\n").
bool FitsMultiLineLiteralString(const std::string& text)
{
    for (size_t i = 0; i < text.size(); ++i)
    {
        const char c = text[i];
        const bool lineBreak = c == '\n' || (c == '\r' && i + 1 < text.size() && text[i + 1] == '\n');
        if (c == '\'' || (IsTomlControl(c) && !lineBreak))
            return false;
    }
    return true;
}

// Whether a text can be written so that it reads back as a text. One wholly in a value type's form
// is written as a literal string, since only basic strings convert (people write the forms by hand
// between double quotes): a single-line one, or a multi-line one for a form with line breaks
// between its numbers. Only a form with another control character there (a vertical tab, a form
// feed, a lone carriage return) fits neither, and a basic string would read back as the value.
bool WritableAsText(const std::string& text)
{
    // The form's test looks at the first bytes only; a long text is scanned only when it is a form.
    return !ValueTypeFromText(text) || FitsMultiLineLiteralString(text);
}

// A text as TOML: a basic string, escaped, unless it would read back as a value. A value type's
// form starts with its name, so the line break that a multi-line string drops right after its
// opening quotes is never the text's own.
std::string TextToToml(const std::string& text)
{
    if (!ValueTypeFromText(text))
        return TomlQuote(text);
    if (FitsLiteralString(text))
        return '\'' + text + '\'';
    if (!FitsMultiLineLiteralString(text))
        throw std::runtime_error(
            "a text in a value type's form with a control character cannot be written as a text");
    return "'''" + text + "'''";
}

// A basic string wholly in a value type's form reads as that value; a literal string is always the
// text it holds.
ScriptValue FromTomlString(const toml::string& string)
{
    if (string.kind == toml::string_t::basic)
        if (std::optional<ScriptValue> value = ValueTypeFromText(string.str))
            return *std::move(value);
    return ScriptValue::String(string.str);
}

ScriptValue FromToml(const toml::value& t, int depth)
{
    // Cutting the value short would lose what lies deeper: it is refused whole.
    if (depth > kMaxDepth) throw std::runtime_error("nests deeper than a script value may (64 levels)");
    switch (t.type())
    {
    case toml::value_t::boolean:
        return ScriptValue::Boolean(t.as_boolean());
    case toml::value_t::integer:
        return ScriptValue::Integer(static_cast<std::int64_t>(t.as_integer()));
    case toml::value_t::floating:
        return ScriptValue::Number(static_cast<double>(t.as_floating()));
    case toml::value_t::string:
        return FromTomlString(t.as_string());
    case toml::value_t::array:
    {
        ScriptValue out = ScriptValue::NewArray();
        for (const toml::value& item : t.as_array())
            out.GetArray()->push_back(FromToml(item, depth + 1));
        return out;
    }
    case toml::value_t::table:
    {
        ScriptValue out = ScriptValue::NewMap();
        for (const auto& [key, item] : t.as_table())
            kelvo::scripting::MapInsert(*out.GetMap(), key, FromToml(item, depth + 1));
        return out;
    }
    default:
        return ScriptValue::Nil();
    }
}
} // namespace

namespace
{
std::string WhyNotStorableAt(const ScriptValue& v, int depth)
{
    if (depth > kMaxDepth) return "a value nested deeper than 64 levels";
    switch (v.Kind())
    {
    case ScriptValueKind::String:
        if (!IsValidUtf8(v.GetString())) return "text that is not valid UTF-8";
        if (!WritableAsText(v.GetString()))
            return "a text in the form of a Vector, Rotator, Color or Vector2D with a control character "
                   "in it";
        return {};
    case ScriptValueKind::Array:
        for (const ScriptValue& item : *v.GetArray())
        {
            // A nil element is a hole: writing the rest would move later elements down.
            if (item.IsNil()) return "an array with holes";
            if (std::string why = WhyNotStorableAt(item, depth + 1); !why.empty()) return why;
        }
        return {};
    case ScriptValueKind::Map:
        for (const auto& [key, item] : *v.GetMap())
        {
            if (key.Kind() != ScriptValueKind::String) return "a table whose keys are not all texts";
            if (!IsValidUtf8(key.GetString())) return "text that is not valid UTF-8";
            if (std::string why = WhyNotStorableAt(item, depth + 1); !why.empty()) return why;
        }
        return {};
    default:
        if (HasTomlTextForm(v)) return {};
        return std::string("a value of kind '") + v.KindName() + "'";
    }
}
} // namespace

std::string WhyNotStorable(const ScriptValue& value)
{
    // A stored value comes back inside the table of its file's keys, one level down, as
    // ParseTomlScriptValues reads it: it must fit there.
    return WhyNotStorableAt(value, 1);
}

std::string ScriptValueToTomlText(const ScriptValue& value)
{
    return ToText(value, 0);
}

ScriptValue TomlToScriptValue(const toml::value& value)
{
    return FromToml(value, 0);
}

bool ParseTomlScriptValues(const std::string& text, const std::string& sourceName,
                           std::map<std::string, ScriptValue>& out, std::string& error)
{
    try
    {
        const toml::value root = ParseTomlText(text, sourceName);
        std::map<std::string, ScriptValue> read;
        for (const auto& [key, item] : root.as_table())
        {
            // The document's keys reach scripts as one table: its values start a level down.
            try
            {
                read[key] = FromToml(item, 1);
            }
            catch (const std::runtime_error& e)
            {
                throw std::runtime_error("[error] the value of '" + key + "' in " + sourceName + " " + e.what());
            }
        }
        for (auto& [key, value] : read)
            out[key] = std::move(value);
        return true;
    }
    catch (const std::exception& e)
    {
        error = e.what();
        return false;
    }
}
