// Script class registration as data: one declarative row list per class (script name, native
// target, kind of list) and one table of the engine's classes (name, registering pass, shared
// table, side flag, expected sizes), from which every engine's registration comes.
#pragma once

#include "scripting/ScriptClass.h"
#include "scripting/api/ScriptEntity.h"
#include "scripting/binding/Binding.h"

#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <utility>

class KelvoPackage;

namespace kelvo::api
{
// ---- rows ----

// An instance method: script name and member function of the wrapper (or one of its bases).
template <class M>
struct MethodRow
{
    const char* name;
    M method;
};
// A static function of the class: script name and plain function.
template <class F>
struct StaticRow
{
    const char* name;
    F function;
};
// A property: getter, and setter (nullptr for a read-only property).
template <class G, class S>
struct PropertyRow
{
    const char* name;
    G getter;
    S setter;
};
template <class M>
MethodRow(const char*, M) -> MethodRow<M>;
template <class F>
StaticRow(const char*, F) -> StaticRow<F>;
template <class G, class S>
PropertyRow(const char*, G, S) -> PropertyRow<G, S>;

// The process's one binding of a row, appended to list: the first registration of the row makes
// it (add appends it to list) and keeps it; every later package's class gets the same object. A
// row is known by its class, its kind, its name and its native target, so two rows that share a
// name (a server and a client block) stay two bindings.
void AddSharedFunction(kelvo::scripting::FunctionList& list, const std::string& key, const std::function<void()>& add);
void AddSharedProperty(kelvo::scripting::PropertyList& list, const std::string& key, const std::function<void()>& add);

template <class SX, class... Targets>
std::string RowKey(char kind, const char* name, const Targets&... targets)
{
    const std::uint64_t type = kelvo::scripting::type_hash<SX>();
    std::string key(reinterpret_cast<const char*>(&type), sizeof type);
    key += kind;
    key += name;
    key += '\0';
    // A target's bytes as they are: member function pointers have no other portable key.
    (key.append(reinterpret_cast<const char*>(&targets), sizeof targets), ...);
    return key;
}

template <class SX, class M>
void AddRow(kelvo::scripting::Class<SX>& cls, const MethodRow<M>& row)
{
    AddSharedFunction(cls.GetFunctions(), RowKey<SX>('m', row.name, row.method),
                      [&] { cls.AddFunction(row.name, row.method); });
}
template <class SX, class F>
void AddRow(kelvo::scripting::Class<SX>& cls, const StaticRow<F>& row)
{
    AddSharedFunction(cls.GetStaticFunctions(), RowKey<SX>('s', row.name, row.function),
                      [&] { cls.AddStaticFunction(row.name, row.function); });
}
template <class SX, class G, class S>
void AddRow(kelvo::scripting::Class<SX>& cls, const PropertyRow<G, S>& row)
{
    if constexpr (std::is_null_pointer_v<S>)
        AddSharedProperty(cls.GetProperties(), RowKey<SX>('p', row.name, row.getter),
                          [&] { cls.AddProperty(row.name, row.getter); });
    else
        AddSharedProperty(cls.GetProperties(), RowKey<SX>('p', row.name, row.getter, row.setter),
                          [&] { cls.AddProperty(row.name, row.getter, row.setter); });
}

// ---- row lists ----

// A list of rows of any kinds, in order: a flat aggregate with one slot per row. (Not a
// std::tuple: its constructors check every element for every element, and a class table of 150
// rows then took minutes to compile.)
namespace row_list
{
template <std::size_t I, class R>
struct Slot
{
    R row;
};
template <class Sequence, class... R>
struct Slots;
template <std::size_t... I, class... R>
struct Slots<std::index_sequence<I...>, R...> : Slot<I, R>...
{
    constexpr Slots(const R&... rows) : Slot<I, R>{rows}... {}
    // Calls f with each row, in order.
    template <class F>
    constexpr void ForEach(F&& f) const
    {
        (f(static_cast<const Slot<I, R>&>(*this).row), ...);
    }
};
template <std::size_t I, class R>
constexpr const R& At(const Slot<I, R>& slot)
{
    return slot.row;
}
} // namespace row_list

template <class... R>
struct RowList : row_list::Slots<std::index_sequence_for<R...>, R...>
{
    using row_list::Slots<std::index_sequence_for<R...>, R...>::Slots;
};
template <class... R>
RowList(R...) -> RowList<R...>;

// The rows of a, then those of b.
template <class... A, class... B, std::size_t... I, std::size_t... J>
constexpr RowList<A..., B...> ConcatRows(const RowList<A...>& a, const RowList<B...>& b, std::index_sequence<I...>,
                                         std::index_sequence<J...>)
{
    return RowList<A..., B...>(row_list::At<I>(a)..., row_list::At<J>(b)...);
}
template <class... A, class... B>
constexpr RowList<A..., B...> ConcatRows(const RowList<A...>& a, const RowList<B...>& b)
{
    return ConcatRows(a, b, std::index_sequence_for<A...>{}, std::index_sequence_for<B...>{});
}

// Appends every row of a list, in order.
template <class SX, class... R>
void AddRows(kelvo::scripting::Class<SX>& cls, const RowList<R...>& rows)
{
    rows.ForEach([&cls](const auto& row) { AddRow(cls, row); });
}

// How many rows of each list a row list holds.
struct RowCounts
{
    std::size_t instance = 0;
    std::size_t statics = 0;
    std::size_t properties = 0;
    RowCounts& operator+=(const RowCounts& o)
    {
        instance += o.instance;
        statics += o.statics;
        properties += o.properties;
        return *this;
    }
};
template <class Row>
constexpr RowCounts CountOf(const Row*)
{
    return {};
}
template <class M>
constexpr RowCounts CountOf(const MethodRow<M>*)
{
    return {1, 0, 0};
}
template <class F>
constexpr RowCounts CountOf(const StaticRow<F>*)
{
    return {0, 1, 0};
}
template <class G, class S>
constexpr RowCounts CountOf(const PropertyRow<G, S>*)
{
    return {0, 0, 1};
}
template <class... R>
RowCounts CountRows(const RowList<R...>&)
{
    RowCounts total;
    ((total += CountOf(static_cast<const R*>(nullptr))), ...);
    return total;
}

// ---- the shared tables of the entity classes ----

// The five methods every entity class carries, in this order.
template <class SX>
auto EntityMethodRows()
{
    using W = KelvoScriptingEntity<typename ScriptEntityTraits<SX>::Entity, SX>;
    return RowList{MethodRow{"SetValue", &W::SetValue}, MethodRow{"GetValue", &W::GetValue},
                      MethodRow{"GetID", &W::GetID}, MethodRow{"Destroy", &W::Destroy},
                      MethodRow{"GetType", &W::GetType}};
}

// The actor table and the material and attached-mesh families (the item table is in ItemRows.h).
template <class SX>
struct SharedRows
{
    // The 33 actor methods, in registration order.
    static auto Actor()
    {
        using W = SActor<typename ScriptEntityTraits<SX>::Entity, SX>;
        return RowList{MethodRow{"IsBeingDestroyed", &W::IsBeingDestroyed},
                          MethodRow{"IsNetworkDistributed", &W::IsNetworkDistributed},
                          MethodRow{"HasNetworkAuthority", &W::HasNetworkAuthority},
                          MethodRow{"AddImpulse", &W::AddImpulse},
                          MethodRow{"SetForce", &W::SetForce},
                          MethodRow{"SetRelativeRotation", &W::SetRelativeRotation},
                          MethodRow{"SetRelativeLocation", &W::SetRelativeLocation},
                          MethodRow{"SetInitialLocation", &W::SetInitialLocation},
                          MethodRow{"SetLocation", &W::SetLocation},
                          MethodRow{"SetRotation", &W::SetRotation},
                          MethodRow{"SetScale", &W::SetScale},
                          MethodRow{"SetCollision", &W::SetCollision},
                          MethodRow{"SetGravityEnabled", &W::SetGravityEnabled},
                          MethodRow{"SetVisibility", &W::SetVisibility},
                          MethodRow{"TranslateTo", &W::TranslateTo},
                          MethodRow{"RotateTo", &W::RotateTo},
                          MethodRow{"AttachTo", &W::AttachTo},
                          MethodRow{"Detach", &W::Detach},
                          MethodRow{"GetAttachedEntities", &W::GetAttachedEntities},
                          MethodRow{"GetAttachedTo", &W::GetAttachedTo},
                          MethodRow{"GetInitialLocation", &W::GetInitialLocation},
                          MethodRow{"SetHighlightEnabled", &W::SetHighlightEnabled},
                          MethodRow{"GetVelocity", &W::GetVelocity},
                          MethodRow{"GetBounds", &W::GetBounds},
                          MethodRow{"GetScale", &W::GetScale},
                          MethodRow{"GetLocation", &W::GetLocation},
                          MethodRow{"GetRotation", &W::GetRotation},
                          MethodRow{"GetCollision", &W::GetCollision},
                          MethodRow{"IsGravityEnabled", &W::IsGravityEnabled},
                          MethodRow{"IsInWater", &W::IsInWater},
                          MethodRow{"SetNetworkAuthority", &W::SetNetworkAuthority},
                          MethodRow{"SetLifeSpan", &W::SetLifeSpan},
                          MethodRow{"GetLifeSpan", &W::GetLifeSpan}};
    }
    // The material family in its two runs (a class table may place other methods between them).
    static auto MaterialParameters()
    {
        using W = SMaterialable<SX>;
        return RowList{MethodRow{"SetMaterialTextureParameter", &W::SetMaterialTextureParameter},
                          MethodRow{"SetMaterialScalarParameter", &W::SetMaterialScalarParameter},
                          MethodRow{"SetMaterialVectorParameter", &W::SetMaterialVectorParameter},
                          MethodRow{"SetMaterialColorParameter", &W::SetMaterialColorParameter}};
    }
    static auto MaterialAssets()
    {
        using W = SMaterialable<SX>;
        return RowList{MethodRow{"SetMaterial", &W::SetMaterial},
                          MethodRow{"SetPhysicalMaterial", &W::SetPhysicalMaterial},
                          MethodRow{"SetDefaultMaterial", &W::SetDefaultMaterial},
                          MethodRow{"ResetMaterial", &W::ResetMaterial}};
    }
    // The two material sources that exist only where this side is not the server.
    static auto MaterialSources()
    {
        using W = SMaterialable<SX>;
        return RowList{MethodRow{"SetMaterialFromWebUI", &W::SetMaterialFromWebUI},
                          MethodRow{"SetMaterialFromSceneCapture", &W::SetMaterialFromSceneCapture}};
    }
    static auto AttachedMeshes()
    {
        using W = SAttachable<SX>;
        return RowList{MethodRow{"AddStaticMeshAttached", &W::AddStaticMeshAttached},
                          MethodRow{"AddSkeletalMeshAttached", &W::AddSkeletalMeshAttached},
                          MethodRow{"RemoveStaticMeshAttached", &W::RemoveStaticMeshAttached},
                          MethodRow{"RemoveSkeletalMeshAttached", &W::RemoveSkeletalMeshAttached}};
    }
};

// A class table that places the material and attached-mesh families among its own rows sets this
// to true; otherwise the families its entity carries follow the shared tables.
template <class SX>
inline constexpr bool kClassPlacesMethodFamilies = false;

template <class SX>
auto MaterialFamilyRows()
{
    if constexpr (std::is_base_of_v<SMaterialable<SX>, SX>)
        return ConcatRows(SharedRows<SX>::MaterialParameters(), SharedRows<SX>::MaterialAssets());
    else
        return RowList<>{};
}
template <class SX>
auto AttachedMeshFamilyRows()
{
    if constexpr (std::is_base_of_v<SAttachable<SX>, SX>)
        return SharedRows<SX>::AttachedMeshes();
    else
        return RowList<>{};
}

// The families the entity of SX carries (none for the classes without entities), unless its class
// table places them itself.
template <class SX>
auto MethodFamilyRows()
{
    if constexpr (!kelvo::scripting::IsEntityScriptType(kelvo::scripting::type_hash<SX>()) ||
                  kClassPlacesMethodFamilies<SX>)
        return RowList<>{};
    else
        return ConcatRows(MaterialFamilyRows<SX>(), AttachedMeshFamilyRows<SX>());
}

// ---- each class's own rows ----

// A class's own entries: its server block, its client block (which replaces the server block
// where the class's side flag is set), the entries of both sides, and the entries that exist only
// where this side is not the server. Specialised per class as call bodies are built.
struct NoOwnRows
{
    static constexpr bool kHasSideFlag = false;
    static auto Server() { return RowList<>{}; }
    static auto Client() { return RowList<>{}; }
    static auto Both() { return RowList<>{}; }
    static auto NotOnServer() { return RowList<>{}; }
};
// A class whose server block holds rows (an empty client block replaces it on clients).
struct ServerBlockRows : NoOwnRows
{
    static constexpr bool kHasSideFlag = true;
};
template <class SX>
struct ClassRows : NoOwnRows
{
};

// ---- the engine's classes ----

enum class RegistrationPass : uint8_t
{
    ServerClasses, // run first: "File", then "Server"
    ScriptClasses, // the fifteen others
    ServiceObject, // registered by the package's own objects (Package_S, HTTP_S, Timer_I)
};
enum class SharedKind : uint8_t
{
    None,
    Entity,
    Actor,
    Pickable,
};

// Sizes of the three lists after registration on the server, the constructor's own entries
// included ("Create"; "Subscribe" and "Unsubscribe" in both function lists).
struct ListSizes
{
    uint16_t instance;
    uint16_t statics;
    uint16_t properties;
};

struct ScriptClassSpec
{
    const char* name;
    std::uint64_t typeId;
    RegistrationPass pass;
    SharedKind shared;
    bool sharedLast;   // the shared table comes after the class's own entries
    bool sideFlag;     // the class has a server block and a client block
    ListSizes server;  // the complete sizes on the server
    uint8_t notOnServer; // entries present only where this side is not the server
    // Registers the class into the package's engine (null for the service classes).
    void (*registrar)(KelvoPackage& package);
    // The sizes the tables built so far give on the server (constructor entries included).
    ListSizes (*builtSizes)();
};

// Expected sizes of the shared tables (the entity table is complete here; the others grow).
inline constexpr std::size_t kEntityMethodCount = 5;
inline constexpr std::size_t kActorMethodCount = 33;
inline constexpr std::size_t kPickableMethodCount = 20;
inline constexpr std::size_t kPickableServerOnlyCount = 3;

// The twenty classes in the order every engine holds them.
std::span<const ScriptClassSpec> ScriptClassTable();
const ScriptClassSpec* FindScriptClassSpec(const std::string& name);

// The package's two registration passes (what KelvoPackage::RegisterServerClasses and
// RegisterScriptClasses do): the registrars of the table's rows of that pass, in table order.
void RegisterServerClasses(KelvoPackage& package);
void RegisterScriptClasses(KelvoPackage& package);
} // namespace kelvo::api
