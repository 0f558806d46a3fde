// Plain types of the entity model that travel inside network methods: the enums, the records
// copied as raw images, the class identities and the opaque connection handle.
#pragma once

#include "foundation/Structs.h"
#include "foundation/Utils.h"
#include "network/WireForms.h"

#include <cstdint>
#include <cstring>
#include <type_traits>

using kelvo::network::KelvoNetworkEntity;
using kelvo::network::Rotator_Short;
using kelvo::network::Vector_NetQuantize100;
using kelvo::network::Vector_NetQuantizeNormal;
using kelvo::network::Vector_Uncompressed;
using kelvo::structs::Color;
using kelvo::structs::Rotator;
using kelvo::structs::Vector;

// One-byte enums (their value travels in one byte).
enum class KelvoDamageType : uint8_t
{
    Shot = 0,
    Explosion = 1,
    Punch = 2,
    Fall = 3,
    RunOverProp = 4,
    RunOverVehicle = 5,
    Melee = 6,
    Unknown = 7,
};
enum class KelvoUsableAction : uint8_t
{
};
enum class KelvoVOIPSetting : uint8_t
{
    Local = 0,
    Global = 1,
    Muted = 2,
};

// Four-byte enums (their value travels as 32 bits).
enum class CollisionType : int32_t
{
};
enum class AttachmentRule : int32_t
{
    KeepRelative = 0,
    KeepWorld = 1,
    SnapToTarget = 2,
};
enum class KelvoConstraintMotion : int32_t
{
    Free = 0,
    Limited = 1,
    Locked = 2,
};
enum class KelvoLightProfile : int32_t
{
};

// The pointer-sized connection handle of the player controller's construction: eight raw bytes
// that mean nothing across the connection (the server writes 0). Never turned into a pointer.
struct ConnectionHandle
{
    uint64_t Raw = 0;
    bool operator==(const ConnectionHandle&) const = default;
};

namespace kelvo::entities
{
// Stores text into a fixed char[N] field: at most N-1 characters, then a zero byte.
template <std::size_t N> void StoreFixedText(char (&field)[N], std::string_view text)
{
    const std::size_t n = text.size() < N - 1 ? text.size() : N - 1;
    std::memcpy(field, text.data(), n);
    field[n] = '\0';
}
// A fixed field copied from the network may lack its terminator: force one at the last byte so
// every later read of the text stops inside the field.
template <std::size_t N> void TerminateFixedText(char (&field)[N])
{
    field[N - 1] = '\0';
}
} // namespace kelvo::entities

// A wheel of a vehicle (the second argument of SetWheel and a part of the vehicle's record).
struct KelvoVehicleWheelData
{
    char BoneName[32] = {};
    Vector Offset;
    float Parameters[15] = {};
    bool Flags[4] = {};
    void TerminateTextFields() { kelvo::entities::TerminateFixedText(BoneName); }
};
// A door of a vehicle (an element of the door list of the vehicle's construction).
struct KelvoVehicleDoorData
{
    // The arguments of SetDoor after the door index, in their order.
    Vector Argument2;
    Vector Argument3;
    Rotator Argument4;
    float Argument5 = 0;
    float Argument6 = 0;
    int32_t DoorIndex = 0;
};
// An attached static mesh as it travels in construction maps; its layout is filled in with the
// attachment behaviour. Only its size is fixed here.
struct AttachedStaticMesh
{
    uint8_t Image[148] = {};
};

static_assert(sizeof(KelvoVehicleWheelData) == 108 && std::is_trivially_copyable_v<KelvoVehicleWheelData>);
static_assert(sizeof(KelvoVehicleDoorData) == 48 && std::is_trivially_copyable_v<KelvoVehicleDoorData>);
static_assert(sizeof(AttachedStaticMesh) == 148 && std::is_trivially_copyable_v<AttachedStaticMesh>);

namespace kelvo::entities
{
// Class names and their class hashes (Hash31 of the name), carried in spawn messages.
inline constexpr const char* kEntityClassName = "Entity";
inline constexpr uint32_t kEntityClassHash = Hash31Const("Entity");
static_assert(kEntityClassHash == 0xfcfacf73u);
} // namespace kelvo::entities
