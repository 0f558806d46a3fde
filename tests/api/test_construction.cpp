// The script constructors' argument tables: positions, conversions, defaults, the order in which
// errors are found, and where the values land in the construction block.
#include "scripting/api/ScriptConstruction.h"

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

namespace
{
using kelvo::api::ConstructionValue;
using kelvo::api::FindClassConstruction;
using kelvo::api::ReadConstruction;
using kelvo::api::ScriptConstruction;
using kelvo::scripting::ScriptValue;
using kelvo::scripting::ScriptVariadicArray;
using kelvo::structs::Vector;

// Looks up the class's argument table by name and reads the arguments through it, so a conversion
// error leaves as the exception that ReadConstruction throws.
ScriptConstruction Read(const char* cls, std::vector<ScriptValue> args)
{
    const auto* spec = FindClassConstruction(cls);
    EXPECT_NE(spec, nullptr) << cls;
    return ReadConstruction(*spec, ScriptVariadicArray<ScriptValue>(std::move(args)));
}

std::vector<uint8_t> Block(const ScriptConstruction& c)
{
    // The buffer is sized from the spec's blockSize and zero-filled, so any byte that
    // WriteConstructionBlock does not write reads back as 0.
    std::vector<uint8_t> block(c.spec->blockSize, 0);
    kelvo::api::WriteConstructionBlock(c, block);
    return block;
}

template <class T>
T At(const std::vector<uint8_t>& block, std::size_t offset)
{
    // memcpy copies sizeof(T) bytes from the offset whatever its alignment. This is what lets odd
    // offsets such as 105 or 281 be read. The caller must keep offset + sizeof(T) within the
    // block.
    T out{};
    std::memcpy(&out, block.data() + offset, sizeof(T));
    return out;
}

// Returns the exception text of a failed read, or an empty string when every argument converts, so
// tests can search the message directly.
std::string ErrorOf(const char* cls, std::vector<ScriptValue> args)
{
    try
    {
        Read(cls, std::move(args));
    }
    catch (const std::exception& e)
    {
        return e.what();
    }
    return "";
}

TEST(ScriptConstruction, CharacterDefaults)
{
    // With no arguments every position takes its default: eight values, strings included. In the
    // block, health and maximum health are both 100 at 276 and 280, byte 105 is 1 and the int at
    // 36 is 0.
    const ScriptConstruction c = Read("Character", {});
    ASSERT_EQ(c.values.size(), 8u);
    EXPECT_EQ(std::get<std::string>(c.values[2]), "kelvo-world::SK_Mannequin");
    EXPECT_EQ(std::get<std::string>(c.values[6]), "kelvo-world::A_Male_01_Death");
    EXPECT_EQ(std::get<std::string>(c.values[7]), "kelvo-world::A_Male_01_Pain");
    const auto block = Block(c);
    EXPECT_EQ(At<int32_t>(block, 276), 100);
    EXPECT_EQ(At<int32_t>(block, 280), 100);
    EXPECT_EQ(At<uint8_t>(block, 105), 1);
    EXPECT_EQ(At<int32_t>(block, 36), 0);
}

TEST(ScriptConstruction, GivenValuesLandAtTheirOffsets)
{
    struct Case
    {
        const char* cls;
        std::vector<ScriptValue> args;
        std::size_t offset;
        int64_t expected; // read with the width of `width`
        // Only 1 and 2 select a narrower read. Any other width, 4 here, reads an int32_t.
        int width;
    };
    const Vector here{1, 2, 3};
    // Trigger: 257 is 0x101, so the single byte at 108 reads 1. The two Particle rows pass false
    // as the fourth argument and find 0 at 109 and 1 at 108.
    const std::vector<Case> cases = {
        // Health is both the health and the maximum health.
        {"Character", {ScriptValue::From(here), ScriptValue::From(kelvo::structs::Rotator{}), ScriptValue::String("m"),
                       ScriptValue::Integer(0), ScriptValue::Boolean(true), ScriptValue::Integer(250)}, 280, 250, 4},
        // The trigger type keeps its low 8 bits.
        {"Trigger", {ScriptValue::From(here), ScriptValue::From(kelvo::structs::Rotator{}), ScriptValue::From(here),
                     ScriptValue::Integer(257)}, 108, 1, 1},
        // The particle's two flags land in reverse order.
        {"Particle", {ScriptValue(), ScriptValue(), ScriptValue::String(""), ScriptValue::Boolean(false)}, 109, 0, 1},
        {"Particle", {ScriptValue(), ScriptValue(), ScriptValue::String(""), ScriptValue::Boolean(false)}, 108, 1, 1},
        // The weapon's hold flags are 16-bit values.
        {"Weapon", {}, 280, 1, 2},
        {"Weapon", {}, 282, 0, 2},
        {"Prop", {}, 116, 1, 1},
        {"Prop", {}, 117, 0, 1},
    };
    for (const Case& c : cases)
    {
        // Explicit nils at the front are still converted: only absent positions take defaults.
        std::vector<ScriptValue> args = c.args;
        // This needs at least two arguments whenever the first is nil. Only the first two
        // positions are replaced, so the Particle rows keep their empty string and false at
        // positions three and four.
        if (!args.empty() && args[0].IsNil())
        {
            args[0] = ScriptValue::From(here);
            args[1] = ScriptValue::From(kelvo::structs::Rotator{});
        }
        const auto block = Block(Read(c.cls, args));
        // The narrow reads are zero-extended into int64_t, so a flag byte of 1 compares equal to
        // the expected 1.
        int64_t got = c.width == 1 ? At<uint8_t>(block, c.offset)
                      : c.width == 2 ? At<uint16_t>(block, c.offset)
                                     : At<int32_t>(block, c.offset);
        EXPECT_EQ(got, c.expected) << c.cls << " @" << c.offset;
    }
}

TEST(ScriptConstruction, LightWithEightArgumentsKeepsTheLastDefaults)
{
    // Eight arguments end with 4.0 at offset 144. The positions after the eighth keep their
    // defaults, read back as 5000.0 at 148 and byte 1 at 154.
    std::vector<ScriptValue> args{ScriptValue::From(Vector{}), ScriptValue::From(kelvo::structs::Rotator{}),
                                  ScriptValue::From(kelvo::structs::Color{1, 0, 0, 1}), ScriptValue::Integer(1),
                                  ScriptValue::Number(1), ScriptValue::Number(2), ScriptValue::Number(3),
                                  ScriptValue::Number(4)};
    const auto block = Block(Read("Light", args));
    EXPECT_FLOAT_EQ(At<float>(block, 144), 4.0f);
    EXPECT_FLOAT_EQ(At<float>(block, 148), 5000.0f);
    EXPECT_EQ(At<uint8_t>(block, 154), 1);
}

TEST(ScriptConstruction, ConversionErrorsNameTheHighestWrongPosition)
{
    struct Case
    {
        const char* cls;
        std::vector<ScriptValue> args;
        const char* error;
    };
    // Filled so that the expected message names the 38th parameter (index 37, the integer 5), the
    // highest position the table checks.
    std::vector<ScriptValue> weapon(38, ScriptValue::String(""));
    weapon[0] = ScriptValue::From(Vector{});
    weapon[1] = ScriptValue::From(kelvo::structs::Rotator{});
    for (int i = 3; i < 14; ++i)
        weapon[static_cast<std::size_t>(i)] = ScriptValue::Integer(1);
    weapon[4] = ScriptValue::Boolean(true);
    weapon[37] = ScriptValue::Integer(5);
    // Character gets numbers at positions 3 and 7, both string positions by the defaults checked
    // in CharacterDefaults. The message names the 7th, the higher of the two.
    const std::vector<Case> cases = {
        {"Character", {ScriptValue(), ScriptValue(), ScriptValue::Integer(1), ScriptValue(), ScriptValue(),
                       ScriptValue(), ScriptValue::Integer(2)},
         "Expected 'string', got 'number' in the 7th parameter."},
        {"Weapon", weapon, "in the 38th parameter."},
        {"Prop", {ScriptValue::String("x")}, "in the 1st parameter."},
    };
    for (const Case& c : cases)
        EXPECT_NE(ErrorOf(c.cls, c.args).find(c.error), std::string::npos) << c.cls << ": " << ErrorOf(c.cls, c.args);
    // Extra arguments beyond the last position are ignored.
    EXPECT_EQ(ErrorOf("StaticMesh", {ScriptValue::From(Vector{}), ScriptValue::From(kelvo::structs::Rotator{}),
                                     ScriptValue::String(""), ScriptValue::Integer(0), ScriptValue::String("extra")}),
              "");
}

TEST(ScriptConstruction, EverySpawnableClassHasATableAndPlayerNone)
{
    // Each listed class must have a table. Player has none, so FindClassConstruction returns
    // nullptr for it.
    for (const char* cls : {"Cable", "Character", "Grenade", "Light", "Melee", "Particle", "Prop", "StaticMesh",
                            "TextRender", "Trigger", "Vehicle", "Weapon"})
        EXPECT_NE(FindClassConstruction(cls), nullptr) << cls;
    EXPECT_EQ(FindClassConstruction("Player"), nullptr);
    // Cable read with no arguments still yields a Vector at position 0, with X at 0.
    EXPECT_EQ(std::get<Vector>(Read("Cable", {}).values[0]).X, 0.0f);
}
} // namespace
