// One actor riding on another: the checks of an attachment, the relative transform each rule
// gives, the parent's list of children, and what detaching does to the child (its detach life
// span). The server relays every attachment and detachment to the clients.
#include "entities/KelvoMixins.h"
#include "entities/construction/Construction.h"
#include "foundation/Log.h"
#include "network/MessageKinds.h"
#include "network/PacketBuffer.h"

#include <cmath>

using kelvo::entities::RunningAsServer;
using kelvo::network::kSendReliable;

namespace
{
struct Vec3d
{
    double X = 0, Y = 0, Z = 0;
};
struct Quatd
{
    double X = 0, Y = 0, Z = 0, W = 1;
};

// The rotation of the value types' RotateVector, in double precision: a world offset expressed in
// the parent's frame.
Vec3d RotateIntoFrame(const Vec3d& v, const Rotator& r)
{
    constexpr double kRadiansPerDegree = 3.141592 / 180.0;
    const double pitch = r.Pitch * kRadiansPerDegree;
    const double yaw = r.Yaw * kRadiansPerDegree;
    const double roll = r.Roll * kRadiansPerDegree;
    const double SP = std::sin(pitch), CP = std::cos(pitch);
    const double SY = std::sin(yaw), CY = std::cos(yaw);
    const double SR = std::sin(roll), CR = std::cos(roll);
    Vec3d out;
    out.X = CY * CP * v.X + SY * CP * v.Y + SP * v.Z;
    out.Y = (SR * SP * CY - CR * SY) * v.X + (SR * SP * SY + CR * CY) * v.Y - SR * CP * v.Z;
    out.Z = -(CR * SP * CY + SR * SY) * v.X + (SR * CY - CR * SP * SY) * v.Y + CR * CP * v.Z;
    return out;
}

// A component of the parent's scale that is 0 would make the offset infinite: the offset is then
// kept as it is along that axis.
double DivideByScale(double value, float scale)
{
    return scale == 0.0f ? value : value / static_cast<double>(scale);
}

Quatd ToQuatd(const Rotator& r)
{
    const kelvo::structs::Quat q = kelvo::structs::Rotator::Quaternion(r);
    return {q.X, q.Y, q.Z, q.W};
}

// Hamilton product a ⊗ b.
Quatd Multiply(const Quatd& a, const Quatd& b)
{
    return {a.W * b.X + a.X * b.W + a.Y * b.Z - a.Z * b.Y, a.W * b.Y - a.X * b.Z + a.Y * b.W + a.Z * b.X,
            a.W * b.Z + a.X * b.Y - a.Y * b.X + a.Z * b.W, a.W * b.W - a.X * b.X - a.Y * b.Y - a.Z * b.Z};
}
} // namespace

void KelvoActor::AddAttachedChild(KelvoActor* child)
{
    if (child != nullptr) m_Children[child->GetId()] = child;
}

void KelvoActor::RemoveAttachedChild(KelvoActor* child)
{
    if (child != nullptr) m_Children.erase(child->GetId());
}

