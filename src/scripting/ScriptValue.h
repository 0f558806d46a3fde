// ScriptValue: the one value that crosses every boundary of the scripting layer (arguments, results,
// event arguments, stored values), with its conversions to native types and their fixed error texts.
#pragma once

#include "foundation/Structs.h"
#include "scripting/TypeId.h"

#include <array>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <unordered_map>
#include <utility>
#include <variant>
#include <vector>

struct lua_State;

namespace kelvo::scripting
{
class ScriptValue;

// A read-only run of values handed to script functions and events: a view of a list, an array or
// a braced list that the caller keeps alive for the call. Building one allocates nothing.
class ScriptArguments
{
public:
    ScriptArguments() = default;
    // Defined below ScriptValue: a vector's members need the complete type.
    ScriptArguments(const std::vector<ScriptValue>& list);
    template <std::size_t N>
    ScriptArguments(const std::array<ScriptValue, N>& list) : data_(list.data()), size_(N)
    {
    }
    template <std::size_t N>
    ScriptArguments(const ScriptValue (&list)[N]) : data_(list), size_(N)
    {
    }
    // A braced list lives until the end of the full expression: long enough for a call, which is
    // the only use of a view made from one.
    ScriptArguments(std::initializer_list<ScriptValue> list)
    {
        data_ = list.begin();
        size_ = list.size();
    }
    ScriptArguments(std::span<const ScriptValue> list) : data_(list.data()), size_(list.size()) {}

    const ScriptValue* begin() const { return data_; }
    const ScriptValue* end() const;
    const ScriptValue* data() const { return data_; }
    std::size_t size() const { return size_; }
    bool empty() const { return size_ == 0; }
    const ScriptValue& operator[](std::size_t i) const;
    std::vector<ScriptValue> ToVector() const;

private:
    const ScriptValue* data_ = nullptr;
    std::size_t size_ = 0;
};

namespace impl
{
// A script function of one package. Script errors come back from Call as std::exception.
class IScriptFunctionRef
{
public:
    virtual ~IScriptFunctionRef() = default;
    // Calls the function with args; result receives its first return value (nil when none).
    virtual void Call(ScriptValue& result, ScriptArguments args) = 0;
    // Equal for every reference to the same script function.
    virtual const void* GetIdentity() const = 0;
    // The function's registry reference when it can be called directly in the running Lua state
    // `state` (its own package's, still open); -1 otherwise (it is then called through Call).
    virtual int GetLuaReference(const lua_State* state) const
    {
        (void)state;
        return -1;
    }
};
} // namespace impl

using impl::IScriptFunctionRef;
using ScriptFunctionRef = std::shared_ptr<IScriptFunctionRef>;

// The kind numbers are what the network form and the script engine test: keep this order.
enum class ScriptValueKind : std::uint8_t
{
    Boolean = 0,
    Integer = 1,
    Number = 2,
    String = 3,
    Userdata = 4,
    Array = 5,
    Map = 6,
    Nil = 7,
    Opaque = 8,
    Function = 9,
    Vector = 10,
    Rotator = 11,
    Color = 12,
    Vector2D = 13,
    EntityDeferred = 14,
    // Only a value whose copy failed midway: it has no kind.
    None = 0xFF,
};

// A native object as scripts see it: its type id and its (not owned) address, and for an entity
// wrapper its dense number (ScriptObjectKey), by which the script states find their userdata of
// it; 0 for every other object, which they find by address.
struct UserdataPair
{
    std::uint64_t typeId = 0;
    void* pointer = nullptr;
    std::uint32_t key = 0;
    // The number follows from the object, so the type and the address say whether two are one.
    bool operator==(const UserdataPair& other) const { return typeId == other.typeId && pointer == other.pointer; }
};
// The pair of a live object given by type and address, its number read from the object when the
// type is an entity wrapper's.
UserdataPair MakeUserdataPair(std::uint64_t typeId, void* pointer);

struct OpaquePointer
{
    void* pointer = nullptr;
    bool operator==(const OpaquePointer&) const = default;
};

// The network id of an entity that the receiver did not have when the value arrived.
struct DeferredEntity
{
    std::int32_t id = 0;
    bool operator==(const DeferredEntity&) const = default;
};

struct NilValue
{
    bool operator==(const NilValue&) const = default;
};

struct ScriptValueHash
{
    std::size_t operator()(const ScriptValue& v) const noexcept;
};
struct ScriptValueEqual
{
    bool operator()(const ScriptValue& a, const ScriptValue& b) const noexcept;
};

using ScriptArray = std::vector<ScriptValue>;
using ScriptMap = std::unordered_map<ScriptValue, ScriptValue, ScriptValueHash, ScriptValueEqual>;
using ScriptArrayPtr = std::shared_ptr<ScriptArray>;
using ScriptMapPtr = std::shared_ptr<ScriptMap>;

// The word messages use for a kind ("number" for both Integer and Number; "unknown" otherwise).
const char* GetScriptValueKindName(std::uint8_t kind);

// Converts a value to T, or throws the fixed "Expected '…'" error. Specialised below.
template <class T>
struct ScriptConverter;

class ScriptValue
{
public:
    // The variant's alternatives are in kind order, so the index is the kind.
    using Payload = std::variant<bool, std::int64_t, double, std::string, UserdataPair, ScriptArrayPtr,
                                 ScriptMapPtr, NilValue, OpaquePointer, ScriptFunctionRef, structs::Vector,
                                 structs::Rotator, structs::Color, structs::Vector2D, DeferredEntity>;

