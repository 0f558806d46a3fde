// What a vehicle does on the server: its seats (the driver's player simulates it), its setup kept
// in the construction record so later joiners get it, every change relayed, and its events.
#include "entities/EntityEvents.h"
#include "entities/EntityHooks.h"
#include "entities/EntityRegistry.h"
#include "entities/KelvoClasses.h"
#include "entities/construction/Construction.h"
#include "content/AssetReference.h"
#include "foundation/Log.h"

#include <algorithm>

using kelvo::entities::FireEntityEvent;
using kelvo::entities::MakeEventArguments;
using kelvo::entities::SendToClients;

void KelvoVehicle::SetWheel(int32_t index, const KelvoVehicleWheelData& wheel)
{
    // Only indices 0 through 3 are accepted; any other index logs an error and changes nothing,
    // either locally or on clients.
    if (index < 0 || index > 3)
    {
        Log(KelvoLog::Error, "Invalid Wheel index (must be between 0-3)!");
        return;
    }
    // The record is updated even when the vehicle is not spawned here, so its spawn message, which
    // sends the record, carries the wheel to later joiners.
    Record.Wheels[index] = wheel;
    if (IsSpawnedHere()) SendToClients(*this, IdOf(Method::SetWheel), index, wheel);
}

void KelvoVehicle::RecreatePhysics()
{
    // Only the record flag is set, so the spawn message of a later joiner carries it; clients that
    // are already connected get the call itself.
    Record.Flag108 = true;
    if (IsSpawnedHere()) SendToClients(*this, IdOf(Method::RecreatePhysics));
}

void KelvoVehicle::SetHandbrakeInput(bool on)
{
    // Nothing is stored, so a player who joins later does not learn the handbrake state.
    if (IsSpawnedHere()) SendToClients(*this, IdOf(Method::SetHandbrakeInput), on);
}

void KelvoVehicle::SetHornSound(const std::string& reference)
{
    // When the vehicle is not spawned here, the reference is stored raw, with no size check, no
    // asset resolution and no relay.
    if (!IsSpawnedHere())
    {
        HornSound = reference;
        return;
    }
    // The check runs before HornSound changes and gets both the old and the new length.
    kelvo::entities::RequireSpawnGrowthFits(*this, HornSound.size(), reference.size()); // a text the spawn message carries
    // An empty reference clears the sound without resolving it; otherwise the resolved text is
    // stored and relayed, not the text the caller passed.
    HornSound =
        reference.empty() ? reference : kelvo::entities::ResolveEntityAsset(*this, reference, AssetSound, false);
    SendToClients(*this, IdOf(Method::SetHornSound), HornSound);
}

void KelvoVehicle::SetSteeringWheelSetup(const Vector& location, float radius)
{
    Record.SteeringWheelLocation = location;
    Record.SteeringWheelValue = radius;
    if (IsSpawnedHere()) SendToClients(*this, IdOf(Method::SetSteeringWheelSetup), location, radius);
}

void KelvoVehicle::SetHeadlightsSetup(const Vector& location, const Color& color)
{
    Record.HeadlightsLocation = location;
    Record.HeadlightsColor = color;
    if (IsSpawnedHere()) SendToClients(*this, IdOf(Method::SetHeadlightsSetup), location, color);
}

void KelvoVehicle::SetTaillightsSetup(const Vector& location)
{
    Record.TaillightsLocation = location;
    if (IsSpawnedHere()) SendToClients(*this, IdOf(Method::SetTaillightsSetup), location);
}

void KelvoVehicle::SetEngineSetup(float a, float b, float c, float d, float e)
{
    // The values are gathered into a local array so that std::copy can fill the record's Engine
    // array in order a through e.
    const float values[5] = {a, b, c, d, e};
    std::copy(std::begin(values), std::end(values), Record.Engine);
    if (IsSpawnedHere()) SendToClients(*this, IdOf(Method::SetEngineSetup), a, b, c, d, e);
}

void KelvoVehicle::SetDifferentialSetup(int32_t type, float a, float b, float c, float d, float e, float f)
{
    const float values[6] = {a, b, c, d, e, f};
    // The type is stored alongside the six floats, and both go out in one relayed call.
    Record.DifferentialType = type;
    std::copy(std::begin(values), std::end(values), Record.Differential);
    if (IsSpawnedHere()) SendToClients(*this, IdOf(Method::SetDifferentialSetup), type, a, b, c, d, e, f);
}

void KelvoVehicle::SetTransmissionSetup(bool flag, float a, float b, float c, float d)
{
    const float values[4] = {a, b, c, d};
    Record.TransmissionFlag = flag;
    std::copy(std::begin(values), std::end(values), Record.Transmission);
    if (IsSpawnedHere()) SendToClients(*this, IdOf(Method::SetTransmissionSetup), flag, a, b, c, d);
}

