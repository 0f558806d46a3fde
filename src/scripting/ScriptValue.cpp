// ScriptValue equality, hashing, kind names, table conversions and the number rules.
#include "scripting/ScriptValue.h"

#include <cmath>
#include <cstring>
#include <limits>
#include <stdexcept>

namespace kelvo::scripting
{
namespace
{
// The offset basis and prime of 64-bit FNV-1a, which every hash in this file is built on.
constexpr std::uint64_t kFnvOffset = 0xcbf29ce484222325ull;
constexpr std::uint64_t kFnvPrime = 0x100000001b3ull;

// Folds each byte into h by XOR and then multiplies by the prime. Passing an earlier result as h
// continues one hash over more bytes; an empty run returns h unchanged.
std::uint64_t Fnv1a(const void* data, std::size_t size, std::uint64_t h = kFnvOffset)
{
    const auto* bytes = static_cast<const unsigned char*>(data);
    for (std::size_t i = 0; i < size; ++i)
    {
        h ^= bytes[i];
        h *= kFnvPrime;
    }
    return h;
}

// Little-endian byte images, so hashes do not depend on the host's byte order.
std::uint64_t HashU64(std::uint64_t v)
{
    unsigned char b[8];
    for (int i = 0; i < 8; ++i)
        b[i] = static_cast<unsigned char>(v >> (8 * i));
    return Fnv1a(b, 8);
}

// Same little-endian image as HashU64 but four bytes wide, for float bits and deferred entity ids.
std::uint64_t HashU32(std::uint32_t v)
{
    unsigned char b[4];
    for (int i = 0; i < 4; ++i)
        b[i] = static_cast<unsigned char>(v >> (8 * i));
    return Fnv1a(b, 4);
}

std::uint64_t HashFloat(float f)
{
    if (f == 0.0f)
        f = 0.0f; // both zeros hash alike
    std::uint32_t bits;
    std::memcpy(&bits, &f, sizeof bits);
    return HashU32(bits);
}

// Hashes the address itself, so containers, functions and opaque values hash by identity, matching
// how Equals compares them.
std::uint64_t HashPointer(const void* p)
{
    return HashU64(static_cast<std::uint64_t>(reinterpret_cast<std::uintptr_t>(p)));
}

// Indexed by the kind number, so the order follows ScriptValueKind. Integer and Number both read
// "number". None (0xFF) falls past the fifteen entries and gets "unknown" from the bounds check
// below.
const char* const kKindNames[] = {"boolean", "number", "number", "string",   "userdata", "array",    "map",
                                  "nil",     "opaque", "function", "Vector", "Rotator",  "Color",    "Vector2D",
                                  "EntityDeferred"};

// Only Array and Map recurse, through both keys and values. Reaching depth kMaxShareDepth counts
// as containing a function, so an array nested 64 deep holds nothing but still returns true, and a
// value that contains itself ends instead of recursing forever. A null list or map pointer counts
// as empty.
bool ContainsFunctionAt(const ScriptValue& v, int depth)
{
    switch (v.Kind())
    {
    case ScriptValueKind::Function:
        return true;
    case ScriptValueKind::Array:
        if (depth >= kMaxShareDepth)
            return true;
        if (const auto& list = v.GetArray())
            for (const auto& e : *list)
                if (ContainsFunctionAt(e, depth + 1))
                    return true;
        return false;
    case ScriptValueKind::Map:
        if (depth >= kMaxShareDepth)
            return true;
        if (const auto& map = v.GetMap())
            for (const auto& [key, value] : *map)
                if (ContainsFunctionAt(key, depth + 1) || ContainsFunctionAt(value, depth + 1))
                    return true;
        return false;
    default:
        return false;
    }
}
} // namespace

const char* GetScriptValueKindName(std::uint8_t kind)
{
    return kind < std::size(kKindNames) ? kKindNames[kind] : "unknown";
}

// One static instance serves as the default args of As, so the reference it returns stays valid
// for the whole program.
const std::vector<ScriptValue>& ScriptValue::EmptyList()
{
    static const std::vector<ScriptValue> empty;
    return empty;
}

// Two values whose copy failed midway are equal only to each other.
bool ScriptValue::Equals(const ScriptValue& other) const noexcept
{
    if (payload_.valueless_by_exception() || other.payload_.valueless_by_exception())
        return payload_.valueless_by_exception() && other.payload_.valueless_by_exception();
    // Values of different kinds are never equal: Integer 1 and Number 1.0 differ, and Hash may
    // give them different results.
    if (payload_.index() != other.payload_.index())
        return false;
    switch (Kind())
    {
    case ScriptValueKind::Boolean:
        return GetBoolean() == other.GetBoolean();
    case ScriptValueKind::Integer:
        return GetInteger() == other.GetInteger();
    case ScriptValueKind::Number:
        return GetNumber() == other.GetNumber(); // IEEE: NaN unequal, +0 == -0
    case ScriptValueKind::String:
        return GetString() == other.GetString();
    case ScriptValueKind::Userdata:
        return GetUserdata() == other.GetUserdata();
    // Arrays, maps and functions compare their shared pointers, not their contents. Two arrays
    // with the same elements are unequal unless they are one list.
    case ScriptValueKind::Array:
        return GetArray() == other.GetArray();
    case ScriptValueKind::Map:
        return GetMap() == other.GetMap();
    case ScriptValueKind::Nil:
        return true;
    case ScriptValueKind::Opaque:
        return GetOpaque() == other.GetOpaque();
    case ScriptValueKind::Function:
        return GetFunction() == other.GetFunction();
    case ScriptValueKind::Vector:
        return GetVector() == other.GetVector();
    case ScriptValueKind::Rotator:
        return GetRotator() == other.GetRotator();
    case ScriptValueKind::Color:
        return GetColor() == other.GetColor();
    case ScriptValueKind::Vector2D:
        return GetVector2D() == other.GetVector2D();
    case ScriptValueKind::EntityDeferred:
        return GetDeferredEntity() == other.GetDeferredEntity();
    case ScriptValueKind::None:
        break;
    }
    return false;
}

// ScriptMap relies on this agreeing with Equals: values that compare equal must hash alike. Each
// case hashes only what Equals compares.
std::uint64_t ScriptValue::Hash() const noexcept
{
    switch (Kind())
    {
    case ScriptValueKind::Boolean:
    {
        const unsigned char b = GetBoolean() ? 1 : 0;
        return Fnv1a(&b, 1);
    }
    case ScriptValueKind::Integer:
        return HashU64(static_cast<std::uint64_t>(GetInteger()));
    case ScriptValueKind::Number:
    {
        double d = GetNumber();
        // The assignment maps -0.0 to +0.0, because Equals treats them as equal and their bit
        // patterns differ.
        if (d == 0.0)
            d = 0.0;
        std::uint64_t bits;
        std::memcpy(&bits, &d, sizeof bits);
        return HashU64(bits);
    }
    case ScriptValueKind::String:
        return Fnv1a(GetString().data(), GetString().size());
    case ScriptValueKind::Userdata:
        // The dense key is left out, as it is in UserdataPair's ==, since it follows from the type
        // and address.
        return HashPointer(GetUserdata().pointer) ^ HashU64(GetUserdata().typeId);
    case ScriptValueKind::Array:
        return HashPointer(GetArray().get());
    case ScriptValueKind::Map:
        return HashPointer(GetMap().get());
    case ScriptValueKind::Nil:
        // Every Nil equals every other Nil, so all of them share one fixed hash.
        return 1729;
    case ScriptValueKind::Opaque:
        return HashPointer(GetOpaque());
    case ScriptValueKind::Function:
        return HashPointer(GetFunction().get());
    case ScriptValueKind::Vector:
    {
        const auto& v = GetVector();
        // Hashes the product of the components, so equal vectors hash alike. Vectors with the same
        // product also collide, for example (1,2,3) and (3,2,1), and Equals then tells them apart.
        return HashFloat((v.Y * v.X) * v.Z);
    }
    case ScriptValueKind::Rotator:
    {
        const auto& r = GetRotator();
        return HashFloat((r.Yaw * r.Pitch) * r.Roll);
    }
    case ScriptValueKind::Color:
    {
        const auto& c = GetColor();
        return HashFloat(((c.G * c.R) * c.B) * c.A);
    }
    case ScriptValueKind::Vector2D:
    {
        const auto& v = GetVector2D();
        return HashFloat(v.Y * v.X);
    }
    case ScriptValueKind::EntityDeferred:
        return HashU32(static_cast<std::uint32_t>(GetDeferredEntity()));
    case ScriptValueKind::None:
        break;
    }
    return 0;
}

std::size_t ScriptValueHash::operator()(const ScriptValue& v) const noexcept
{
    return static_cast<std::size_t>(v.Hash());
}

bool ScriptValueEqual::operator()(const ScriptValue& a, const ScriptValue& b) const noexcept
{
    return a.Equals(b);
}

// An Array becomes String keys from "0": [a, b] gives {"0": a, "1": b}. A Map is copied entry by
// entry, which shares nested containers. Any other kind throws, so no return is needed after the
// call.
ScriptMap ScriptValue::ToMap(std::int32_t position) const
{
    ScriptMap out;
    if (Kind() == ScriptValueKind::Array)
    {
        const ScriptArray& list = *GetArray();
        out.reserve(list.size());
        for (std::size_t i = 0; i < list.size(); ++i)
            out.emplace(String(std::to_string(i)), list[i]);
        return out;
    }
    if (Kind() == ScriptValueKind::Map)
        return *GetMap();
    ThrowConversionError("table", *this, position);
}

// Every value and every key must be a String. The first entry that is not aborts the whole
// conversion with one error at the caller's position, whichever entry failed.
std::unordered_map<std::string, std::string> ScriptValue::ToStringMap(std::int32_t position) const
{
    std::unordered_map<std::string, std::string> out;
    if (Kind() == ScriptValueKind::Array)
    {
        const ScriptArray& list = *GetArray();
        out.reserve(list.size());
        for (std::size_t i = 0; i < list.size(); ++i)
            out.emplace(std::to_string(i), ScriptConverter<std::string>::Ref(list[i], position));
        return out;
    }
    if (Kind() == ScriptValueKind::Map)
    {
        const ScriptMap& map = *GetMap();
        out.reserve(map.size());
        for (const auto& [key, value] : map)
        {
            // The value is read before the key, so a bad value is the error reported first.
            const std::string& text = ScriptConverter<std::string>::Ref(value, position);
            out.emplace(ScriptConverter<std::string>::Ref(key, position), text);
        }
        return out;
    }
    ThrowConversionError("table", *this, position);
}

bool ContainsFunction(const ScriptValue& v)
{
    return ContainsFunctionAt(v, 0);
}

std::string OrdinalPosition(std::int32_t position)
{
    std::string out = std::to_string(position);
    switch (position)
    {
    case 1:
        out += "st";
        break;
    case 2:
        out += "nd";
        break;
    case 3:
        out += "rd";
        break;
    default:
        out += "th";
        break;
    }
    return out;
}

// For word "number", a String value and position 2 the text is "Expected 'number', got 'string' in
// the 2nd parameter."
void ThrowConversionError(const char* word, const ScriptValue& value, std::int32_t position)
{
    std::string text = "Expected '";
    text += word;
    text += "', got '";
    text += value.KindName();
    text += "' in the ";
    text += OrdinalPosition(position);
    text += " parameter.";
    throw std::runtime_error(text);
}

// The lower bound is open at -2147483649, so -2147483648.7 truncates to INT32_MIN inside the
// range. 3e9 and NaN both fail the test and also give INT32_MIN.
std::int32_t DoubleToInt32(double d)
{
    // Outside the signed 32-bit range (or NaN) the result is the lowest value, as the hardware
    // conversion gives; inside it, truncation toward zero is exact.
    if (!(d > -2147483649.0 && d < 2147483648.0))
        return std::numeric_limits<std::int32_t>::min();
    return static_cast<std::int32_t>(d);
}

// The lower bound is inclusive because -2^63 is exactly a double and converts exactly. 1e19 or NaN
// gives INT64_MIN.
std::int64_t DoubleToInt64(double d)
{
    if (!(d >= -9223372036854775808.0 && d < 9223372036854775808.0))
        return std::numeric_limits<std::int64_t>::min();
    return static_cast<std::int64_t>(d);
}

float DoubleToFloat(double d)
{
    // Round to nearest like the hardware; values beyond the float range become infinities
    // (a plain cast of such a value is undefined).
    constexpr double kOverflow = 0x1.ffffffp+127; // FLT_MAX plus half an ulp rounds to infinity
    // Tested first because NaN fails every comparison below. The result is always the quiet NaN.
    if (std::isnan(d))
        return std::numeric_limits<float>::quiet_NaN();
    if (d >= kOverflow)
        return std::numeric_limits<float>::infinity();
    if (d <= -kOverflow)
        return -std::numeric_limits<float>::infinity();
    // Values between FLT_MAX and kOverflow would round down to FLT_MAX, so they are clamped to it
    // explicitly rather than cast.
    if (d > static_cast<double>(std::numeric_limits<float>::max()))
        return std::numeric_limits<float>::max();
    if (d < -static_cast<double>(std::numeric_limits<float>::max()))
        return -std::numeric_limits<float>::max();
    return static_cast<float>(d);
}

// An Integer keeps its low 32 bits, so 4294967297 gives 1. A Number saturates to INT32_MIN when it
// is out of range. Any other kind throws with the word "number".
std::int32_t ScriptNumberToInt32(const ScriptValue& v, std::int32_t position)
{
    switch (v.Kind())
    {
    case ScriptValueKind::Integer:
        return NumberRules<std::int32_t>::FromInteger(v.GetInteger());
    case ScriptValueKind::Number:
        return NumberRules<std::int32_t>::FromNumber(v.GetNumber());
    default:
        ThrowConversionError("number", v, position);
    }
}

// An Integer keeps its low 32 bits, so -1 gives 4294967295. A Number truncates to 64 bits first
// and then keeps the low 32: -1.0 gives 4294967295, and 5e9 gives 705032704.
std::uint32_t ScriptNumberToUInt32(const ScriptValue& v, std::int32_t position)
{
    switch (v.Kind())
    {
    case ScriptValueKind::Integer:
        return NumberRules<std::uint32_t>::FromInteger(v.GetInteger());
    case ScriptValueKind::Number:
        return NumberRules<std::uint32_t>::FromNumber(v.GetNumber());
    default:
        ThrowConversionError("number", v, position);
    }
}

// The error names the word "unknown", not "number". An Integer keeps its low 8 bits, so 300 gives
// 44. A Number goes through the 32-bit rule and keeps its low byte: 256.7 gives 0, as does any
// value out of the int32 range.
std::uint8_t ScriptNumberToUInt8(const ScriptValue& v, std::int32_t position)
{
    switch (v.Kind())
    {
    case ScriptValueKind::Integer:
        return NumberRules<std::uint8_t>::FromInteger(v.GetInteger());
    case ScriptValueKind::Number:
        return NumberRules<std::uint8_t>::FromNumber(v.GetNumber());
    default:
        ThrowConversionError("unknown", v, position);
    }
}

// An Integer is rounded to the nearest float, so 16777217 gives 16777216. A Number follows
// DoubleToFloat, so a value too large for a float becomes infinity rather than throwing.
float ScriptNumberToFloat(const ScriptValue& v, std::int32_t position)
{
    switch (v.Kind())
    {
    case ScriptValueKind::Integer:
        return NumberRules<float>::FromInteger(v.GetInteger());
    case ScriptValueKind::Number:
        return NumberRules<float>::FromNumber(v.GetNumber());
    default:
        ThrowConversionError("number", v, position);
    }
}
} // namespace kelvo::scripting