    ScriptValue() : payload_(std::in_place_index<7>) {}
    ScriptValue(const ScriptValue&) = default;
    ScriptValue(ScriptValue&&) noexcept = default;
    ScriptValue& operator=(const ScriptValue&) = default;
    ScriptValue& operator=(ScriptValue&&) noexcept = default;

    // ---- Makers of each kind ----
    static ScriptValue Boolean(bool v) { return ScriptValue(std::in_place_index<0>, v); }
    static ScriptValue Integer(std::int64_t v) { return ScriptValue(std::in_place_index<1>, v); }
    static ScriptValue Number(double v) { return ScriptValue(std::in_place_index<2>, v); }
    static ScriptValue String(std::string v) { return ScriptValue(std::in_place_index<3>, std::move(v)); }
    static ScriptValue Userdata(std::uint64_t typeId, void* p) { return ScriptValue(std::in_place_index<4>, MakeUserdataPair(typeId, p)); }
    static ScriptValue Userdata(UserdataPair pair) { return ScriptValue(std::in_place_index<4>, pair); }
    static ScriptValue Array(ScriptArrayPtr list) { return ScriptValue(std::in_place_index<5>, std::move(list)); }
    static ScriptValue NewArray() { return Array(std::make_shared<ScriptArray>()); }
    static ScriptValue Map(ScriptMapPtr map) { return ScriptValue(std::in_place_index<6>, std::move(map)); }
    static ScriptValue NewMap() { return Map(std::make_shared<ScriptMap>()); }
    static ScriptValue Nil() { return ScriptValue(); }
    static ScriptValue Opaque(void* p) { return ScriptValue(std::in_place_index<8>, OpaquePointer{p}); }
    static ScriptValue Function(ScriptFunctionRef f) { return ScriptValue(std::in_place_index<9>, std::move(f)); }
    static ScriptValue Deferred(std::int32_t entityId) { return ScriptValue(std::in_place_index<14>, DeferredEntity{entityId}); }

