// The own script methods of the scenery classes (Cable, Light, Particle, Prop, StaticMesh, TextRender,
// Trigger): argument defaults, clamps and enum checks, then the entity operation.
#include "entities/EntityEvents.h"
#include "foundation/Log.h"
#include "scripting/api/ScriptEntity.h"

#include <algorithm>
#include <stdexcept>

using kelvo::scripting::ScriptValue;
using kelvo::scripting::UserdataPair;

namespace
{
// "At least" limits that let a value that is not a number pass unchanged.
float AtLeast(float value, float floor)
{
    // A NaN compares false, so it falls through and is returned as it is: AtLeast(-3, 0) gives 0,
    // AtLeast(5, 0) gives 5 and AtLeast(NaN, 0) gives NaN.
    return value < floor ? floor : value;
}

// Turns a cable end's actor into the script's value for it. With no actor the result is empty.
std::optional<ScriptValue> EndObject(const KelvoActor* actor)
{
    if (actor == nullptr) return std::nullopt;
    return kelvo::entities::EntityAsEventValue(actor);
}

// True only for an object that converts to a scripting entity and whose type is neither the cable
// wrapper nor the player wrapper. AttachCableEnd refuses anything else as an invalid entity.
bool IsActorObject(const UserdataPair& object)
{
    using kelvo::scripting::type_hash;
    // Cables and players are entities but no actors to scripts.
    return kelvo::api::AsScriptingEntity(object) != nullptr && object.typeId != type_hash<SCable>() &&
           object.typeId != type_hash<SPlayer>();
}
} // namespace

// ---- Cable ----

KelvoCable& SCable::SpawnedHereEntity()
{
    // Shared guard of the calls that move, attach or detach the cable: a cable not spawned here
    // throws kNotSpawnedHere. The settings calls below use GetEntity and skip this check.
    KelvoCable& cable = GetEntity();
    if (!cable.IsSpawnedHere()) throw std::runtime_error(kelvo::api::kNotSpawnedHere);
    return cable;
}

void SCable::SetLocation(const Vector& location)
{
    SpawnedHereEntity().SetLocation(location, true);
}

Vector SCable::GetLocation()
{
    return GetEntity().GetLocation();
}

// The checks run in order: the cable must be spawned here, then the target must be an actor
// object, then its network id must be nonzero. Only then is the attach sent, with an empty socket
// and a zero offset for whatever was left out.
void SCable::AttachCableEnd(UserdataPair target, const std::optional<Vector>& relative,
                            const std::optional<std::string>& socket, bool start)
{
    KelvoCable& cable = SpawnedHereEntity();
    if (!IsActorObject(target)) throw std::runtime_error(kelvo::api::kInvalidEntity);
    const uint32_t id = KelvoScriptingEntityBase::GetCheckedNetworkId(target);
    // A zero id counts as no entity, so such a target is refused with the same text as a
    // non-actor.
    if (id == 0) throw std::runtime_error(kelvo::api::kInvalidEntity);
    // A refusal is the cable's log line; the script goes on.
    cable.AttachCableTo(KelvoNetworkEntity{id}, socket.value_or(std::string()), relative.value_or(Vector{}), start,
                        Vector{}, Vector{});
}

void SCable::AttachStartTo(UserdataPair target, std::optional<Vector> relative, std::optional<std::string> socket)
{
    AttachCableEnd(target, relative, socket, true);
}

void SCable::AttachEndTo(UserdataPair target, std::optional<Vector> relative, std::optional<std::string> socket)
{
    AttachCableEnd(target, relative, socket, false);
}

void SCable::DetachStart()
{
    SpawnedHereEntity().DetachCable(true);
}

void SCable::DetachEnd()
{
    SpawnedHereEntity().DetachCable(false);
}

void SCable::SetCableSettings(float first, uint32_t second, uint32_t third)
{
    // The first value is raised to at least 0 and the third is capped at 16 (20 becomes 16). The
    // second passes unchanged.
    GetEntity().SetCableSettings(AtLeast(first, 0.0f), second, std::min<uint32_t>(third, 16));
}

