// The entity model's seams: what it needs from subsystems built beside it (the server's stopping
// flag, script events, script objects), and the install function that hands the entity model's
// own services to the host's hooks.
#pragma once

#include "foundation/MissingHook.h"
#include "scripting/ScriptValue.h"

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

class KelvoEntity;

namespace kelvo::entities
{
using kelvo::scripting::ScriptValue;

bool DefaultIsStopping();

struct EntityHooks
{
    // True once the server has begun to stop: destroyed entities then send nothing and stay.
    // Reads the host's stopping flag by default.
    std::function<bool()> IsStopping = DefaultIsStopping;

    // The one road to script events: fires event `name` of script class `className` ("Character",
    // "Weapon", "Player" ...) on the script object `object` for every package, with the
    // arguments (the object first). False when a handler cancelled. Without a provider: reported,
    // and nothing cancels.
    std::function<bool(const char* className, const kelvo::scripting::UserdataPair& object,
                       const std::string& name, kelvo::scripting::ScriptArguments args)>
        FireEntityEvent;

    // Makes the script object of an entity that was spawned without one. Without a provider:
    // reported, and an empty pair (no scripts).
    std::function<kelvo::scripting::UserdataPair(KelvoEntity& entity)> CreateScriptObject;

    // Lets go of the entity's script object when the entity ends, however it ends (a script, the
    // registry, a life span, a player leaving): fires the object's "Destroy" where that is due and
    // turns it into the destroyed form in every package. Must do nothing for an entity without a
    // script object, so a second call is harmless. Without a provider: reported.
    std::function<void(KelvoEntity& entity)> ReleaseScriptObject;

    EntityHooks();
};

// The hooks that need a provider (IsStopping has its own answer).
template <class Visit> void ForEachHook(EntityHooks& h, Visit&& visit)
{
    // Without scripts nothing cancels.
    visit(h.FireEntityEvent, "FireEntityEvent", true);
    visit(h.CreateScriptObject, "CreateScriptObject");
    visit(h.ReleaseScriptObject, "ReleaseScriptObject");
}

// The process-wide entity hooks (set before the server starts; tests set them directly).
EntityHooks& GetEntityHooks();
void ResetEntityHooks();

// Names of the entity hooks that still have no provider.
std::vector<std::string> UnprovidedEntityHooks();

// Hands the entity tick, the method-call handler, the entity look-up for values read from the
// network and the destruction of every entity to the host's hooks.
void InstallEntityHooks();
} // namespace kelvo::entities
