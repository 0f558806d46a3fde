// The network-method tables of every part of the class tree, and the constructors that enter
// them: each part's list (with its name, safe flag, client policy and argument tail) is the one
// declaration from which its delegates, its ids and the tests come.
#include "entities/KelvoClasses.h"

// A part's static block of delegates, made once from its method list.
#define KELVO_DEFINE_METHOD_BLOCK(Class, Part, List)                                                         \
    const kelvo::entities::MethodBlock& Class::NetworkMethods()                                              \
    {                                                                                                        \
        using ThisClass = Class;                                                                             \
        static const std::tuple table{List(KELVO_NETWORK_METHOD_ROW)};                                       \
        static const kelvo::entities::MethodBlock block{Part, kelvo::entities::DelegateList(table)};         \
        return block;                                                                                        \
    }

// Mix-ins take the counter as they are built; the most-derived class builds the entity part with
// the id, then every virtual base in order, and registers its own methods last.
#define KELVO_DEFINE_MIXIN(Class, Part, List)                                                                \
    KELVO_DEFINE_METHOD_BLOCK(Class, Part, List)                                                             \
    Class::Class()                                                                                           \
    {                                                                                                        \
        m_FirstMethodId = RegisterNetworkMethods(NetworkMethods());                                          \
    }
#define KELVO_DEFINE_CLASS(Class, Part, List)                                                                \
    KELVO_DEFINE_METHOD_BLOCK(Class, Part, List)                                                             \
    Class::Class(uint32_t id) : KelvoEntity(id)                                                              \
    {                                                                                                        \
        m_FirstMethodId = RegisterNetworkMethods(NetworkMethods());                                          \
    }

KELVO_DEFINE_MIXIN(KelvoActor, "Actor", KELVO_ACTOR_NETWORK_METHODS)
KELVO_DEFINE_MIXIN(KelvoAI, "AI", KELVO_AI_NETWORK_METHODS)
KELVO_DEFINE_MIXIN(KelvoPawn, "Pawn", KELVO_PAWN_NETWORK_METHODS)
KELVO_DEFINE_MIXIN(KelvoDamageable, "Damageable", KELVO_DAMAGEABLE_NETWORK_METHODS)
KELVO_DEFINE_MIXIN(KelvoAttachable, "Attachable", KELVO_ATTACHABLE_NETWORK_METHODS)
KELVO_DEFINE_MIXIN(KelvoMaterialable, "Materialable", KELVO_MATERIALABLE_NETWORK_METHODS)
KELVO_DEFINE_MIXIN(KelvoPickable, "Pickable", KELVO_PICKABLE_NETWORK_METHODS)
KELVO_DEFINE_CLASS(KelvoCable, "Cable", KELVO_CABLE_NETWORK_METHODS)
KELVO_DEFINE_CLASS(KelvoCharacter, "Character", KELVO_CHARACTER_NETWORK_METHODS)
KELVO_DEFINE_CLASS(KelvoGrenade, "Grenade", KELVO_GRENADE_NETWORK_METHODS)
KELVO_DEFINE_CLASS(KelvoLight, "Light", KELVO_LIGHT_NETWORK_METHODS)
KELVO_DEFINE_CLASS(KelvoMelee, "Melee", KELVO_MELEE_NETWORK_METHODS)
KELVO_DEFINE_CLASS(KelvoParticle, "Particle", KELVO_PARTICLE_NETWORK_METHODS)
KELVO_DEFINE_CLASS(KelvoPlayerController, "PlayerController", KELVO_PLAYER_CONTROLLER_NETWORK_METHODS)
KELVO_DEFINE_CLASS(KelvoProp, "Prop", KELVO_PROP_NETWORK_METHODS)
KELVO_DEFINE_CLASS(KelvoStaticMesh, "StaticMesh", KELVO_STATIC_MESH_NETWORK_METHODS)
KELVO_DEFINE_CLASS(KelvoTextRender, "TextRender", KELVO_TEXT_RENDER_NETWORK_METHODS)
KELVO_DEFINE_CLASS(KelvoTrigger, "Trigger", KELVO_TRIGGER_NETWORK_METHODS)
KELVO_DEFINE_CLASS(KelvoVehicle, "Vehicle", KELVO_VEHICLE_NETWORK_METHODS)
KELVO_DEFINE_CLASS(KelvoWeapon, "Weapon", KELVO_WEAPON_NETWORK_METHODS)
