// libFuzzer target: arbitrary bytes as one received message through the server's dispatcher,
// and as a ScriptValue through the value decoder (and back through the encoder).
#include "common/FuzzSupport.h"
#include "foundation/Log.h"
#include "network/KelvoNetworkBase.h"
#include "network/ScriptWire.h"
#include "network/Seams.h"

#include <cstddef>
#include <cstdint>
#include <vector>

using namespace kelvo::network;
using kelvo::scripting::ScriptValue;

namespace
{
struct ServerSide : KelvoNetworkBase
{
    bool IsServer() const override { return true; }
    void HandleSignal(uint32_t, uint8_t, NetReader& payload) override
    {
        // Read a signal the way the handlers do: texts and integers until the end.
        while (payload.Remaining() > 0 && !payload.Failed())
        {
            payload.ReadString();
            payload.ReadU8();
        }
    }
};

bool Setup()
{
    kelvo::fuzz::QuietLogging();
    static int player = 0;
    ServerHooks& h = Hooks();
    // Method calls decode a few arguments of every form, as remote-method tables do.
    h.InvokeEntityMethod = [](uint32_t, uint32_t entity, uint8_t method, NetReader& args) {
        if (entity % 2)
            return false;
        switch (method % 6)
        {
        case 0: args.ReadVector(); args.ReadCompressedRotator(); break;
        case 1: args.ReadVectorNetQuantize100(); args.ReadShortRotator(); break;
        case 2: args.ReadValue<std::vector<std::string>>(); break;
        case 3: args.ReadValue<std::unordered_map<std::string, ScriptValue>>(); break;
        case 4: args.ReadVectorNetQuantizeNormal(); args.ReadString(); break;
        default: args.ReadValue<std::vector<uint8_t>>(); break;
        }
        return true;
    };
    h.ResolveEntity = [](uint32_t id) -> std::optional<ScriptValue> {
        if (id == 1)
            return ScriptValue::Userdata(kelvo::scripting::type_hash<SProp>(), &player);
        return std::nullopt;
    };
    h.PlayerScriptObject = [](uint32_t connection) -> std::optional<ScriptValue> {
        if (connection == 1)
            return ScriptValue::Userdata(kelvo::scripting::type_hash<SPlayer>(), &player);
        return std::nullopt;
    };
    h.EntityIdOfUserdata = [](const kelvo::scripting::UserdataPair&) -> std::optional<uint32_t> { return 1u; };
    return true;
}
} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static const bool ready = Setup();
    (void)ready;
    static ServerSide network;
    network.HandlePacket(size % 2 ? 1 : 2, data, static_cast<uint32_t>(size));

    NetReader reader(data, size);
    try
    {
        ScriptValue value = ReadScriptValue(reader);
        static std::vector<uint8_t> out(1 << 20);
        NetWriter writer(out.data(), out.size());
        WriteScriptValue(writer, value);
    }
    catch (const std::exception&)
    {
        // Length errors are the decoder's refusal of hostile input.
    }
    return 0;
}
