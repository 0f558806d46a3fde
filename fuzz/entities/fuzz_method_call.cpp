// Fuzzes the method-call path: arbitrary bytes as a kind 2 message from an arbitrary caller, on a
// world holding one entity of every class (so every method table and argument form is reached).
#include "entities/EntityRegistry.h"
#include "entities/KelvoClasses.h"
#include "common/FuzzSupport.h"
#include "foundation/Log.h"

#include <cstddef>
#include <cstdint>
#include <cstring>

namespace
{
using namespace kelvo::entities;

template <class T> void Add()
{
    SpawnNetworkEntity<T>({}, [](T&) {})->SetHasNetworkAuthority(true, 1, 0);
}

void BuildWorld()
{
    ResetEntityWorld();
    Add<KelvoCable>();
    Add<KelvoCharacter>();
    Add<KelvoGrenade>();
    Add<KelvoLight>();
    Add<KelvoMelee>();
    Add<KelvoParticle>();
    Add<KelvoPlayerController>();
    Add<KelvoProp>();
    Add<KelvoStaticMesh>();
    Add<KelvoTextRender>();
    Add<KelvoTrigger>();
    Add<KelvoVehicle>();
    Add<KelvoWeapon>();
}
} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static const bool ready = []
    {
        kelvo::fuzz::QuietLogging();
        return true;
    }();
    (void)ready;
    if (size < 3) return 0;
    // Byte 0: the caller (0 the server, 1 the authority, others strangers); byte 1: which of the
    // thirteen entities; byte 2: the method id; the rest: the arguments.
    const uint32_t caller = data[0] % 4;
    const uint32_t entityId = 1 + data[1] % 13;
    const uint8_t methodId = data[2];
    BuildWorld();
    kelvo::network::NetReader args(data + 3, size - 3);
    try
    {
        HandleMethodCall(caller, entityId, methodId, args);
    }
    catch (const std::exception&)
    {
        // The dispatcher logs what a bound member throws; the decoder itself throws nothing.
    }
    EntityTick(0.033f);
    return 0;
}