void SCable::SetRenderingSettings(float first, uint32_t second, float third)
{
    // The floors are 0.01 for the first value, 1 for the second (so 0 becomes 1) and 0.1 for the
    // third. Values above a floor pass as given.
    GetEntity().SetRenderingSettings(AtLeast(first, 0.01f), std::max<uint32_t>(second, 1), AtLeast(third, 0.1f));
}

void SCable::SetForces(const Vector& force, std::optional<float> value)
{
    GetEntity().SetForces(force, value.value_or(1.0f));
}

namespace
{
// Motion values past Locked become `replacement`.
KelvoConstraintMotion Motion(uint32_t value, KelvoConstraintMotion replacement)
{
    // Values 0, 1 and 2 are cast as they are. A 7 becomes Free on an angular axis and Locked on a
    // linear one, because those are the replacements the two callers pass.
    return value > 2 ? replacement : static_cast<KelvoConstraintMotion>(value);
}
} // namespace

void SCable::SetAngularLimits(uint32_t x, uint32_t y, uint32_t z, std::optional<float> first,
                              std::optional<float> second, std::optional<float> third)
{
    constexpr KelvoConstraintMotion kFree = KelvoConstraintMotion::Free;
    // Any axis out of range falls back to Free. Each of the three limits defaults to 0, and a
    // negative limit is raised to 0.
    GetEntity().SetAngularLimits(Motion(x, kFree), Motion(y, kFree), Motion(z, kFree),
                                 AtLeast(first.value_or(0.0f), 0.0f), AtLeast(second.value_or(0.0f), 0.0f),
                                 AtLeast(third.value_or(0.0f), 0.0f));
}

void SCable::SetLinearLimits(uint32_t x, uint32_t y, uint32_t z, std::optional<float> limit,
                             std::optional<float> second, std::optional<bool> flag, std::optional<float> third,
                             std::optional<float> fourth)
{
    constexpr KelvoConstraintMotion kLocked = KelvoConstraintMotion::Locked;
    // Axes out of range fall back to Locked. Only the first limit is floored at 0; the other
    // numbers default to 0 and pass as given, and the flag defaults to false.
    GetEntity().SetLinearLimits(Motion(x, kLocked), Motion(y, kLocked), Motion(z, kLocked),
                                AtLeast(limit.value_or(0.0f), 0.0f), second.value_or(0.0f), flag.value_or(false),
                                third.value_or(0.0f), fourth.value_or(0.0f));
}

std::optional<ScriptValue> SCable::GetAttachedStartTo()
{
    return EndObject(GetEntity().GetStartActor());
}

std::optional<ScriptValue> SCable::GetAttachedEndTo()
{
    return EndObject(GetEntity().GetEndActor());
}

// ---- Light ----

void SLight::SetColor(const Color& color)
{
    GetEntity().SetColor(color);
}

void SLight::SetTextureLightProfile(int32_t profile)
{
    GetEntity().SetTextureLightProfile(static_cast<KelvoLightProfile>(profile));
}

// ---- Particle ----

void SParticle::Reset()
{
    GetEntity().Reset();
}

void SParticle::SetParameterFloat(const std::string& name, float value)
{
    GetEntity().SetParameterFloat(name, value);
}

void SParticle::SetParameterInt(const std::string& name, int32_t value)
{
    GetEntity().SetParameterInt(name, value);
}

void SParticle::SetParameterBool(const std::string& name, bool value)
{
    GetEntity().SetParameterBool(name, value);
}

void SParticle::SetParameterVector(const std::string& name, const Vector& value)
{
    GetEntity().SetParameterVector(name, value);
}

void SParticle::SetParameterColor(const std::string& name, const Color& value)
{
    GetEntity().SetParameterColor(name, value);
}

// ---- StaticMesh ----

std::string SStaticMesh::GetMesh()
{
    return GetEntity().Mesh;
}

// ---- Prop ----

