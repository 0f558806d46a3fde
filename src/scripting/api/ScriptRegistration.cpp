// The table of the engine's twenty classes and the registrars generated from it: every class is
// created in its package's engine, given its shared table and its own rows, and entity classes
// learn how scripts spawn them and how script states release them.
#include "scripting/api/ScriptRegistration.h"
#include "scripting/api/ItemRows.h"
#include "scripting/api/SceneryRows.h"

#include "entities/EntityRegistry.h"
#include "foundation/Log.h"
#include "packages/KelvoPackage.h"
#include "scripting/api/CharacterPlayerRows.h"
#include "scripting/api/SAssets.h"
#include "scripting/api/SEvents.h"
#include "scripting/api/SFile.h"
#include "scripting/api/SServer.h"
#include "scripting/api/ScriptConstruction.h"

#include <memory>
#include <mutex>
#include <unordered_map>

namespace kelvo::api
{
using kelvo::scripting::Class;
using kelvo::scripting::ScriptInstanceHooks;

namespace
{
template <class T>
void AddShared(std::vector<std::shared_ptr<T>>& list, const std::string& key, const std::function<void()>& add)
{
    // Packages load on the main thread; the lock only keeps a stray caller from racing it.
    static std::mutex mutex;
    static std::unordered_map<std::string, std::shared_ptr<T>> made;
    std::lock_guard<std::mutex> lock(mutex);
    if (const auto found = made.find(key); found != made.end())
    {
        list.push_back(found->second);
        return;
    }
    const std::size_t before = list.size();
    add();
    if (list.size() == before + 1)
        made.emplace(key, list.back());
}
} // namespace

void AddSharedFunction(kelvo::scripting::FunctionList& list, const std::string& key, const std::function<void()>& add)
{
    AddShared(list, key, add);
}

void AddSharedProperty(kelvo::scripting::PropertyList& list, const std::string& key, const std::function<void()>& add)
{
    AddShared(list, key, add);
}

namespace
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

// ---- registrars ----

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
void AddOwnRows(Class<SX>& cls)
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
void AddSharedRows(Class<SX>& cls)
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

kelvo::scripting::Namespace& RootOf(KelvoPackage& package)
{
    return package.GetEngine()->GetRootNamespace();
}

template <class SX>
void RegisterEntityClass(KelvoPackage& package)
{
    using Traits = ScriptEntityTraits<SX>;
    Class<SX>* cls = RootOf(package).RegisterClass<SX>(Traits::kName);
    // Player objects come only from joining players; the class's "Create" refuses by itself.
    if constexpr (!std::is_same_v<SX, SPlayer>)
        ScriptInstanceHooks<SX>::spawn = &SpawnFromScript<SX>;
    ScriptInstanceHooks<SX>::release = &ReleaseFromScriptState<SX>;
    if constexpr (!Traits::kSharedLast)
        AddSharedRows(*cls);
    AddOwnRows(*cls);
    if constexpr (Traits::kSharedLast)
        AddSharedRows(*cls);
}

template <class SX>
void RegisterStaticClass(KelvoPackage& package, const char* name)
{
    AddOwnRows(*RootOf(package).RegisterClass<SX>(name));
}
void RegisterServerClass(KelvoPackage& package)
{
    RegisterStaticClass<SServer>(package, "Server");
}
void RegisterAssetsClass(KelvoPackage& package)
{
    RegisterStaticClass<SAssets>(package, "Assets");
}
void RegisterEventsClass(KelvoPackage& package)
{
    RegisterStaticClass<SEvents>(package, "Events");
}
void RegisterFileClass(KelvoPackage& package)
{
    AddFileBindings(*RootOf(package).RegisterClass<SFile>("File"));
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

ListSizes WithPrefix(const RowCounts& rows, bool constructible)
{
    // "Create" (constructible classes), then "Subscribe" and "Unsubscribe" in both function lists.
    return {static_cast<uint16_t>(rows.instance + (constructible ? 3 : 2)), static_cast<uint16_t>(rows.statics + 2),
            static_cast<uint16_t>(rows.properties)};
}

template <class SX>
ListSizes EntityBuiltSizes()
{
    constexpr SharedTable kind = ScriptEntityTraits<SX>::kShared;
    RowCounts counts = OwnServerCounts<SX>();
    counts += CountRows(EntityMethodRows<SX>());
    if constexpr (kind == SharedTable::Actor || kind == SharedTable::Pickable)
        counts += CountRows(SharedRows<SX>::Actor());
    if constexpr (kind == SharedTable::Pickable)
    {
        counts += CountRows(PickableRows<SX>::Head());
        counts += CountRows(PickableRows<SX>::Server());
        counts += CountRows(PickableRows<SX>::Tail());
    }
    return WithPrefix(counts, true);
}

template <class SX>
ListSizes StaticBuiltSizes()
{
    return WithPrefix(OwnServerCounts<SX>(), false);
}

// Classes whose bindings another part registers: their complete sizes stand for what is built.
ListSizes FileBuiltSizes()
{
    return {16, 8, 0};
}

using enum RegistrationPass;

template <class SX>
constexpr ScriptClassSpec EntityRow(bool sideFlag, ListSizes server, uint8_t notOnServer)
{
    using Traits = ScriptEntityTraits<SX>;
    const SharedKind shared = Traits::kShared == SharedTable::Entity  ? SharedKind::Entity
                              : Traits::kShared == SharedTable::Actor ? SharedKind::Actor
                                                                      : SharedKind::Pickable;
    return {Traits::kName, kelvo::scripting::type_hash<SX>(), ScriptClasses, shared, Traits::kSharedLast,
            sideFlag,     server, notOnServer, &RegisterEntityClass<SX>, &EntityBuiltSizes<SX>};
}

// The order is the engine's class order; the registrars of each pass run in it.
const ScriptClassSpec kClassTable[] = {
    {"File", kelvo::scripting::type_hash<SFile>(), ServerClasses, SharedKind::None, false, false, {16, 8, 0}, 0,
     &RegisterFileClass, &FileBuiltSizes},
    {"Server", kelvo::scripting::type_hash<SServer>(), ServerClasses, SharedKind::None, false, false, {2, 31, 0}, 0,
     &RegisterServerClass, &StaticBuiltSizes<SServer>},
    EntityRow<SCable>(false, {30, 2, 0}, 2),
    {"Assets", kelvo::scripting::type_hash<SAssets>(), ScriptClasses, SharedKind::None, false, false, {2, 11, 0}, 0,
     &RegisterAssetsClass, &StaticBuiltSizes<SAssets>},
    EntityRow<SCharacter>(true, {144, 2, 0}, 2),
    {"Events", kelvo::scripting::type_hash<SEvents>(), ScriptClasses, SharedKind::None, false, true, {2, 5, 0}, 0,
     &RegisterEventsClass, &StaticBuiltSizes<SEvents>},
    EntityRow<SGrenade>(true, {72, 2, 7}, 0),
    EntityRow<SMelee>(true, {70, 2, 0}, 0),
    EntityRow<SLight>(false, {51, 2, 0}, 2),
    EntityRow<SParticle>(false, {47, 2, 0}, 0),
    EntityRow<SPlayer>(true, {35, 2, 0}, 0),
    EntityRow<SProp>(true, {54, 2, 0}, 2),
    EntityRow<SStaticMesh>(false, {50, 2, 0}, 2),
    EntityRow<STextRender>(false, {55, 2, 0}, 2),
    EntityRow<STrigger>(true, {44, 2, 0}, 0),
    EntityRow<SVehicle>(true, {70, 2, 0}, 2),
    EntityRow<SWeapon>(true, {126, 2, 4}, 0),
    {"Package_S", kelvo::scripting::type_hash<SPackage>(), ServiceObject, SharedKind::None, false, false, {16, 2, 0},
     0, nullptr, nullptr},
    {"HTTP_S", kelvo::scripting::type_hash<SHTTP>(), ServiceObject, SharedKind::None, false, false, {4, 3, 0}, 0,
     nullptr, nullptr},
    {"Timer_I", kelvo::scripting::type_hash<STimer>(), ServiceObject, SharedKind::None, false, false, {6, 2, 0}, 0,
     nullptr, nullptr},
};
static_assert(std::size(kClassTable) == kelvo::scripting::kScriptClassCount);

void RunPass(KelvoPackage& package, RegistrationPass pass)
{
    if (package.GetEngine() == nullptr)
        return;
    for (const ScriptClassSpec& spec : kClassTable)
        if (spec.pass == pass && spec.registrar != nullptr)
            spec.registrar(package);
}
} // namespace

std::span<const ScriptClassSpec> ScriptClassTable()
{
    return kClassTable;
}

const ScriptClassSpec* FindScriptClassSpec(const std::string& name)
{
    for (const ScriptClassSpec& spec : kClassTable)
        if (name == spec.name)
            return &spec;
    return nullptr;
}

void RegisterServerClasses(KelvoPackage& package)
{
    RunPass(package, ServerClasses);
}

void RegisterScriptClasses(KelvoPackage& package)
{
    RunPass(package, ScriptClasses);
}
} // namespace kelvo::api
