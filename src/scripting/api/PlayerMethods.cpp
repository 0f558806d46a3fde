// The Player script class's own methods: possession, connection control (redirect, kick, ban),
// the camera, the voice settings and the player's identity. Every body reaches the controller
// through GetEntity(), so a player who has left is a script error, never a dangling read.
#include "foundation/Log.h"
#include "network/KelvoServer.h"
#include "scripting/api/ScriptEntity.h"

#include <stdexcept>

namespace
{
// Kick and Ban need the running server; without one, this throws a script error instead of
// dereferencing a null g_Server.
kelvo::network::KelvoServer& ServerOfPlayers()
{
    if (g_Server == nullptr) throw std::runtime_error("There is no running server to act on this player.");
    return *g_Server;
}

// The deprecated camera names: without time and exp they are the new calls; with either, the
// same call after a warning.
void WarnDeprecatedCamera(std::optional<float> time, std::optional<float> exp, const char* message)
{
    // Stays silent when neither time nor exp was given. The callers forward both values whether or
    // not this warns, so old scripts keep their timing.
    if (!time && !exp) return;
    Log(KelvoLog::Warning, "%s", message);
}
} // namespace

void SPlayer::Connect(const std::string& address, std::optional<std::string> password)
{
    // A missing password reaches the controller as an empty string.
    GetEntity().RedirectToServer(address, password.value_or(std::string()));
}

void SPlayer::Possess(SCharacter* character, std::optional<float> a, std::optional<float> b)
{
    // The controller is fetched before the argument is checked, so a departed player raises the
    // destroyed-entity error ahead of "Invalid Character!".
    KelvoPlayerController& controller = GetEntity();
    // A null character and a character whose entity ID is 0 both give ID 0, and both raise the
    // same error. Missing a and b become 0.
    const uint32_t id = character != nullptr ? character->GetEntityID() : 0;
    if (id == 0) throw std::runtime_error("Invalid Character!");
    controller.Possess(KelvoNetworkEntity{id}, a.value_or(0.0f), b.value_or(0.0f));
}

void SPlayer::UnPossess()
{
    GetEntity().UnPossess(false);
}

void SPlayer::Kick(const std::string& reason)
{
    // A departed player fails in GetEntity() before the server is asked. A false result from the
    // server's Kick is also reported as "not connected".
    const uint32_t player = GetEntity().GetPlayerId();
    if (!ServerOfPlayers().Kick(player, reason))
        throw std::runtime_error("This player is not connected any more.");
}

void SPlayer::Ban(const std::string& reason)
{
    const uint32_t player = GetEntity().GetPlayerId();
    if (!ServerOfPlayers().Ban(player, reason))
        throw std::runtime_error("This player is not connected any more.");
}

void SPlayer::SetName(const std::string& name)
{
    GetEntity().SetName(name);
}

void SPlayer::SetVOIPChannel(uint32_t channel)
{
    // The unsigned script value is narrowed to int32_t, so a channel of 4294967295 reaches the
    // controller as -1.
    GetEntity().SetVOIPChannel(static_cast<int32_t>(channel));
}

std::string SPlayer::GetIP()
{
    return GetEntity().GetAddress();
}

void SPlayer::SetCameraLocation(const Vector& location, std::optional<float> time, std::optional<float> exp)
{
    WarnDeprecatedCamera(
        time, exp,
        "Using deprecated ':SetCameraLocation()' with Time and Exp parameters, those parameters "
        "were removed. Please replace it with ':TranslateCameraTo()'!");
    // The call is forwarded with the original time and exp, so only the warning differs from the
    // new name.
    TranslateCameraTo(location, time, exp);
}

void SPlayer::SetCameraRotation(const Rotator& rotation, std::optional<float> time, std::optional<float> exp)
{
    WarnDeprecatedCamera(
        time, exp,
        "Using deprecated ':SetCameraRotation()' with Time and Exp parameters, those parameters "
        "were removed. Please replace it with ':RotateCameraTo()'!");
    RotateCameraTo(rotation, time, exp);
}

