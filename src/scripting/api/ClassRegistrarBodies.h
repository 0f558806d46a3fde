// The bodies of the class registrars declared in ClassRegistrars.h. Included only by the sources
// that instantiate them for their classes; each of those includes the row header of its classes,
// so every instance sees its class's own rows (the item rows are here: the shared item table is
// part of the bodies).
#pragma once

#include "scripting/api/ClassRegistrars.h"
#include "scripting/api/ItemRows.h"

#include "entities/EntityRegistry.h"
#include "foundation/Log.h"
#include "packages/KelvoPackage.h"
#include "scripting/api/ScriptConstruction.h"

#include <memory>
#include <stdexcept>
#include <string>
#include <type_traits>

namespace kelvo::api
{
namespace registrars
{
// ---- spawning from scripts ----

template <class SX>
SX* SpawnFromScript(const ScriptVariadicArray<ScriptValue>& args, Engine* engine)
{
    using Traits = ScriptEntityTraits<SX>;
    using KelvoX = typename Traits::Entity;
    if (ClientSideFlag<SX>)
        throw std::runtime_error(kCannotInstantiate);
    static const ClassConstruction* spec = FindClassConstruction(Traits::kName);
    auto wrapper = std::make_unique<SX>();
    try
    {
        if (spec == nullptr)
            throw std::runtime_error("This class has no script constructor.");
        // Every argument is converted before anything is spawned or logged.
        const ScriptConstruction construction = ReadConstruction(*spec, args);
        Log(KelvoLog::Verbose, "Spawning a new Scripting Entity from scripting.");
        KelvoX* entity = kelvo::entities::SpawnNetworkEntity<KelvoX>(wrapper->AsUserdata(), [&](KelvoX& e) {
            wrapper->Attach(&e);
            GetConstructionHooks().Apply(e, construction);
        });
        if (entity == nullptr)
            throw std::runtime_error("The entity could not be created.");
        wrapper->Attach(entity);
        // After the entity exists and went out to the clients, before any script hears "Spawn".
        if (spec->deprecatedAbove != 0 && construction.argumentCount > spec->deprecatedAbove)
            Log(KelvoLog::Warning, "%s", spec->deprecation);
    }
    catch (const std::exception& e)
    {
        throw std::runtime_error(std::string("Error on spawning entity '") + Traits::kName + "': " + e.what());
    }
    wrapper->SetOwningEngine(engine);
    SX* raw = wrapper.release();
    OnScriptingEntitySpawned(raw);
    return raw;
}

// ---- registration ----

template <class SX>
bool UsesServerBlock()
{
    if constexpr (std::is_same_v<SX, SEvents>)
        return g_EventsServerSide;
    else
        return !ClientSideFlag<SX>;
}

// The classes drawn with materials of their own (not the items held in hand) can take a material
// from a web page or a scene capture where this side draws anything.
template <class SX>
constexpr bool HasMaterialSources()
{
    if constexpr (std::is_base_of_v<SMaterialable<SX>, SX>)
        return ScriptEntityTraits<SX>::kShared != SharedTable::Pickable;
    else
        return false;
}

template <class SX>
void AddOwnRows(kelvo::scripting::Class<SX>& cls)
{
    using Rows = ClassRows<SX>;
    if constexpr (Rows::kHasSideFlag)
    {
        if (UsesServerBlock<SX>())
            AddRows(cls, Rows::Server());
        else
            AddRows(cls, Rows::Client());
    }
    AddRows(cls, Rows::Both());
    if (!IsServerSide())
    {
        AddRows(cls, Rows::NotOnServer());
        if constexpr (HasMaterialSources<SX>())
            AddRows(cls, SharedRows<SX>::MaterialSources());
    }
    // The material and attached-mesh methods close the class's own entries.
    AddRows(cls, MethodFamilyRows<SX>());
}

template <class SX>
void AddSharedRows(kelvo::scripting::Class<SX>& cls)
{
    constexpr SharedTable kind = ScriptEntityTraits<SX>::kShared;
    AddRows(cls, EntityMethodRows<SX>());
    if constexpr (kind == SharedTable::Actor || kind == SharedTable::Pickable)
        AddRows(cls, SharedRows<SX>::Actor());
    if constexpr (kind == SharedTable::Pickable)
    {
        AddRows(cls, PickableRows<SX>::Head());
        if (!ClientSideFlag<SX>)
            AddRows(cls, PickableRows<SX>::Server());
        AddRows(cls, PickableRows<SX>::Tail());
    }
}

inline kelvo::scripting::Namespace& RootOf(KelvoPackage& package)
{
    return package.GetEngine()->GetRootNamespace();
}

template <class SX>
void RegisterStaticClass(KelvoPackage& package, const char* name)
{
    AddOwnRows(*RootOf(package).RegisterClass<SX>(name));
}

// ---- the sizes the row tables give on the server ----

template <class SX>
RowCounts OwnServerCounts()
{
    using Rows = ClassRows<SX>;
    RowCounts counts = CountRows(Rows::Both());
    if constexpr (Rows::kHasSideFlag)
        counts += CountRows(Rows::Server());
    counts += CountRows(MethodFamilyRows<SX>());
    return counts;
}

inline ListSizes WithPrefix(const RowCounts& rows, bool constructible)
{
    // "Create" (constructible classes), then "Subscribe" and "Unsubscribe" in both function lists.
    return {static_cast<uint16_t>(rows.instance + (constructible ? 3 : 2)), static_cast<uint16_t>(rows.statics + 2),
            static_cast<uint16_t>(rows.properties)};
}
} // namespace registrars

template <class SX>
void RegisterEntityClass(KelvoPackage& package)
{
    using Traits = ScriptEntityTraits<SX>;
    kelvo::scripting::Class<SX>* cls = registrars::RootOf(package).RegisterClass<SX>(Traits::kName);
    // Player objects come only from joining players; the class's "Create" refuses by itself.
    if constexpr (!std::is_same_v<SX, SPlayer>)
        kelvo::scripting::ScriptInstanceHooks<SX>::spawn = &registrars::SpawnFromScript<SX>;
    kelvo::scripting::ScriptInstanceHooks<SX>::release = &ReleaseFromScriptState<SX>;
    if constexpr (!Traits::kSharedLast)
        registrars::AddSharedRows(*cls);
    registrars::AddOwnRows(*cls);
    if constexpr (Traits::kSharedLast)
        registrars::AddSharedRows(*cls);
}

template <class SX>
ListSizes EntityBuiltSizes()
{
    constexpr SharedTable kind = ScriptEntityTraits<SX>::kShared;
    RowCounts counts = registrars::OwnServerCounts<SX>();
    counts += CountRows(EntityMethodRows<SX>());
    if constexpr (kind == SharedTable::Actor || kind == SharedTable::Pickable)
        counts += CountRows(SharedRows<SX>::Actor());
    if constexpr (kind == SharedTable::Pickable)
    {
        counts += CountRows(PickableRows<SX>::Head());
        counts += CountRows(PickableRows<SX>::Server());
        counts += CountRows(PickableRows<SX>::Tail());
    }
    return registrars::WithPrefix(counts, true);
}

template <class SX>
ListSizes StaticBuiltSizes()
{
    return registrars::WithPrefix(registrars::OwnServerCounts<SX>(), false);
}
} // namespace kelvo::api
