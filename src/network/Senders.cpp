// The typed remote-call senders.
#include "network/Senders.h"

#include "foundation/Log.h"

namespace kelvo::network
{

bool MayCallRemote(const RemoteCaller& caller)
{
    if (caller.SpawnedHere && !caller.Announced)
        return false;
    if (caller.SpawnedHere || caller.HasAuthority)
        return true;
    Log(KelvoLog::Warning, "You don't have authority to call remote! Was it supposed to happen? Entity '%s'.",
        caller.ClassName ? caller.ClassName : "");
    return false;
}

namespace
{
template <class T> void CallRemoteTyped(const RemoteCaller& caller, uint8_t methodId, uint32_t flags, const T& value)
{
    if (!MayCallRemote(caller))
        return;
    SendMethodCall(caller.EntityId, methodId, 0, static_cast<int32_t>(flags), value);
}
} // namespace

void CallRemote(const RemoteCaller& caller, uint8_t methodId, uint32_t flags, int32_t value)
{
    CallRemoteTyped(caller, methodId, flags, value);
}
void CallRemote(const RemoteCaller& caller, uint8_t methodId, uint32_t flags, float value)
{
    CallRemoteTyped(caller, methodId, flags, value);
}
void CallRemote(const RemoteCaller& caller, uint8_t methodId, uint32_t flags, bool value)
{
    CallRemoteTyped(caller, methodId, flags, value);
}
void CallRemote(const RemoteCaller& caller, uint8_t methodId, uint32_t flags, const Vector& value)
{
    CallRemoteTyped(caller, methodId, flags, value);
}

} // namespace kelvo::network
