// The checks every network method runs before decoding, and the report of an undecodable call.
#include "entities/remote/KelvoDelegate.h"

#include "entities/KelvoEntity.h"
#include "foundation/Log.h"

#include <cstring>

namespace kelvo::entities
{

void LogCallWithoutPermission(const KelvoDelegate& method, uint32_t callerId, const KelvoEntity& entity)
{
    Log(KelvoLog::Warning,
        "Attempt to call a safe method without permission! Entity: %s. Function: %s. Client: %lu. "
        "Network "
        "Authority: %lu. Maybe beacuse of a player connection problem?",
        entity.GetClassName(), method.MethodName, static_cast<unsigned long>(callerId),
        static_cast<unsigned long>(entity.GetAuthorityPlayer()));
}

void ReportRefusedCall(const KelvoDelegate& method, uint32_t callerId, const KelvoEntity& entity, const char* reason)
{
    Log(KelvoLog::Warning, "Dropped a network call of '%s' on Entity '%s' from Client %lu: %s", method.MethodName,
        entity.GetClassName(), static_cast<unsigned long>(callerId), reason);
}

void ApplyAsReceived(std::optional<kelvo::network::AppliedCallScope>& scope, const KelvoEntity& entity)
{
    if (!entity.IsSpawnedHere()) scope.emplace(entity.GetId());
}

bool AdmitCall(const KelvoDelegate& method, uint32_t callerId, const KelvoEntity& entity, bool internal)
{
    // Calls from a player on an entity of this side: the safe flag, plus the server-side policy
    // that keeps one player from acting for another or for the server.
    if (callerId != 0 && entity.IsSpawnedHere())
    {
        bool refused = false;
        switch (method.Policy)
        {
        case ClientCall::ServerOnly:
            refused = true;
            break;
        case ClientCall::NeedsAuthority:
        case ClientCall::Default:
            if (method.IsSafe || method.Policy == ClientCall::NeedsAuthority)
                refused = callerId != entity.GetAuthorityPlayer() &&
                          callerId != entity.GetPreviousAuthorityPlayer();
            break;
        }
        // A player may not end its own (or another's) player controller: scripts own it.
        if (!refused && method.IsDestroy && std::strcmp(entity.GetClassName(), "Player") == 0)
            refused = true;
        if (refused)
        {
            LogCallWithoutPermission(method, callerId, entity);
            return false;
        }
    }
    if (!internal && (!entity.IsInitialised() || entity.IsBeingDestroyed()))
    {
        Log(KelvoLog::Verbose,
            "Attempting to invoke a method on a non-initialized/valid entity! Entity: %s. Function: %s.",
            entity.GetClassName(), method.MethodName);
        return false;
    }
    return true;
}

void ReportUndecodableCall(const KelvoDelegate& method, const KelvoEntity& entity,
                           const ArgumentDecoder& decoder)
{
    const char* reason = "runs past the end of the message";
    switch (decoder.Failure())
    {
    case DecodeFailure::NegativeLength:
        return; // the string reader has logged it
    case DecodeFailure::NegativeCount:
        reason = "has a negative count";
        break;
    case DecodeFailure::OversizedCount:
        reason = "has a count larger than the message";
        break;
    case DecodeFailure::InvalidValue:
        reason = "holds an invalid script value";
        break;
    case DecodeFailure::None:
    case DecodeFailure::Truncated:
        break;
    }
    Log(KelvoLog::Error, "Dropped a network call of '%s' on Entity '%s': argument %d %s.", method.MethodName,
        entity.GetClassName(), decoder.FailedPosition(), reason);
}

} // namespace kelvo::entities
