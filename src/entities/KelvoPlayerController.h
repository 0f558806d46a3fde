// The entity of one connected player: its network methods (ids 2 to 20 after the two every
// entity has) and its server-side state. Included by entities/KelvoClasses.h; the behaviour lives
// in entities/KelvoPlayerController.cpp.
//
// Clients may not call Possess, UnPossess, SetVOIPChannel, SetVOIPSetting (scripts own them),
// OnConstruction (construction comes only from the server), nor Destroy on it.
#pragma once

#include "entities/KelvoMixins.h"

#define KELVO_PLAYER_CONTROLLER_NETWORK_METHODS(X)                                                           \
    X(OnConstruction, 1, ServerOnly, Exact)                                                                  \
    X(Possess, 1, ServerOnly, Exact)                                                                         \
    X(UnPossess, 1, ServerOnly, Exact)                                                                       \
    X(SetCameraLocation, 1, Default, Exact)                                                                  \
    X(SetCameraRotation, 1, Default, Exact)                                                                  \
    X(SetName, 1, Default, Exact)                                                                            \
    X(Voice, 1, Default, Exact)                                                                              \
    X(SetVOIPChannel, 1, ServerOnly, Exact)                                                                  \
    X(SetVOIPSetting, 1, ServerOnly, Exact)                                                                  \
    X(SetVOIPVolume, 1, Default, Exact)                                                                      \
    X(SetVOIPPitch, 1, Default, Exact)                                                                       \
    X(SetPing, 1, Default, Exact)                                                                            \
    X(SetCameraFOV, 1, Default, Exact)                                                                       \
    X(SetCameraSocketOffset, 1, Default, Exact)                                                              \
    X(SetCameraArmLength, 1, Default, Exact)                                                                 \
    X(AttachCameraTo, 1, Default, Exact)                                                                     \
    X(DetachCamera, 1, Default, Exact)                                                                       \
    X(ResetCamera, 1, Default, Exact)                                                                        \
    X(Spectate, 1, Default, Exact)
class KelvoPlayerController : public KelvoEntity
{
    KELVO_ENTITY_CLASS(KelvoPlayerController, "Player")
    KELVO_NETWORK_PART(KELVO_PLAYER_CONTROLLER_NETWORK_METHODS)

    // Network methods, in registration order.
    virtual void OnConstruction(uint32_t playerId, const std::string& name, ConnectionHandle connection,
                                uint32_t voipChannel, float voipVolume, float voipPitch, KelvoVOIPSetting setting,
                                const std::string& accountName, const std::string& accountId, uint64_t steamId,
                                KelvoNetworkEntity pawn, const StringValueMap& values);
    virtual void Possess(KelvoNetworkEntity pawn, float a, float b);
    virtual void UnPossess(bool flag);
    virtual void SetCameraLocation(const Vector& location, float a, float b);
    virtual void SetCameraRotation(const Rotator& rotation, float a, float b);
    virtual void SetName(const std::string& name);
    virtual void Voice(const ByteList& data, bool talking);
    virtual void SetVOIPChannel(int32_t channel);
    virtual void SetVOIPSetting(KelvoVOIPSetting setting);
    virtual void SetVOIPVolume(float volume);
    virtual void SetVOIPPitch(float pitch);
    virtual void SetPing(int32_t ping);
    virtual void SetCameraFOV(float fov);
    virtual void SetCameraSocketOffset(const Vector& offset);
    virtual void SetCameraArmLength(float length);
    virtual void AttachCameraTo(KelvoNetworkEntity actor, const Vector& offset, float speed);
    virtual void DetachCamera();
    virtual void ResetCamera();
    virtual void Spectate(KelvoNetworkEntity player, float blend);

    // The camera: a server has none and answers zero values. A client without a screen keeps its
    // camera where its view would be: at the possessed character, otherwise where the server last
    // placed the camera.
    virtual Rotator GetCameraRotation() const;
    virtual Vector GetCameraLocation() const;
    // Whether this controller is the client's own player (set by the client's connection code).
    bool IsLocalPlayer() const { return m_IsLocalPlayer; }
    void SetLocalPlayer(bool local) { m_IsLocalPlayer = local; }
    // Sends the player to another server (signal 11 to this player alone).
    virtual void RedirectToServer(const std::string& address, const std::string& password);

    // ---- entity slots this class replaces ----
    bool WriteSpawnMessage(kelvo::network::NetWriter& out) const override;
    void ApplyConstructionState() override;
    bool Tick(float seconds) override;
    bool NeedsTick() const override { return true; }
    void OnDestroy() override;

    // Whether a joining player's identity texts leave its controller's spawn message (which
    // carries the name twice) room to fit the outgoing buffer: a player whose message did not fit
    // would never reach those who join after it.
    static bool IdentityFits(const std::string& name, const std::string& accountId);

    // The server's own construction of a player's controller: it keeps the connection record it
    // is given, never bytes from the network.
    void ConstructOnServer(uint32_t playerId, const std::string& name, void* connectionRecord,
                           const std::string& accountId);

    // ---- state ----
    uint32_t GetPlayerId() const { return m_PlayerId; }
    const std::string& GetPlayerName() const { return m_Name; }
    const std::string& GetAccountId() const { return m_AccountId; }
    const std::string& GetAccountName() const { return m_AccountName; }
    uint64_t GetSteamId() const { return m_SteamId; }
    uint32_t GetVOIPChannel() const { return m_VOIPChannel; }
    KelvoVOIPSetting GetVOIPSetting() const { return m_VOIPSetting; }
    float GetVOIPVolume() const { return m_VOIPVolume; }
    float GetVOIPPitch() const { return m_VOIPPitch; }
    int32_t GetPing() const { return m_Ping; }
    bool IsTalking() const { return m_IsTalking; }
    KelvoPawn* GetPawn() const { return m_Pawn; }
    // The player's connection record (a kelvo::network::ServerConnection), null when none.
    void* GetConnectionRecord() const { return m_Connection; }
    void SetConnectionRecord(void* record) { m_Connection = record; }
    // The remote address (no port), kept from the connection record: it stays readable after the
    // record is gone, in the handlers of the player's own "Destroy".
    const std::string& GetAddress() const { return m_Address; }

  private:
    KelvoPawn* m_Pawn = nullptr;
    std::string m_Name;
    std::string m_AccountId;
    std::string m_AccountName;
    uint64_t m_SteamId = 0;
    uint32_t m_VOIPChannel = 0;
    float m_VOIPVolume = 1.0f;
    float m_VOIPPitch = 1.0f;
    KelvoVOIPSetting m_VOIPSetting = KelvoVOIPSetting::Local;
    int32_t m_Ping = -1;
    float m_PingCountdown = 1.0f;
    uint32_t m_PlayerId = 0;
    bool m_IsTalking = false;
    void* m_Connection = nullptr;
    std::string m_Address;
    uint32_t m_InitialPawn = 0;
    Vector m_CameraLocation{};
    Rotator m_CameraRotation{};
    bool m_IsLocalPlayer = false;
};
