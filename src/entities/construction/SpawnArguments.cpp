// The default builders fed from positional spawn arguments: each class's argument list, read by
// position into its spawn struct, then built.
#include "entities/construction/Construction.h"

namespace kelvo::entities
{
namespace
{
// Holds a reference to the argument vector rather than a copy, so a Reader must not outlive it;
// ConstructWithSpawnArguments keeps both alive on its stack for the whole switch.
class Reader
{
  public:
    explicit Reader(const std::vector<SpawnArgument>& arguments) : m_Arguments(arguments) {}

    // Position i (0-based) as a T; the fallback when absent or of a kind that cannot become a T.
    template <class T> void Take(std::size_t i, T& out) const
    {
        // A missing position leaves out untouched, so the field keeps the value the
        // default-constructed spawn struct gave it.
        if (i >= m_Arguments.size()) return;
        std::visit(
            [&out](const auto& value)
            {
                using V = std::decay_t<decltype(value)>;
                // An exact type match is copied as is, and any arithmetic pair is converted with
                // static_cast; for example, a double 2.7 read into an int32_t field gives 2. Any
                // other mismatch, such as a string offered for a float, leaves out unchanged.
                if constexpr (std::is_same_v<V, T>)
                    out = value;
                else if constexpr (std::is_arithmetic_v<V> && std::is_arithmetic_v<T>)
                    out = static_cast<T>(value);
            },
            m_Arguments[i]);
    }

    // Positions first, first + 1, ... into the fields in their order; an array field takes one
    // position per element.
    template <class... T> void TakeFrom(std::size_t first, T&... fields) const
    {
        (TakeField(first, fields), ...);
    }

  private:
    // The index is taken by reference, so the comma fold in TakeFrom advances one shared counter
    // from left to right. For example, the fields Location, Rotation, Mesh read positions 0, 1 and
    // 2; a three-element array after them reads 3, 4 and 5, and the next field reads 6.
    template <class T> void TakeField(std::size_t& i, T& field) const
    {
        if constexpr (std::is_array_v<T>)
            for (auto& element : field)
                Take(i++, element);
        else
            Take(i++, field);
    }

    // Reference member: the Reader is neither copy-assignable nor able to outlive the vector it
    // was built from.
    const std::vector<SpawnArgument>& m_Arguments;
};

// Each class's arguments, in the order the script layer passes them.
template <class T, class Spawn, class Fill> bool Build(KelvoEntity& entity, const Reader& r, Fill&& fill)
{
    // A class hash whose entity is not really a T fails here, and the caller gets false with
    // nothing built.
    T* typed = dynamic_cast<T*>(&entity);
    if (typed == nullptr) return false;
    // Default construction supplies every value that the argument list is too short to give or
    // gives in an unusable kind.
    Spawn spawn;
    fill(spawn, r);
    ConstructWithDefaults(*typed, spawn);
    return true;
}

// Expands to a case label that returns the outcome of Build. The listed fields read positions from
// 0 upward in the order written, so each list must match the order in which the script layer
// passes that class's arguments.
#define KELVO_SPAWN_ARGUMENTS(Class, Spawn, ...)                                                            \
    case Class::kClassHash:                                                                                 \
        return Build<Class, Spawn>(entity, r, [](Spawn& s, const Reader& a) { a.TakeFrom(0, __VA_ARGS__); })
} // namespace

bool ConstructWithSpawnArguments(KelvoEntity& entity, const std::vector<SpawnArgument>& arguments)
{
    const Reader r(arguments);
    // The hash selects the case; a class with no line below falls to default and yields false.
    switch (entity.GetClassHash())
    {
        // The cable reads only position 0; any further arguments are ignored.
        KELVO_SPAWN_ARGUMENTS(KelvoCable, CableSpawn, s.Location);
        KELVO_SPAWN_ARGUMENTS(KelvoCharacter, CharacterSpawn, s.Location, s.Rotation, s.Mesh, s.Collision, s.Gravity,
                              s.Health, s.DeathSound, s.PainSound);
        KELVO_SPAWN_ARGUMENTS(KelvoGrenade, GrenadeSpawn, s.Location, s.Rotation, s.Mesh, s.Particle, s.Sound,
                              s.Collision, s.Gravity);
        KELVO_SPAWN_ARGUMENTS(KelvoLight, LightSpawn, s.Location, s.Rotation, s.LightColor, s.LightType, s.Values,
                              s.Flags);
        KELVO_SPAWN_ARGUMENTS(KelvoMelee, MeleeSpawn, s.Location, s.Rotation, s.Mesh, s.Collision, s.Gravity,
                              s.HandlingMode, s.CrosshairMaterial);
        KELVO_SPAWN_ARGUMENTS(KelvoParticle, ParticleSpawn, s.Location, s.Rotation, s.Asset, s.Flag4, s.Flag5);
        KELVO_SPAWN_ARGUMENTS(KelvoProp, PropSpawn, s.Location, s.Rotation, s.Mesh, s.Collision, s.Gravity,
                              s.Grabbable, s.Flag117);
        KELVO_SPAWN_ARGUMENTS(KelvoStaticMesh, StaticMeshSpawn, s.Location, s.Rotation, s.Mesh, s.Collision);
        KELVO_SPAWN_ARGUMENTS(KelvoTextRender, TextRenderSpawn, s.Location, s.Rotation, s.Text, s.Scale, s.Tint,
                              s.FontType, s.AlignCamera);
        KELVO_SPAWN_ARGUMENTS(KelvoTrigger, TriggerSpawn, s.Location, s.Rotation, s.Extent, s.TriggerType, s.Visible,
                              s.TriggerColor);
        KELVO_SPAWN_ARGUMENTS(KelvoVehicle, VehicleSpawn, s.Location, s.Rotation, s.Mesh, s.Collision, s.Gravity,
                              s.Flag108, s.Flag109, s.EngineSound, s.HornSound, s.BrakeSound, s.EngineStartSound,
                              s.DoorSound, s.AutoStartEngine);
        KELVO_SPAWN_ARGUMENTS(KelvoWeapon, WeaponSpawn, s.Location, s.Rotation, s.Mesh, s.Collision, s.Gravity,
                              s.AmmoClip, s.AmmoBag, s.ClipCapacity, s.BaseDamage, s.BaseSpread, s.BulletCount,
                              s.AmmoSetting3, s.BulletSetting2, s.BulletSetting3, s.BulletColor,
                              s.SightFOVMultiplier, s.SightLocation, s.SightRotation, s.LeftHandLocation,
                              s.LeftHandRotation, s.RightHandOffset, s.HandlingMode, s.Cadence, s.Usage1, s.Usage2,
                              s.ParticlesBulletTrail, s.ParticlesBarrel, s.ParticlesShells, s.SoundDry, s.SoundLoad,
                              s.SoundUnload, s.SoundZooming, s.SoundAim, s.SoundFire, s.AnimationReload,
                              s.AnimationCharacterFire, s.MagazineMesh, s.CrosshairMaterial);
    // Unknown classes build nothing and report false, just as a failed dynamic_cast does.
    default:
        return false;
    }
}
#undef KELVO_SPAWN_ARGUMENTS
} // namespace kelvo::entities
