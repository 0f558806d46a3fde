// What lights, particles, props, static meshes and text renders do: they keep their settings in their
// construction records (so later joiners get them with the spawn message) and relay each change;
// a static mesh turns damage reports into its "TakeDamage" event. Nothing is simulated here.
#include "entities/EntityEvents.h"
#include "entities/EntityRegistry.h"
#include "entities/EntityValues.h"
#include "entities/KelvoClasses.h"
#include "entities/construction/Construction.h"
#include "foundation/Log.h"

using kelvo::entities::RunningAsServer;
using kelvo::entities::SendToClients;

// ---- light (relayed by the server only) ----

void KelvoLight::SetColor(const Color& color)
{
    Record.LightColor = color;
    if (RunningAsServer()) SendToClients(*this, IdOf(Method::SetColor), color);
}

void KelvoLight::SetTextureLightProfile(KelvoLightProfile profile)
{
    // Any value is kept: the profile table belongs to the clients.
    Record.LightProfile = static_cast<int32_t>(profile);
    if (RunningAsServer()) SendToClients(*this, IdOf(Method::SetTextureLightProfile), profile);
}

// ---- particle (its parameter setters are with the other bounded collections) ----

void KelvoParticle::Reset()
{
    if (RunningAsServer()) SendToClients(*this, IdOf(Method::Reset));
}

// ---- prop settings (grabbing itself belongs to the characters) ----

void KelvoProp::SetGrabbable(bool grabbable)
{
    Record.Grabbable = grabbable;
    if (IsSpawnedHere())
        kelvo::network::CallRemote(AsRemoteCaller(), IdOf(Method::SetGrabbable), kelvo::network::kSendReliable,
                                   grabbable);
}

void KelvoProp::SetDamping(float linear, float angular)
{
    Record.Damping[0] = linear;
    Record.Damping[1] = angular;
    if (IsSpawnedHere()) SendToClients(*this, IdOf(Method::SetDamping), linear, angular);
}

// ---- static mesh ----

bool KelvoStaticMesh::OnTakeDamage(int32_t damage, const std::string& bone, KelvoDamageType type,
                                   const Vector_NetQuantizeNormal& direction, KelvoNetworkEntity instigator,
                                   KelvoNetworkEntity causer)
{
    return kelvo::entities::FireTakeDamageEvent(*this, damage, bone, static_cast<uint8_t>(type), direction.V,
                                                instigator.Id, causer.Id);
}

// ---- text render (relayed from the side that spawned it) ----

void KelvoTextRender::SetColor(const Color& color)
{
    Log(KelvoLog::Warning, "Using deprecated function TextRender:SetColor()! It has been replaced by "
                           "TextRender:SetMaterialColorParameter().");
    SetMaterialVectorParameter("Tint", color);
}

void KelvoTextRender::SetText(const std::string& text)
{
    // The spawn message carries the text and more, so when it still fits, the call's own message
    // does too: a text no client could be sent is refused before anything changes.
    if (IsSpawnedHere()) kelvo::entities::RequireSpawnMessageFits(*this, Text.size(), text.size());
    Text = text;
    if (IsSpawnedHere()) SendToClients(*this, IdOf(Method::SetText), Text);
}

void KelvoTextRender::SetFont(uint32_t font)
{
    // Six font types exist (0 to 5).
    Record.FontType = font >= 6 ? 0 : font;
    if (IsSpawnedHere()) SendToClients(*this, IdOf(Method::SetFont), Record.FontType);
}

void KelvoTextRender::SetMaxSize(float width, float height, bool flag, bool)
{
    Record.MaxSize[0] = width;
    Record.MaxSize[1] = height;
    Record.MaxSizeFlag = flag;
    if (IsSpawnedHere()) SendToClients(*this, IdOf(Method::SetMaxSize), width, height, flag);
}

void KelvoTextRender::SetGlyphSettings(float first, float second, int32_t third, uint32_t fourth, bool flag, bool)
{
    Record.Glyph[0] = first;
    Record.Glyph[1] = second;
    Record.GlyphInt = third;
    Record.BevelType = fourth;
    Record.GlyphFlag = flag;
    if (IsSpawnedHere())
        SendToClients(*this, IdOf(Method::SetGlyphSettings), first, second, third, fourth, flag);
}

void KelvoTextRender::SetTextSettings(float first, float second, float third, uint32_t horizontal,
                                      uint32_t vertical, bool)
{
    Record.TextSettings[0] = first;
    Record.TextSettings[1] = second;
    Record.TextSettings[2] = third;
    Record.HorizontalAlignment = horizontal;
    Record.VerticalAlignment = vertical;
    if (IsSpawnedHere())
        SendToClients(*this, IdOf(Method::SetTextSettings), first, second, third, horizontal, vertical);
}