    // ---- ScriptValue::From: native value -> ScriptValue ----
    static ScriptValue From() { return ScriptValue(); }
    static ScriptValue From(std::nullptr_t) { return ScriptValue(); }
    static ScriptValue From(bool v) { return Boolean(v); }
    // Every integer widens to the signed 64-bit Integer (unsigned types zero-extended).
    template <class I>
        requires(std::is_integral_v<I> && !std::is_same_v<I, bool>)
    static ScriptValue From(I v)
    {
        return Integer(static_cast<std::int64_t>(v));
    }
    // A float widens to double exactly; a double keeps its value.
    static ScriptValue From(float v) { return Number(static_cast<double>(v)); }
    static ScriptValue From(double v) { return Number(v); }
    static ScriptValue From(const std::string& v) { return String(v); }
    static ScriptValue From(std::string&& v) { return String(std::move(v)); }
    static ScriptValue From(std::string_view v) { return String(std::string(v)); }
    static ScriptValue From(const char* v) { return String(v ? std::string(v) : std::string()); }
    // An object pointer becomes Userdata tagged with its type's id; a null pointer stays a null
    // pointer (only an empty optional, or the null constant, becomes Nil).
    template <class S>
        requires std::is_class_v<S>
    static ScriptValue From(S* object)
    {
        return Userdata(type_hash<S>(), const_cast<std::remove_const_t<S>*>(object));
    }
    static ScriptValue From(UserdataPair pair) { return Userdata(pair); }
    static ScriptValue From(const ScriptFunctionRef& f) { return Function(f); }
    static ScriptValue From(const ScriptValue& v) { return v; }
    static ScriptValue From(ScriptValue&& v) { return std::move(v); }
    static ScriptValue From(const structs::Vector& v) { return ScriptValue(std::in_place_index<10>, v); }
    static ScriptValue From(const structs::Rotator& v) { return ScriptValue(std::in_place_index<11>, v); }
    static ScriptValue From(const structs::Color& v) { return ScriptValue(std::in_place_index<12>, v); }
    static ScriptValue From(const structs::Vector2D& v) { return ScriptValue(std::in_place_index<13>, v); }
    template <class T>
    static ScriptValue From(const std::optional<T>& v)
    {
        return v ? From(*v) : ScriptValue();
    }
    // Lists: a new shared list holding each element converted (nested containers shared).
    template <class T>
    static ScriptValue From(const std::vector<T>& list)
    {
        auto out = std::make_shared<ScriptArray>();
        out->reserve(list.size());
        for (const auto& e : list)
            out->push_back(From(e));
        return Array(std::move(out));
    }
    // Maps keyed by text: String keys, each value converted.
    template <class T>
    static ScriptValue From(const std::unordered_map<std::string, T>& map)
    {
        auto out = std::make_shared<ScriptMap>();
        out->reserve(map.size());
        for (const auto& [k, v] : map)
            out->emplace(String(k), From(v));
        return Map(std::move(out));
    }
    static ScriptValue From(const ScriptMap& map) { return Map(std::make_shared<ScriptMap>(map)); }
    // A map built in code from named entries (String keys); the first of two equal names stays.
    static ScriptValue MapOf(std::initializer_list<std::pair<std::string, ScriptValue>> entries)
    {
        auto out = std::make_shared<ScriptMap>();
        for (const auto& [k, v] : entries)
            out->emplace(String(k), v);
        return Map(std::move(out));
    }

    // ---- Reading ----
    ScriptValueKind Kind() const
    {
        return payload_.valueless_by_exception() ? ScriptValueKind::None
                                                 : static_cast<ScriptValueKind>(payload_.index());
    }
    const char* KindName() const { return GetScriptValueKindName(static_cast<std::uint8_t>(Kind())); }
    bool IsNil() const { return payload_.index() == 7; }
    bool Is(ScriptValueKind k) const { return Kind() == k; }

