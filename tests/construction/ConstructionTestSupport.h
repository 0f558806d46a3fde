// Fixture of the construction tests: a fresh world, a sink that records what leaves, a log
// capture, and byte builders for golden messages and record images at explicit offsets.
// The sink, the log capture and the byte builder are the entity tests' own.
#pragma once

#include "../entities/EntityTestSupport.h"
#include "entities/construction/Construction.h"

#include <array>

namespace kelvo::entities::construction_test
{
using Sent = test::SentMessage;
using Line = test::LoggedLine;
using test::Bytes;
using test::CountLines;

inline std::vector<Line>& Lines() { return test::CapturedLines(); }

// A record image written field by field at explicit offsets, independent of the structs.
class Image
{
  public:
    explicit Image(std::size_t size) : Data(size, 0) {}
    template <class T> Image& At(std::size_t offset, const T& v)
    {
        std::memcpy(Data.data() + offset, &v, sizeof(T));
        return *this;
    }
    Image& F(std::size_t offset, float v) { return At(offset, v); }
    Image& I(std::size_t offset, int32_t v) { return At(offset, v); }
    Image& B(std::size_t offset, uint8_t v) { return At(offset, v); }
    Image& Floats(std::size_t offset, std::initializer_list<float> vs)
    {
        for (float v : vs)
        {
            F(offset, v);
            offset += 4;
        }
        return *this;
    }
    // The actor part as a builder leaves it: location, rotation, scale 1, the collision type,
    // gravity and visibility as given.
    Image& Actor(Vector l, Rotator r, int32_t collision = 0, bool gravity = true, bool visible = true)
    {
        Floats(0, {l.X, l.Y, l.Z, r.Pitch, r.Yaw, r.Roll, 1.0f, 1.0f, 1.0f});
        I(36, collision);
        B(105, gravity ? 1 : 0);
        B(107, visible ? 1 : 0);
        return *this;
    }
    std::vector<uint8_t> Data;
};

// A Vector in its packed wire form (scale 10, at most 24 bits a component).
inline std::vector<uint8_t> Packed(const Vector& v)
{
    std::vector<uint8_t> buffer(32);
    kelvo::network::NetWriter w(buffer.data(), buffer.size());
    w.WriteVector(v);
    buffer.resize(w.Size());
    return buffer;
}

template <class Record> std::vector<uint8_t> ImageOf(const Record& record)
{
    std::vector<uint8_t> out(sizeof(Record));
    std::memcpy(out.data(), &record, sizeof(Record));
    return out;
}

// The entity tests' fixture (fresh world, recording sink, log capture) plus construction helpers.
class ConstructionTest : public test::EntityTest
{
  public:
    // The messages sent since the last call.
    std::vector<Sent> Take()
    {
        std::vector<Sent> out;
        out.swap(Sink.Sent);
        return out;
    }
    // Spawns with the defaults under the given id.
    template <class T, class Spawn> T* SpawnAs(uint32_t id, const Spawn& spawn)
    {
        EntityIdCounter() = id - 1;
        return SpawnWithDefaults<T>(spawn);
    }
    // The spawn message the entity writes now.
    static std::vector<uint8_t> SpawnMessageOf(const KelvoEntity& entity)
    {
        kelvo::network::OutgoingMessage message;
        EXPECT_TRUE(entity.WriteSpawnMessage(message.Writer()));
        return std::vector<uint8_t>(message.Data(), message.Data() + message.Size());
    }
};
} // namespace kelvo::entities::construction_test