void SPlayer::TranslateCameraTo(const Vector& location, std::optional<float> time, std::optional<float> exp)
{
    // Missing time and exp reach the controller as 0.
    GetEntity().SetCameraLocation(location, time.value_or(0.0f), exp.value_or(0.0f));
}

void SPlayer::RotateCameraTo(const Rotator& rotation, std::optional<float> time, std::optional<float> exp)
{
    GetEntity().SetCameraRotation(rotation, time.value_or(0.0f), exp.value_or(0.0f));
}

void SPlayer::SetCameraSocketOffset(const Vector& offset)
{
    GetEntity().SetCameraSocketOffset(offset);
}

void SPlayer::SetCameraArmLength(float length)
{
    GetEntity().SetCameraArmLength(length);
}

void SPlayer::AttachCameraTo(kelvo::scripting::UserdataPair actor, std::optional<Vector> offset,
                             std::optional<float> speed)
{
    KelvoPlayerController& controller = GetEntity();
    // The userdata's type is checked before GetCheckedNetworkId reads it as an entity. An ID of 0
    // gives a separate "Invalid Entity!" error.
    if (!kelvo::scripting::IsActorScriptType(actor.typeId)) throw std::runtime_error("Invalid Actor!");
    const uint32_t id = KelvoScriptingEntityBase::GetCheckedNetworkId(actor);
    if (id == 0) throw std::runtime_error("Invalid Entity!");
    // A missing offset becomes the zero Vector and a missing speed becomes 0.
    controller.AttachCameraTo(KelvoNetworkEntity{id}, offset.value_or(Vector{}), speed.value_or(0.0f));
}

void SPlayer::ResetCamera()
{
    GetEntity().ResetCamera();
}

void SPlayer::Spectate(SPlayer* target, std::optional<float> blend)
{
    KelvoPlayerController& controller = GetEntity();
    // A target who has left is the destroyed-entity error, never a read of its controller.
    const uint32_t id = target != nullptr ? target->GetEntity().GetId() : 0;
    // A null target reaches the controller as entity 0. The blend defaults to 0.
    controller.Spectate(KelvoNetworkEntity{id}, blend.value_or(0.0f));
}

void SPlayer::SetVOIPSetting(uint32_t setting)
{
    KelvoPlayerController& controller = GetEntity();
    // Only 0, 1 and 2 are accepted before the cast to KelvoVOIPSetting. For example, 3 throws, but
    // only after a departed player has already failed in GetEntity().
    if (setting > 2) throw std::runtime_error("Invalid VOIPSetting!");
    controller.SetVOIPSetting(static_cast<KelvoVOIPSetting>(setting));
}

void SPlayer::SetVOIPVolume(float volume)
{
    GetEntity().SetVOIPVolume(volume);
}

std::optional<SCharacter*> SPlayer::GetControlledCharacter()
{
    return kelvo::api::WrapperOf<SCharacter>(GetEntity().GetPawn());
}

bool SPlayer::IsLocalPlayer()
{
    return GetEntity().IsLocalPlayer();
}

Vector SPlayer::GetCameraLocation()
{
    return GetEntity().GetCameraLocation();
}

Rotator SPlayer::GetCameraRotation()
{
    return GetEntity().GetCameraRotation();
}

int32_t SPlayer::GetPing()
{
    return GetEntity().GetPing();
}

std::string SPlayer::GetName()
{
    return GetEntity().GetPlayerName();
}

uint32_t SPlayer::GetVOIPChannel()
{
    return GetEntity().GetVOIPChannel();
}

uint32_t SPlayer::GetVOIPSetting()
{
    // The enum comes back as the same 0 to 2 integer that SetVOIPSetting accepts.
    return static_cast<uint32_t>(GetEntity().GetVOIPSetting());
}

std::string SPlayer::GetSteamID()
{
    // The numeric ID is returned as decimal text.
    return std::to_string(GetEntity().GetSteamId());
}

std::string SPlayer::GetAccountID()
{
    return GetEntity().GetAccountId();
}

std::string SPlayer::GetAccountName()
{
    return GetEntity().GetAccountName();
}
