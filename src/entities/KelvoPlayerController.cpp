// The player controller on the server: its construction and the players registry, possession,
// the camera and spectating relays, name and voice settings, the voice relay, redirection, the
// once-a-second ping refresh and the teardown when the player leaves.
#include "entities/EntityEvents.h"
#include "entities/EntityHooks.h"
#include "entities/EntityRegistry.h"
#include "entities/EntityValues.h"
#include "entities/KelvoClasses.h"
#include "entities/construction/ReceivedConstruction.h"
#include "foundation/Globals.h"
#include "foundation/Log.h"
#include "network/KelvoServer.h"
#include "network/MessageKinds.h"
#include "network/PacketBuffer.h"
#include "network/ScriptWire.h"
#include "network/Senders.h"

#include <stdexcept>
#include <type_traits>
#include <vector>

namespace
{
using kelvo::network::kSendLatestOnly;
using kelvo::network::kSendReliable;
using kelvo::network::kSendUnreliable;

kelvo::network::ServerConnection* RecordOf(void* record)
{
    return static_cast<kelvo::network::ServerConnection*>(record);
}
} // namespace

// ---- sends -------------------------------------------------------------------------------------
// Guarded: the authority warning replaces the send when this side may not call the controller.
// Spawned-here only: silently nothing on a side that did not spawn it.
#define KELVO_GUARDED_SEND(MethodName, Flags, ...)                                                           \
    do                                                                                                       \
    {                                                                                                        \
        if (kelvo::network::MayCallRemote(AsRemoteCaller()))                                                 \
            kelvo::network::SendMethodCall(GetId(), IdOf(Method::MethodName), 0, Flags __VA_OPT__(, ) __VA_ARGS__); \
    } while (false)
#define KELVO_HERE_SEND(MethodName, Flags, ...)                                                              \
    do                                                                                                       \
    {                                                                                                        \
        if (IsSpawnedHere())                                                                                 \
            kelvo::network::SendMethodCall(GetId(), IdOf(Method::MethodName), 0, Flags __VA_OPT__(, ) __VA_ARGS__); \
    } while (false)

void KelvoPlayerController::OnConstruction(uint32_t playerId, const std::string& name, ConnectionHandle,
                                           uint32_t voipChannel, float voipVolume, float voipPitch,
                                           KelvoVOIPSetting setting, const std::string& accountName,
                                           const std::string& accountId, uint64_t steamId, KelvoNetworkEntity pawn,
                                           const StringValueMap& values)
{
    // The network form of the construction: the eight connection bytes mean nothing here and are
    // never turned into a record (clients may not call this on the server at all).
    SetHasNetworkAuthority(true, playerId, 0);
    if (!IsSpawnedHere())
    {
        Values() = values;
        SetVOIPSetting(setting);
        SetVOIPVolume(voipVolume);
        SetVOIPPitch(voipPitch);
        m_SteamId = steamId;
    }
    m_VOIPChannel = voipChannel;
    m_PlayerId = playerId;
    m_Name = name;
    m_AccountName = accountName;
    m_AccountId = accountId;
    kelvo::entities::RegisterPlayer(playerId, this);
    m_InitialPawn = pawn.Id;
}

void KelvoPlayerController::ConstructOnServer(uint32_t playerId, const std::string& name, void* connectionRecord,
                                              const std::string& accountId)
{
    SetHasNetworkAuthority(true, playerId, 0);
    m_Connection = connectionRecord;
    m_SteamId = connectionRecord ? RecordOf(connectionRecord)->SteamID : 0;
    m_Address = connectionRecord ? RecordOf(connectionRecord)->Address : std::string();
    m_VOIPChannel = 0;
    m_PlayerId = playerId;
    m_Name = name;
    m_AccountName = name;
    m_AccountId = accountId;
    kelvo::entities::RegisterPlayer(playerId, this);
    m_InitialPawn = 0;
}

