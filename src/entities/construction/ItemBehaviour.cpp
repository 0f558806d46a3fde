// What hand-held items do: who holds them, their uses and the events those fire, and the weapon's
// ammunition, settings and effect assets. Shots, hits and damage are the clients'; the server
// keeps the counts and settings, relays them and turns the holder's reports into script events.
#include "entities/EntityEvents.h"
#include "entities/EntityRegistry.h"
#include "entities/KelvoClasses.h"
#include "entities/KelvoPlayerController.h"
#include "entities/construction/Construction.h"
#include "content/AssetReference.h"
#include "foundation/Log.h"

#include <algorithm>
#include <deque>

using kelvo::entities::FireEntityEvent;
using kelvo::entities::MakeEventArguments;
using kelvo::entities::SendToClients;

namespace
{
// Every setter below stores its value on the entity first and sends it to the clients only when
// the entity is spawned here; text setters first check the growth of the text against the spawn
// message. Holding state is a single network id (m_HolderId for items, m_GrabberId for props) that
// is resolved again on every GetHolder or GetGrabber call, so a vanished or dying holder reads as
// none. Picking up or grabbing hands network authority to the holder's player and takes the entity
// out of distribution. Dropping, attaching and destroying clear the id and reset the use state,
// and attaching and destroying first make the holder forget the entity. A use runs from PullUse
// through the Tick countdown to ReleaseUse; a grenade turns its release into a throw and a fuse,
// and a bounded shared queue remembers which player answers for each recent explosion.
kelvo::scripting::UserdataPair ScriptObjectOf(const KelvoEntity* entity)
{
    return entity != nullptr ? entity->GetScriptObject() : kelvo::scripting::UserdataPair{};
}

// A held item and a grabbed prop follow the character that carries them: their own movement is
// refused with the line given.
bool RefusedWhileCarried(bool carried, KelvoLog::LogType level, const char* line)
{
    // The line is logged only when the call is refused; the returned flag lets each caller return
    // early in one step.
    if (carried) Log(level, "%s", line);
    return carried;
}
} // namespace

// ---- the pickable part ----

KelvoCharacter* KelvoPickable::GetHolder() const
{
    // A zero id means nobody holds the item, so no lookup is made.
    if (m_HolderId == 0) return nullptr;
    // The dynamic_cast yields null when the id names an entity that is not a character.
    auto* holder = dynamic_cast<KelvoCharacter*>(kelvo::entities::FindEntityByNetworkId(m_HolderId));
    // A holder in the middle of its destruction counts as no holder, so use calls and the movement
    // guards treat the item as free while its holder is torn down.
    return holder != nullptr && !holder->IsBeingDestroyed() ? holder : nullptr;
}

void KelvoPickable::SetAttachmentSettings(const Vector& location, const Rotator& rotation,
                                          const std::string& socket)
{
    // The check compares the old and new text lengths, so it must run before ItemSocket is
    // overwritten.
    kelvo::entities::RequireSpawnGrowthFits(*this, ItemSocket.size(), socket.size()); // a text the spawn message carries
    PickableBlock().AttachmentLocation = location;
    PickableBlock().AttachmentRotation = rotation;
    ItemSocket = socket;
    // When the item is not spawned here, the new values are only stored and nothing is sent.
    if (IsSpawnedHere())
        SendToClients(*this, IdOf(Method::SetAttachmentSettings), location, rotation, socket);
}

void KelvoPickable::SetPickable(bool pickable)
{
    // Unlike the other setters, this one is sent through CallRemote with the reliable send flag
    // instead of SendToClients.
    PickableBlock().CanBePickedUp = pickable;
    if (IsSpawnedHere())
        kelvo::network::CallRemote(AsRemoteCaller(), IdOf(Method::SetPickable), kelvo::network::kSendReliable,
                                   pickable);
}

