// Wire forms of plain values: one bounded reader over received bytes and one size-checked
// writer over an outgoing buffer, with the bit-packed vector and rotator forms built on them.
#pragma once

#include "foundation/Structs.h"

#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <unordered_map>
#include <vector>

static_assert(std::endian::native == std::endian::little,
              "the wire forms copy little-endian scalars straight from memory");

namespace kelvo::network
{
using kelvo::structs::Color;
using kelvo::structs::Rotator;
using kelvo::structs::Vector;
using kelvo::structs::Vector2D;

// Size of the one shared outgoing message buffer; no message may be longer.
inline constexpr std::size_t kPacketBufferSize = 1048576;

// Distinct wire types whose memory form is a Vector but whose wire form differs.
struct Vector_NetQuantize100
{
    Vector V;
};
struct Vector_NetQuantizeNormal
{
    Vector V;
};
struct Vector_Uncompressed
{
    Vector V;
};
struct Rotator_Short
{
    Rotator R;
};
// An entity reference inside messages: the entity's network id, 0 meaning none.
struct KelvoNetworkEntity
{
    uint32_t Id = 0;
    bool operator==(const KelvoNetworkEntity&) const = default;
};

// Bit-length helpers of the bounded integers: smallest k with 2^k >= x (0 for 0 and 1),
// largest k with 2^k <= x (0 for 0 and 1).
constexpr uint32_t CeilLog2(uint64_t x)
{
    return x <= 1 ? 0 : 64 - static_cast<uint32_t>(std::countl_zero(x - 1));
}
constexpr uint32_t FloorLog2(uint64_t x)
{
    return x <= 1 ? 0 : 63 - static_cast<uint32_t>(std::countl_zero(x));
}

// Reads received bytes. Every read is checked against the bytes that remain: a read that
// would run past the end consumes nothing more, returns a zero value and sets the over-read
// flag, which the dispatcher checks once after the handler. Counts of lists and maps are
// bounded by the remaining bytes before anything is reserved.
class NetReader
{
public:
    NetReader(const uint8_t* data, std::size_t size, std::size_t offset = 0)
        : m_Data(data), m_Size(size), m_Offset(offset > size ? size : offset)
    {
    }

    std::size_t Size() const { return m_Size; }
    std::size_t Offset() const { return m_Offset; }
    std::size_t Remaining() const { return m_Size - m_Offset; }
    const uint8_t* Data() const { return m_Data; }
    const uint8_t* Current() const { return m_Data + m_Offset; }
    // True once any read ran past the end of the message.
    bool Failed() const { return m_Failed; }
    void Fail() { m_Failed = true; }

    // Copies n bytes; on shortage fills out with zeros, sets the flag and returns false.
    bool ReadBytes(void* out, std::size_t n)
    {
        if (m_Failed || n > Remaining())
        {
            m_Failed = true;
            if (n)
                std::memset(out, 0, n);
            return false;
        }
        if (n)
            std::memcpy(out, m_Data + m_Offset, n);
        m_Offset += n;
        return true;
    }
    bool Skip(std::size_t n)
    {
        if (m_Failed || n > Remaining())
        {
            m_Failed = true;
            return false;
        }
        m_Offset += n;
        return true;
    }

    // Any trivially copyable value, as its raw memory image (scalars, enums, raw records).
    template <class T> T Read()
    {
        static_assert(std::is_trivially_copyable_v<T>);
        T value{};
        ReadBytes(&value, sizeof(T));
        return value;
    }
    uint8_t ReadU8() { return Read<uint8_t>(); }
    bool ReadBool() { return Read<uint8_t>() != 0; }
    int32_t ReadI32() { return Read<int32_t>(); }
    uint32_t ReadU32() { return Read<uint32_t>(); }
    uint16_t ReadU16() { return Read<uint16_t>(); }
    uint64_t ReadU64() { return Read<uint64_t>(); }
    float ReadFloat() { return Read<float>(); }

    // i32 byte count then the bytes. A negative count logs the out-of-bounds Error and gives
    // "" (the offset stays after the count); a count past the end sets the over-read flag.
    std::string ReadString();

    // i32 element count of a list or map whose elements take at least minElementBytes each.
    // A negative count throws std::length_error (the dispatcher logs it and drops the message);
    // a count that the remaining bytes cannot hold sets the over-read flag and gives 0.
    uint32_t ReadCount(std::size_t minElementBytes);

