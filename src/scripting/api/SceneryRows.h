// The own script rows of the scenery classes, in registration order (after the shared tables).
// Included by the registration only.
#pragma once

#include "scripting/api/ScriptRegistration.h"

namespace kelvo::api
{
// The cable's own rows come in two blocks: the Server block holds the calls that change it, and
// the Both block holds the ones that only read it. Each row pairs the name scripts call with the
// member it runs, and rows register in the order listed.
template <>
struct ClassRows<SCable> : ServerBlockRows
{
    // The server block: clients drive a cable only through the server.
    static auto Server()
    {
        // A client that calls one of these setters has no row for it and must ask the server to
        // make the change.
        return RowList{MethodRow{"SetLocation", &SCable::SetLocation},
                          MethodRow{"AttachStartTo", &SCable::AttachStartTo},
                          MethodRow{"AttachEndTo", &SCable::AttachEndTo},
                          MethodRow{"DetachStart", &SCable::DetachStart},
                          MethodRow{"DetachEnd", &SCable::DetachEnd},
                          MethodRow{"Detach", &SCable::DetachStart},
                          MethodRow{"SetCableSettings", &SCable::SetCableSettings},
                          MethodRow{"SetRenderingSettings", &SCable::SetRenderingSettings},
                          MethodRow{"SetForces", &SCable::SetForces},
                          MethodRow{"SetAngularLimits", &SCable::SetAngularLimits},
                          MethodRow{"SetLinearLimits", &SCable::SetLinearLimits}};
    }
    // Only these three getters are on both sides, so a client can read where a cable is and what
    // its ends are attached to, but it cannot move or reattach the cable.
    static auto Both()
    {
        return RowList{MethodRow{"GetLocation", &SCable::GetLocation},
                          MethodRow{"GetAttachedStartTo", &SCable::GetAttachedStartTo},
                          MethodRow{"GetAttachedEndTo", &SCable::GetAttachedEndTo}};
    }
};

// The light declares only a Both block of its own; any other block the registration asks for comes
// from NoOwnRows.
template <>
struct ClassRows<SLight> : NoOwnRows
{
    static auto Both()
    {
        // Colour and light profile can be set on either side, with no server-only block in
        // between.
        return RowList{MethodRow{"SetColor", &SLight::SetColor},
                          MethodRow{"SetTextureLightProfile", &SLight::SetTextureLightProfile}};
    }
};

// Every particle row is in the Both block, one parameter setter for each value type the particle
// takes, plus Reset.
template <>
struct ClassRows<SParticle> : NoOwnRows
{
    static auto Both()
    {
        return RowList{MethodRow{"Reset", &SParticle::Reset},
                          MethodRow{"SetParameterFloat", &SParticle::SetParameterFloat},
                          MethodRow{"SetParameterInt", &SParticle::SetParameterInt},
                          MethodRow{"SetParameterBool", &SParticle::SetParameterBool},
                          MethodRow{"SetParameterVector", &SParticle::SetParameterVector},
                          MethodRow{"SetParameterColor", &SParticle::SetParameterColor}};
    }
};

// The server-only block holds just SetGrabbable, while IsGrabbable stays in Both: a client can
// read the flag but cannot change it.
template <>
struct ClassRows<SProp> : ServerBlockRows
{
    // Whether a player may grab it is the server's to say.
    static auto Server() { return RowList{MethodRow{"SetGrabbable", &SProp::SetGrabbable}}; }
    static auto Both()
    {
        // Damping and the three getters work on either side.
        return RowList{MethodRow{"SetPhysicsDamping", &SProp::SetPhysicsDamping},
                          MethodRow{"GetAssetName", &SProp::GetAssetName},
                          MethodRow{"GetHandler", &SProp::GetHandler},
                          MethodRow{"IsGrabbable", &SProp::IsGrabbable}};
    }
};

// The static mesh's single row of its own is the GetMesh getter, available on both sides.
template <>
struct ClassRows<SStaticMesh> : NoOwnRows
{
    static auto Both() { return RowList{MethodRow{"GetMesh", &SStaticMesh::GetMesh}}; }
};

template <>
struct ClassRows<STextRender> : NoOwnRows
{
    // Text, colour, font, size and the two settings calls can all be made from either side.
    static auto Both()
    {
        return RowList{MethodRow{"SetText", &STextRender::SetText},
                          MethodRow{"SetColor", &STextRender::SetColor},
                          MethodRow{"SetFont", &STextRender::SetFont},
                          MethodRow{"SetMaxSize", &STextRender::SetMaxSize},
                          MethodRow{"SetTextSettings", &STextRender::SetTextSettings},
                          MethodRow{"SetGlyphSettings", &STextRender::SetGlyphSettings}};
    }
};

// The trigger has a Server block and no Both block, so none of its own rows is registered for
// clients.
template <>
struct ClassRows<STrigger> : ServerBlockRows
{
    // Clients have none of these: overlaps are the server's.
    static auto Server()
    {
        // Radius, extent and forced overlap checks are server-only, which fits overlaps being
        // decided on the server.
        return RowList{MethodRow{"SetRadius", &STrigger::SetRadius},
                          MethodRow{"SetExtent", &STrigger::SetExtent},
                          MethodRow{"ForceOverlapChecking", &STrigger::ForceOverlapChecking}};
    }
};
} // namespace kelvo::api