void KelvoPickable::DoAction(KelvoUsableAction action)
{
    // The pickable itself only relays the action; the weapon's override adds the reload check
    // before this.
    if (IsSpawnedHere()) SendToClients(*this, IdOf(Method::DoAction), action);
}

void KelvoPickable::PullUse(bool flag, float releaseAfter)
{
    KelvoCharacter* holder = GetHolder();
    // Without a live holder no use starts, and UseValue and InUse keep their previous values.
    if (holder == nullptr) return;
    // releaseAfter is the number of seconds before Tick releases the use itself; -1 means the use
    // is held until an explicit release. For example, PullUse(flag, 0.5) leads to ReleaseUse(true)
    // on the first tick after half a second has passed.
    UseValue = releaseAfter;
    InUse = true;
    // Ticks are woken so that Tick can run the countdown.
    WakeTicks();
    // Routed like the item half of "PickUp": the item's class, the item as object.
    FireEntityEvent(*this, "PullUse", MakeEventArguments(GetScriptObject(), ScriptObjectOf(holder)));
    if (IsSpawnedHere()) SendToClients(*this, IdOf(Method::PullUse), flag, releaseAfter);
}

void KelvoPickable::ReleaseUse(bool flag)
{
    // The use state is reset before the holder check, so a release without a holder still clears
    // it, but the event and the relay need a live holder.
    InUse = false;
    UseValue = -1.0f;
    KelvoCharacter* holder = GetHolder();
    if (holder == nullptr) return;
    FireEntityEvent(*this, "ReleaseUse", MakeEventArguments(GetScriptObject(), ScriptObjectOf(holder)));
    if (IsSpawnedHere())
        kelvo::network::CallRemote(AsRemoteCaller(), IdOf(Method::ReleaseUse), kelvo::network::kSendReliable,
                                   flag);
}

void KelvoPickable::SetCrosshairMaterial(const std::string& material)
{
    kelvo::entities::RequireSpawnGrowthFits(*this, CrosshairMaterial.size(), material.size());
    // An empty text clears the material without resolving it; the relay carries the argument as
    // given, while the stored value is the resolved one.
    CrosshairMaterial = material.empty()
                            ? material
                            : kelvo::entities::ResolveEntityAsset(*this, material, AssetMaterial, false);
    if (IsSpawnedHere()) SendToClients(*this, IdOf(Method::SetCrosshairMaterial), material);
}

void KelvoPickable::OnPickUp(KelvoCharacter& character)
{
    // Only the network id is kept; GetHolder resolves it on each call.
    m_HolderId = character.GetId();
    StopInterpolation();
    // The holder's player simulates a held item; the balancer leaves it alone meanwhile.
    SetNetworkDistributed(false);
    // Authority goes to the character's authority player, and only for an item spawned here.
    if (IsSpawnedHere()) SetHasNetworkAuthority(true, character.GetAuthorityPlayer(), 0);
    const auto item = GetScriptObject();
    const auto holder = character.GetScriptObject();
    // Two events fire: one routed to the item with (item, holder), then one on "Character" with
    // the arguments swapped.
    FireEntityEvent(*this, "PickUp", MakeEventArguments(item, holder));
    FireEntityEvent("Character", holder, "PickUp", MakeEventArguments(holder, item));
}

void KelvoPickable::OnDrop(bool flag)
{
    // An item that nobody holds has nothing to undo, so a second drop fires no second pair of Drop
    // events.
    if (m_HolderId == 0) return;
    // The former holder may be on its way out (its destruction drops the item): it is still named.
    const auto* former = dynamic_cast<KelvoCharacter*>(kelvo::entities::FindEntityByNetworkId(m_HolderId));
    // A dying item is not handed back to the balancer.
    if (!IsBeingDestroyed()) SetNetworkDistributed(true);
    m_HolderId = 0;
    InUse = false;
    UseValue = -1.0f;
    const auto item = GetScriptObject();
    const auto holder = ScriptObjectOf(former);
    // The flag reaches both Drop events unchanged.
    FireEntityEvent(*this, "Drop", MakeEventArguments(item, holder, flag));
    FireEntityEvent("Character", holder, "Drop", MakeEventArguments(holder, item, flag));
}

