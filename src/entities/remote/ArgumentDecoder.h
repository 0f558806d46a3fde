// Bounded decoding of network-method arguments: every parameter type of the method tables read
// from the received bytes, never past their end, and the names of those types.
#pragma once

#include "entities/ConstructionRecords.h"
#include "entities/EntityTypes.h"
#include "network/WireForms.h"
#include "scripting/ScriptValue.h"

#include <cstdint>
#include <cstring>
#include <span>
#include <string>
#include <type_traits>
#include <unordered_map>
#include <vector>

namespace kelvo::entities
{
using kelvo::scripting::ScriptValue;

// Container forms of the method arguments.
using ByteList = std::vector<uint8_t>;
using StringList = std::vector<std::string>;
using DoorList = std::vector<KelvoVehicleDoorData>;
using IntStringMap = std::unordered_map<int32_t, std::string>;
using StringIntMap = std::unordered_map<std::string, int32_t>;
using StringFloatMap = std::unordered_map<std::string, float>;
using StringBoolMap = std::unordered_map<std::string, bool>;
using StringColorMap = std::unordered_map<std::string, Color>;
using StringVectorMap = std::unordered_map<std::string, Vector>;
using StringStringMap = std::unordered_map<std::string, std::string>;
using StringMeshMap = std::unordered_map<std::string, AttachedStaticMesh>;
using StringValueMap = std::unordered_map<std::string, ScriptValue>;

// A flag copied from the network as a raw byte may hold any value; reading such a byte as bool is
// undefined, so every flag of a raw record is made 0 or 1 first (any non-zero byte means true).
inline void NormaliseFlag(bool& flag)
{
    unsigned char byte = 0;
    std::memcpy(&byte, &flag, 1);
    flag = byte != 0;
}
template <std::size_t N> void NormaliseFlag(bool (&flags)[N])
{
    for (bool& flag : flags)
        NormaliseFlag(flag);
}
// The flags of the records this part knows; records of other classes add an overload of their
// own (found by argument-dependent lookup), and a record with an actor part gets at least the
// actor part's flags normalised.
inline void NormaliseFlags(ConstructionDataActor& actor)
{
    NormaliseFlag(actor.ForceLocalSpace);
    NormaliseFlag(actor.GravityEnabled);
    NormaliseFlag(actor.Sleeping);
    NormaliseFlag(actor.Visible);
}
inline void NormaliseFlags(KelvoVehicleWheelData& wheel)
{
    NormaliseFlag(wheel.Flags);
}

// Why a call could not be decoded.
enum class DecodeFailure : uint8_t
{
    None,
    Truncated,      // an argument runs past the end of the message
    NegativeLength, // a string with a negative length (its own Error line is already logged)
    NegativeCount,  // a list or map with a negative count
    OversizedCount, // a count that the remaining bytes cannot hold
    InvalidValue,   // a script value the wire form refuses (too deep, bad count inside)
};

// Reads the arguments of one call, first to last. After the first failure every further read
// gives an empty value without touching the bytes, and the call must be dropped.
class ArgumentDecoder
{
  public:
    explicit ArgumentDecoder(std::span<const uint8_t> bytes) : m_Reader(bytes.data(), bytes.size()) {}

    // Reads parameter number `position` (1-based, for the log line). optionalBool: the argument
    // may be missing at the very end of the message and then reads as false.
    template <class T> T Read(int position, bool optionalBool = false)
    {
        if (Failed()) return T{};
        m_Position = position;
        if constexpr (std::is_same_v<T, bool>)
        {
            if (optionalBool && m_Reader.Remaining() == 0) return false;
        }
        T value = ReadValue<T>();
        if (m_Reader.Failed() && m_Failure == DecodeFailure::None) m_Failure = DecodeFailure::Truncated;
        return value;
    }

