// Script values to TOML value text and back.
#include "foundation/TomlText.h"

#include "foundation/Log.h"
#include "foundation/TomlValue.h"
#include "foundation/Utils.h"

#include <cstdio>
#include <sstream>
#include <stdexcept>

using kelvo::scripting::ScriptValue;
using kelvo::scripting::ScriptValueKind;

std::string FormatFloat(double value)
{
    int n = std::snprintf(nullptr, 0, "%f", value);
    std::string text(static_cast<size_t>(n > 0 ? n : 0), '\0');
    std::snprintf(text.data(), text.size() + 1, "%f", value);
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
        return TomlQuote(v.GetString());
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
        std::string out = "{";
        bool first = true;
        for (const auto& [key, item] : *v.GetMap())
        {
            if (key.Kind() != ScriptValueKind::String)
                throw std::runtime_error(std::string("TOML table keys must be texts, got '") +
                                         key.KindName() + "'");
            if (!HasTomlTextForm(item))
            {
                WarnSkipped(item);
                continue;
            }
            if (!first) out += ", ";
            out += TomlKey(key.GetString()) + " = " + ToText(item, depth + 1);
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

// Texts that begin with a value type's name read back as that type; fields the scan cannot fill stay 0.
ScriptValue FromText(const std::string& text)
{
    if (text.rfind("Vector2D", 0) == 0)
    {
        kelvo::structs::Vector2D v;
        std::sscanf(text.c_str(), "Vector2D(%f, %f)", &v.X, &v.Y);
        return ScriptValue::From(v);
    }
    if (text.rfind("Vector", 0) == 0)
    {
        kelvo::structs::Vector v;
        std::sscanf(text.c_str(), "Vector(%f, %f, %f)", &v.X, &v.Y, &v.Z);
        return ScriptValue::From(v);
    }
    if (text.rfind("Rotator", 0) == 0)
    {
        kelvo::structs::Rotator r;
        std::sscanf(text.c_str(), "Rotator(%f, %f, %f)", &r.Pitch, &r.Yaw, &r.Roll);
        return ScriptValue::From(r);
    }
    if (text.rfind("Color", 0) == 0)
    {
        kelvo::structs::Color c;
        std::sscanf(text.c_str(), "Color(%f, %f, %f, %f)", &c.R, &c.G, &c.B, &c.A);
        return ScriptValue::From(c);
    }
    return ScriptValue::String(text);
}

ScriptValue FromToml(const toml::value& t, int depth)
{
    if (depth > kMaxDepth) return ScriptValue::Nil();
    switch (t.type())
    {
    case toml::value_t::boolean:
        return ScriptValue::Boolean(t.as_boolean());
    case toml::value_t::integer:
        // Stored values are 32-bit on the script side of the format: keep the low 32 bits, signed.
        return ScriptValue::Integer(static_cast<int32_t>(static_cast<uint32_t>(t.as_integer())));
    case toml::value_t::floating:
        return ScriptValue::Number(static_cast<double>(static_cast<float>(t.as_floating())));
    case toml::value_t::string:
        return FromText(t.as_string().str);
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
        std::istringstream stream(text);
        const toml::value root = toml::parse(stream, sourceName);
        for (const auto& [key, item] : root.as_table())
            out[key] = TomlToScriptValue(item);
        return true;
    }
    catch (const std::exception& e)
    {
        error = e.what();
        return false;
    }
}