void KelvoVehicle::SetVehicleSetup(float a, float b, float c, float d, float e, float f, float g, float h, float i)
{
    const float values[9] = {a, b, c, d, e, f, g, h, i};
    std::copy(std::begin(values), std::end(values), Record.VehicleSetup);
    if (IsSpawnedHere()) SendToClients(*this, IdOf(Method::SetVehicleSetup), a, b, c, d, e, f, g, h, i);
}

void KelvoVehicle::Horn(bool on)
{
    // The event fires even where the send is refused.
    FireEntityEvent(*this, "Horn", MakeEventArguments(GetScriptObject(), on));
    // The horn state is not kept in the record, so later joiners never see it.
    if (IsSpawnedHere()) SendToClients(*this, IdOf(Method::Horn), on);
}

void KelvoVehicle::SetEngineStarted(bool on)
{
    Record.EngineStarted = on;
    if (IsSpawnedHere()) SendToClients(*this, IdOf(Method::SetEngineStarted), on);
}

KelvoCharacter* KelvoVehicle::GetPassenger(int32_t seat) const
{
    // The seat map holds network ids, not pointers, and each lookup resolves the id again. A rider
    // that is gone, is being destroyed, or is not a character yields nullptr.
    const auto it = m_Passengers.find(seat);
    if (it == m_Passengers.end()) return nullptr;
    auto* character = dynamic_cast<KelvoCharacter*>(kelvo::entities::FindEntityByNetworkId(it->second));
    return character != nullptr && !character->IsBeingDestroyed() ? character : nullptr;
}

void KelvoVehicle::CharacterEntered(KelvoCharacter& character, int32_t seat)
{
    // An occupied seat is overwritten without any leave event for the character who held it
    // before.
    m_Passengers[seat] = character.GetId();
    // Someone aboard: the balancer leaves the vehicle to its riders.
    SetNetworkDistributed(false);
    // Seat 0 is the driver's seat. Network authority passes to that character's authority player,
    // and AutoStartEngine applies only here.
    if (IsSpawnedHere() && seat == 0)
    {
        SetHasNetworkAuthority(true, character.GetAuthorityPlayer(), 0);
        if (Record.AutoStartEngine) SetEngineStarted(true);
    }
    const auto vehicle = GetScriptObject();
    const auto rider = character.GetScriptObject();
    // The events need both script objects; the seat entry and the authority change above take
    // effect either way.
    if (vehicle.pointer != nullptr && rider.pointer != nullptr)
    {
        FireEntityEvent(*this, "CharacterEntered", MakeEventArguments(vehicle, rider, seat));
        FireEntityEvent("Character", rider, "EnterVehicle", MakeEventArguments(rider, vehicle, seat));
    }
}

void KelvoVehicle::CharacterLeft(KelvoCharacter& character, int32_t seat)
{
    // This runs before the seat check, so a driver leaving stops the engine even when seat 0 was
    // never recorded.
    if (seat == 0) SetEngineStarted(false);
    if (m_Passengers.count(seat) == 0) return;
    // The size is checked before the erase below, so this means the leaving rider was the only one
    // aboard. For example, with one rider the size is 1 and the vehicle goes back to the balancer;
    // with two riders the size is 2 and it stays undistributed.
    if (m_Passengers.size() < 2) SetNetworkDistributed(true);
    const auto vehicle = GetScriptObject();
    const auto rider = character.GetScriptObject();
    if (vehicle.pointer != nullptr && rider.pointer != nullptr)
    {
        FireEntityEvent(*this, "CharacterLeft", MakeEventArguments(vehicle, rider, seat));
        FireEntityEvent("Character", rider, "LeaveVehicle", MakeEventArguments(rider, vehicle, seat));
    }
    // The erase comes after the events, so handlers can still find the rider through GetPassenger.
    m_Passengers.erase(seat);
}

void KelvoVehicle::OnHit(float f, const Vector_NetQuantizeNormal& normal, const Vector& a, const Vector& b)
{
    // The base handling runs before the script event.
    KelvoActor::OnHit(f, normal, a, b);
    FireEntityEvent(*this, "Hit", MakeEventArguments(GetScriptObject(), f, normal.V, a, b));
}

void KelvoVehicle::OnDestroy()
{
    // The riders are let go in seat order without leave events or messages (the clients lose the
    // vehicle anyway), so no character keeps a seat in a vehicle that is gone. The "Destroy" event
    // comes with the release of the script object.
    for (const auto& [seat, id] : m_Passengers)
        if (auto* rider = dynamic_cast<KelvoCharacter*>(kelvo::entities::FindEntityByNetworkId(id)))
            if (rider->Record.Vehicle == GetId()) rider->ClearVehicle();
    // The map is emptied only after the loop, because the loop walks it.
    m_Passengers.clear();
    KelvoActor::OnDestroy();
}
