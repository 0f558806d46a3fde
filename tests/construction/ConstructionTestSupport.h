// Fixture of the construction tests: a fresh world, a sink that records what leaves, a log
// capture, and byte builders for golden messages and record images at explicit offsets.
#pragma once

#include "entities/EntityHooks.h"
#include "entities/EntityRegistry.h"
#include "entities/KelvoClasses.h"
#include "entities/construction/Construction.h"
#include "foundation/Log.h"
#include "network/PacketBuffer.h"

#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

namespace kelvo::entities::construction_test
{
struct Sent
{
    bool Broadcast = false;
    uint32_t Target = 0;
    int32_t Flags = 0;
    std::vector<uint8_t> Bytes;
};

class Recorder : public kelvo::network::MessageSink
{
  public:
    void Broadcast(const uint8_t* data, uint32_t size, int32_t flags) override
    {
        Messages.push_back({true, 0, flags, std::vector<uint8_t>(data, data + size)});
    }
    int32_t SendToClient(uint32_t connection, const uint8_t* data, uint32_t size, int32_t flags) override
    {
        Messages.push_back({false, connection, flags, std::vector<uint8_t>(data, data + size)});
        return 1;
    }
    std::vector<Sent> Messages;
};

struct Line
{
    int Level;
    std::string Text;
};
inline std::vector<Line>& Lines()
{
    static std::vector<Line> lines;
    return lines;
}
inline void Capture(const std::string& text, int level)
{
    Lines().push_back({level, text});
}
inline int CountLines(const std::string& text, int level = -1)
{
    int n = 0;
    for (const Line& l : Lines())
        if ((level < 0 || l.Level == level) && l.Text.find(text) != std::string::npos) ++n;
    return n;
}

// Little-endian bytes appended in order.
class Bytes
{
  public:
    template <class T> Bytes& Put(const T& v)
    {
        const auto* p = reinterpret_cast<const uint8_t*>(&v);
        Data.insert(Data.end(), p, p + sizeof(T));
        return *this;
    }
    Bytes& U8(uint8_t v) { return Put(v); }
    Bytes& I32(int32_t v) { return Put(v); }
    Bytes& U32(uint32_t v) { return Put(v); }
    Bytes& F32(float v) { return Put(v); }
    Bytes& Str(const std::string& s)
    {
        I32(static_cast<int32_t>(s.size()));
        Data.insert(Data.end(), s.begin(), s.end());
        return *this;
    }
    Bytes& Floats(std::initializer_list<float> vs)
    {
        for (float v : vs)
            F32(v);
        return *this;
    }
    Bytes& Append(const std::vector<uint8_t>& more)
    {
        Data.insert(Data.end(), more.begin(), more.end());
        return *this;
    }
    // A spawn header: kind 1, three zero bytes, the id, the class hash.
    Bytes& Header(uint32_t id, uint32_t classHash) { return U8(1).U8(0).U8(0).U8(0).U32(id).U32(classHash); }
    // n empty maps or lists (each a zero count) / empty strings (a zero length).
    Bytes& Zeros32(int n)
    {
        for (int i = 0; i < n; ++i)
            U32(0);
        return *this;
    }
    std::vector<uint8_t> Data;
};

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

class ConstructionTest : public ::testing::Test
{
  public:
    void SetUp() override
    {
        ResetEntityWorld();
        ResetEntityHooks();
        kelvo::network::SetMessageSink(&Sink);
        g_LogSynchronous = true;
        g_LogVerbose = true;
        g_LogDebug = true;
        g_LogWarnings = true;
        g_LogFolder = std::filesystem::temp_directory_path().string();
        SetLogConsolePrinter(&Capture);
        Lines().clear();
    }
    void TearDown() override
    {
        ResetEntityWorld();
        ResetEntityHooks();
        kelvo::network::SetMessageSink(nullptr);
        SetLogConsolePrinter(nullptr);
    }
    // The messages sent since the last call.
    std::vector<Sent> Take()
    {
        std::vector<Sent> out;
        out.swap(Sink.Messages);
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

    Recorder Sink;
};
} // namespace kelvo::entities::construction_test