void SProp::SetPhysicsDamping(float linear, float angular)
{
    // Unlike the other Prop calls here, damping goes through SpawnedHereEntity rather than
    // GetEntity.
    SpawnedHereEntity().SetDamping(linear, angular);
}

std::string SProp::GetAssetName()
{
    // The asset name is the entity's Mesh field, the same field StaticMesh's GetMesh returns.
    return GetEntity().Mesh;
}

std::optional<SCharacter*> SProp::GetHandler()
{
    // The entity's grabber goes through WrapperOf as an SCharacter, and WrapperOf's optional
    // result is what the script gets.
    return kelvo::api::WrapperOf<SCharacter>(GetEntity().GetGrabber());
}

void SProp::SetGrabbable(bool grabbable)
{
    GetEntity().SetGrabbable(grabbable);
}

bool SProp::IsGrabbable()
{
    return GetEntity().Record.Grabbable;
}

// ---- TextRender ----

void STextRender::SetText(const std::string& text)
{
    GetEntity().SetText(text);
}

void STextRender::SetColor(const Color& color)
{
    GetEntity().SetColor(color);
}

void STextRender::SetFont(uint32_t font)
{
    KelvoTextRender& entity = GetEntity();
    // Font values 0 through 5 pass. A value of 6 or more throws before SetFont runs, so nothing
    // changes.
    if (font > 5) throw std::runtime_error("Invalid FontType!");
    entity.SetFont(font);
}

void STextRender::SetMaxSize(std::optional<float> width, std::optional<float> height, std::optional<bool> flag)
{
    // Width and height default to 0 and the flag defaults to true. The last argument is always
    // false from scripts.
    GetEntity().SetMaxSize(width.value_or(0.0f), height.value_or(0.0f), flag.value_or(true), false);
}

void STextRender::SetTextSettings(std::optional<float> first, std::optional<float> second, std::optional<float> third,
                                  std::optional<uint32_t> horizontal, std::optional<uint32_t> vertical)
{
    KelvoTextRender& entity = GetEntity();
    // When omitted, horizontal defaults to 1 and vertical to 2. The accepted ranges are 0 to 2 and
    // 0 to 3.
    const uint32_t h = horizontal.value_or(1);
    const uint32_t v = vertical.value_or(2);
    // Only the horizontal alignment is reported when both are wrong.
    if (h > 2) throw std::runtime_error("Invalid HorizontalAlignment!");
    if (v > 3) throw std::runtime_error("Invalid VerticalAlignment!");
    entity.SetTextSettings(first.value_or(0.0f), second.value_or(0.0f), third.value_or(0.0f), h, v, false);
}

void STextRender::SetGlyphSettings(std::optional<float> first, std::optional<float> second,
                                   std::optional<uint32_t> bevelType, std::optional<uint32_t> fourth,
                                   std::optional<bool> flag)
{
    KelvoTextRender& entity = GetEntity();
    // The bevel type is checked only when given, and must be 0 to 6. The default of 2 needs no
    // check.
    if (bevelType.has_value() && *bevelType > 6) throw std::runtime_error("Invalid BevelType!");
    // The fourth value defaults to 8 and the flag to false. As in the other text setups, the last
    // argument is false.
    entity.SetGlyphSettings(first.value_or(0.0f), second.value_or(0.0f), static_cast<int32_t>(bevelType.value_or(2)),
                            fourth.value_or(8), flag.value_or(false), false);
}

// ---- Trigger ----

void STrigger::SetRadius(float radius)
{
    KelvoTrigger& entity = GetEntity();
    // The warning is logged on every call, not once.
    Log(KelvoLog::Warning, "Using deprecated 'Trigger:SetRadius()' method! Please replace it with: "
                           "'Trigger:SetExtent()'.");
    // The radius becomes the extent's x, with y and z zero: SetRadius(50) sets the extent (50, 0,
    // 0).
    entity.SetExtent(Vector{radius, 0.0f, 0.0f});
}

void STrigger::SetExtent(const Vector& extent)
{
    GetEntity().SetExtent(extent);
}

void STrigger::ForceOverlapChecking()
{
    GetEntity().CheckOverlaps();
}
