// Bodies of the plain wire forms: strings, counts, bit groups, packed vectors and rotators.
#include "network/WireForms.h"

#include "foundation/Log.h"
#include "network/PacketBuffer.h"

#include <algorithm>
#include <cmath>
#include <stdexcept>

namespace kelvo::network
{

void NetWriter::WriteEntity(KelvoNetworkEntity e)
{
    if (e.Id != 0 && !IsMeasuring())
        SendHeldStateOf(e.Id);
    WriteU32(e.Id);
}

std::string NetReader::ReadString()
{
    const int32_t count = ReadI32();
    if (m_Failed)
        return {};
    if (count < 0)
    {
        Log(KelvoLog::Error,
            "Failed to Extract string from Network Data. String size out of bounds! Was it supposed to happen?");
        return {};
    }
    if (static_cast<std::size_t>(count) > Remaining())
    {
        m_Failed = true;
        return {};
    }
    std::string text(reinterpret_cast<const char*>(m_Data + m_Offset), static_cast<std::size_t>(count));
    m_Offset += static_cast<std::size_t>(count);
    return text;
}

uint32_t NetReader::ReadCount(std::size_t minElementBytes)
{
    const int32_t count = ReadI32();
    if (m_Failed)
        return 0;
    if (count < 0)
        throw std::length_error("Negative element count in network data.");
    const std::size_t need = minElementBytes == 0 ? 0 : static_cast<std::size_t>(count) * minElementBytes;
    if (need > Remaining())
    {
        m_Failed = true;
        return 0;
    }
    return static_cast<uint32_t>(count);
}

void NetWriter::WriteString(std::string_view text)
{
    const uint32_t count = static_cast<uint32_t>(text.size());
    // Check the whole string first so that a refused string leaves no half-written count.
    if (m_Overflow || static_cast<std::size_t>(count) + 4 > m_Capacity - m_Offset)
    {
        m_Overflow = true;
        return;
    }
    WriteU32(count);
    WriteBytes(text.data(), count);
}

// ---- bit groups -----------------------------------------------------------------------

void BitWriter::WriteBit(bool bit)
{
    // A group is at most 16 bytes (the widest packed vector needs 97 bits); a larger one is an
    // internal error of a writer, never input from outside.
    if (m_Bits >= kMaxBytes * 8)
        return;
    if (bit)
        m_Bytes[m_Bits >> 3] |= static_cast<uint8_t>(1u << (m_Bits & 7));
    ++m_Bits;
}

void BitWriter::WriteBoundedInt(uint32_t value, uint64_t bound)
{
    if (bound < 2)
        return;
    uint64_t sum = 0;
    for (uint64_t w = 1;; w <<= 1)
    {
        const bool bit = (value & w) != 0;
        WriteBit(bit);
        if (bit)
            sum += w;
        if (sum + 2 * w >= bound || 2 * w > (uint64_t(1) << 31))
            break;
    }
}

void BitWriter::CopyBits(uint8_t byte, uint32_t count)
{
    for (uint32_t i = 0; i < count && i < 8; ++i)
        WriteBit((byte >> i) & 1);
}

bool BitReader::ReadBit()
{
    if (m_In.Failed() || m_Bits >= uint64_t(m_In.Remaining()) * 8)
    {
        m_In.Fail();
        return false;
    }
    const bool bit = (m_In.Current()[m_Bits >> 3] >> (m_Bits & 7)) & 1;
    ++m_Bits;
    return bit;
}

uint32_t BitReader::ReadBoundedInt(uint64_t bound)
{
    if (bound < 2)
        return 0;
    uint64_t value = 0;
    for (uint64_t w = 1;; w <<= 1)
    {
        if (ReadBit())
            value += w;
        if (value + 2 * w >= bound || 2 * w > (uint64_t(1) << 31))
            break;
    }
    return static_cast<uint32_t>(value);
}

uint8_t BitReader::ReadByteBits()
{
    uint8_t byte = 0;
    for (uint32_t i = 0; i < 8; ++i)
        if (ReadBit())
            byte |= static_cast<uint8_t>(1u << i);
    return byte;
}

void BitReader::Close()
{
    if (!m_In.Failed())
        m_In.Skip(static_cast<std::size_t>((m_Bits + 7) / 8));
}

// ---- packed vectors -------------------------------------------------------------------

namespace detail
{
namespace
{
// Rounds half away from zero to an integer; callers keep the value inside the i32 range.
int32_t RoundToInt(float v)
{
    return static_cast<int32_t>(std::lround(v));
}
} // namespace

void WritePackedVectorImpl(NetWriter& out, const Vector& v, int scale, uint32_t maxBits)
{
    Vector c = v;
    if (scale != 1)
    {
        c.X *= static_cast<float>(scale);
        c.Y *= static_cast<float>(scale);
        c.Z *= static_cast<float>(scale);
    }
    if (!std::isfinite(c.X) || !std::isfinite(c.Y) || !std::isfinite(c.Z))
    {
        Log(KelvoLog::Debug, "Vector contains NaN, zeroing it.");
        c = Vector{};
    }
    // The largest binary32 value below 2^30, so that the rounded value fits the widest form.
    constexpr float kClamp = 1073741760.0f;
    const int32_t x = RoundToInt(std::clamp(c.X, -kClamp, kClamp));
    const int32_t y = RoundToInt(std::clamp(c.Y, -kClamp, kClamp));
    const int32_t z = RoundToInt(std::clamp(c.Z, -kClamp, kClamp));

    const uint64_t maxAbs = std::max({std::abs(int64_t(x)), std::abs(int64_t(y)), std::abs(int64_t(z))});
    uint32_t bits = CeilLog2(1 + maxAbs);
    bits = std::clamp<uint32_t>(bits, 1, maxBits);

    BitWriter group;
    group.WriteBoundedInt(bits - 1, maxBits);
    const uint32_t bias = 1u << bits;
    const uint32_t limit = 1u << (bits + 1);
    for (int32_t component : {x, y, z})
    {
        // 32-bit arithmetic as the form prescribes; components wider than the form saturate.
        uint32_t d = static_cast<uint32_t>(component) + bias;
        if (d >= limit)
            d = static_cast<int32_t>(d) > 0 ? limit - 1 : 0;
        group.WriteBoundedInt(d, limit);
    }
    group.Close(out);
}

Vector ReadPackedVectorImpl(NetReader& in, int scale, uint32_t maxBits)
{
    BitReader group(in);
    const uint32_t b = group.ReadBoundedInt(maxBits);
    // b < maxBits <= 30 by the bounded form, so these shifts stay inside 32 bits.
    const uint32_t limit = 1u << (b + 2);
    const uint32_t bias = 1u << (b + 1);
    float comp[3];
    for (float& f : comp)
    {
        const uint32_t d = group.ReadBoundedInt(limit);
        const int32_t value = static_cast<int32_t>(d - bias);
        f = static_cast<float>(value);
        if (scale == 10)
            f = f / 10.0f;
        else if (scale == 100)
            f = f / 100.0f;
    }
    group.Close();
    if (in.Failed())
        return Vector{};
    return Vector{comp[0], comp[1], comp[2]};
}
} // namespace detail

// ---- rotators -------------------------------------------------------------------------

namespace
{
// The low `bits` bits of round(angle * steps / 360) (binary32 arithmetic, halves away from
// zero). Computed with fmod, which is exact, so huge angles keep their low bits and nothing
// overflows an integer conversion.
uint32_t AngleToSteps(float angle, float steps)
{
    const float scaled = angle * steps / 360.0f;
    if (!std::isfinite(scaled))
        return 0;
    float r = std::fmod(std::round(scaled), steps);
    if (r < 0)
        r += steps;
    return static_cast<uint32_t>(r) & (static_cast<uint32_t>(steps) - 1);
}
} // namespace

void NetWriter::WriteCompressedRotator(const Rotator& r)
{
    BitWriter group;
    for (float angle : {r.Pitch, r.Yaw, r.Roll})
    {
        const uint8_t byte = static_cast<uint8_t>(AngleToSteps(angle, 256.0f));
        group.WriteBit(byte != 0);
        if (byte != 0)
            group.CopyBits(byte, 8);
    }
    group.Close(*this);
}

Rotator NetReader::ReadCompressedRotator()
{
    BitReader group(*this);
    float out[3];
    for (float& angle : out)
    {
        const uint8_t byte = group.ReadBit() ? group.ReadByteBits() : 0;
        angle = static_cast<float>(byte) * 360.0f * 0.00390625f;
    }
    group.Close();
    if (Failed())
        return Rotator{};
    return Rotator{out[0], out[1], out[2]};
}

void NetWriter::WriteShortRotator(const Rotator& r)
{
    uint16_t v[3] = {static_cast<uint16_t>(AngleToSteps(r.Pitch, 65536.0f)),
                     static_cast<uint16_t>(AngleToSteps(r.Yaw, 65536.0f)),
                     static_cast<uint16_t>(AngleToSteps(r.Roll, 65536.0f))};
    WriteBytes(v, sizeof(v));
}

Rotator NetReader::ReadShortRotator()
{
    uint16_t v[3] = {};
    ReadBytes(v, sizeof(v));
    constexpr float kStep = 1.0f / 65536.0f;
    return Rotator{static_cast<float>(v[0]) * 360.0f * kStep, static_cast<float>(v[1]) * 360.0f * kStep,
                   static_cast<float>(v[2]) * 360.0f * kStep};
}

} // namespace kelvo::network