bool KelvoPlayerController::WriteSpawnMessage(kelvo::network::NetWriter& out) const
{
    out.WriteU8(static_cast<uint8_t>(kelvo::network::KelvoPacketType::NewEntity));
    out.WriteZeros(3);
    out.WriteU32(GetId());
    out.WriteU32(kClassHash);
    out.WriteU32(m_PlayerId);
    out.WriteString(m_Name);
    out.WriteU64(0); // the connection record's place: never meaningful across the connection
    out.WriteU32(m_VOIPChannel);
    out.WriteFloat(m_VOIPVolume);
    out.WriteFloat(m_VOIPPitch);
    out.WriteU8(static_cast<uint8_t>(m_VOIPSetting));
    out.WriteString(m_AccountName);
    out.WriteString(m_AccountId);
    out.WriteU64(m_SteamId);
    out.WriteU32(m_Pawn ? m_Pawn->GetId() : 0);
    kelvo::entities::WriteSyncedValues(out, *this);
    return !out.Overflowed();
}

bool KelvoPlayerController::IdentityFits(const std::string& name, const std::string& accountId)
{
    // A fresh controller as ConstructOnServer leaves it, measured through the one writer of its
    // spawn message (it is never registered: nothing else sees it).
    KelvoPlayerController probe;
    probe.m_Name = name;
    probe.m_AccountName = name;
    probe.m_AccountId = accountId;
    kelvo::network::NetWriter w = kelvo::network::NetWriter::Measuring(SIZE_MAX / 4);
    probe.WriteSpawnMessage(w);
    return w.Size() <= kelvo::network::kPacketBufferSize;
}

// The pawn a received controller names may be received after it: it is possessed once it is here.
void KelvoPlayerController::ApplyConstructionState()
{
    const uint32_t pawn = m_InitialPawn;
    m_InitialPawn = 0;
    if (pawn == 0) return;
    kelvo::entities::WhenEntityArrives(*this, pawn,
                                       [pawn](KelvoEntity& self)
                                       {
                                           if (auto* controller = dynamic_cast<KelvoPlayerController*>(&self))
                                               controller->Possess(KelvoNetworkEntity{pawn}, 0.0f, 0.0f);
                                       });
}

void KelvoPlayerController::Possess(KelvoNetworkEntity pawnRef, float a, float b)
{
    UnPossess(true);
    auto* pawn = dynamic_cast<KelvoPawn*>(kelvo::entities::FindEntityByNetworkId(pawnRef.Id));
    if (pawnRef.Id == 0 || pawn == nullptr || !pawn->IsInitialised() || pawn->IsBeingDestroyed())
    {
        Log(KelvoLog::Debug, "Possess: Invalid KelvoNetworkCharacter! Is it being destroyed? ID %d.",
            static_cast<int>(pawnRef.Id));
        return;
    }
    // A character has one controller: another player holding it lets go first, so no two
    // controllers ever point at the same pawn.
    if (KelvoPlayerController* holder = pawn->GetController(); holder != nullptr && holder != this)
        holder->UnPossess(false);
    m_Pawn = pawn;
    pawn->OnPossessed(this);
    if (IsSpawnedHere())
    {
        pawn->SetHasNetworkAuthority(true, GetAuthorityPlayer(), 0);
        KELVO_GUARDED_SEND(Possess, kSendReliable, KelvoNetworkEntity{pawn->GetId()}, a, b);
    }
    if (GetScriptObject().pointer)
        kelvo::entities::FirePossessEvents(GetScriptObject(), pawn->GetScriptObject());
}

void KelvoPlayerController::UnPossess(bool flag)
{
    if (m_Pawn == nullptr)
        return;
    KelvoPawn* pawn = m_Pawn;
    pawn->OnUnPossessed();
    if (IsSpawnedHere())
    {
        pawn->SetHasNetworkAuthority(false, GetAuthorityPlayer(), 0);
        KELVO_GUARDED_SEND(UnPossess, kSendReliable, flag);
    }
    m_Pawn = nullptr;
    if (GetScriptObject().pointer)
        kelvo::entities::FireUnPossessEvents(GetScriptObject(), pawn->GetScriptObject());
}

void KelvoPlayerController::SetCameraLocation(const Vector& location, float a, float b)
{
    if (m_Pawn != nullptr)
    {
        Log(KelvoLog::Warning, "You cannot set the Player's Camera Location if it's possessing a Character!");
        return;
    }
    m_CameraLocation = location;
    KELVO_GUARDED_SEND(SetCameraLocation, kSendReliable | kSendLatestOnly, location, a, b);
}