    // Unchecked payload access: the caller has tested the kind.
    bool GetBoolean() const { return *std::get_if<0>(&payload_); }
    std::int64_t GetInteger() const { return *std::get_if<1>(&payload_); }
    double GetNumber() const { return *std::get_if<2>(&payload_); }
    const std::string& GetString() const { return *std::get_if<3>(&payload_); }
    const UserdataPair& GetUserdata() const { return *std::get_if<4>(&payload_); }
    const ScriptArrayPtr& GetArray() const { return *std::get_if<5>(&payload_); }
    const ScriptMapPtr& GetMap() const { return *std::get_if<6>(&payload_); }
    void* GetOpaque() const { return std::get_if<8>(&payload_)->pointer; }
    const ScriptFunctionRef& GetFunction() const { return *std::get_if<9>(&payload_); }
    const structs::Vector& GetVector() const { return *std::get_if<10>(&payload_); }
    const structs::Rotator& GetRotator() const { return *std::get_if<11>(&payload_); }
    const structs::Color& GetColor() const { return *std::get_if<12>(&payload_); }
    const structs::Vector2D& GetVector2D() const { return *std::get_if<13>(&payload_); }
    std::int32_t GetDeferredEntity() const { return std::get_if<14>(&payload_)->id; }
    const Payload& GetPayload() const { return payload_; }

    // ---- Equality and hashing (containers and functions by identity) ----
    bool Equals(const ScriptValue& other) const noexcept;
    bool operator==(const ScriptValue& other) const noexcept { return Equals(other); }
    std::uint64_t Hash() const noexcept;

    // ---- ScriptValue::As: ScriptValue -> native T, or the fixed "Expected '…'" runtime_error ----
    // position: where the value stands in the call's argument list (used in the message only);
    // args: the whole list (read only by the variadic tail); allowNil: read by object conversions.
    template <class T>
    T As(std::int32_t position = 0, const std::vector<ScriptValue>& args = EmptyList(), bool allowNil = false) const
    {
        return ScriptConverter<T>::Convert(*this, position, args, allowNil);
    }

    // Array -> keys "0", "1", … ; Map -> a copy of its entries; else the "table" error.
    ScriptMap ToMap(std::int32_t position) const;
    // As ToMap, every key and value converted as text.
    std::unordered_map<std::string, std::string> ToStringMap(std::int32_t position) const;

    static const std::vector<ScriptValue>& EmptyList();

