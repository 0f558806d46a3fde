// Type ids: the FNV-1a of the signature text with its terminator, distinct for every bound type.
#include "scripting/TypeId.h"

#include <gtest/gtest.h>

#include <set>
#include <string>

// The shared actor template and its entity classes, as the wrapper code declares them.
template <class E, class S>
struct SActor;
class KelvoProp;
class KelvoCharacter;
class KelvoStaticMesh;
KELVO_SCRIPT_TYPE_NAME("struct SActor<class KelvoProp,struct SProp>", SActor<KelvoProp, SProp>);
KELVO_SCRIPT_TYPE_NAME("struct SActor<class KelvoCharacter,struct SCharacter>", SActor<KelvoCharacter, SCharacter>);
KELVO_SCRIPT_TYPE_NAME("struct SActor<class KelvoStaticMesh,struct SStaticMesh>", SActor<KelvoStaticMesh, SStaticMesh>);

struct UnnamedLocalType;

using namespace kelvo::scripting;

namespace
{
// Independent run-time FNV-1a over the text and its terminating zero byte.
std::uint64_t Expected(const std::string& declared)
{
    const std::string text = "unsigned __int64 __cdecl kelvo::scripting::impl::type_hash<" + declared + ">(void)";
    std::uint64_t h = 0xcbf29ce484222325ull;
    for (std::size_t i = 0; i <= text.size(); ++i) // text.c_str()[size()] is the zero byte
    {
        h ^= static_cast<unsigned char>(text.c_str()[i]);
        h *= 0x100000001b3ull;
    }
    return h;
}

struct IdCase
{
    std::uint64_t id;
    const char* declared;
    bool entity;
};

const IdCase kCases[] = {
    {type_hash<SCable>(), "struct SCable", true},
    {type_hash<SCharacter>(), "struct SCharacter", true},
    {type_hash<SGrenade>(), "struct SGrenade", true},
    {type_hash<SLight>(), "struct SLight", true},
    {type_hash<SMelee>(), "struct SMelee", true},
    {type_hash<SParticle>(), "struct SParticle", true},
    {type_hash<SPlayer>(), "struct SPlayer", true},
    {type_hash<SProp>(), "struct SProp", true},
    {type_hash<SStaticMesh>(), "struct SStaticMesh", true},
    {type_hash<STextRender>(), "struct STextRender", true},
    {type_hash<STrigger>(), "struct STrigger", true},
    {type_hash<SVehicle>(), "struct SVehicle", true},
    {type_hash<SWeapon>(), "struct SWeapon", true},
    {type_hash<SHTTP>(), "struct SHTTP", false},
    {type_hash<SPackage>(), "struct SPackage", false},
    {type_hash<STimer>(), "struct STimer", false},
    {type_hash<SAssets>(), "struct SAssets", false},
    {type_hash<SServer>(), "struct SServer", false},
    {type_hash<SFile>(), "class SFile", false},
    {type_hash<SEvents>(), "class SEvents", false},
    {type_hash<KelvoScriptingEntityBase>(), "struct KelvoScriptingEntityBase", false},
    {type_hash<SActor<KelvoProp, SProp>>(), "struct SActor<class KelvoProp,struct SProp>", false},
    {type_hash<SActor<KelvoCharacter, SCharacter>>(), "struct SActor<class KelvoCharacter,struct SCharacter>", false},
    {type_hash<SActor<KelvoStaticMesh, SStaticMesh>>(), "struct SActor<class KelvoStaticMesh,struct SStaticMesh>",
     false},
};
} // namespace

TEST(TypeId, IsTheHashOfTheSignatureTextWithItsTerminator)
{
    for (const auto& c : kCases)
        EXPECT_EQ(c.id, Expected(c.declared)) << c.declared;
    // The zero byte is hashed: the id is not the plain FNV-1a of the text.
    std::uint64_t plain = 0xcbf29ce484222325ull;
    for (char ch : std::string("unsigned __int64 __cdecl kelvo::scripting::impl::type_hash<struct SCable>(void)"))
    {
        plain ^= static_cast<unsigned char>(ch);
        plain *= 0x100000001b3ull;
    }
    EXPECT_EQ(type_hash<SCable>(), plain * 0x100000001b3ull);
}

TEST(TypeId, DistinctForEveryBoundTypeAndStable)
{
    std::set<std::uint64_t> ids;
    for (const auto& c : kCases)
        EXPECT_TRUE(ids.insert(c.id).second) << c.declared;
    // A type without a registered text still gets its own fixed id.
    EXPECT_FALSE(ids.count(type_hash<UnnamedLocalType>()));
    static_assert(type_hash<SFile>() == type_hash<SFile>());
    volatile auto runtime = &type_hash<SWeapon>;
    EXPECT_EQ(runtime(), type_hash<SWeapon>());
    EXPECT_EQ(type_hash<const SWeapon>(), type_hash<SWeapon>());
}

TEST(TypeId, EntityScriptTypesAreExactlyTheThirteenWrappers)
{
    for (const auto& c : kCases)
        EXPECT_EQ(IsEntityScriptType(c.id), c.entity) << c.declared;
}

TEST(TypeId, ToOptionalIsEmptyOnlyForNull)
{
    SPlayer* none = nullptr;
    EXPECT_FALSE(ToOptional(none).has_value());
    auto* some = reinterpret_cast<SPlayer*>(0x1000);
    ASSERT_TRUE(ToOptional(some).has_value());
    EXPECT_EQ(*ToOptional(some), some);
}