    Vector ReadVector() { return ReadPackedVector<10, 24>(); }
    Vector ReadVectorNetQuantize100() { return ReadPackedVector<100, 30>(); }
    Vector ReadVectorNetQuantizeNormal() { return ReadPackedVector<1, 16>(); }
    Vector ReadVectorUncompressed() { return Read<Vector>(); }
    Rotator ReadCompressedRotator();
    Rotator ReadShortRotator();
    Color ReadColor() { return Read<Color>(); }
    Vector2D ReadVector2D() { return Read<Vector2D>(); }
    KelvoNetworkEntity ReadEntity() { return KelvoNetworkEntity{ReadU32()}; }

    template <int S, int M> Vector ReadPackedVector();

    // Typed reads of every parameter type of the wire (used by generic argument unpacking).
    template <class T> T ReadValue();

private:
    const uint8_t* m_Data;
    std::size_t m_Size;
    std::size_t m_Offset;
    bool m_Failed = false;
};

// Writes a message into a caller's buffer (normally the shared 1 MiB outgoing buffer) from
// offset 0. Every write checks the capacity: a value that would not fit writes nothing, and
// the overflow flag makes the sender refuse the whole message. No byte past the capacity is
// ever touched.
class NetWriter
{
public:
    NetWriter(uint8_t* buffer, std::size_t capacity, std::size_t offset = 0)
        : m_Buffer(buffer), m_Capacity(capacity), m_Offset(offset > capacity ? capacity : offset)
    {
    }

    // A writer without a buffer only counts: every form advances the offset and checks the
    // capacity as it would, and no byte is stored. It sizes a message before it is built.
    static NetWriter Measuring(std::size_t capacity) { return NetWriter(nullptr, capacity); }
    bool IsMeasuring() const { return m_Buffer == nullptr; }

    uint8_t* Data() const { return m_Buffer; }
    std::size_t Capacity() const { return m_Capacity; }
    std::size_t Offset() const { return m_Offset; }
    std::size_t Size() const { return m_Offset; }
    bool Overflowed() const { return m_Overflow; }
    void SetOffset(std::size_t offset)
    {
        if (offset > m_Capacity)
            m_Overflow = true;
        else
            m_Offset = offset;
    }

    bool WriteBytes(const void* data, std::size_t n)
    {
        if (m_Overflow || n > m_Capacity - m_Offset)
        {
            m_Overflow = true;
            return false;
        }
        if (n && m_Buffer)
            std::memcpy(m_Buffer + m_Offset, data, n);
        m_Offset += n;
        return true;
    }
    bool WriteZeros(std::size_t n)
    {
        if (m_Overflow || n > m_Capacity - m_Offset)
        {
            m_Overflow = true;
            return false;
        }
        if (m_Buffer)
            std::memset(m_Buffer + m_Offset, 0, n);
        m_Offset += n;
        return true;
    }

    template <class T> void Write(const T& value)
    {
        static_assert(std::is_trivially_copyable_v<T>);
        WriteBytes(&value, sizeof(T));
    }
    void WriteU8(uint8_t v) { Write(v); }
    void WriteBool(bool v) { Write<uint8_t>(v ? 1 : 0); }
    void WriteI32(int32_t v) { Write(v); }
    void WriteU32(uint32_t v) { Write(v); }
    void WriteU16(uint16_t v) { Write(v); }
    void WriteU64(uint64_t v) { Write(v); }
    void WriteFloat(float v) { Write(v); }

    // i32 byte count (the low 32 bits of the length) then the bytes.
    void WriteString(std::string_view text);
    // The i32 count of a list or the 4-byte count of a map (low 32 bits of the size).
    void WriteCount(std::size_t count) { WriteU32(static_cast<uint32_t>(count)); }

    void WriteVector(const Vector& v) { WritePackedVector<10, 24>(v); }
    void WriteVectorNetQuantize100(const Vector& v) { WritePackedVector<100, 30>(v); }
    void WriteVectorNetQuantizeNormal(const Vector& v) { WritePackedVector<1, 16>(v); }
    void WriteVectorUncompressed(const Vector& v) { Write(v); }
    void WriteCompressedRotator(const Rotator& r);
    void WriteShortRotator(const Rotator& r);
    void WriteColor(const Color& c) { Write(c); }
    void WriteVector2D(const Vector2D& v) { Write(v); }
    // The entity's id. A message that names an entity must not overtake the state held (coalesced)
    // for it this pass, or its receivers read the entity as it was before the changes made ahead of
    // the message (a child attached to a parent whose new scale comes later): so the entity's held
    // state is sent first, unless this writer only measures. Every entity argument of a network
    // method and every entity inside a script value is written here.
    void WriteEntity(KelvoNetworkEntity e);

    template <int S, int M> void WritePackedVector(const Vector& v);