bool KelvoPickable::TranslateTo(const Vector& target, float duration, float exponent)
{
    // The refusal applies only while a live holder exists; a free item moves as a plain actor.
    if (RefusedWhileCarried(GetHolder() != nullptr, KelvoLog::Error,
                            "Can't Translate an Actor if it's Picked Up!"))
        return false;
    return KelvoActor::TranslateTo(target, duration, exponent);
}

bool KelvoPickable::RotateTo(const Rotator& target, float duration, float exponent)
{
    if (RefusedWhileCarried(GetHolder() != nullptr, KelvoLog::Error,
                            "Can't Rotate an Actor if it's Picked Up!"))
        return false;
    return KelvoActor::RotateTo(target, duration, exponent);
}

void KelvoPickable::SetLocation(const Vector& location, bool send)
{
    // Only calls that would be sent are refused; a call with send false always passes, even while
    // the item is held.
    if (RefusedWhileCarried(
            send && GetHolder() != nullptr, KelvoLog::Warning,
            "Attempting to SetLocation on a Pickable entity which is currently being handled! Ignoring it."))
        return;
    KelvoActor::SetLocation(location, send);
}

void KelvoPickable::SetRotation(const Rotator& rotation, bool send)
{
    if (RefusedWhileCarried(
            send && GetHolder() != nullptr, KelvoLog::Warning,
            "Attempting to SetRotation on a Pickable entity which is currently being handled! Ignoring it."))
        return;
    KelvoActor::SetRotation(rotation, send);
}

void KelvoPickable::OnHit(float f, const Vector_NetQuantizeNormal& normal, const Vector& a, const Vector& b)
{
    KelvoActor::OnHit(f, normal, a, b);
    // The base actor handles the hit first, then scripts receive the unwrapped normal.
    FireEntityEvent(*this, "Hit", MakeEventArguments(GetScriptObject(), f, normal.V, a, b));
}

void KelvoPickable::OnAttached()
{
    // Attached to something else by a script, the item is no longer in its holder's hands, and the
    // holder forgets it (the attachment tells the clients).
    if (KelvoCharacter* holder = GetHolder(); holder != nullptr && holder->Record.HeldItem == GetId())
        holder->ClearPickable();
    // The id and the use state are reset even when no live holder was found.
    m_HolderId = 0;
    InUse = false;
    UseValue = -1.0f;
}

bool KelvoPickable::Tick(float seconds)
{
    // The -1 value marks a use with no timed release, so only timed uses count down.
    if (InUse && UseValue != -1.0f)
    {
        UseValue -= seconds;
        // ReleaseUse clears InUse, so the release fires once. For example, UseValue 0.3 with ticks
        // of 0.2 becomes 0.1, then -0.1, and the release fires on that second tick.
        if (UseValue <= 0.0f) ReleaseUse(true);
    }
    return KelvoActor::Tick(seconds);
}

void KelvoPickable::OnDestroy()
{
    // A held item leaves its holder's hands first: the holder forgets it, then the drop events
    // (the "Destroy" event follows with the release of the script object).
    if (KelvoCharacter* holder = GetHolder(); holder != nullptr && holder->Record.HeldItem == GetId())
        holder->ClearPickable();
    // OnDrop returns early once the id is already zero, so the Drop events fire at most once.
    OnDrop(false);
    KelvoActor::OnDestroy();
}

// ---- weapon ----

void KelvoWeapon::SetAmmoClip(int32_t ammo, bool flag)
{
    // The count is stored as given, without clamping; callers here pass counts that are already
    // clamped.
    Record.AmmoClip = ammo;
    if (IsSpawnedHere()) SendToClients(*this, IdOf(Method::SetAmmoClip), ammo, flag);
}