    bool Failed() const { return m_Failure != DecodeFailure::None || m_Reader.Failed(); }
    DecodeFailure Failure() const
    {
        return m_Reader.Failed() && m_Failure == DecodeFailure::None ? DecodeFailure::Truncated : m_Failure;
    }
    // The parameter at which decoding failed (1-based).
    int FailedPosition() const { return m_Position; }
    // Bytes left after the arguments read so far.
    std::size_t Remaining() const { return m_Reader.Remaining(); }

  private:
    template <class T> T ReadValue()
    {
        if constexpr (std::is_same_v<T, std::string>)
            return ReadString();
        else if constexpr (std::is_same_v<T, ScriptValue>)
            return ReadScriptValue();
        else if constexpr (kelvo::network::IsStdVector<T>::value)
        {
            using E = typename T::value_type;
            T out;
            const uint32_t n = ReadCount(kelvo::network::MinWireSize<E>());
            if constexpr (std::is_same_v<E, uint8_t>)
            {
                out.resize(n);
                m_Reader.ReadBytes(out.data(), n);
            }
            else
            {
                out.reserve(n);
                for (uint32_t i = 0; i < n && !Failed(); ++i)
                    out.push_back(ReadValue<E>());
            }
            return out;
        }
        else if constexpr (kelvo::network::IsStdMap<T>::value)
        {
            using K = typename T::key_type;
            using V = typename T::mapped_type;
            T out;
            const uint32_t n = ReadCount(kelvo::network::MinWireSize<K>() + kelvo::network::MinWireSize<V>());
            out.reserve(n);
            for (uint32_t i = 0; i < n && !Failed(); ++i)
            {
                K key = ReadValue<K>();
                V value = ReadValue<V>();
                out.emplace(std::move(key), std::move(value)); // a repeated key keeps its first entry
            }
            return out;
        }
        else if constexpr (std::is_class_v<T> && (
                                                     requires(T & t) { t.TerminateTextFields(); } ||
                                                     requires(T & t) { NormaliseFlags(t); } ||
                                                     requires(T & t) { NormaliseFlags(t.Actor); }))
        {
            // Raw records: copied whole, then every fixed text field gets its terminator and every
            // known flag is made 0 or 1.
            T record = m_Reader.Read<T>();
            if constexpr (requires(T & t) { t.TerminateTextFields(); }) record.TerminateTextFields();
            if constexpr (requires(T & t) { NormaliseFlags(t); })
                NormaliseFlags(record);
            else if constexpr (requires(T & t) { NormaliseFlags(t.Actor); })
                NormaliseFlags(record.Actor);
            return record;
        }
        else
            return m_Reader.ReadValue<T>(); // scalars, enums, packed vectors, rotators, raw records
    }

    std::string ReadString();
    uint32_t ReadCount(std::size_t minElementBytes);
    ScriptValue ReadScriptValue();

