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
// A "Destroy" handler may spawn while its package's entities are destroyed (a crate that drops its
// pieces, a tree whose branches drop smaller ones): each pass destroys what the passes before left,
// until a pass finds none. What the clean-up destroys in all is bounded by what the package had,
// never by a pass: up to this many times its entities at the start, plus a floor for a small start
// that grows a finite tree (one entity whose handlers grow a thousand). Only a runaway reaches the
// bound (a handler that spawns at every destroy, without end); its rest is left with an Error line.
constexpr std::size_t kCleanupWorkPerEntity = 8;
constexpr std::size_t kCleanupWorkFloor = 2048;

struct CleanupWalk
{
    std::size_t met = 0;       // live entities of the package the walk came to
    std::size_t destroyed = 0; // how many of them it destroyed
};

// Walks the live entities whose script objects the engine's scripts spawned, class by class in the
// registration order, destroying each while fewer than `destroy_up_to` were destroyed.
CleanupWalk WalkPackageEntities(Engine* engine, std::size_t destroy_up_to)
{
    CleanupWalk walk;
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
                ++walk.met;
                if (walk.destroyed < destroy_up_to)
                {
                    ++walk.destroyed;
                    DestroyEntityFromScript(*entity);
                }
            }
        }
    });
    return walk;
}
} // namespace

void DestroyPackageEntities(KelvoPackage& package)
{
    Engine* engine = package.GetEngine();
    if (engine == nullptr) return;
    const std::size_t had = WalkPackageEntities(engine, 0).met;
    const std::size_t bound = had * kCleanupWorkPerEntity + kCleanupWorkFloor;
    std::size_t destroyed = 0;
    // Every pass that finds one destroys at least one, so the passes end within the bound.
    for (std::size_t left = had; left > 0; left = WalkPackageEntities(engine, 0).met)
    {
        if (destroyed >= bound)
        {
            Log(KelvoLog::Error,
                "Package '%s' spawned entities while its entities were being destroyed: the cleanup stopped to "
                "bound its work after destroying %zu (%zu times the %zu it had, plus %zu), and %zu of them are "
                "left in the world.",
                package.GetName().c_str(), destroyed, kCleanupWorkPerEntity, had, kCleanupWorkFloor, left);
            return;
        }
        destroyed += WalkPackageEntities(engine, bound - destroyed).destroyed;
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