void KelvoWeapon::Fire(int32_t ammoInClip)
{
    // A shot can only spend what the clip holds: a report of more (or of a negative count) is
    // brought back inside.
    const int32_t clip = std::clamp(ammoInClip, 0, std::max(Record.AmmoClip, 0));
    // The count changes only on the entity spawned here, but the fired events below do not depend
    // on that.
    if (IsSpawnedHere()) SetAmmoClip(clip, false);
    KelvoCharacter* holder = GetHolder();
    // The fired events need both the weapon's script object and a live holder.
    if (GetScriptObject().pointer != nullptr && holder != nullptr)
        kelvo::entities::FireWeaponFiredEvents(holder->GetScriptObject(), GetScriptObject());
    if (IsSpawnedHere()) SendToClients(*this, IdOf(Method::Fire), clip);
}

void KelvoWeapon::OnReload(int32_t amount)
{
    // No more than the bag holds and the clip still takes.
    const int32_t room = std::max(Record.ClipCapacity - Record.AmmoClip, 0);
    amount = std::clamp(amount, 0, std::min(std::max(Record.AmmoBag, 0), room));
    // The counts move only when the weapon is spawned here; the reload events below fire either
    // way, with the clamped amount.
    if (IsSpawnedHere())
    {
        SetAmmoClip(Record.AmmoClip + amount, false);
        SetAmmoBag(Record.AmmoBag - amount);
        SendToClients(*this, IdOf(Method::OnReload), amount);
    }
    if (GetScriptObject().pointer != nullptr)
        kelvo::entities::FireReloadEvents(GetScriptObject(), ScriptObjectOf(GetHolder()), amount);
}

void KelvoWeapon::DoAction(KelvoUsableAction action)
{
    // Only action 0 with a live holder and a script object is checked; when the AttemptReload
    // event returns false, the action is dropped and nothing is relayed. Every other action goes
    // straight to the base.
    if (IsSpawnedHere() && static_cast<uint8_t>(action) == 0 && GetScriptObject().pointer != nullptr)
        if (KelvoCharacter* holder = GetHolder())
            if (!kelvo::entities::FireAttemptReloadEvent(holder->GetScriptObject(), GetScriptObject()))
                return;
    KelvoPickable::DoAction(action);
}

void KelvoWeapon::SetSightTransform(const Vector& location, const Rotator_Short& rotation)
{
    Record.SightLocation = location;
    // Only the inner rotator of the short form is stored, while the relay sends the short form
    // itself.
    Record.SightRotation = rotation.R;
    if (IsSpawnedHere()) SendToClients(*this, IdOf(Method::SetSightTransform), location, rotation);
}

void KelvoWeapon::SetLeftHandTransform(const Vector& location, const Rotator& rotation)
{
    Record.LeftHandLocation = location;
    Record.LeftHandRotation = rotation;
    if (IsSpawnedHere()) SendToClients(*this, IdOf(Method::SetLeftHandTransform), location, rotation);
}

void KelvoWeapon::SetBulletSettings(uint32_t first, float second, uint32_t third, const Color& color)
{
    Record.BulletCount = first;
    Record.BulletSetting2 = second;
    Record.BulletSetting3 = third;
    Record.BulletColor = color;
    if (IsSpawnedHere()) SendToClients(*this, IdOf(Method::SetBulletSettings), first, second, third, color);
}

void KelvoWeapon::SetUsageSettings(bool canHoldUse, bool holdReleaseUse)
{
    Record.Usage1 = canHoldUse;
    Record.Usage2 = holdReleaseUse;
    if (IsSpawnedHere()) SendToClients(*this, IdOf(Method::SetUsageSettings), canHoldUse, holdReleaseUse);
}

