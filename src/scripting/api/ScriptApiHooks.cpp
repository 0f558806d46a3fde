// The install function of the script API and the per-package walks over live script objects.
#include "scripting/api/ScriptApiHooks.h"

#include "entities/EntityHooks.h"
#include "entities/EntityRegistry.h"
#include "foundation/Log.h"
#include "network/Seams.h"
#include "packages/KelvoPackage.h"
#include "packages/PackageList.h"
#include "scripting/api/ScriptEntity.h"
#include "scripting/api/ScriptRegistration.h"

#include <algorithm>

namespace kelvo::api
{
void AnnounceExistingObjects(KelvoPackage& package, const std::string& className)
{
    Engine* engine = package.GetEngine();
    if (engine == nullptr)
        return;
    ForEachEntityWrapperType([&]<class SX>() {
        if (className != ScriptEntityTraits<SX>::kName)
            return;
        for (SX* wrapper : ScriptObjects<SX>())
        {
            // A wrapper whose entity vanished without releasing it is nothing to show.
            if (wrapper->GetLiveEntity() == nullptr)
                continue;
            // The engine's value holds the object from now on; its finaliser gives it back.
            wrapper->AddReferences(1);
            engine->OnEntityCreated(wrapper->AsUserdata());
        }
    });
}

namespace
{
// A "Destroy" handler may spawn while its package's entities are destroyed (a flag that drops a
// pickup when it goes): each pass destroys what the passes before left, until a pass finds none.
// The work is bounded by what the package had, not by what its handlers make: a pass that leaves
// more than it found (a handler that spawns two at each destroy doubles the count every pass) ends
// the cleanup at once, and one that keeps the count as it is (one spawn per destroy, for ever) ends
// it after this many passes. Either way the rest is left with an Error line.
constexpr int kCleanupPasses = 16;

// Walks the live entities whose script objects the engine's scripts spawned, class by class in the
// registration order, destroying each when destroy is set. Returns how many it met.
std::size_t WalkPackageEntities(Engine* engine, bool destroy)
{
    std::size_t met = 0;
    ForEachEntityWrapperType([&]<class SX>() {
        // A "Destroy" handler may destroy other objects: work on a snapshot and skip the ones
        // that have left the list meanwhile. A reference on each keeps every wrapper of the
        // snapshot from being deleted until the walk is over, so the list can ask it its place.
        struct Held
        {
            std::vector<SX*> wrappers;
            ~Held()
            {
                for (SX* wrapper : wrappers)
                    wrapper->Release();
            }
        } held{ScriptObjects<SX>().Snapshot()};
        for (SX* wrapper : held.wrappers)
            wrapper->AddReferences(1);
        for (SX* wrapper : held.wrappers)
        {
            if (!ScriptObjects<SX>().Contains(wrapper))
                continue;
            if (wrapper->GetOwningEngine() != engine)
                continue;
            if (KelvoEntity* entity = wrapper->GetLiveEntity())
            {
                ++met;
                if (destroy) DestroyEntityFromScript(*entity);
            }
        }
    });
    return met;
}
} // namespace

void DestroyPackageEntities(KelvoPackage& package)
{
    Engine* engine = package.GetEngine();
    if (engine == nullptr) return;
    std::size_t had = WalkPackageEntities(engine, false);
    for (int pass = 1; had > 0; ++pass)
    {
        WalkPackageEntities(engine, true);
        const std::size_t left = WalkPackageEntities(engine, false);
        if (left == 0) return;
        const bool grew = left > had;
        if (grew || pass == kCleanupPasses)
        {
            Log(KelvoLog::Error,
                "Package '%s' spawned entities while its entities were being destroyed, %s: the cleanup stopped at "
                "pass %d and %d of them are left in the world.",
                package.GetName().c_str(), grew ? "more than its last pass destroyed" : "as many as each pass destroyed",
                pass, static_cast<int>(left));
            return;
        }
        had = left;
    }
}

namespace
{
kelvo::scripting::UserdataPair CreateScriptObject(KelvoEntity& entity)
{
    kelvo::scripting::UserdataPair out;
    ForEachEntityWrapperType([&]<class SX>() {
        using KelvoX = typename ScriptEntityTraits<SX>::Entity;
        if (out.pointer != nullptr || entity.GetClassHash() != KelvoX::kClassHash)
            return;
        if (auto* typed = dynamic_cast<KelvoX*>(&entity))
            out = CreateWrapperForEntity<SX>(*typed)->AsUserdata();
    });
    return out;
}
} // namespace

void InstallScriptApiHooks()
{
    auto& services = PackageServices();
    services.register_server_classes = [](KelvoPackage& p) { RegisterServerClasses(p); };
    services.register_script_classes = [](KelvoPackage& p) { RegisterScriptClasses(p); };
    services.announce_existing_objects = [](KelvoPackage& p, const std::string& name) {
        AnnounceExistingObjects(p, name);
    };
    services.destroy_package_entities = [](KelvoPackage& p) { DestroyPackageEntities(p); };

    auto& entities = kelvo::entities::GetEntityHooks();
    entities.FireEntityEvent = [](const char*, const kelvo::scripting::UserdataPair& object, const std::string& name,
                                  kelvo::scripting::ScriptArguments args) {
        // The object's own type id names its class: one list of packages per type.
        return kelvo::scripting::CallEntityEventInPackages(kelvo::scripting::ClassesByPackage::ForType(object.typeId),
                                                           name, object.pointer, args);
    };
    entities.CreateScriptObject = [](KelvoEntity& entity) { return CreateScriptObject(entity); };
    entities.ReleaseScriptObject = [](KelvoEntity& entity) { ReleaseEntityScriptObject(entity); };

    // A remote event from a client reaches the scripts with the sender's Player object first.
    kelvo::network::Hooks().PlayerScriptObject = [](uint32_t connection) -> std::optional<ScriptValue> {
        KelvoPlayerController* controller = kelvo::entities::FindPlayerByConnection(connection);
        if (controller == nullptr || controller->IsBeingDestroyed() || controller->GetScriptObject().pointer == nullptr)
            return std::nullopt;
        return ScriptValue::Userdata(controller->GetScriptObject());
    };
    kelvo::network::Hooks().EntityIdOfUserdata =
        [](const kelvo::scripting::UserdataPair& object) -> std::optional<uint32_t> {
        if (AsScriptingEntity(object) == nullptr && !kelvo::scripting::IsEntityScriptType(object.typeId))
            return std::nullopt;
        return KelvoScriptingEntityBase::GetCheckedNetworkId(object);
    };
}
} // namespace kelvo::api
