// The constructor tables of the spawnable entity classes and the one reader that serves them all.
#include "scripting/api/ScriptConstruction.h"

#include "entities/construction/Construction.h"

#include <array>
#include <cstring>
#include <stdexcept>
#include <type_traits>

namespace kelvo::api
{
using kelvo::scripting::ScriptConverter;
using kelvo::scripting::ScriptValue;

namespace
{
// Row makers: default first, then the block offsets (none for construction arguments).
constexpr ConstructionArg Vec(float x, float y, float z, int16_t at = -1)
{
    // An offset of -1, the default, writes no block field, because Put skips negative offsets. The
    // cable's single Vec takes that default, so its location only reaches the read values.
    return {ArgKind::Vector, {x, y, z, 0}, nullptr, at};
}
constexpr ConstructionArg Rot(int16_t at)
{
    // A rotation's default is always zero; only its block offset varies between tables.
    return {ArgKind::Rotator, {0, 0, 0, 0}, nullptr, at};
}
constexpr ConstructionArg Col(float r, float g, float b, float a, int16_t at = -1)
{
    // The four channels are kept in number[0..3] and come back out through DefaultOf.
    return {ArgKind::Color, {r, g, b, a}, nullptr, at};
}
constexpr ConstructionArg Txt(const char* text)
{
    // The text has no block offset because PutValue skips Text; a string reaches the entity only
    // through the read values.
    return {ArgKind::Text, {0, 0, 0, 0}, text};
}
constexpr ConstructionArg Int(int32_t v, int16_t at, int16_t at2 = -1)
{
    // A second offset writes the same value twice. For example, kCharacter's Int(100, 276, 280)
    // puts 100 at both 276 and 280.
    return {ArgKind::Int, {static_cast<float>(v), 0, 0, 0}, nullptr, at, at2};
}
constexpr ConstructionArg Byte(int32_t v, int16_t at)
{
    // Held as an int32 like Int, but only its low byte is written. For example, 300 is written as
    // 300 & 0xFF = 44.
    return {ArgKind::IntByte, {static_cast<float>(v), 0, 0, 0}, nullptr, at};
}
constexpr ConstructionArg Flt(float v, int16_t at)
{
    return {ArgKind::Float, {v, 0, 0, 0}, nullptr, at};
}
constexpr ConstructionArg Flag(bool v, int16_t at)
{
    // True is kept as 1.0f and read back as number != 0; the block gets a single byte, 1 or 0.
    return {ArgKind::Bool, {v ? 1.0f : 0.0f, 0, 0, 0}, nullptr, at};
}
constexpr ConstructionArg Flag16(bool v, int16_t at)
{
    // Same as Flag, but the block field is two bytes wide.
    return {ArgKind::Bool16, {v ? 1.0f : 0.0f, 0, 0, 0}, nullptr, at};
}
constexpr ConstructionArg UInt(uint32_t v, int16_t at)
{
    // The default passes through a float, which holds every integer up to 2^24 exactly; every
    // default used here is 0.
    return {ArgKind::UInt, {static_cast<float>(v), 0, 0, 0}, nullptr, at};
}

// Every table begins with location (block 0) and rotation (block 12), except the cable's.
constexpr std::array kCable{Vec(0, 0, 0)};
// Eight entries, matching the static_assert. The Int at 36 and the Flag at 105 recur in most
// tables below at the same offsets.
constexpr std::array kCharacter{Vec(0, 0, 0, 0), Rot(12), Txt("kelvo-world::SK_Mannequin"), Int(0, 36),
                                Flag(true, 105), Int(100, 276, 280), Txt("kelvo-world::A_Male_01_Death"),
                                Txt("kelvo-world::A_Male_01_Pain")};
constexpr std::array kGrenade{Vec(0, 0, 0, 0), Rot(12), Txt("kelvo-world::SM_Grenade_G67"),
                              Txt("kelvo-world::P_Grenade_Special"), Txt("kelvo-world::A_Explosion_Large"),
                              Int(0, 36), Flag(true, 105)};
constexpr std::array kLight{Vec(0, 0, 0, 0), Rot(12), Col(1, 1, 1, 1, 108), Int(0, 124), Flt(30.0f, 132),
                            Flt(250.0f, 136), Flt(44.0f, 140), Flt(0.0f, 144), Flt(5000.0f, 148),
                            Flag(true, 152), Flag(true, 153), Flag(true, 154)};
constexpr std::array kMelee{Vec(0, 0, 0, 0), Rot(12), Txt(""), Int(0, 36), Flag(true, 105), Int(5, 108), Txt("")};
// The two flags land in the block in the reverse of their argument order.
constexpr std::array kParticle{Vec(0, 0, 0, 0), Rot(12), Txt(""), Flag(true, 109), Flag(true, 108)};
constexpr std::array kProp{Vec(0, 0, 0, 0), Rot(12), Txt(""), Int(0, 36), Flag(true, 105), Flag(true, 116),
                           Flag(false, 117)};
constexpr std::array kStaticMesh{Vec(0, 0, 0, 0), Rot(12), Txt(""), Int(0, 36)};
// The colour is applied after the construction (a material parameter), so it has no block field.
constexpr std::array kTextRender{Vec(0, 0, 0, 0), Rot(12), Txt(""), Vec(1, 1, 1, 24), Col(1, 1, 1, 1),
                                 UInt(0, 112), UInt(0, 108)};
// Here a byte at 108 and a flag at 107 sit next to each other, so the order of the offsets need
// not follow the order of the arguments.
constexpr std::array kTrigger{Vec(0, 0, 0, 0), Rot(12), Vec(0, 0, 0, 112), Byte(0, 108), Flag(false, 107),
                              Col(0, 0, 0, 0, 124)};
constexpr std::array kVehicle{Vec(0, 0, 0, 0), Rot(12), Txt(""), Int(0, 36), Flag(true, 105), Flag(true, 108),
                              Flag(true, 109), Txt("kelvo-world::A_Vehicle_Engine_01"),
                              Txt("kelvo-world::A_Vehicle_Horn_Toyota"), Txt("kelvo-world::A_Vehicle_Brake"),
                              Txt("kelvo-world::A_Car_Engine_Start"), Txt("kelvo-world::A_Vehicle_Door"),
                              Flag(true, 110)};
// Positions 5 to 37 are the deprecated full form, still honoured.
constexpr std::array kWeapon{
    Vec(0, 0, 0, 0), Rot(12), Txt(""), Int(0, 36), Flag(true, 105),
    Int(32, 140), Int(1024, 144), Int(32, 148), Int(30, 152), Flt(20.0f, 156), Int(1, 172), Int(32, 176),
    Flt(30000.0f, 180), Int(7500, 184), Col(10000, 20, 0, 0, 188), Flt(0.5f, 204), Vec(0, 0, 0, 208), Rot(220),
    Vec(0, 0, 0, 232), Rot(244), Vec(0, 0, 0, 256), Int(0, 108), Flt(0.15f, 276), Flag16(true, 280),
    Flag16(false, 282), Txt(""), Txt(""), Txt(""), Txt(""), Txt(""), Txt(""), Txt(""), Txt(""), Txt(""),
    Txt(""), Txt(""), Txt(""), Txt("")};
// Pins each table's length so that adding or dropping an entry without updating this line fails
// the build.
static_assert(kCharacter.size() == 8 && kGrenade.size() == 7 && kLight.size() == 12 && kMelee.size() == 7 &&
              kParticle.size() == 5 && kProp.size() == 7 && kStaticMesh.size() == 4 && kTextRender.size() == 7 &&
              kTrigger.size() == 6 && kVehicle.size() == 13 && kWeapon.size() == 38);

// In the order of the engine's classes (Player has no constructor).
constexpr std::array kClasses{
    ClassConstruction{"Cable", kCable, 212},
    ClassConstruction{"Character", kCharacter, 296},
    ClassConstruction{"Grenade", kGrenade, 168},
    ClassConstruction{"Melee", kMelee, 156},
    ClassConstruction{"Light", kLight, 156},
    ClassConstruction{"Particle", kParticle, 112},
    ClassConstruction{"Prop", kProp, 120},
    ClassConstruction{"StaticMesh", kStaticMesh, 108},
    ClassConstruction{"TextRender", kTextRender, 164},
    ClassConstruction{"Trigger", kTrigger, 140},
    ClassConstruction{"Vehicle", kVehicle, 704},
    ClassConstruction{"Weapon", kWeapon, 284, 5,
                      "Using deprecated way to spawn Weapons! Please refer to the docs for the new way of creating "
                      "Weapons! Please update your code!"},
};

// Rebuilds the default from the entry's stored numbers. For example, Flt(30.0f) gives 30.0f,
// Int(1024) gives 1024 through 1024.0f, and Flag(true) gives true through 1.0f.
ConstructionValue DefaultOf(const ConstructionArg& arg)
{
    const float* n = arg.number;
    switch (arg.kind)
    {
    case ArgKind::Vector: return structs::Vector{n[0], n[1], n[2]};
    case ArgKind::Rotator: return structs::Rotator{n[0], n[1], n[2]};
    case ArgKind::Color: return structs::Color{n[0], n[1], n[2], n[3]};
    case ArgKind::Text: return std::string(arg.text != nullptr ? arg.text : "");
    case ArgKind::Int:
    case ArgKind::IntByte: return static_cast<int32_t>(n[0]);
    case ArgKind::Float: return n[0];
    case ArgKind::Bool:
    case ArgKind::Bool16: return n[0] != 0.0f;
    case ArgKind::UInt: return static_cast<uint32_t>(n[0]);
    }
    // Reached only for a kind the switch does not list.
    return int32_t{0};
}

// Picks the converter by kind and passes pos, the argument's position on the script side, to each
// of them.
ConstructionValue Convert(const ConstructionArg& arg, const ScriptValue& v, int32_t pos)
{
    const auto& none = ScriptValue::EmptyList();
    switch (arg.kind)
    {
    case ArgKind::Vector: return ScriptConverter<structs::Vector>::Convert(v, pos, none, false);
    case ArgKind::Rotator: return ScriptConverter<structs::Rotator>::Convert(v, pos, none, false);
    case ArgKind::Color: return ScriptConverter<structs::Color>::Convert(v, pos, none, false);
    case ArgKind::Text: return ScriptConverter<std::string>::Convert(v, pos, none, false);
    case ArgKind::Int:
    case ArgKind::IntByte: return kelvo::scripting::ScriptNumberToInt32(v, pos);
    case ArgKind::Float: return kelvo::scripting::ScriptNumberToFloat(v, pos);
    case ArgKind::Bool:
    case ArgKind::Bool16: return ScriptConverter<bool>::Convert(v, pos, none, false);
    case ArgKind::UInt: return kelvo::scripting::ScriptNumberToUInt32(v, pos);
    }
    return int32_t{0};
}

// Writes only when the whole value fits. For example, in a 156-byte block an int32 at 152 ends
// exactly at 156 and is written, while one at 153 would need 157 bytes and is skipped.
template <class T>
void Put(std::span<uint8_t> block, int16_t at, const T& value)
{
    static_assert(std::is_trivially_copyable_v<T>);
    if (at < 0 || static_cast<std::size_t>(at) + sizeof(T) > block.size())
        return;
    std::memcpy(block.data() + at, &value, sizeof(T));
}

// Each std::get reads the alternative that DefaultOf and Convert produce for the same kind, which
// is why the block is written from the kind of the table entry.
void PutValue(std::span<uint8_t> block, int16_t at, ArgKind kind, const ConstructionValue& value)
{
    switch (kind)
    {
    case ArgKind::Vector: Put(block, at, std::get<structs::Vector>(value)); break;
    case ArgKind::Rotator: Put(block, at, std::get<structs::Rotator>(value)); break;
    case ArgKind::Color: Put(block, at, std::get<structs::Color>(value)); break;
    case ArgKind::Text: break;
    case ArgKind::Int: Put(block, at, std::get<int32_t>(value)); break;
    case ArgKind::IntByte: Put(block, at, static_cast<uint8_t>(std::get<int32_t>(value) & 0xFF)); break;
    case ArgKind::Float: Put(block, at, std::get<float>(value)); break;
    case ArgKind::Bool: Put(block, at, static_cast<uint8_t>(std::get<bool>(value) ? 1 : 0)); break;
    case ArgKind::Bool16: Put(block, at, static_cast<uint16_t>(std::get<bool>(value) ? 1 : 0)); break;
    case ArgKind::UInt: Put(block, at, std::get<uint32_t>(value)); break;
    }
}
} // namespace

// Exact, case-sensitive match by a linear walk. A name with no table, such as "Player", gives
// nullptr.
const ClassConstruction* FindClassConstruction(const std::string& className)
{
    for (const ClassConstruction& c : kClasses)
        if (className == c.className)
            return &c;
    return nullptr;
}

std::span<const ClassConstruction> AllClassConstructions()
{
    return kClasses;
}

// Every table entry gets a value: the converted script argument if one was given, or else the
// entry's default. argumentCount keeps the number the script actually passed, which may be more
// than the table has entries; the extra arguments are not read.
ScriptConstruction ReadConstruction(const ClassConstruction& spec,
                                    const kelvo::scripting::ScriptVariadicArray<ScriptValue>& args)
{
    ScriptConstruction out;
    out.spec = &spec;
    out.argumentCount = args.Size();
    // The int32 placeholders are all overwritten by the loop below.
    out.values.resize(spec.args.size(), int32_t{0});
    // Counts from the last entry down to 0; i-- > 0 tests before it decrements, so the unsigned
    // index never wraps.
    for (std::size_t i = spec.args.size(); i-- > 0;)
    {
        const ConstructionArg& arg = spec.args[i];
        // The position is 1-based and shifted by the array's offset. For example, with an offset
        // of 1, the third argument (i = 2) is reported at position 4.
        out.values[i] = args.Size() > i ? Convert(arg, args[i], static_cast<int32_t>(i + 1) + args.offset)
                                        : DefaultOf(arg);
    }
    return out;
}

// Without a spec nothing is written. Otherwise each value goes to the entry's block and block2
// offsets, and bytes that no entry names keep whatever the block already held.
void WriteConstructionBlock(const ScriptConstruction& construction, std::span<uint8_t> block)
{
    if (construction.spec == nullptr)
        return;
    for (std::size_t i = 0; i < construction.values.size() && i < construction.spec->args.size(); ++i)
    {
        const ConstructionArg& arg = construction.spec->args[i];
        PutValue(block, arg.block, arg.kind, construction.values[i]);
        // For most entries block2 is -1, so this second write is skipped.
        PutValue(block, arg.block2, arg.kind, construction.values[i]);
    }
}

void ApplySpawnArguments(KelvoEntity& entity, const ScriptConstruction& construction)
{
    // A false result from the entity layer becomes a script error instead of an entity that was
    // never constructed.
    if (!kelvo::entities::ConstructWithSpawnArguments(entity, construction.values))
        throw std::runtime_error("This class has no default construction.");
}

ConstructionHooks& GetConstructionHooks()
{
    // A function-local static: built on the first call and then shared by every later caller.
    static ConstructionHooks hooks;
    return hooks;
}
} // namespace kelvo::api