    // Typed writes of every parameter type of the wire (used by generic senders).
    template <class T> void WriteValue(const T& value);

private:
    uint8_t* m_Buffer;
    std::size_t m_Capacity;
    std::size_t m_Offset;
    bool m_Overflow = false;
};

// A bit group being written: collected in a small scratch area and copied to the writer when
// closed, so that a group that does not fit leaves the destination untouched.
class BitWriter
{
public:
    static constexpr std::size_t kMaxBytes = 16;
    void WriteBit(bool bit);
    // Unsigned value below bound, least significant bit first, with the value-dependent
    // number of bits of the bounded integer form (nothing for bound < 2).
    void WriteBoundedInt(uint32_t value, uint64_t bound);
    // The low `count` bits (count <= 8) of byte, least significant first.
    void CopyBits(uint8_t byte, uint32_t count);
    uint32_t BitCount() const { return m_Bits; }
    std::size_t ByteCount() const { return (m_Bits + 7) / 8; }
    const uint8_t* Bytes() const { return m_Bytes; }
    // Appends ceil(bits / 8) bytes to the writer.
    void Close(NetWriter& out) const { out.WriteBytes(m_Bytes, ByteCount()); }

private:
    uint8_t m_Bytes[kMaxBytes] = {};
    uint32_t m_Bits = 0;
};

// A bit group being read from the reader's current offset; reading past the message's end
// sets the reader's over-read flag and gives zero bits. Close advances the reader.
class BitReader
{
public:
    explicit BitReader(NetReader& in) : m_In(in) {}
    bool ReadBit();
    uint32_t ReadBoundedInt(uint64_t bound);
    uint8_t ReadByteBits();
    void Close();

private:
    NetReader& m_In;
    uint64_t m_Bits = 0;
};

// ---- packed vectors -------------------------------------------------------------------

namespace detail
{
// Quantises one scaled component set exactly as the packed form prescribes.
void WritePackedVectorImpl(NetWriter& out, const Vector& v, int scale, uint32_t maxBits);
Vector ReadPackedVectorImpl(NetReader& in, int scale, uint32_t maxBits);
} // namespace detail

template <int S, int M> void NetWriter::WritePackedVector(const Vector& v)
{
    static_assert(S == 1 || S == 10 || S == 100);
    static_assert(M > 0 && M <= 30);
    detail::WritePackedVectorImpl(*this, v, S, M);
}
template <int S, int M> Vector NetReader::ReadPackedVector()
{
    static_assert(S == 1 || S == 10 || S == 100);
    static_assert(M > 0 && M <= 30);
    return detail::ReadPackedVectorImpl(*this, S, M);
}

// ---- typed values: the parameter-type table of the wire --------------------------------
// WriteValue/ReadValue cover every parameter type of the wire. A type of another subsystem can
// add its form by declaring, in its own namespace, `void WireWrite(NetWriter&, const T&)` and
// `T WireRead(NetReader&, T*)` (the pointer only selects the overload); ScriptValue does so in
// network/ScriptWire.h.

template <class T> struct IsStdVector : std::false_type
{
};
template <class E, class A> struct IsStdVector<std::vector<E, A>> : std::true_type
{
};
template <class T> struct IsStdMap : std::false_type
{
};
template <class K, class V, class H, class Q, class A>
struct IsStdMap<std::unordered_map<K, V, H, Q, A>> : std::true_type
{
};

// Smallest number of bytes one element of T takes on the wire (bounds list counts).
template <class T> constexpr std::size_t MinWireSize()
{
    if constexpr (std::is_same_v<T, std::string>)
        return 4;
    else if constexpr (std::is_same_v<T, Vector> || std::is_same_v<T, Vector_NetQuantize100> ||
                       std::is_same_v<T, Vector_NetQuantizeNormal>)
        return 2;
    else if constexpr (std::is_same_v<T, Rotator>)
        return 1;
    else if constexpr (IsStdVector<T>::value || IsStdMap<T>::value)
        return 4;
    else if constexpr (std::is_trivially_copyable_v<T>)
        return sizeof(T) > 0 ? sizeof(T) : 1;
    else
        return 1;
}

template <class T> void NetWriter::WriteValue(const T& value)
{
    if constexpr (std::is_same_v<T, bool>)
        WriteBool(value);
    else if constexpr (std::is_same_v<T, std::string> || std::is_same_v<T, std::string_view>)
        WriteString(value);
    else if constexpr (std::is_same_v<T, Vector>)
        WriteVector(value);
    else if constexpr (std::is_same_v<T, Vector_NetQuantize100>)
        WriteVectorNetQuantize100(value.V);
    else if constexpr (std::is_same_v<T, Vector_NetQuantizeNormal>)
        WriteVectorNetQuantizeNormal(value.V);
    else if constexpr (std::is_same_v<T, Vector_Uncompressed>)
        WriteVectorUncompressed(value.V);
    else if constexpr (std::is_same_v<T, Rotator>)
        WriteCompressedRotator(value);
    else if constexpr (std::is_same_v<T, Rotator_Short>)
        WriteShortRotator(value.R);
    else if constexpr (std::is_same_v<T, KelvoNetworkEntity>)
        WriteEntity(value);
    else if constexpr (std::is_enum_v<T>)
    {
        // One-byte enums travel as one byte, the others as an i32.
        if constexpr (sizeof(T) == 1)
            WriteU8(static_cast<uint8_t>(value));
        else
            WriteI32(static_cast<int32_t>(value));
    }
    else if constexpr (IsStdVector<T>::value)
    {
        using E = typename T::value_type;
        WriteCount(value.size());
        if constexpr (std::is_same_v<E, uint8_t>)
            WriteBytes(value.data(), value.size());
        else
            for (const auto& e : value)
                WriteValue(e);
    }
    else if constexpr (IsStdMap<T>::value)
    {
        WriteCount(value.size());
        for (const auto& [k, v] : value)
        {
            WriteValue(k);
            WriteValue(v);
        }
    }
    else if constexpr (requires(NetWriter& w) { WireWrite(w, value); })
        WireWrite(*this, value); // a form declared beside its type (found by argument lookup)
    else
    {
        static_assert(std::is_trivially_copyable_v<T>, "no wire form for this type");
        Write(value);
    }
}

template <class T> T NetReader::ReadValue()
{
    if constexpr (std::is_same_v<T, bool>)
        return ReadBool();
    else if constexpr (std::is_same_v<T, std::string>)
        return ReadString();
    else if constexpr (std::is_same_v<T, Vector>)
        return ReadVector();
    else if constexpr (std::is_same_v<T, Vector_NetQuantize100>)
        return T{ReadVectorNetQuantize100()};
    else if constexpr (std::is_same_v<T, Vector_NetQuantizeNormal>)
        return T{ReadVectorNetQuantizeNormal()};
    else if constexpr (std::is_same_v<T, Vector_Uncompressed>)
        return T{ReadVectorUncompressed()};
    else if constexpr (std::is_same_v<T, Rotator>)
        return ReadCompressedRotator();
    else if constexpr (std::is_same_v<T, Rotator_Short>)
        return T{ReadShortRotator()};
    else if constexpr (std::is_same_v<T, KelvoNetworkEntity>)
        return ReadEntity();
    else if constexpr (std::is_enum_v<T>)
    {
        // Enums read from the wire must have a fixed underlying type, so any value is valid.
        if constexpr (sizeof(T) == 1)
            return static_cast<T>(ReadU8());
        else
            return static_cast<T>(ReadI32());
    }
    else if constexpr (IsStdVector<T>::value)
    {
        using E = typename T::value_type;
        T out;
        const uint32_t n = ReadCount(MinWireSize<E>());
        out.reserve(n);
        if constexpr (std::is_same_v<E, uint8_t>)
        {
            out.resize(n);
            ReadBytes(out.data(), n);
        }
        else
            for (uint32_t i = 0; i < n && !Failed(); ++i)
                out.push_back(ReadValue<E>());
        return out;
    }
    else if constexpr (IsStdMap<T>::value)
    {
        using K = typename T::key_type;
        using V = typename T::mapped_type;
        T out;
        const uint32_t n = ReadCount(MinWireSize<K>() + MinWireSize<V>());
        out.reserve(n);
        for (uint32_t i = 0; i < n && !Failed(); ++i)
        {
            K k = ReadValue<K>();
            V v = ReadValue<V>();
            out.emplace(std::move(k), std::move(v)); // a repeated key keeps its first entry
        }
        return out;
    }
    else if constexpr (requires(NetReader& r) { WireRead(r, static_cast<T*>(nullptr)); })
        return WireRead(*this, static_cast<T*>(nullptr));
    else
    {
        static_assert(std::is_trivially_copyable_v<T>, "no wire form for this type");
        return Read<T>();
    }
}

// Reads a whole argument list in parameter order (braced initialisation evaluates left to
// right). The caller checks r.Failed() before using the values.
template <class... Args> std::tuple<Args...> ReadArgumentTuple(NetReader& r)
{
    return std::tuple<Args...>{r.ReadValue<Args>()...};
}

// Writes arguments back to back in their wire forms.
template <class... Args> void WriteArguments(NetWriter& w, const Args&... args)
{
    (w.WriteValue(args), ...);
}

} // namespace kelvo::network
