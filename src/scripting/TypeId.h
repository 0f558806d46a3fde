// Type ids: a 64-bit tag per native type that scripts can hold, so a userdata value can be checked
// against the type it claims to carry. Ids live only inside the running process.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>
#include <type_traits>

// The native script types live in the global namespace; they are declared here so that any code
// can name their ids without the (heavy) wrapper headers.
struct KelvoScriptingEntityBase;
struct SCable;
struct SCharacter;
struct SGrenade;
struct SLight;
struct SMelee;
struct SParticle;
struct SPlayer;
struct SProp;
struct SStaticMesh;
struct STextRender;
struct STrigger;
struct SVehicle;
struct SWeapon;
struct SHTTP;
struct SPackage;
struct STimer;
struct SAssets;
struct SServer;
class SFile;
class SEvents;

namespace kelvo::scripting::impl
{
// 64-bit FNV-1a over the bytes of a text followed by its terminating zero byte.
constexpr std::uint64_t Fnv1aWithTerminator(std::string_view text)
{
    std::uint64_t h = 0xcbf29ce484222325ull;
    for (char c : text)
    {
        h ^= static_cast<unsigned char>(c);
        h *= 0x100000001b3ull;
    }
    h ^= 0u; // the terminator: XOR with zero, then one more multiplication
    h *= 0x100000001b3ull;
    return h;
}

// The declared-type text of a native script type ("struct SCable", "class SFile"). Types without
// an entry fall back to the compiler's own spelling of the type, which is just as fixed per type.
template <class T>
struct ScriptTypeName
{
    static constexpr std::string_view Fallback()
    {
        return std::string_view(__PRETTY_FUNCTION__);
    }
    static constexpr std::string_view value = Fallback();
    static constexpr bool named = false;
};

// Registers the declared-type text of a type (the type goes last, so template arguments with
// commas need no brackets): KELVO_SCRIPT_TYPE_NAME("struct SActor<class KelvoProp,struct SProp>",
// SActor<KelvoProp, SProp>). Must be visible wherever the type's id is taken (put it next to the
// type's declaration), or ids would differ between translation units.
#define KELVO_SCRIPT_TYPE_NAME(Text, ...)                                                     \
    template <>                                                                              \
    struct kelvo::scripting::impl::ScriptTypeName<__VA_ARGS__>                               \
    {                                                                                        \
        static constexpr std::string_view value = Text;                                      \
        static constexpr bool named = true;                                                  \
    }

// Builds the signature text "unsigned __int64 __cdecl kelvo::scripting::impl::type_hash<" +
// declared type + ">(void)" at compile time and hashes it.
template <class T>
constexpr std::uint64_t ComputeTypeHash()
{
    constexpr std::string_view prefix = "unsigned __int64 __cdecl kelvo::scripting::impl::type_hash<";
    constexpr std::string_view suffix = ">(void)";
    constexpr std::string_view name = ScriptTypeName<T>::value;
    std::uint64_t h = 0xcbf29ce484222325ull;
    auto step = [&h](std::string_view part) {
        for (char c : part)
        {
            h ^= static_cast<unsigned char>(c);
            h *= 0x100000001b3ull;
        }
    };
    step(prefix);
    step(name);
    step(suffix);
    h *= 0x100000001b3ull; // the terminating zero byte
    return h;
}

// The type id of T. Same value every time it is asked for, at compile time or run time.
template <class T>
constexpr std::uint64_t type_hash()
{
    return ComputeTypeHash<std::remove_cv_t<T>>();
}
} // namespace kelvo::scripting::impl

KELVO_SCRIPT_TYPE_NAME("struct KelvoScriptingEntityBase", KelvoScriptingEntityBase);
KELVO_SCRIPT_TYPE_NAME("struct SCable", SCable);
KELVO_SCRIPT_TYPE_NAME("struct SCharacter", SCharacter);
KELVO_SCRIPT_TYPE_NAME("struct SGrenade", SGrenade);
KELVO_SCRIPT_TYPE_NAME("struct SLight", SLight);
KELVO_SCRIPT_TYPE_NAME("struct SMelee", SMelee);
KELVO_SCRIPT_TYPE_NAME("struct SParticle", SParticle);
KELVO_SCRIPT_TYPE_NAME("struct SPlayer", SPlayer);
KELVO_SCRIPT_TYPE_NAME("struct SProp", SProp);
KELVO_SCRIPT_TYPE_NAME("struct SStaticMesh", SStaticMesh);
KELVO_SCRIPT_TYPE_NAME("struct STextRender", STextRender);
KELVO_SCRIPT_TYPE_NAME("struct STrigger", STrigger);
KELVO_SCRIPT_TYPE_NAME("struct SVehicle", SVehicle);
KELVO_SCRIPT_TYPE_NAME("struct SWeapon", SWeapon);
KELVO_SCRIPT_TYPE_NAME("struct SHTTP", SHTTP);
KELVO_SCRIPT_TYPE_NAME("struct SPackage", SPackage);
KELVO_SCRIPT_TYPE_NAME("struct STimer", STimer);
KELVO_SCRIPT_TYPE_NAME("struct SAssets", SAssets);
KELVO_SCRIPT_TYPE_NAME("struct SServer", SServer);
KELVO_SCRIPT_TYPE_NAME("class SFile", SFile);
KELVO_SCRIPT_TYPE_NAME("class SEvents", SEvents);

namespace kelvo::scripting
{
using impl::type_hash;

// True for exactly the ids of the 11 actor wrapper classes (entities placed in the world, the
// cable and the player excluded).
constexpr bool IsActorScriptType(std::uint64_t typeId)
{
    return typeId == type_hash<SCharacter>() || typeId == type_hash<SGrenade>() ||
           typeId == type_hash<SLight>() || typeId == type_hash<SMelee>() ||
           typeId == type_hash<SParticle>() || typeId == type_hash<SProp>() ||
           typeId == type_hash<SStaticMesh>() || typeId == type_hash<STextRender>() ||
           typeId == type_hash<STrigger>() || typeId == type_hash<SVehicle>() ||
           typeId == type_hash<SWeapon>();
}

// True for exactly the ids of the 13 entity wrapper classes: the actors, the cable and the player.
constexpr bool IsEntityScriptType(std::uint64_t typeId)
{
    return IsActorScriptType(typeId) || typeId == type_hash<SCable>() || typeId == type_hash<SPlayer>();
}

// An optional that is empty for a null pointer, so a missing object reaches scripts as nil.
template <class S>
std::optional<S*> ToOptional(S* object)
{
    if (object == nullptr)
        return std::nullopt;
    return object;
}
} // namespace kelvo::scripting