void KelvoPlayerController::SetCameraRotation(const Rotator& rotation, float a, float b)
{
    m_CameraRotation = rotation;
    KELVO_GUARDED_SEND(SetCameraRotation, kSendReliable | kSendLatestOnly, rotation, a, b);
}

Vector KelvoPlayerController::GetCameraLocation() const
{
    if (g_IsServerSide.load())
        return Vector{};
    if (const auto* actor = dynamic_cast<const KelvoActor*>(m_Pawn))
        return actor->GetLocation();
    return m_CameraLocation;
}

Rotator KelvoPlayerController::GetCameraRotation() const
{
    if (g_IsServerSide.load())
        return Rotator{};
    if (const auto* actor = dynamic_cast<const KelvoActor*>(m_Pawn))
        return actor->GetRotation();
    return m_CameraRotation;
}

// Camera commands: relayed to every in-game player, nothing stored (guarded sends). The camera's
// state (field of view, arm, offset) is replaced by its next value, so only the latest per pass
// is relayed; attaching, detaching and resetting are one-shot commands.
#define KELVO_PLAYER_CAMERA_RELAYS(X)                                                                        \
    X(SetCameraFOV, kSendReliable | kSendLatestOnly, (float fov), fov)                                       \
    X(SetCameraArmLength, kSendReliable | kSendLatestOnly, (float length), length)                           \
    X(SetCameraSocketOffset, kSendReliable | kSendLatestOnly, (const Vector& offset), offset)                \
    X(AttachCameraTo, kSendReliable, (KelvoNetworkEntity actor, const Vector& offset, float speed), actor, offset, speed) \
    X(DetachCamera, kSendReliable, ())                                                                       \
    X(ResetCamera, kSendReliable, ())
#define KELVO_DEFINE_CAMERA_RELAY(Name, Flags, Params, ...)                                                  \
    void KelvoPlayerController::Name Params                                                                  \
    {                                                                                                        \
        KELVO_GUARDED_SEND(Name, Flags __VA_OPT__(, ) __VA_ARGS__);                                          \
    }
KELVO_PLAYER_CAMERA_RELAYS(KELVO_DEFINE_CAMERA_RELAY)

// Player settings: stored, then resent by the side that spawned the controller (the ping
// unreliably).
#define KELVO_PLAYER_STORED_SETTERS(X)                                                                       \
    X(SetVOIPChannel, m_VOIPChannel, int32_t, kSendReliable)                                                 \
    X(SetVOIPSetting, m_VOIPSetting, KelvoVOIPSetting, kSendReliable)                                        \
    X(SetVOIPVolume, m_VOIPVolume, float, kSendReliable)                                                     \
    X(SetVOIPPitch, m_VOIPPitch, float, kSendReliable)                                                       \
    X(SetPing, m_Ping, int32_t, kSendUnreliable | kSendLatestOnly)
#define KELVO_DEFINE_STORED_SETTER(Name, Field, Type, Flags)                                                 \
    void KelvoPlayerController::Name(Type value)                                                             \
    {                                                                                                        \
        Field = static_cast<std::remove_cvref_t<decltype(Field)>>(value);                                    \
        KELVO_HERE_SEND(Name, Flags, value);                                                                 \
    }
KELVO_PLAYER_STORED_SETTERS(KELVO_DEFINE_STORED_SETTER)

// The name travels in the controller's spawn message, so it is checked like every text that grows
// one: a name that would keep the player from reaching those who join later is refused (a script
// error; a client's own call is dropped) with nothing changed.
void KelvoPlayerController::SetName(const std::string& name)
{
    kelvo::entities::RequireSpawnGrowthFits(*this, m_Name.size(), name.size());
    m_Name = name;
    KELVO_HERE_SEND(SetName, kSendReliable, name);
}

void KelvoPlayerController::Spectate(KelvoNetworkEntity player, float blend)
{
    if (m_Pawn != nullptr)
        throw std::runtime_error("You cannot spectate while Possessing other Characters!");
    KELVO_GUARDED_SEND(Spectate, kSendReliable, player, blend);
}