    kelvo::network::NetReader m_Reader;
    DecodeFailure m_Failure = DecodeFailure::None;
    int m_Position = 0;
};

// The name of a parameter type as the method tables write it.
template <class T> struct WireTypeNameOf;
#define KELVO_WIRE_TYPE_NAME(Type, Text)                                                                     \
    template <> struct WireTypeNameOf<Type>                                                                  \
    {                                                                                                        \
        static std::string Get() { return Text; }                                                            \
    }
KELVO_WIRE_TYPE_NAME(bool, "bool");
KELVO_WIRE_TYPE_NAME(uint8_t, "u8");
KELVO_WIRE_TYPE_NAME(int32_t, "i32");
KELVO_WIRE_TYPE_NAME(uint32_t, "u32");
KELVO_WIRE_TYPE_NAME(uint64_t, "u64");
KELVO_WIRE_TYPE_NAME(float, "float");
KELVO_WIRE_TYPE_NAME(std::string, "string");
KELVO_WIRE_TYPE_NAME(Vector, "Vector");
KELVO_WIRE_TYPE_NAME(Rotator, "Rotator");
KELVO_WIRE_TYPE_NAME(Color, "Color");
KELVO_WIRE_TYPE_NAME(Vector_NetQuantize100, "Vector_NetQuantize100");
KELVO_WIRE_TYPE_NAME(Vector_NetQuantizeNormal, "Vector_NetQuantizeNormal");
KELVO_WIRE_TYPE_NAME(Vector_Uncompressed, "Vector_Uncompressed");
KELVO_WIRE_TYPE_NAME(Rotator_Short, "Rotator_Short");
KELVO_WIRE_TYPE_NAME(KelvoNetworkEntity, "KelvoNetworkEntity");
KELVO_WIRE_TYPE_NAME(KelvoDamageType, "KelvoDamageType");
KELVO_WIRE_TYPE_NAME(KelvoUsableAction, "KelvoUsableAction");
KELVO_WIRE_TYPE_NAME(KelvoVOIPSetting, "KelvoVOIPSetting");
KELVO_WIRE_TYPE_NAME(CollisionType, "CollisionType");
KELVO_WIRE_TYPE_NAME(AttachmentRule, "AttachmentRule");
KELVO_WIRE_TYPE_NAME(KelvoConstraintMotion, "KelvoConstraintMotion");
KELVO_WIRE_TYPE_NAME(KelvoLightProfile, "KelvoLightProfile");
KELVO_WIRE_TYPE_NAME(ConnectionHandle, "pointer");
KELVO_WIRE_TYPE_NAME(KelvoVehicleWheelData, "KelvoVehicleWheelData");
KELVO_WIRE_TYPE_NAME(KelvoVehicleDoorData, "KelvoVehicleDoorData");
KELVO_WIRE_TYPE_NAME(AttachedStaticMesh, "AttachedStaticMesh");
KELVO_WIRE_TYPE_NAME(ScriptValue, "ScriptValue");
KELVO_WIRE_TYPE_NAME(ConstructionDataCable, "ConstructionDataCable");
KELVO_WIRE_TYPE_NAME(ConstructionDataCharacter, "ConstructionDataCharacter");
KELVO_WIRE_TYPE_NAME(ConstructionDataGrenade, "ConstructionDataGrenade");
KELVO_WIRE_TYPE_NAME(ConstructionDataLight, "ConstructionDataLight");
KELVO_WIRE_TYPE_NAME(ConstructionDataMelee, "ConstructionDataMelee");
KELVO_WIRE_TYPE_NAME(ConstructionDataParticle, "ConstructionDataParticle");
KELVO_WIRE_TYPE_NAME(ConstructionDataProp, "ConstructionDataProp");
KELVO_WIRE_TYPE_NAME(ConstructionDataStaticMesh, "ConstructionDataStaticMesh");
KELVO_WIRE_TYPE_NAME(ConstructionDataTextRender, "ConstructionDataTextRender");
KELVO_WIRE_TYPE_NAME(ConstructionDataTrigger, "ConstructionDataTrigger");
KELVO_WIRE_TYPE_NAME(ConstructionDataVehicle, "ConstructionDataVehicle");
KELVO_WIRE_TYPE_NAME(ConstructionDataWeapon, "ConstructionDataWeapon");
#undef KELVO_WIRE_TYPE_NAME

template <class E, class A> struct WireTypeNameOf<std::vector<E, A>>
{
    static std::string Get() { return "list of " + WireTypeNameOf<E>::Get(); }
};
template <class K, class V, class H, class Q, class A>
struct WireTypeNameOf<std::unordered_map<K, V, H, Q, A>>
{
    static std::string Get() { return "map " + WireTypeNameOf<K>::Get() + " -> " + WireTypeNameOf<V>::Get(); }
};

template <class T> std::string WireTypeName()
{
    return WireTypeNameOf<std::remove_cvref_t<T>>::Get();
}
} // namespace kelvo::entities
