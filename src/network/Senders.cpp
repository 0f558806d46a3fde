// The typed remote-call senders.
#include "network/Senders.h"

#include "foundation/Log.h"

namespace kelvo::network
{

namespace
{
// The innermost open scope of this thread; a received call is applied on the thread that received it.
thread_local AppliedCallScope* t_Applied = nullptr;
} // namespace

// Pushes this scope onto the thread's stack: the scope open before it becomes its outer one, and
// this one becomes the innermost.
AppliedCallScope::AppliedCallScope(uint32_t entityId) : m_Outer(t_Applied), m_EntityId(entityId)
{
    t_Applied = this;
}

AppliedCallScope::~AppliedCallScope()
{
    // Pops by restoring the outer scope, so scopes must end in the reverse order they opened, as
    // stack objects do.
    t_Applied = m_Outer;
}

bool IsApplyingReceivedCall(uint32_t entityId)
{
    // Walks from the innermost scope outward: with scopes open for entity 5 and then entity 9,
    // asking about 5 still returns true.
    for (const AppliedCallScope* scope = t_Applied; scope != nullptr; scope = scope->m_Outer)
        if (scope->m_EntityId == entityId)
            return true;
    return false;
}

bool MayCallRemote(const RemoteCaller& caller)
{
    // The null check skips the walk when no received call is being applied.
    if (t_Applied != nullptr && IsApplyingReceivedCall(caller.EntityId))
        return false;
    // This comes before the authority check, so an unannounced entity of this side is refused
    // without the warning.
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
    // Target 0 sends to every in-game player; whether anything was sent is not reported to the
    // caller.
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