void KelvoWeapon::SetAmmoSettings(uint32_t clip, uint32_t bag, uint32_t toReload, uint32_t capacity)
{
    // The unsigned counts are cast to signed, so values above INT32_MAX come out negative; Fire
    // and OnReload floor negative counts at zero.
    Record.AmmoClip = static_cast<int32_t>(clip);
    Record.AmmoBag = static_cast<int32_t>(bag);
    Record.AmmoSetting3 = toReload;
    Record.ClipCapacity = static_cast<int32_t>(capacity);
    if (IsSpawnedHere()) SendToClients(*this, IdOf(Method::SetAmmoSettings), clip, bag, toReload, capacity);
}

void KelvoWeapon::SetWallbangSettings(float maxDistance, float damageMultiplier)
{
    Record.Wallbang[0] = maxDistance;
    Record.Wallbang[1] = damageMultiplier;
    if (IsSpawnedHere())
        SendToClients(*this, IdOf(Method::SetWallbangSettings), maxDistance, damageMultiplier);
}

// The fourteen effect setters: the text resolved as its kind (empty accepted silently), kept in
// its slot, and relayed with the extra value some carry.
namespace
{
using kelvo::entities::WeaponText;
// An empty reference passes through unresolved, so it empties the slot.
std::string ResolveEffect(KelvoWeapon& weapon, const std::string& reference, int kind)
{
    return reference.empty() ? reference
                             : kelvo::entities::ResolveEntityAsset(weapon, reference, kind, false);
}
} // namespace

// Each entry names the setter, its text slot and its asset kind; the list is expanded into one
// setter per entry below.
#define KELVO_WEAPON_EFFECT_SETTERS(X)                                                                       \
    X(SetParticlesBulletTrail, ParticlesBulletTrail, AssetParticle)                                          \
    X(SetParticlesBarrel, ParticlesBarrel, AssetParticle)                                                    \
    X(SetParticlesShells, ParticlesShells, AssetParticle)                                                    \
    X(SetSoundDry, SoundDry, AssetSound)                                                                     \
    X(SetSoundLoad, SoundLoad, AssetSound)                                                                   \
    X(SetSoundUnload, SoundUnload, AssetSound)                                                               \
    X(SetSoundZooming, SoundZooming, AssetSound)                                                             \
    X(SetSoundAim, SoundAim, AssetSound)                                                                     \
    X(SetSoundFire, SoundFire, AssetSound)                                                                   \
    X(SetAnimationFire, AnimationFire, AssetAnimation)                                                       \
    X(SetAnimationCharacterFire, AnimationCharacterFire, AssetAnimation)                                     \
    X(SetMagazineMesh, MagazineMesh, AssetStaticMesh)
// Unlike SetCrosshairMaterial, these setters relay the resolved text rather than the argument.
#define KELVO_DEFINE_EFFECT_SETTER(Name, Slot, Kind)                                                         \
    void KelvoWeapon::Name(const std::string& reference)                                                     \
    {                                                                                                        \
        kelvo::entities::RequireSpawnGrowthFits(*this, Texts[WeaponText::Slot].size(), reference.size()); \
        Texts[WeaponText::Slot] = ResolveEffect(*this, reference, Kind);                                     \
        if (IsSpawnedHere()) SendToClients(*this, IdOf(Method::Name), Texts[WeaponText::Slot]);              \
    }
KELVO_WEAPON_EFFECT_SETTERS(KELVO_DEFINE_EFFECT_SETTER)
#undef KELVO_DEFINE_EFFECT_SETTER

void KelvoWeapon::SetSoundFireLastBullets(const std::string& reference, int32_t lastBullets)
{
    kelvo::entities::RequireSpawnGrowthFits(*this, Texts[WeaponText::SoundFireLastBullets].size(), reference.size());
    Texts[WeaponText::SoundFireLastBullets] = ResolveEffect(*this, reference, AssetSound);
    // The bullet count is stored and relayed together with the sound, in one message.
    Record.LastBullets = lastBullets;
    if (IsSpawnedHere())
        SendToClients(*this, IdOf(Method::SetSoundFireLastBullets), Texts[WeaponText::SoundFireLastBullets],
                      lastBullets);
}

