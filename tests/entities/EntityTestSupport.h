// In-process fakes for the entity tests: a message sink that records what the entity model
// sends, a log capture, byte builders for method-call messages, and a fixture with a fresh world.
#pragma once

#include "entities/EntityHooks.h"
#include "entities/EntityRegistry.h"
#include "entities/KelvoClasses.h"
#include "foundation/Log.h"
#include "network/PacketBuffer.h"

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

namespace kelvo::entities::test
{
struct SentMessage
{
    bool Broadcast = false;
    uint32_t Target = 0;
    int32_t Flags = 0;
    std::vector<uint8_t> Bytes;
};

class RecordingSink : public kelvo::network::MessageSink
{
  public:
    void Broadcast(const uint8_t* data, uint32_t size, int32_t flags) override
    {
        Sent.push_back({true, 0, flags, std::vector<uint8_t>(data, data + size)});
    }
    int32_t SendToClient(uint32_t connection, const uint8_t* data, uint32_t size, int32_t flags) override
    {
        Sent.push_back({false, connection, flags, std::vector<uint8_t>(data, data + size)});
        return 1;
    }
    std::vector<SentMessage> Sent;
};

struct LoggedLine
{
    int Level;
    std::string Text;
};

inline std::vector<LoggedLine>& CapturedLines()
{
    static std::vector<LoggedLine> lines;
    return lines;
}
inline void CaptureLine(const std::string& line, int level)
{
    CapturedLines().push_back({level, line});
}
// Lines (at that level, or any level for -1) that contain the text.
inline int CountLines(const std::string& text, int level = -1)
{
    int n = 0;
    for (const LoggedLine& l : CapturedLines())
        if ((level < 0 || l.Level == level) && l.Text.find(text) != std::string::npos) ++n;
    return n;
}
inline int CountLevel(int level)
{
    int n = 0;
    for (const LoggedLine& l : CapturedLines())
        n += l.Level == level;
    return n;
}

// Little-endian byte builder for golden messages.
class Bytes
{
  public:
    Bytes& U8(uint8_t v)
    {
        Data.push_back(v);
        return *this;
    }
    Bytes& Raw(std::initializer_list<uint8_t> bytes)
    {
        Data.insert(Data.end(), bytes);
        return *this;
    }
    template <class T> Bytes& Put(const T& v)
    {
        const auto* p = reinterpret_cast<const uint8_t*>(&v);
        Data.insert(Data.end(), p, p + sizeof(T));
        return *this;
    }
    Bytes& I32(int32_t v) { return Put(v); }
    Bytes& U32(uint32_t v) { return Put(v); }
    Bytes& U64(uint64_t v) { return Put(v); }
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
    Bytes& F32(float v) { return Put(v); }
    Bytes& Str(const std::string& s)
    {
        I32(static_cast<int32_t>(s.size()));
        Data.insert(Data.end(), s.begin(), s.end());
        return *this;
    }
    std::vector<uint8_t> Data;
};

// A kind 2 message: header then arguments.
inline std::vector<uint8_t> MethodCall(uint32_t entityId, uint8_t methodId,
                                       const std::vector<uint8_t>& args = {})
{
    Bytes b;
    b.U8(2).Raw({0, 0, 0}).U32(entityId).U8(methodId).Raw({0, 0, 0});
    b.Data.insert(b.Data.end(), args.begin(), args.end());
    return b.Data;
}

// Hands a received kind 2 message to the entity model as the host's dispatcher does.
inline bool Receive(uint32_t caller, const std::vector<uint8_t>& message)
{
    kelvo::network::NetReader r(message.data(), message.size());
    r.Skip(4);
    const uint32_t entityId = r.ReadU32();
    const uint8_t methodId = r.ReadU8();
    r.Skip(3);
    return HandleMethodCall(caller, entityId, methodId, r);
}

class EntityTest : public ::testing::Test
{
  protected:
    void SetUp() override
    {
        ResetEntityWorld();
        ResetEntityHooks();
        // A world without scripts: events have no listener, entities no script objects.
        GetEntityHooks().FireEntityEvent = [](const char*, const kelvo::scripting::UserdataPair&, const std::string&,
                                              kelvo::scripting::ScriptArguments) { return true; };
        GetEntityHooks().CreateScriptObject = [](KelvoEntity&) { return kelvo::scripting::UserdataPair{}; };
        GetEntityHooks().ReleaseScriptObject = [](KelvoEntity&) {};
        kelvo::network::SetMessageSink(&Sink);
        g_LogSynchronous = true;
        g_LogVerbose = true;
        g_LogDebug = true;
        g_LogWarnings = true;
        g_LogFolder = std::filesystem::temp_directory_path().string();
        SetLogConsolePrinter(&CaptureLine);
        CapturedLines().clear();
    }
    void TearDown() override
    {
        ResetEntityWorld();
        ResetEntityHooks();
        kelvo::network::SetMessageSink(nullptr);
        SetLogConsolePrinter(nullptr);
    }

    // A script-made entity of class T (no builder work, no script object).
    template <class T> T* Spawn()
    {
        return SpawnNetworkEntity<T>({}, [](T&) {});
    }
    // Puts an entity of a test class into the registry as if spawned here and initialised.
    template <class T> T* Adopt(std::unique_ptr<T> entity)
    {
        T* raw = entity.get();
        raw->SetSpawnedHere(true);
        raw->SetInitialised(true);
        AddEntity(std::move(entity));
        return raw;
    }

    RecordingSink Sink;
};
} // namespace kelvo::entities::test