    // The payload of kind I built in place (the variant's index is the kind): what the makers
    // above return, and what a list filled item by item emplaces without a move per item.
    template <std::size_t I, class... A>
    explicit ScriptValue(std::in_place_index_t<I> i, A&&... a) : payload_(i, std::forward<A>(a)...)
    {
    }

private:
    Payload payload_;
};

inline ScriptArguments::ScriptArguments(const std::vector<ScriptValue>& list) : data_(list.data()), size_(list.size())
{
}

inline const ScriptValue* ScriptArguments::end() const
{
    return data_ + size_;
}
inline const ScriptValue& ScriptArguments::operator[](std::size_t i) const
{
    return data_[i];
}
inline std::vector<ScriptValue> ScriptArguments::ToVector() const
{
    return std::vector<ScriptValue>(begin(), end());
}

// Adds (key, value) unless an equal key is present; the present entry then stays unchanged.
inline void MapInsert(ScriptMap& map, ScriptValue key, ScriptValue value)
{
    map.emplace(std::move(key), std::move(value));
}
inline void MapInsert(ScriptMap& map, const std::string& key, ScriptValue value)
{
    map.emplace(ScriptValue::String(key), std::move(value));
}

// A copy of the held value, or of the default when empty (value getters with a default).
inline ScriptValue ValueOr(const std::optional<ScriptValue>& v, const ScriptValue& fallback)
{
    return v ? *v : fallback;
}

// Values shared between packages (entity and server values, persistent data) must not carry a
// script function: a function belongs to one package's state. True when v holds a function at any
// depth (keys included), or nests deeper than kMaxShareDepth (which a value that contains itself
// always does), so callers refuse the value.
inline constexpr int kMaxShareDepth = 64;
bool ContainsFunction(const ScriptValue& v);

// ---------------------------------------------------------------------------------------------
// Conversions
// ---------------------------------------------------------------------------------------------

// Throws runtime_error "Expected '<word>', got '<kind>' in the <n><st|nd|rd|th> parameter.".
[[noreturn]] void ThrowConversionError(const char* word, const ScriptValue& value, std::int32_t position);
// "1st", "2nd", "3rd" for exactly 1, 2, 3; "<n>th" for everything else (0th, 11th, 21th, -1th).
std::string OrdinalPosition(std::int32_t position);

// Number rules, written as explicit range checks so that no out-of-range cast is ever executed.
std::int32_t ScriptNumberToInt32(const ScriptValue& v, std::int32_t position);
std::uint32_t ScriptNumberToUInt32(const ScriptValue& v, std::int32_t position);
std::uint8_t ScriptNumberToUInt8(const ScriptValue& v, std::int32_t position);
float ScriptNumberToFloat(const ScriptValue& v, std::int32_t position);
// The same rules on plain doubles, for callers that hold a number rather than a value.
std::int32_t DoubleToInt32(double d);
std::int64_t DoubleToInt64(double d);
float DoubleToFloat(double d);

// The number rules per native number type: what a script integer and a script float become. One
// source for the converters above and for callers that read numbers without building a value.
template <class T>
struct NumberRules;
template <>
struct NumberRules<double>
{
    static double FromInteger(std::int64_t i) { return static_cast<double>(i); }
    static double FromNumber(double d) { return d; }
};
template <>
struct NumberRules<float>
{
    static float FromInteger(std::int64_t i) { return static_cast<float>(i); } // always within range
    static float FromNumber(double d) { return DoubleToFloat(d); }
};
template <>
struct NumberRules<std::int32_t>
{
    static std::int32_t FromInteger(std::int64_t i)
    {
        return static_cast<std::int32_t>(static_cast<std::uint32_t>(i)); // low 32 bits
    }
    static std::int32_t FromNumber(double d) { return DoubleToInt32(d); }
};
template <>
struct NumberRules<std::int64_t>
{
    static std::int64_t FromInteger(std::int64_t i) { return i; }
    static std::int64_t FromNumber(double d) { return DoubleToInt64(d); }
};
template <>
struct NumberRules<std::uint32_t>
{
    static std::uint32_t FromInteger(std::int64_t i) { return static_cast<std::uint32_t>(i); }
    static std::uint32_t FromNumber(double d)
    {
        return static_cast<std::uint32_t>(static_cast<std::uint64_t>(DoubleToInt64(d)));
    }
};
template <>
struct NumberRules<std::uint8_t>
{
    static std::uint8_t FromInteger(std::int64_t i) { return static_cast<std::uint8_t>(i); }
    static std::uint8_t FromNumber(double d)
    {
        return static_cast<std::uint8_t>(static_cast<std::uint32_t>(DoubleToInt32(d)));
    }
};
template <class T>
concept HasNumberRules = requires(std::int64_t i, double d) {
    NumberRules<T>::FromInteger(i);
    NumberRules<T>::FromNumber(d);
};

// The list of values from one position to the end: the type of a bound function's last parameter
// when it takes any number of further arguments, and the form in which a constructor call passes
// all its arguments. Element i is reported at position i + offset + 1.
template <class T = ScriptValue>
struct ScriptVariadicArray
{
    std::vector<T> values;
    std::int32_t offset = 0;

    ScriptVariadicArray() = default;
    explicit ScriptVariadicArray(std::vector<T> list) : values(std::move(list)) {}

    std::size_t Size() const { return values.size() - static_cast<std::size_t>(offset); }
    bool Empty() const { return Size() == 0; }
    const T& operator[](std::size_t i) const { return values[i + static_cast<std::size_t>(offset)]; }
    // The caller keeps i + offset below the number of values.
    template <class U>
    U Get(std::int32_t i) const
    {
        return values[static_cast<std::size_t>(i + offset)].template As<U>(i + offset + 1);
    }
};

// The word a failed conversion to an object pointer names.
template <class S>
struct ScriptClassWord
{
    static constexpr const char* value = "unknown";
};
#define KELVO_SCRIPT_CLASS_WORD(Type, Word)                                                   \
    template <>                                                                              \
    struct kelvo::scripting::ScriptClassWord<Type>                                           \
    {                                                                                        \
        static constexpr const char* value = Word;                                           \
    }
} // namespace kelvo::scripting