void KelvoWeapon::SetAnimationReload(const std::string& reference, float playRate)
{
    kelvo::entities::RequireSpawnGrowthFits(*this, Texts[WeaponText::AnimationReload].size(), reference.size());
    Texts[WeaponText::AnimationReload] = ResolveEffect(*this, reference, AssetAnimation);
    Record.ReloadPlayRate = playRate;
    if (IsSpawnedHere())
        SendToClients(*this, IdOf(Method::SetAnimationReload), Texts[WeaponText::AnimationReload], playRate);
}

// ---- grenade ----

void KelvoGrenade::SetDamage(float baseDamage, float minimumDamage, float innerRadius, float outerRadius,
                             float falloff)
{
    // The five values are stored as given; nothing checks their order or their range here.
    Settings.BaseDamage = baseDamage;
    Settings.MinimumDamage = minimumDamage;
    Settings.DamageInnerRadius = innerRadius;
    Settings.DamageOuterRadius = outerRadius;
    Settings.DamageFalloff = falloff;
    if (IsSpawnedHere())
        SendToClients(*this, IdOf(Method::SetDamage), baseDamage, minimumDamage, innerRadius, outerRadius,
                      falloff);
}

void KelvoGrenade::ReleaseUse(bool flag)
{
    // A grenade that is already counting down ignores further releases, so its fuse is never
    // restarted.
    if (CountingDown) return;
    // The base release runs first: it resets the use and fires the ReleaseUse event while the
    // holder still holds the grenade.
    KelvoPickable::ReleaseUse(flag);
    KelvoCharacter* holder = GetHolder();
    if (holder == nullptr) return;
    // The character's script object is taken before Drop, because GetHolder finds nobody after the
    // drop.
    const auto character = holder->GetScriptObject();
    // The throw: out of the holder's hands (the clients are told by the holder's drop), then the
    // fuse.
    holder->Drop(false);
    if (GetScriptObject().pointer != nullptr && character.pointer != nullptr)
        FireEntityEvent(*this, "Throw", MakeEventArguments(GetScriptObject(), character));
    // The fuse starts at TimeToExplode seconds and is counted down in Tick.
    Countdown = Settings.TimeToExplode;
    CountingDown = true;
    WakeTicks();
}

void KelvoGrenade::OnPickUp(KelvoCharacter& character)
{
    KelvoPickable::OnPickUp(character);
    // Whoever threw it last answers for its explosion.
    const KelvoPlayerController* player = character.GetController();
    // The answering player is replaced on every pick-up and is 0 when the character has no
    // controller, in which case Explode records nothing.
    LastHolderPlayer = player != nullptr ? player->GetId() : 0;
}

bool KelvoGrenade::Tick(float seconds)
{
    // The base tick still runs timed uses; its result is ignored, and true is always returned, so
    // the grenade keeps ticking.
    KelvoPickable::Tick(seconds);
    // A grenade that is being destroyed does not count down, so Explode is not reached from a
    // dying grenade.
    if (CountingDown && !IsBeingDestroyed())
    {
        Countdown -= seconds;
        if (Countdown <= 0.0f) Explode();
    }
    return true;
}

namespace
{
// The latest explosions (grenade id, answering player), oldest first. Entity ids are never
// reused, so an entry cannot name another entity; the clients report the damage within moments.
constexpr std::size_t kRememberedExplosions = 128;
std::deque<std::pair<uint32_t, uint32_t>>& Explosions()
{
    // A function-local static: one queue shared by every grenade, created on first use.
    static std::deque<std::pair<uint32_t, uint32_t>> explosions;
    return explosions;
}
} // namespace

