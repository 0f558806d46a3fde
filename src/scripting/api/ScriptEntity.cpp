// The wrappers' shared bodies: liveness, values shared between packages, destruction and the
// engines' share of a wrapper's end.
#include "scripting/api/ScriptEntity.h"

#include "entities/EntityEvents.h"
#include "entities/EntityHooks.h"
#include "entities/EntityRegistry.h"
#include "foundation/Globals.h"
#include "foundation/Log.h"
#include "network/Server.h"
#include "scripting/api/PackageTimers.h"

namespace kelvo::api
{
using kelvo::scripting::ScriptArray;
using kelvo::scripting::ScriptMap;
using kelvo::scripting::ScriptValueKind;

bool g_SuppressSpawnEvents = false;
bool g_EventsServerSide = true;

bool IsServerSide()
{
    return g_IsServerSide.load();
}

bool IsStopping()
{
    return g_IsStopping.load() || kelvo::entities::GetEntityHooks().IsStopping();
}

bool IsRegisteredEntity(const KelvoEntity* entity, uint32_t id)
{
    if (entity == nullptr)
        return false;
    auto it = g_Entities.find(id);
    return it != g_Entities.end() && it->second.get() == entity;
}

namespace
{
// Every wrapper, seen as its own type or as the wrappers' common type, starts with its number.
std::uint32_t ReadWrapperScriptKey(std::uint64_t typeId, void* pointer)
{
    const KelvoScriptingEntityBase* wrapper = AsScriptingEntity(UserdataPair{typeId, pointer});
    return wrapper != nullptr ? wrapper->GetScriptKey() : 0;
}

void InstallWrapperKeyReader()
{
    // From the first wrapper on, a pair made from a wrapper's type and address carries its number
    // as the wrapper's own pair does, so both find the same entry in every state.
    static const bool installed = (kelvo::scripting::SetScriptKeyReader(&ReadWrapperScriptKey), true);
    (void)installed;
}
} // namespace

KelvoScriptingEntityBase* AsScriptingEntity(const UserdataPair& object)
{
    if (object.pointer == nullptr)
        return nullptr;
    if (!kelvo::scripting::IsEntityScriptType(object.typeId) &&
        object.typeId != kelvo::scripting::type_hash<KelvoScriptingEntityBase>())
        return nullptr;
    // Every wrapper starts with its base, so the address is the base's.
    return static_cast<KelvoScriptingEntityBase*>(object.pointer);
}

namespace
{
// A copy of value with every non-container value passed through leaf (containers are copied, so
// the caller's value and the script table behind it never change). A map entry whose key becomes
// nil is dropped: a nil key has no place in a table. Depth is bounded by ContainsFunction's check
// on the way in.
template <class Leaf>
ScriptValue Rebuild(const ScriptValue& value, const Leaf& leaf)
{
    if (value.Kind() == ScriptValueKind::Array && value.GetArray())
    {
        auto out = std::make_shared<ScriptArray>();
        out->reserve(value.GetArray()->size());
        for (const ScriptValue& e : *value.GetArray())
            out->push_back(Rebuild(e, leaf));
        return ScriptValue::Array(std::move(out));
    }
    if (value.Kind() == ScriptValueKind::Map && value.GetMap())
    {
        auto out = std::make_shared<ScriptMap>();
        out->reserve(value.GetMap()->size());
        for (const auto& [k, v] : *value.GetMap())
            if (ScriptValue key = Rebuild(k, leaf); !key.IsNil())
                out->emplace(std::move(key), Rebuild(v, leaf));
        return ScriptValue::Map(std::move(out));
    }
    return leaf(value);
}

ScriptValue EntityAsId(const ScriptValue& value)
{
    if (value.Kind() == ScriptValueKind::Userdata)
        if (KelvoScriptingEntityBase* wrapper = AsScriptingEntity(value.GetUserdata()))
        {
            // An entity that is gone has no id to keep: stored, it would read back as nothing.
            const uint32_t id = wrapper->GetEntityID();
            if (id == 0)
                throw std::runtime_error(kInvalidEntity);
            return ScriptValue::Deferred(static_cast<int32_t>(id));
        }
    return value;
}

ScriptValue ResolveEntity(int32_t id, bool& found)
{
    // An entity already on its way out has no script object any more: it counts as gone.
    KelvoEntity* entity = kelvo::entities::FindEntityByNetworkId(static_cast<uint32_t>(id));
    found = entity != nullptr && !entity->IsBeingDestroyed() && entity->GetScriptObject().pointer != nullptr;
    return found ? ScriptValue::Userdata(entity->GetScriptObject()) : ScriptValue();
}

ScriptValue IdAsEntity(const ScriptValue& value)
{
    if (value.Kind() != ScriptValueKind::EntityDeferred)
        return value;
    bool found = false;
    return ResolveEntity(value.GetDeferredEntity(), found);
}
} // namespace

ScriptValue ToSharedValue(const ScriptValue& value)
{
    // A function belongs to one package's state and cannot be shared.
    if (kelvo::scripting::ContainsFunction(value))
        throw std::invalid_argument(kelvo::entities::kStoreFunctionError);
    return Rebuild(value, EntityAsId);
}

std::optional<ScriptValue> FromSharedValue(const ScriptValue& stored)
{
    if (stored.Kind() == ScriptValueKind::EntityDeferred)
    {
        bool found = false;
        ScriptValue out = ResolveEntity(stored.GetDeferredEntity(), found);
        if (!found)
            return std::nullopt;
        return out;
    }
    return Rebuild(stored, IdAsEntity);
}

namespace
{
void StoreOrErase(std::unordered_map<std::string, ScriptValue>& map, const std::string& key, const ScriptValue& value)
{
    if (value.IsNil())
        map.erase(key);
    else
        map[key] = value;
}
} // namespace

void StoreEntityValue(KelvoEntity& entity, const std::string& key, const ScriptValue& value, bool sync)
{
    const ScriptValue shared = ToSharedValue(value);
    // A synced value that cannot reach the clients is a script error before anything changes.
    if (sync)
        kelvo::entities::SyncEntityValue(entity, key, shared);
    StoreOrErase(entity.Values(), key, shared);
    // Handlers get the value as the script gave it (objects stay objects); only the stored copy
    // holds entity ids.
    kelvo::entities::FireEntityEvent(entity, "ValueChange",
                                     {ScriptValue::Userdata(entity.GetScriptObject()), ScriptValue::String(key), value});
}

ScriptValue ReadEntityValue(const KelvoEntity& entity, const std::string& key,
                            const std::optional<ScriptValue>& fallback)
{
    auto it = entity.Values().find(key);
    if (it == entity.Values().end())
        return fallback.value_or(ScriptValue());
    std::optional<ScriptValue> out = FromSharedValue(it->second);
    if (!out)
    {
        Log(KelvoLog::Warning, "Failed to retrieve Deferred Entity (GetValue)! Was it supposed to happen?");
        return fallback.value_or(ScriptValue());
    }
    return std::move(*out);
}

void ReleaseFromEngines(const UserdataPair& object, const kelvo::scripting::PackageClassList& packages)
{
    kelvo::scripting::EraseObjectSubscriptions(object.typeId, object.pointer);
    for (const kelvo::scripting::PackageClass& entry : packages)
    {
        auto* cls = static_cast<kelvo::scripting::ClassBase*>(entry.cls);
        Engine* engine = cls != nullptr ? cls->GetEngine() : nullptr;
        if (engine == nullptr)
            continue;
        try
        {
            engine->OnEntityDestroyed(object);
        }
        catch (const std::exception& e)
        {
            Log(KelvoLog::Error, "%s", e.what());
        }
    }
    ReleaseEntityBoundTimers(object.pointer);
}

void ReleaseEntityScriptObject(KelvoEntity& entity)
{
    const UserdataPair object = entity.GetScriptObject();
    KelvoScriptingEntityBase* wrapper = AsScriptingEntity(object);
    if (wrapper == nullptr)
        return;
    // A player's controller fires its own "Destroy" (with its un-possess and voice events) as it
    // ends: only the release is left to do here.
    if (!IsStopping() && object.typeId != kelvo::scripting::type_hash<SPlayer>())
        kelvo::scripting::CallEntityEventInPackages(kelvo::scripting::ClassesByPackage::ForType(object.typeId),
                                                    "Destroy", object.pointer, {ScriptValue::Userdata(object)});
    // A "Destroy" handler may have released it already (it destroyed the entity again).
    if (entity.GetScriptObject().pointer == object.pointer)
        wrapper->ReleaseScriptEntity();
}

void DestroyEntityFromScript(KelvoEntity& entity)
{
    if (entity.IsBeingDestroyed())
    {
        entity.Destroy(); // only logs the skip
        return;
    }
    // Destroy flags the entity first (so a "Destroy" handler that destroys it again only logs the
    // skip) and releases the script object through the entity hooks; the call after it only
    // matters where those hooks are not installed, and does nothing otherwise.
    entity.Destroy();
    ReleaseEntityScriptObject(entity);
}
} // namespace kelvo::api

uint32_t KelvoScriptingEntityBase::GetCheckedNetworkId(const kelvo::scripting::UserdataPair& object, bool required)
{
    KelvoScriptingEntityBase* wrapper = kelvo::api::AsScriptingEntity(object);
    const uint32_t id = wrapper != nullptr ? wrapper->GetEntityID() : 0;
    if (required && id == 0)
        throw std::runtime_error(kelvo::api::kInvalidEntity);
    return id;
}

KelvoScriptingEntityBase::KelvoScriptingEntityBase()
{
    kelvo::api::InstallWrapperKeyReader();
}