KELVO_SCRIPT_CLASS_WORD(SCable, "Cable");
KELVO_SCRIPT_CLASS_WORD(SCharacter, "Character");
KELVO_SCRIPT_CLASS_WORD(SGrenade, "Grenade");
KELVO_SCRIPT_CLASS_WORD(SHTTP, "HTTP");
KELVO_SCRIPT_CLASS_WORD(SLight, "Light");
KELVO_SCRIPT_CLASS_WORD(SMelee, "Melee");
KELVO_SCRIPT_CLASS_WORD(SPackage, "Package");
KELVO_SCRIPT_CLASS_WORD(SParticle, "Particle");
KELVO_SCRIPT_CLASS_WORD(SPlayer, "Player");
KELVO_SCRIPT_CLASS_WORD(SProp, "Prop");
KELVO_SCRIPT_CLASS_WORD(SStaticMesh, "StaticMesh");
KELVO_SCRIPT_CLASS_WORD(STextRender, "TextRender");
KELVO_SCRIPT_CLASS_WORD(STimer, "Timer");
KELVO_SCRIPT_CLASS_WORD(STrigger, "Trigger");
KELVO_SCRIPT_CLASS_WORD(SVehicle, "Vehicle");
KELVO_SCRIPT_CLASS_WORD(SWeapon, "Weapon");
KELVO_SCRIPT_CLASS_WORD(SFile, "class SFile");