uint32_t KelvoGrenade::InstigatorOfExplosion(uint32_t grenadeId)
{
    // Id 0 never names a grenade, and 0 is also the answer for an unknown one.
    if (grenadeId == 0) return 0;
    // A linear search over at most kRememberedExplosions entries, oldest first.
    for (const auto& [id, player] : Explosions())
        if (id == grenadeId) return player;
    return 0;
}

void KelvoGrenade::Explode()
{
    // Each grenade id is recorded once and only with a known player; past 128 entries the oldest
    // is dropped.
    if (LastHolderPlayer != 0 && InstigatorOfExplosion(GetId()) == 0)
    {
        Explosions().emplace_back(GetId(), LastHolderPlayer);
        if (Explosions().size() > kRememberedExplosions) Explosions().pop_front();
    }
    CountingDown = false;
    if (IsSpawnedHere()) SendToClients(*this, IdOf(Method::Explode));
    FireEntityEvent(*this, "Explode", MakeEventArguments(GetScriptObject()));
    // Destroy is skipped when destruction is already under way.
    if (!IsBeingDestroyed()) Destroy();
}

// ---- melee ----

void KelvoMelee::SetAnimationCharacterUse(const std::string& reference)
{
    // An empty reference clears the animation without resolving it.
    kelvo::entities::RequireSpawnGrowthFits(*this, AnimationCharacterUse.size(), reference.size());
    AnimationCharacterUse =
        reference.empty() ? reference
                          : kelvo::entities::ResolveEntityAsset(*this, reference, AssetAnimation, false);
    if (IsSpawnedHere()) SendToClients(*this, IdOf(Method::SetAnimationCharacterUse), AnimationCharacterUse);
}

void KelvoMelee::SetSoundUse(const std::string& reference)
{
    kelvo::entities::RequireSpawnGrowthFits(*this, SoundUse.size(), reference.size());
    SoundUse = reference.empty() ? reference
                                 : kelvo::entities::ResolveEntityAsset(*this, reference, AssetSound, false);
    // The resolved text is what the clients receive, not the reference as passed.
    if (IsSpawnedHere()) SendToClients(*this, IdOf(Method::SetSoundUse), SoundUse);
}

void KelvoMelee::SetDamageSettings(float first, float second)
{
    // Both values are stored as given and relayed together, with no range check.
    Record.DamageSettings[0] = first;
    Record.DamageSettings[1] = second;
    if (IsSpawnedHere()) SendToClients(*this, IdOf(Method::SetDamageSettings), first, second);
}

// ---- prop grabbing (the prop's side; the same hand-over as a held item) ----

KelvoCharacter* KelvoProp::GetGrabber() const
{
    if (m_GrabberId == 0) return nullptr;
    auto* grabber = dynamic_cast<KelvoCharacter*>(kelvo::entities::FindEntityByNetworkId(m_GrabberId));
    return grabber != nullptr && !grabber->IsBeingDestroyed() ? grabber : nullptr;
}

void KelvoProp::OnGrab(KelvoCharacter& character)
{
    m_GrabberId = character.GetId();
    StopInterpolation();
    // The grab hands over the same way as picking up an item.
    SetNetworkDistributed(false);
    if (IsSpawnedHere()) SetHasNetworkAuthority(true, character.GetAuthorityPlayer(), 0);
    const auto prop = GetScriptObject();
    const auto grabber = character.GetScriptObject();
    // Unlike an item pick-up, the grab events are skipped when either script object is missing,
    // though authority has already changed hands.
    if (prop.pointer == nullptr || grabber.pointer == nullptr) return;
    FireEntityEvent(*this, "Grab", MakeEventArguments(prop, grabber));
    FireEntityEvent("Character", grabber, "GrabProp", MakeEventArguments(grabber, prop));
}