bool KelvoActor::AttachTo(KelvoNetworkEntity parentReference, AttachmentRule rule, const std::string& socket,
                          float detachLifeSpan)
{
    KelvoActor* parent = kelvo::entities::FindActor(parentReference);
    if (parent == nullptr)
    {
        Log(KelvoLog::Debug, "AttachTo: Invalid AttachedActor! Is it being destroyed? ID %d.",
            static_cast<int>(parentReference.Id));
        return false;
    }
    if (parent == this)
    {
        Log(KelvoLog::Error, "AttachTo: You can't attach an Actor to itself!");
        return false;
    }
    if (m_Parent == parent)
    {
        Log(KelvoLog::Debug, "AttachTo: Actor is already attached to that Actor! Ignoring it.");
        return false;
    }
    // The chain above the new parent is finite (every attachment kept the relation a forest).
    for (const KelvoActor* above = parent->m_Parent; above != nullptr; above = above->m_Parent)
    {
        if (above == this)
        {
            Log(KelvoLog::Warning, "AttachTo: (Circular Attachment) You can't attach an Actor to other Actor which "
                                   "is attached in chain to the first.");
            return false;
        }
    }

    // The socket is the caller's text and the clients learn of the attachment only from this call:
    // one that cannot be sent is refused before the actor leaves its former parent.
    const bool relays = IsSpawnedHere() && RunningAsServer();
    if (relays)
        kelvo::entities::RequireCallFits(*this, KelvoNetworkEntity{parent->GetId()}, rule, socket, detachLifeSpan);

    // The world placement as it is before anything changes (a class may place itself by its
    // parent once attached).
    const Vector here = GetLocation();
    const Rotator hereRotation = GetRotation();
    StopInterpolation();
    m_AttachSocket = socket;
    // Leaving the former parent applies the detach life span in force until now, which may destroy
    // this actor: a dying actor attaches to nothing, so no parent keeps a pointer to it.
    Detach();
    if (IsBeingDestroyed())
    {
        Log(KelvoLog::Debug, "AttachTo: Actor is being destroyed! Ignoring it.");
        return false;
    }
    m_DetachLifeSpan = detachLifeSpan;
    m_Parent = parent;
    OnAttached();

    if (relays)
    {
        // Naming the parent sends its held state first: it is attached to as the script left it.
        SendActorMethod(Method::AttachTo, kSendReliable, KelvoNetworkEntity{parent->GetId()}, rule, socket,
                        detachLifeSpan);
        // The attached actor is simulated by whoever simulates its parent.
        SetHasNetworkAuthority(true, parent->GetAuthorityPlayer(), 0);
        switch (rule)
        {
        case AttachmentRule::KeepRelative:
        case AttachmentRule::SnapToTarget:
            if (rule == AttachmentRule::KeepRelative)
            {
                SetRelativeLocation(Vector_NetQuantize100{m_RelativeLocation});
                SetRelativeRotation(m_RelativeRotation);
            }
            else
            {
                SetRelativeLocation(Vector_NetQuantize100{Vector{}});
                SetRelativeRotation(Rotator{});
            }
            m_Location = parent->GetLocation();
            m_Rotation = parent->GetRotation();
            break;
        case AttachmentRule::KeepWorld:
        {
            // Worked in double; the wire and the stored values take the floats.
            const Vector there = parent->GetLocation();
            const Vector scale = parent->GetScale();
            const Vec3d offset = RotateIntoFrame(
                {static_cast<double>(here.X) - there.X, static_cast<double>(here.Y) - there.Y,
                 static_cast<double>(here.Z) - there.Z},
                parent->GetRotation());
            const Vector relative{static_cast<float>(DivideByScale(offset.X, scale.X)),
                                  static_cast<float>(DivideByScale(offset.Y, scale.Y)),
                                  static_cast<float>(DivideByScale(offset.Z, scale.Z))};
            SetRelativeLocation(Vector_NetQuantize100{relative});

            const Quatd a = ToQuatd(hereRotation);
            const Quatd b = ToQuatd(parent->GetRotation());
            const Quatd q = Multiply(Quatd{-b.X, -b.Y, -b.Z, b.W}, a);
            const kelvo::structs::Quat single{static_cast<float>(q.X), static_cast<float>(q.Y),
                                              static_cast<float>(q.Z), static_cast<float>(q.W)};
            SetRelativeRotation(kelvo::structs::Quat::Rotator(single));
            // The stored world placement stays the one the actor had: it is where the actor is.
            break;
        }
        default:
            break; // an unknown rule places nothing and sends no relative transform
        }
        // The relative transform is part of the attachment: it leaves with it, not at the end of
        // the pass, so nothing sent later in the pass (a Destroy of the parent, which detaches
        // this actor on every client) can come between them.
        kelvo::network::SendHeldStateOf(GetId());
    }

    parent->AddAttachedChild(this);
    // The balancer leaves an attached actor alone: its authority follows the parent's.
    SetNetworkDistributed(false);
    return true;
}

void KelvoActor::Detach()
{
    KelvoActor* parent = m_Parent;
    if (parent == nullptr) return;
    parent->RemoveAttachedChild(this);
    if (RunningAsServer()) SendActorMethod(Method::Detach, kSendReliable);
    OnDetached(parent);
}

void KelvoActor::OnDetached(KelvoActor* from)
{
    if (from == nullptr || m_Parent != from) return;
    m_Parent = nullptr;
    m_AttachSocket.clear();
    SetNetworkDistributed(true);
    if (m_DetachLifeSpan == 0.0f)
    {
        if (!IsBeingDestroyed()) Destroy();
    }
    else if (m_DetachLifeSpan > 0.0f)
        SetLifeSpan(m_DetachLifeSpan);
}
