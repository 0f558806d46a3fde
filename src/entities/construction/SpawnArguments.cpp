// The default builders fed from positional spawn arguments: each class's argument list, read by
// position into its spawn struct, then built.
#include "entities/construction/Construction.h"

namespace kelvo::entities
{
namespace
{
class Reader
{
  public:
    explicit Reader(const std::vector<SpawnArgument>& arguments) : m_Arguments(arguments) {}

    // Position i (0-based) as a T; the fallback when absent or of a kind that cannot become a T.
    template <class T> void Take(std::size_t i, T& out) const
    {
        if (i >= m_Arguments.size()) return;
        std::visit(
            [&out](const auto& value)
            {
                using V = std::decay_t<decltype(value)>;
                if constexpr (std::is_same_v<V, T>)
                    out = value;
                else if constexpr (std::is_arithmetic_v<V> && std::is_arithmetic_v<T>)
                    out = static_cast<T>(value);
            },
            m_Arguments[i]);
    }

  private:
    const std::vector<SpawnArgument>& m_Arguments;
};

template <class T, class Spawn, class Fill> bool Build(KelvoEntity& entity, const Reader& r, Fill&& fill)
{
    T* typed = dynamic_cast<T*>(&entity);
    if (typed == nullptr) return false;
    Spawn spawn;
    fill(spawn, r);
    ConstructWithDefaults(*typed, spawn);
    return true;
}
} // namespace

bool ConstructWithSpawnArguments(KelvoEntity& entity, const std::vector<SpawnArgument>& arguments)
{
    const Reader r(arguments);
    switch (entity.GetClassHash())
    {
    case KelvoCable::kClassHash:
        return Build<KelvoCable, CableSpawn>(entity, r,
                                             [](CableSpawn& s, const Reader& a) { a.Take(0, s.Location); });
    case KelvoCharacter::kClassHash:
        return Build<KelvoCharacter, CharacterSpawn>(entity, r,
                                                     [](CharacterSpawn& s, const Reader& a)
                                                     {
                                                         a.Take(0, s.Location);
                                                         a.Take(1, s.Rotation);
                                                         a.Take(2, s.Mesh);
                                                         a.Take(3, s.Collision);
                                                         a.Take(4, s.Gravity);
                                                         a.Take(5, s.Health);
                                                         a.Take(6, s.DeathSound);
                                                         a.Take(7, s.PainSound);
                                                     });
    case KelvoGrenade::kClassHash:
        return Build<KelvoGrenade, GrenadeSpawn>(entity, r,
                                                 [](GrenadeSpawn& s, const Reader& a)
                                                 {
                                                     a.Take(0, s.Location);
                                                     a.Take(1, s.Rotation);
                                                     a.Take(2, s.Mesh);
                                                     a.Take(3, s.Particle);
                                                     a.Take(4, s.Sound);
                                                     a.Take(5, s.Collision);
                                                     a.Take(6, s.Gravity);
                                                 });
    case KelvoLight::kClassHash:
        return Build<KelvoLight, LightSpawn>(entity, r,
                                             [](LightSpawn& s, const Reader& a)
                                             {
                                                 a.Take(0, s.Location);
                                                 a.Take(1, s.Rotation);
                                                 a.Take(2, s.LightColor);
                                                 a.Take(3, s.LightType);
                                                 for (std::size_t i = 0; i < 5; ++i)
                                                     a.Take(4 + i, s.Values[i]);
                                                 for (std::size_t i = 0; i < 3; ++i)
                                                     a.Take(9 + i, s.Flags[i]);
                                             });
    case KelvoMelee::kClassHash:
        return Build<KelvoMelee, MeleeSpawn>(entity, r,
                                             [](MeleeSpawn& s, const Reader& a)
                                             {
                                                 a.Take(0, s.Location);
                                                 a.Take(1, s.Rotation);
                                                 a.Take(2, s.Mesh);
                                                 a.Take(3, s.Collision);
                                                 a.Take(4, s.Gravity);
                                                 a.Take(5, s.HandlingMode);
                                                 a.Take(6, s.CrosshairMaterial);
                                             });
    case KelvoParticle::kClassHash:
        return Build<KelvoParticle, ParticleSpawn>(entity, r,
                                                   [](ParticleSpawn& s, const Reader& a)
                                                   {
                                                       a.Take(0, s.Location);
                                                       a.Take(1, s.Rotation);
                                                       a.Take(2, s.Asset);
                                                       a.Take(3, s.Flag4);
                                                       a.Take(4, s.Flag5);
                                                   });
    case KelvoProp::kClassHash:
        return Build<KelvoProp, PropSpawn>(entity, r,
                                           [](PropSpawn& s, const Reader& a)
                                           {
                                               a.Take(0, s.Location);
                                               a.Take(1, s.Rotation);
                                               a.Take(2, s.Mesh);
                                               a.Take(3, s.Collision);
                                               a.Take(4, s.Gravity);
                                               a.Take(5, s.Grabbable);
                                               a.Take(6, s.Flag117);
                                           });
    case KelvoStaticMesh::kClassHash:
        return Build<KelvoStaticMesh, StaticMeshSpawn>(entity, r,
                                                       [](StaticMeshSpawn& s, const Reader& a)
                                                       {
                                                           a.Take(0, s.Location);
                                                           a.Take(1, s.Rotation);
                                                           a.Take(2, s.Mesh);
                                                           a.Take(3, s.Collision);
                                                       });
    case KelvoTextRender::kClassHash:
        return Build<KelvoTextRender, TextRenderSpawn>(entity, r,
                                                       [](TextRenderSpawn& s, const Reader& a)
                                                       {
                                                           a.Take(0, s.Location);
                                                           a.Take(1, s.Rotation);
                                                           a.Take(2, s.Text);
                                                           a.Take(3, s.Scale);
                                                           a.Take(4, s.Tint);
                                                           a.Take(5, s.FontType);
                                                           a.Take(6, s.AlignCamera);
                                                       });
    case KelvoTrigger::kClassHash:
        return Build<KelvoTrigger, TriggerSpawn>(entity, r,
                                                 [](TriggerSpawn& s, const Reader& a)
                                                 {
                                                     a.Take(0, s.Location);
                                                     a.Take(1, s.Rotation);
                                                     a.Take(2, s.Extent);
                                                     a.Take(3, s.TriggerType);
                                                     a.Take(4, s.Visible);
                                                     a.Take(5, s.TriggerColor);
                                                 });
    case KelvoVehicle::kClassHash:
        return Build<KelvoVehicle, VehicleSpawn>(entity, r,
                                                 [](VehicleSpawn& s, const Reader& a)
                                                 {
                                                     a.Take(0, s.Location);
                                                     a.Take(1, s.Rotation);
                                                     a.Take(2, s.Mesh);
                                                     a.Take(3, s.Collision);
                                                     a.Take(4, s.Gravity);
                                                     a.Take(5, s.Flag108);
                                                     a.Take(6, s.Flag109);
                                                     a.Take(7, s.EngineSound);
                                                     a.Take(8, s.HornSound);
                                                     a.Take(9, s.BrakeSound);
                                                     a.Take(10, s.EngineStartSound);
                                                     a.Take(11, s.DoorSound);
                                                     a.Take(12, s.AutoStartEngine);
                                                 });
    case KelvoWeapon::kClassHash:
        return Build<KelvoWeapon, WeaponSpawn>(entity, r,
                                               [](WeaponSpawn& s, const Reader& a)
                                               {
                                                   a.Take(0, s.Location);
                                                   a.Take(1, s.Rotation);
                                                   a.Take(2, s.Mesh);
                                                   a.Take(3, s.Collision);
                                                   a.Take(4, s.Gravity);
                                                   a.Take(5, s.AmmoClip);
                                                   a.Take(6, s.AmmoBag);
                                                   a.Take(7, s.ClipCapacity);
                                                   a.Take(8, s.BaseDamage);
                                                   a.Take(9, s.BaseSpread);
                                                   a.Take(10, s.BulletCount);
                                                   a.Take(11, s.AmmoSetting3);
                                                   a.Take(12, s.BulletSetting2);
                                                   a.Take(13, s.BulletSetting3);
                                                   a.Take(14, s.BulletColor);
                                                   a.Take(15, s.SightFOVMultiplier);
                                                   a.Take(16, s.SightLocation);
                                                   a.Take(17, s.SightRotation);
                                                   a.Take(18, s.LeftHandLocation);
                                                   a.Take(19, s.LeftHandRotation);
                                                   a.Take(20, s.RightHandOffset);
                                                   a.Take(21, s.HandlingMode);
                                                   a.Take(22, s.Cadence);
                                                   a.Take(23, s.Usage1);
                                                   a.Take(24, s.Usage2);
                                                   std::string* texts[] = {&s.ParticlesBulletTrail,
                                                                           &s.ParticlesBarrel,
                                                                           &s.ParticlesShells,
                                                                           &s.SoundDry,
                                                                           &s.SoundLoad,
                                                                           &s.SoundUnload,
                                                                           &s.SoundZooming,
                                                                           &s.SoundAim,
                                                                           &s.SoundFire,
                                                                           &s.AnimationReload,
                                                                           &s.AnimationCharacterFire,
                                                                           &s.MagazineMesh,
                                                                           &s.CrosshairMaterial};
                                                   for (std::size_t i = 0; i < std::size(texts); ++i)
                                                       a.Take(25 + i, *texts[i]);
                                               });
    default:
        return false;
    }
}
} // namespace kelvo::entities
