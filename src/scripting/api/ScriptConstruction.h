// The script constructors of the entity classes as data: for every class that scripts can spawn,
// the arguments it reads by position, their conversion, default and destination, and the reading
// of a constructor call's arguments into construction values.
#pragma once

#include "foundation/Structs.h"
#include "scripting/ScriptValue.h"

#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <variant>
#include <vector>

class KelvoEntity;

namespace kelvo::api
{
// How one position is converted (all conversions report "number" for the numeric kinds).
enum class ArgKind : uint8_t
{
    Vector,
    Rotator,
    Color,
    Text,
    Int,     // signed 32-bit, stored as 4 bytes
    IntByte, // signed 32-bit, its low 8 bits stored as 1 byte
    Float,   // 32-bit float
    Bool,    // stored as 1 byte
    Bool16,  // stored as a 16-bit 0 or 1
    UInt,    // unsigned 32-bit
};

// Where a converted value goes besides the value list: up to two byte offsets in the class's
// construction block (-1: not a block field; a construction argument instead).
struct ConstructionArg
{
    ArgKind kind;
    float number[4]; // default of the numeric and vector kinds (the first entry for scalars)
    const char* text; // default of Text
    int16_t block = -1;
    int16_t block2 = -1;
};

// One class's constructor: its script name, its positions in order, its block size.
struct ClassConstruction
{
    const char* className;
    std::span<const ConstructionArg> args;
    uint16_t blockSize;
    // Argument counts above deprecatedAbove log the deprecation warning after the spawn (0: never).
    uint8_t deprecatedAbove = 0;
    const char* deprecation = nullptr;
};

using ConstructionValue =
    std::variant<structs::Vector, structs::Rotator, structs::Color, std::string, int32_t, float, bool, uint32_t>;

// The values a constructor call gives its entity, one per position in table order.
struct ScriptConstruction
{
    const ClassConstruction* spec = nullptr;
    std::vector<ConstructionValue> values;
    std::size_t argumentCount = 0; // how many arguments the script gave
};

// The constructor table of a script class ("Character", ...), or null (Player, the static classes).
const ClassConstruction* FindClassConstruction(const std::string& className);
// Every class's table, in the order of the engine's classes.
std::span<const ClassConstruction> AllClassConstructions();

// Reads the arguments from the highest position down to 0 (absent ones take their defaults), so
// of several wrong arguments the error names the highest; throws the conversion error before
// anything is spawned.
ScriptConstruction ReadConstruction(const ClassConstruction& spec,
                                    const kelvo::scripting::ScriptVariadicArray<kelvo::scripting::ScriptValue>& args);

// Writes every block-destined value at its offsets (little-endian native forms); fields that do
// not fit the given block are skipped.
void WriteConstructionBlock(const ScriptConstruction& construction, std::span<uint8_t> block);

// The hand-over of the construction values to a new entity, called inside its spawn before the
// spawn message is written: the class's default builder reads the values by position. A
// std::exception thrown here undoes the spawn. A replaceable step so tests can watch the values or
// make a construction fail; the default is the builder itself.
void ApplySpawnArguments(KelvoEntity& entity, const ScriptConstruction& construction);
struct ConstructionHooks
{
    std::function<void(KelvoEntity& entity, const ScriptConstruction& construction)> Apply = ApplySpawnArguments;
};
ConstructionHooks& GetConstructionHooks();
} // namespace kelvo::api