namespace kelvo::scripting
{
template <>
struct ScriptConverter<bool>
{
    static constexpr const char* word = "boolean";
    static bool Convert(const ScriptValue& v, std::int32_t pos, const std::vector<ScriptValue>&, bool)
    {
        if (v.Kind() != ScriptValueKind::Boolean)
            ThrowConversionError(word, v, pos);
        return v.GetBoolean();
    }
};

template <>
struct ScriptConverter<std::int32_t>
{
    static constexpr const char* word = "number";
    static std::int32_t Convert(const ScriptValue& v, std::int32_t pos, const std::vector<ScriptValue>&, bool)
    {
        return ScriptNumberToInt32(v, pos);
    }
};

// Wider native numbers keep the script's value: a Number stays the same double.
template <>
struct ScriptConverter<double>
{
    static constexpr const char* word = "number";
    static double Convert(const ScriptValue& v, std::int32_t pos, const std::vector<ScriptValue>&, bool)
    {
        if (v.Kind() == ScriptValueKind::Number)
            return NumberRules<double>::FromNumber(v.GetNumber());
        if (v.Kind() == ScriptValueKind::Integer)
            return NumberRules<double>::FromInteger(v.GetInteger());
        ThrowConversionError(word, v, pos);
    }
};

template <>
struct ScriptConverter<std::int64_t>
{
    static constexpr const char* word = "number";
    static std::int64_t Convert(const ScriptValue& v, std::int32_t pos, const std::vector<ScriptValue>&, bool)
    {
        if (v.Kind() == ScriptValueKind::Integer)
            return NumberRules<std::int64_t>::FromInteger(v.GetInteger());
        if (v.Kind() == ScriptValueKind::Number)
            return NumberRules<std::int64_t>::FromNumber(v.GetNumber());
        ThrowConversionError(word, v, pos);
    }
};

template <>
struct ScriptConverter<std::uint32_t>
{
    static constexpr const char* word = "number";
    static std::uint32_t Convert(const ScriptValue& v, std::int32_t pos, const std::vector<ScriptValue>&, bool)
    {
        return ScriptNumberToUInt32(v, pos);
    }
};

template <>
struct ScriptConverter<std::uint8_t>
{
    static constexpr const char* word = "unknown";
    static std::uint8_t Convert(const ScriptValue& v, std::int32_t pos, const std::vector<ScriptValue>&, bool)
    {
        return ScriptNumberToUInt8(v, pos);
    }
};

template <>
struct ScriptConverter<float>
{
    static constexpr const char* word = "number";
    static float Convert(const ScriptValue& v, std::int32_t pos, const std::vector<ScriptValue>&, bool)
    {
        return ScriptNumberToFloat(v, pos);
    }
};

template <>
struct ScriptConverter<std::string>
{
    static constexpr const char* word = "string";
    static const std::string& Ref(const ScriptValue& v, std::int32_t pos)
    {
        if (v.Kind() != ScriptValueKind::String)
            ThrowConversionError(word, v, pos);
        return v.GetString();
    }
    static std::string Convert(const ScriptValue& v, std::int32_t pos, const std::vector<ScriptValue>&, bool)
    {
        return Ref(v, pos);
    }
};

template <>
struct ScriptConverter<UserdataPair>
{
    static constexpr const char* word = "object";
    static UserdataPair Convert(const ScriptValue& v, std::int32_t pos, const std::vector<ScriptValue>&, bool)
    {
        if (v.Kind() != ScriptValueKind::Userdata)
            ThrowConversionError(word, v, pos);
        return v.GetUserdata();
    }
};

template <class S>
    requires std::is_class_v<S>
struct ScriptConverter<S*>
{
    static constexpr const char* word = ScriptClassWord<std::remove_const_t<S>>::value;
    static S* Convert(const ScriptValue& v, std::int32_t pos, const std::vector<ScriptValue>&, bool allowNil)
    {
        if (v.Kind() == ScriptValueKind::Userdata)
        {
            const UserdataPair& u = v.GetUserdata();
            if (u.typeId == type_hash<std::remove_const_t<S>>())
                return static_cast<S*>(u.pointer);
        }
        else if (allowNil && v.IsNil())
            return nullptr;
        ThrowConversionError(word, v, pos);
    }
};

// Vector-like targets: the own kind; another vector-like kind fails with the target's word; any
// other value is read as a float into the first component (its failure is the float's).
template <class V, ScriptValueKind K, const char* Word>
struct VectorLikeConverter
{
    static constexpr const char* word = Word;
    static V Convert(const ScriptValue& v, std::int32_t pos, const std::vector<ScriptValue>&, bool)
    {
        const ScriptValueKind k = v.Kind();
        if (k == K)
            return std::get<static_cast<std::size_t>(K)>(v.GetPayload());
        if (k == ScriptValueKind::Vector || k == ScriptValueKind::Rotator || k == ScriptValueKind::Color ||
            k == ScriptValueKind::Vector2D)
            ThrowConversionError(word, v, pos);
        V out{};
        const float first = ScriptNumberToFloat(v, pos);
        if constexpr (std::is_same_v<V, structs::Rotator>)
            out.Pitch = first;
        else if constexpr (std::is_same_v<V, structs::Color>)
            out.R = first;
        else
            out.X = first;
        return out;
    }
};
inline constexpr char kWordVector[] = "Vector";
inline constexpr char kWordRotator[] = "Rotator";
inline constexpr char kWordColor[] = "Color";
inline constexpr char kWordVector2D[] = "Vector2D";
template <>
struct ScriptConverter<structs::Vector> : VectorLikeConverter<structs::Vector, ScriptValueKind::Vector, kWordVector>
{
};
template <>
struct ScriptConverter<structs::Rotator> : VectorLikeConverter<structs::Rotator, ScriptValueKind::Rotator, kWordRotator>
{
};
template <>
struct ScriptConverter<structs::Color> : VectorLikeConverter<structs::Color, ScriptValueKind::Color, kWordColor>
{
};
template <>
struct ScriptConverter<structs::Vector2D>
    : VectorLikeConverter<structs::Vector2D, ScriptValueKind::Vector2D, kWordVector2D>
{
};

template <>
struct ScriptConverter<std::vector<ScriptValue>>
{
    static constexpr const char* word = "table";
    static std::vector<ScriptValue> Convert(const ScriptValue& v, std::int32_t pos, const std::vector<ScriptValue>&, bool)
    {
        if (v.Kind() != ScriptValueKind::Array)
            ThrowConversionError(word, v, pos);
        return *v.GetArray();
    }
};

template <>
struct ScriptConverter<ScriptMap>
{
    static constexpr const char* word = "table";
    static ScriptMap Convert(const ScriptValue& v, std::int32_t pos, const std::vector<ScriptValue>&, bool)
    {
        return v.ToMap(pos);
    }
};

template <>
struct ScriptConverter<std::unordered_map<std::string, std::string>>
{
    static constexpr const char* word = "table";
    static std::unordered_map<std::string, std::string> Convert(const ScriptValue& v, std::int32_t pos,
                                                                const std::vector<ScriptValue>&, bool)
    {
        return v.ToStringMap(pos);
    }
};

template <>
struct ScriptConverter<ScriptFunctionRef>
{
    static constexpr const char* word = "function";
    static const ScriptFunctionRef& Ref(const ScriptValue& v, std::int32_t pos)
    {
        if (v.Kind() != ScriptValueKind::Function)
            ThrowConversionError(word, v, pos);
        return v.GetFunction();
    }
    static ScriptFunctionRef Convert(const ScriptValue& v, std::int32_t pos, const std::vector<ScriptValue>&, bool)
    {
        return Ref(v, pos);
    }
};

template <>
struct ScriptConverter<ScriptValue>
{
    static constexpr const char* word = "unknown";
    static ScriptValue Convert(const ScriptValue& v, std::int32_t, const std::vector<ScriptValue>&, bool) { return v; }
};

template <>
struct ScriptConverter<ScriptVariadicArray<ScriptValue>>
{
    static constexpr const char* word = "unknown";
    static ScriptVariadicArray<ScriptValue> Convert(const ScriptValue&, std::int32_t pos,
                                                    const std::vector<ScriptValue>& args, bool)
    {
        ScriptVariadicArray<ScriptValue> out;
        if (pos >= 0 && static_cast<std::size_t>(pos) < args.size())
            out.values.assign(args.begin() + pos, args.end());
        return out;
    }
};

// Optional: converted as T with nil allowed. Empty for a Nil ScriptValue, a null object pointer
// (Nil included) or a null function reference; any other failure is T's, Nil included.
template <class T>
struct ScriptConverter<std::optional<T>>
{
    static constexpr const char* word = ScriptConverter<T>::word;
    static std::optional<T> Convert(const ScriptValue& v, std::int32_t pos, const std::vector<ScriptValue>& args, bool)
    {
        if constexpr (std::is_same_v<T, ScriptValue>)
        {
            if (v.IsNil())
                return std::nullopt;
            return v;
        }
        else if constexpr (std::is_pointer_v<T>)
        {
            T p = ScriptConverter<T>::Convert(v, pos, args, true);
            if (p == nullptr)
                return std::nullopt;
            return p;
        }
        else if constexpr (std::is_same_v<T, ScriptFunctionRef>)
        {
            const ScriptFunctionRef& f = ScriptConverter<ScriptFunctionRef>::Ref(v, pos);
            if (!f)
                return std::nullopt;
            return f;
        }
        else
        {
            return ScriptConverter<T>::Convert(v, pos, args, true);
        }
    }
};

// The value of a parameter that the script left out.
template <class T>
T DefaultArgument()
{
    return T{};
}

// Advances the caller's running position and converts the argument there, or gives T's default
// when the list has ended (trailing optional parameters, an empty variadic tail). Errors report
// the position plus shift; a variadic tail takes the list from the position itself.
template <class T>
T ReadNextArgument(const std::vector<ScriptValue>& args, std::int64_t& position, std::int32_t shift = 0)
{
    ++position;
    if (position >= 0 && static_cast<std::uint64_t>(position) < args.size())
    {
        auto p = static_cast<std::int32_t>(position);
        if constexpr (!std::is_same_v<T, ScriptVariadicArray<ScriptValue>>)
            p += shift;
        return args[static_cast<std::size_t>(position)].template As<T>(p, args, false);
    }
    return DefaultArgument<T>();
}
} // namespace kelvo::scripting