// The flag is ignored; the prop's UnGrab events carry no flag.
void KelvoProp::OnUnGrab(bool)
{
    if (m_GrabberId == 0) return;
    const auto* former = dynamic_cast<KelvoCharacter*>(kelvo::entities::FindEntityByNetworkId(m_GrabberId));
    if (!IsBeingDestroyed()) SetNetworkDistributed(true);
    m_GrabberId = 0;
    const auto prop = GetScriptObject();
    const auto grabber = ScriptObjectOf(former);
    // When the former grabber is gone, the id is still cleared but no UnGrab events fire.
    if (prop.pointer == nullptr || grabber.pointer == nullptr) return;
    FireEntityEvent(*this, "UnGrab", MakeEventArguments(prop, grabber));
    FireEntityEvent("Character", grabber, "UnGrabProp", MakeEventArguments(grabber, prop));
}

bool KelvoProp::TranslateTo(const Vector& target, float duration, float exponent)
{
    // Refusals for props are logged as warnings, where the item versions log errors.
    if (RefusedWhileCarried(GetGrabber() != nullptr, KelvoLog::Warning,
                            "Can't Translate a Prop if it's being grabbed!"))
        return false;
    return KelvoActor::TranslateTo(target, duration, exponent);
}

bool KelvoProp::RotateTo(const Rotator& target, float duration, float exponent)
{
    if (RefusedWhileCarried(GetGrabber() != nullptr, KelvoLog::Warning,
                            "Can't Rotate a Prop if it's being grabbed!"))
        return false;
    return KelvoActor::RotateTo(target, duration, exponent);
}

void KelvoProp::SetLocation(const Vector& location, bool send)
{
    // As for items, a call with send false always passes, even while the prop is grabbed.
    if (RefusedWhileCarried(
            send && GetGrabber() != nullptr, KelvoLog::Warning,
            "Attempting to SetLocation on a Prop entity which is currently being handled! Ignoring it."))
        return;
    KelvoActor::SetLocation(location, send);
}

void KelvoProp::SetRotation(const Rotator& rotation, bool send)
{
    if (RefusedWhileCarried(
            send && GetGrabber() != nullptr, KelvoLog::Warning,
            "Attempting to SetRotation on a Prop entity which is currently being handled! Ignoring it."))
        return;
    KelvoActor::SetRotation(rotation, send);
}

void KelvoProp::OnHit(float f, const Vector_NetQuantizeNormal& normal, const Vector& a, const Vector& b)
{
    KelvoActor::OnHit(f, normal, a, b);
    // The base actor handles the hit first, then scripts receive the unwrapped normal.
    FireEntityEvent(*this, "Hit", MakeEventArguments(GetScriptObject(), f, normal.V, a, b));
}

void KelvoProp::OnAttached()
{
    // Attached elsewhere by a script, the prop is out of its grabber's hands and the grabber
    // forgets it.
    if (KelvoCharacter* grabber = GetGrabber(); grabber != nullptr && grabber->Record.GrabbedProp == GetId())
        grabber->ClearGrabbedProp();
    m_GrabberId = 0;
}

bool KelvoProp::OnTakeDamage(int32_t damage, const std::string& bone, KelvoDamageType type,
                             const Vector_NetQuantizeNormal& direction, KelvoNetworkEntity instigator,
                             KelvoNetworkEntity causer)
{
    // Whatever the script's TakeDamage event returns becomes the result; the damage type travels
    // as its byte value and both entities as their ids.
    return kelvo::entities::FireTakeDamageEvent(*this, damage, bone, static_cast<uint8_t>(type), direction.V,
                                                instigator.Id, causer.Id);
}

void KelvoProp::OnDestroy()
{
    if (KelvoCharacter* grabber = GetGrabber(); grabber != nullptr && grabber->Record.GrabbedProp == GetId())
        grabber->ClearGrabbedProp();
    // OnUnGrab runs after the grabber forgets the prop and does nothing if the id is already zero.
    OnUnGrab(false);
    KelvoActor::OnDestroy();
}