void KelvoPlayerController::Voice(const ByteList& data, bool talking)
{
    if (talking != m_IsTalking && GetScriptObject().pointer)
        kelvo::entities::FireEntityEvent("Player", GetScriptObject(), "VOIP",
                                         kelvo::entities::MakeEventArguments(GetScriptObject(), talking));
    m_IsTalking = talking;
    if (m_VOIPSetting == KelvoVOIPSetting::Muted || g_Server == nullptr)
        return;
    // Recipients first, under the players lock; the send lock (innermost) is taken afterwards.
    std::vector<uint32_t> targets;
    {
        std::lock_guard<std::recursive_mutex> lock(g_PlayersMutex);
        for (const auto& [id, player] : g_Players)
        {
            auto* record = RecordOf(player->m_Connection);
            if (record && record->InGame && player->m_VOIPChannel == m_VOIPChannel)
                targets.push_back(player->m_PlayerId);
        }
    }
    kelvo::network::OutgoingMessage message;
    kelvo::network::NetWriter& w = message.Writer();
    kelvo::network::WriteMethodCallHeader(w, GetId(), IdOf(Method::Voice));
    w.WriteValue(data);
    w.WriteBool(talking);
    if (!message.Fits())
        return;
    for (uint32_t target : targets)
        message.SendTo(target, kSendReliable);
}

void KelvoPlayerController::RedirectToServer(const std::string& address, const std::string& password)
{
    const uint8_t head[2] = {static_cast<uint8_t>(kelvo::network::KelvoPacketType::Signal),
                             static_cast<uint8_t>(kelvo::network::KelvoPacketSignalType::Redirect)};
    // Refused before the line that announces it: a redirect that cannot be sent is the caller's error.
    kelvo::entities::RequireMessageFits(*this, sizeof head + kelvo::entities::WireSizeOf(address, password));
    Log(KelvoLog::Display, "Redirecting Player '%s' to server '%s'.", LogText(m_Name).c_str(),
        LogText(address).c_str());
    kelvo::network::OutgoingMessage message;
    kelvo::network::NetWriter& w = message.Writer();
    w.WriteBytes(head, sizeof head);
    w.WriteString(address);
    w.WriteString(password);
    if (message.Fits())
        message.SendTo(m_PlayerId, kSendReliable);
}

bool KelvoPlayerController::Tick(float seconds)
{
    if (!IsSpawnedHere() || m_Connection == nullptr)
        return true;
    m_PingCountdown -= seconds;
    if (m_PingCountdown <= 0.0f)
    {
        SetPing(RecordOf(m_Connection)->QuickStatus.ping);
        m_PingCountdown = 1.0f;
    }
    return true;
}

void KelvoPlayerController::OnDestroy()
{
    const kelvo::scripting::UserdataPair player = GetScriptObject();
    if (player.pointer && !kelvo::entities::GetEntityHooks().IsStopping())
        kelvo::entities::FireEntityEvent("Player", player, "Destroy", kelvo::entities::MakeEventArguments(player));
    if (m_Pawn != nullptr)
    {
        KelvoPawn* pawn = m_Pawn;
        pawn->OnUnPossessed();
        m_Pawn = nullptr;
        if (player.pointer && pawn->GetScriptObject().pointer)
            kelvo::entities::FireUnPossessEvents(player, pawn->GetScriptObject());
    }
    {
        std::lock_guard<std::recursive_mutex> lock(g_PlayersMutex);
        auto it = g_Players.find(m_PlayerId);
        if (it == g_Players.end() || it->second != this)
            Log(KelvoLog::Error, "DESTRUCTING KelvoPlayerController - NOT FOUND");
        else
            g_Players.erase(it);
    }
    // The record belongs to the host and may be erased already: never read after this.
    m_Connection = nullptr;
    Log(KelvoLog::Debug, "Destroying entity '%s' #%lu.", GetClassName(), static_cast<unsigned long>(GetId()));
    if (player.pointer && m_IsTalking)
        kelvo::entities::FireEntityEvent("Player", player, "VOIP", kelvo::entities::MakeEventArguments(player, false));
}
