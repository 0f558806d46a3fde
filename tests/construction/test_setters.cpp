// Replicated setters: the value lands at its record offset and the method goes out with its exact
// bytes, reliably, to every in-game player; without authority nothing leaves; a client process
// only stores.
#include "ConstructionTestSupport.h"

#include "network/KelvoNetworkBase.h"

#include <functional>
#include <stdexcept>

namespace kelvo::entities::construction_test
{
namespace
{
// Fixture with no members of its own; every test here uses ConstructionTest's spawning, message
// capture through Take(), log capture and spawn-message helpers.
class ConstructionSetters : public ConstructionTest
{
};

// Builds the 12-byte head of a method call: a leading byte 2 padded to four bytes, the 32-bit
// entity id, then the method id as one byte padded with three zeros. Spawn messages start with 1
// instead. For entity 9 and method 74 it gives 02 00 00 00 09 00 00 00 4A 00 00 00.
std::vector<uint8_t> Header(uint32_t id, uint8_t method)
{
    return Bytes().U8(2).U8(0).U8(0).U8(0).U32(id).U8(method).U8(0).U8(0).U8(0).Data;
}
TEST_F(ConstructionSetters, SetCanAimFalseOnCharacterNineSendsItsThirteenBytes)
{
    // Id 9 becomes bytes 4..7 of the expected message below.
    KelvoCharacter* character = SpawnAs<KelvoCharacter>(9, CharacterSpawn{});
    // The expected bytes hard-code 0x4A, so the test stops here if the class numbers SetCanAim as
    // anything other than 74.
    ASSERT_EQ(character->IdOf(KelvoCharacter::Method::SetCanAim), 74);
    // Drains the spawn broadcast so the next Take() sees only what the setter sent.
    Take();
    character->SetCanAim(false);
    const std::vector<Sent> sent = Take();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_TRUE(sent[0].Broadcast);
    EXPECT_EQ(sent[0].Flags, 8);
    // Thirteen bytes: the 12-byte header built from entity 9 and method 0x4A, then one byte 0x00
    // for false.
    EXPECT_EQ(sent[0].Bytes, (std::vector<uint8_t>{0x02, 0, 0, 0, 0x09, 0, 0, 0, 0x4A, 0, 0, 0, 0x00}));
    // Sending does not replace storing, so the record also holds false.
    EXPECT_FALSE(character->Record.CanAim);
}

// One row of the table test: how to spawn the entity, how to call its setter, and the bytes
// expected in the stored record and in the outgoing call.
struct SetterCase
{
    const char* Name;
    // Always spawns with id 3, which the row loop relies on when it builds Header(3, ...).
    std::function<KelvoEntity*(ConstructionSetters&)> Spawn;
    std::function<uint8_t(KelvoEntity&)> Run; // calls the setter, returns the method id
    // Counted from the start of the record image, which begins at byte 12 of a spawn message.
    std::size_t Offset;                       // where the record holds the value
    std::vector<uint8_t> Stored;              // the bytes it holds there
    // Stored and Tail are equal for numbers and colours but differ for vectors: the record keeps
    // three raw floats, while the call carries the Packed form.
    std::vector<uint8_t> Tail;                // the message after its header
};

// Picks the class's default spawn struct at compile time, and each lambda spawns at id 3. Any
// class not listed falls into the last branch and is spawned with GrenadeSpawn.
template <class T> std::function<KelvoEntity*(ConstructionSetters&)> Make()
{
    if constexpr (std::is_same_v<T, KelvoCharacter>)
        return [](ConstructionSetters& t) { return t.SpawnAs<T>(3, CharacterSpawn{}); };
    else if constexpr (std::is_same_v<T, KelvoWeapon>)
        return [](ConstructionSetters& t) { return t.SpawnAs<T>(3, WeaponSpawn{}); };
    else if constexpr (std::is_same_v<T, KelvoMelee>)
        return [](ConstructionSetters& t) { return t.SpawnAs<T>(3, MeleeSpawn{}); };
    else if constexpr (std::is_same_v<T, KelvoTrigger>)
        return [](ConstructionSetters& t) { return t.SpawnAs<T>(3, TriggerSpawn{}); };
    else if constexpr (std::is_same_v<T, KelvoVehicle>)
        return [](ConstructionSetters& t) { return t.SpawnAs<T>(3, VehicleSpawn{}); };
    else
        return [](ConstructionSetters& t) { return t.SpawnAs<T>(3, GrenadeSpawn{}); };
}
// Turns a setter call into a SetterCase::Run. The dynamic_cast to a reference throws std::bad_cast
// if a row pairs the wrong spawn with the class. The method id is read from that same class, so
// the expected header follows the class's own numbering.
#define KELVO_RUN(Class, Call, Name)                                                                         \
    [](KelvoEntity& e)                                                                                       \
    {                                                                                                        \
        auto& x = dynamic_cast<Class&>(e);                                                                   \
        x.Call;                                                                                              \
        return x.IdOf(Class::Method::Name);                                                                  \
    }

// Raw bytes of a float as the Bytes builder writes them. It serves as both the stored and the sent
// form of the float setters.
std::vector<uint8_t> F(float v)
{
    return Bytes().F32(v).Data;
}
// The same for a 32-bit integer, the form of the weapon's integer settings.
std::vector<uint8_t> I(int32_t v)
{
    return Bytes().I32(v).Data;
}

TEST_F(ConstructionSetters, EveryRowStoresAndSendsItsValue)
{
    // Each row is checked twice: the call must carry Tail after the header, and the record must
    // hold Stored at Offset. For "camera mode", byte 3 is expected at index 12 + 262 = 274 of the
    // spawn message.
    const SetterCase cases[] = {
        {"camera mode",
         Make<KelvoCharacter>(),
         KELVO_RUN(KelvoCharacter, SetCameraMode(3), SetCameraMode),
         262,
         {3},
         {3}},
        {"can drop",
         Make<KelvoCharacter>(),
         KELVO_RUN(KelvoCharacter, SetCanDrop(false), SetCanDrop),
         266,
         {0},
         {0}},
        {"can deploy parachute",
         Make<KelvoCharacter>(),
         KELVO_RUN(KelvoCharacter, SetCanDeployParachute(false), SetCanDeployParachute),
         273,
         {0},
         {0}},
        {"jump", Make<KelvoCharacter>(),
         KELVO_RUN(KelvoCharacter, SetJumpZVelocity(600.0f), SetJumpZVelocity), 236, F(600.0f), F(600.0f)},
        {"fov", Make<KelvoCharacter>(), KELVO_RUN(KelvoCharacter, SetFOVMultiplier(0.5f), SetFOVMultiplier),
         252, F(0.5f), F(0.5f)},
        {"handling mode", Make<KelvoWeapon>(), KELVO_RUN(KelvoWeapon, SetHandlingMode(4), SetHandlingMode),
         108, I(4), I(4)},
        {"clip capacity", Make<KelvoWeapon>(), KELVO_RUN(KelvoWeapon, SetClipCapacity(12), SetClipCapacity),
         148, I(12), I(12)},
        {"bullet count", Make<KelvoWeapon>(), KELVO_RUN(KelvoWeapon, SetBulletCount(8), SetBulletCount), 172,
         I(8), I(8)},
        {"bullet colour", Make<KelvoWeapon>(),
         KELVO_RUN(KelvoWeapon, SetBulletColor(Color{1, 0.5f, 0, 1}), SetBulletColor), 188,
         Bytes().Floats({1, 0.5f, 0, 1}).Data, Bytes().Floats({1, 0.5f, 0, 1}).Data},
        {"right hand offset", Make<KelvoWeapon>(),
         KELVO_RUN(KelvoWeapon, SetRightHandOffset(Vector{1, 2, 3}), SetRightHandOffset), 256,
         Bytes().Floats({1, 2, 3}).Data, Packed(Vector{1, 2, 3})},
        {"cadence", Make<KelvoWeapon>(), KELVO_RUN(KelvoWeapon, SetCadenceUsage(0.2f), SetCadenceUsage), 276,
         F(0.2f), F(0.2f)},
        {"melee cooldown", Make<KelvoMelee>(), KELVO_RUN(KelvoMelee, SetCooldown(1.5f), SetCooldown), 152,
         F(1.5f), F(1.5f)},
        {"trigger extent", Make<KelvoTrigger>(),
         KELVO_RUN(KelvoTrigger, SetExtent(Vector{5, 6, 7}), SetExtent), 112, Bytes().Floats({5, 6, 7}).Data,
         Packed(Vector{5, 6, 7})},
        {"vehicle auto start",
         Make<KelvoVehicle>(),
         KELVO_RUN(KelvoVehicle, SetbAutoStartEngine(false), SetbAutoStartEngine),
         110,
         {0},
         {0}},
        {"grenade time to explode", Make<KelvoGrenade>(),
         KELVO_RUN(KelvoGrenade, SetTimeToExplode(2.0f), SetTimeToExplode), 160, F(2.0f), F(2.0f)},
    };
    for (const SetterCase& c : cases)
    {
        SCOPED_TRACE(c.Name);
        // Clears the world so each row can reuse id 3 and starts with no leftover entity.
        ResetEntityWorld();
        KelvoEntity* entity = c.Spawn(*this);
        // Discards the spawn broadcast so that only the setter's message remains.
        Take();
        // Run calls the setter and reports the id it should have used, so the expected header is
        // built after the call.
        const uint8_t methodId = c.Run(*entity);
        const std::vector<Sent> sent = Take();
        // Exactly one message per setter call, with no echo or duplicate.
        ASSERT_EQ(sent.size(), 1u);
        EXPECT_TRUE(sent[0].Broadcast);
        EXPECT_EQ(sent[0].Flags, 8);
        std::vector<uint8_t> expected = Header(3, methodId);
        expected.insert(expected.end(), c.Tail.begin(), c.Tail.end());
        EXPECT_EQ(sent[0].Bytes, expected);
        // The record that a later joiner receives holds the value (the grenade's settings copy is
        // read back through its message, which is built from them).
        const std::vector<uint8_t> message = SpawnMessageOf(*entity);
        // The image starts after the 12-byte spawn header, so the stored value sits at 12 +
        // Offset. For example, the weapon's clip capacity 12 is read from message bytes 160..163.
        EXPECT_EQ(std::vector<uint8_t>(message.begin() + 12 + c.Offset,
                                       message.begin() + 12 + c.Offset + c.Stored.size()),
                  c.Stored);
    }
}

TEST_F(ConstructionSetters, WithoutAuthorityTheValueIsKeptAndNothingIsSent)
{
    // Two classes, so the warning naming each entity can be counted separately.
    KelvoMelee* melee = SpawnAs<KelvoMelee>(4, MeleeSpawn{});
    KelvoWeapon* weapon = SpawnAs<KelvoWeapon>(5, WeaponSpawn{});
    // Marks each entity as not spawned by this process, which removes its authority to send.
    melee->SetSpawnedHere(false);
    weapon->SetSpawnedHere(false);
    Take();
    // Empties the captured log so the counts below see only the two setter calls.
    Lines().clear();
    melee->SetBaseDamage(80.0f);
    weapon->SetBulletColor(Color{0, 1, 0, 1});
    // Neither setter sends, yet each still stores its value, as the last two checks show.
    EXPECT_TRUE(Take().empty());
    EXPECT_EQ(
        CountLines("You don't have authority to call remote! Was it supposed to happen? Entity 'Melee'.",
                   KelvoLog::Warning),
        1);
    // Matched as a substring of the same warning, which ends with the weapon's entity name.
    EXPECT_EQ(CountLines("Entity 'Weapon'.", KelvoLog::Warning), 1);
    EXPECT_EQ(melee->Record.BaseDamage, 80.0f);
    EXPECT_EQ(weapon->Record.BulletColor, (Color{0, 1, 0, 1}));
}

TEST_F(ConstructionSetters, AClientProcessOnlyStores)
{
    KelvoCharacter* character = SpawnAs<KelvoCharacter>(6, CharacterSpawn{});
    Take();
    // A plain KelvoNetworkBase acts as a non-server role and lives only on this stack frame.
    kelvo::network::KelvoNetworkBase client; // a network role that is not the server
    // Swapping the global network makes the setters see a client process.
    g_Network = &client;
    character->SetPunchDamage(33.0f);
    character->SetCameraMode(2);
    // Restored before the checks and before client leaves scope, so g_Network never points at a
    // destroyed object.
    g_Network = nullptr;
    EXPECT_TRUE(Take().empty());
    EXPECT_EQ(character->Record.PunchDamage, 33.0f);
    EXPECT_EQ(character->Record.CameraMode, 2);
}

TEST_F(ConstructionSetters, SetCameraOffsetChangesNothing)
{
    KelvoCharacter* character = SpawnAs<KelvoCharacter>(6, CharacterSpawn{});
    // Snapshot of the whole spawn message before the call, so a change to the record or to any
    // trailing list would show.
    const std::vector<uint8_t> before = SpawnMessageOf(*character);
    Take();
    character->SetCameraOffset(Vector{1, 2, 3});
    EXPECT_TRUE(Take().empty());
    // The call leaves the spawn message byte for byte unchanged.
    EXPECT_EQ(SpawnMessageOf(*character), before);
}
} // namespace
} // namespace kelvo::entities::construction_test

namespace kelvo::entities::construction_test
{
namespace
{
TEST_F(ConstructionSetters, DoorsAndParticleParametersReplaceByKeyAndAreBounded)
{
    // Doors form a keyed, ordered list. Setting an existing key removes the old entry and appends
    // the new one, so key 1 ends up behind key 2.
    KelvoVehicle* vehicle = SpawnAs<KelvoVehicle>(2, VehicleSpawn{});
    Take();
    vehicle->SetDoor(1, Vector{1, 0, 0}, Vector{}, Rotator{}, 1.0f, 0.0f);
    vehicle->SetDoor(2, Vector{2, 0, 0}, Vector{}, Rotator{}, 1.0f, 0.0f);
    vehicle->SetDoor(1, Vector{3, 0, 0}, Vector{}, Rotator{}, 1.0f, 0.0f);
    // Three calls but two doors, because the second call for key 1 replaced the first.
    ASSERT_EQ(vehicle->Doors.size(), 2u);
    EXPECT_EQ(vehicle->Doors[0].DoorIndex, 2);
    EXPECT_EQ(vehicle->Doors[1].DoorIndex, 1);
    EXPECT_EQ(vehicle->Doors[1].Argument2, (Vector{3, 0, 0}));
    // Every accepted SetDoor sends one message, including the one that replaced an entry.
    EXPECT_EQ(Take().size(), 3u);

    // Adds doors 3 through kMaxCollectionEntries, which is kMaxCollectionEntries - 2 new ones.
    // Together with doors 2 and 1 they fill the list exactly to its bound.
    for (int32_t i = 3; i < static_cast<int32_t>(kMaxCollectionEntries) + 1; ++i)
        vehicle->SetDoor(i, Vector{}, Vector{}, Rotator{}, 0.0f, 0.0f);
    EXPECT_EQ(vehicle->Doors.size(), kMaxCollectionEntries);
    Take();
    Lines().clear();
    try
    {
        // A new key on a full list throws std::length_error, and nothing is sent.
        vehicle->SetDoor(1000, Vector{}, Vector{}, Rotator{}, 0.0f, 0.0f);
        ADD_FAILURE() << "a door past the bound was accepted";
    }
    catch (const std::length_error& e)
    {
        EXPECT_NE(std::string(e.what()).find("cannot take '1000' into its doors"), std::string::npos) << e.what();
    }
    EXPECT_TRUE(Take().empty());
    vehicle->SetDoor(1, Vector{4, 0, 0}, Vector{}, Rotator{}, 0.0f, 0.0f); // a replacement still fits
    // As a replacement, door 1 moves to the back again.
    EXPECT_EQ(vehicle->Doors.back().Argument2, (Vector{4, 0, 0}));
    // The spawn message carries the whole list: count, then 48 raw bytes a door.
    const std::vector<uint8_t> message = SpawnMessageOf(*vehicle);
    uint32_t count = 0;
    // The count is read four bytes past the 704-byte vehicle image. That is where it lands when
    // the mesh text is empty and takes only its length word; the golden vehicle also has its zero
    // door count right after the mesh text.
    std::memcpy(&count, message.data() + 12 + 704 + 4, 4);
    EXPECT_EQ(count, kMaxCollectionEntries);

    KelvoParticle* particle = SpawnAs<KelvoParticle>(3, ParticleSpawn{});
    Take();
    // Integer parameters are a map by name, so the second call overwrites "Count" instead of
    // adding an entry.
    particle->SetParameterInt("Count", 3);
    particle->SetParameterInt("Count", 5);
    EXPECT_EQ(particle->IntParameters.size(), 1u);
    EXPECT_EQ(particle->IntParameters.at("Count"), 5);
    const std::vector<Sent> sent = Take();
    // Both calls are sent, including the one that only overwrites.
    ASSERT_EQ(sent.size(), 2u);
    // Past the 12-byte call header, the arguments are the parameter name as a Str, then the value
    // 5.
    EXPECT_EQ(std::vector<uint8_t>(sent[1].Bytes.begin() + 12, sent[1].Bytes.end()),
              Bytes().Str("Count").I32(5).Data);
}
} // namespace
} // namespace kelvo::entities::construction_test

namespace kelvo::entities::construction_test
{
namespace
{
TEST_F(ConstructionSetters, AClientsCallOnItsOwnItemIsStoredAndReturnedToEveryone)
{
    // Id 4 matches the entity id written into the call bytes and passed to HandleMethodCall.
    KelvoMelee* melee = SpawnAs<KelvoMelee>(4, MeleeSpawn{});
    melee->SetHasNetworkAuthority(false, 5, 0); // player 5 holds the item's authority
    Take();
    const uint8_t method = melee->IdOf(KelvoMelee::Method::SetCooldown);
    // A call as a client would send it: byte 2, entity 4, the method id as a full 32-bit word,
    // then the float argument 2.5. For method ids below 256, these bytes equal Header(4, method)
    // followed by the argument.
    const std::vector<uint8_t> call = Bytes().U8(2).U8(0).U8(0).U8(0).U32(4).U32(method).F32(2.5f).Data;
    // The reader starts at byte 12, so the handler reads only the argument.
    kelvo::network::NetReader args(call.data(), call.size(), 12);
    // Sender 5 is the player holding the item's authority, so the call is accepted.
    ASSERT_TRUE(HandleMethodCall(5, 4, method, args));
    EXPECT_EQ(melee->Record.Cooldown, 2.5f);
    const std::vector<Sent> sent = Take();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_TRUE(sent[0].Broadcast);
    // The server rebroadcasts exactly the bytes it received, header included.
    EXPECT_EQ(sent[0].Bytes, call);
}
} // namespace
} // namespace kelvo::entities::construction_test

namespace kelvo::entities::construction_test
{
namespace
{
TEST_F(ConstructionSetters, HiddenBonesAreAnOrderedBoundedList)
{
    // Hidden bones are an ordered list of names without duplicates.
    KelvoCharacter* character = SpawnAs<KelvoCharacter>(2, CharacterSpawn{});
    Take();
    character->HideBone("head");
    // A second hide of the same bone is ignored, logged at Verbose level and not sent.
    character->HideBone("head");
    character->HideBone("hand_l");
    EXPECT_EQ(character->HiddenBones, (StringList{"head", "hand_l"}));
    EXPECT_EQ(CountLines("Bone 'head' is already hidden!", KelvoLog::Verbose), 1);
    // Only the two hides that changed the list were sent.
    EXPECT_EQ(Take().size(), 2u);
    character->UnHideBone("head");
    // Unhiding a bone that is not hidden logs and leaves the list as it was.
    character->UnHideBone("head");
    EXPECT_EQ(CountLines("Bone 'head' is not hidden!", KelvoLog::Verbose), 1);
    EXPECT_EQ(character->HiddenBones, (StringList{"hand_l"}));

    // The names "1" through kMaxCollectionEntries - 1, added after "hand_l", bring the list to its
    // bound.
    for (std::size_t i = 1; i < kMaxCollectionEntries; ++i)
        character->HideBone(std::to_string(i));
    EXPECT_EQ(character->HiddenBones.size(), kMaxCollectionEntries);
    Take();
    try
    {
        // A name beyond the bound throws std::length_error and sends nothing.
        character->HideBone("spine");
        ADD_FAILURE() << "a bone past the bound was hidden";
    }
    catch (const std::length_error& e)
    {
        EXPECT_NE(std::string(e.what()).find("cannot take 'spine' into its hidden bones"), std::string::npos)
            << e.what();
    }
    EXPECT_TRUE(Take().empty());
    // The spawn message lists them in order after the (empty) mesh and the two attachment maps.
    const std::vector<uint8_t> message = SpawnMessageOf(*character);
    const std::vector<uint8_t> start =
        Bytes().U32(0).U32(0).U32(static_cast<uint32_t>(kMaxCollectionEntries)).Str("hand_l").Data;
    // After the 296-byte character image, four bytes hold the empty mesh text. Then come two zero
    // map counts, the list count and its first name. That name is "hand_l", which stayed first
    // after "head" was removed.
    EXPECT_TRUE(std::equal(start.begin(), start.end(), message.begin() + 12 + 296 + 4));
}
} // namespace
} // namespace kelvo::entities::construction_test

namespace kelvo::entities::construction_test
{
namespace
{
TEST_F(ConstructionSetters, MaterialSlotsAndAttachedMeshesAreBounded)
{
    // Fills the material slots and then the static-mesh attachments, each to
    // kMaxCollectionEntries.
    KelvoCharacter* character = SpawnAs<KelvoCharacter>(2, CharacterSpawn{});
    for (int32_t i = 0; i < static_cast<int32_t>(kMaxCollectionEntries); ++i)
        character->SetMaterial("pack::M_Skin", i);
    EXPECT_EQ(character->Materials.size(), kMaxCollectionEntries);
    for (std::size_t i = 0; i < kMaxCollectionEntries; ++i)
    {
        std::string id = std::to_string(i);
        // Ids "m0", "m1" and so on, so that "m0" can be replaced below.
        id.insert(id.begin(), 'm');
        ASSERT_TRUE(character->AddStaticMeshAttached(id, "pack::SM_Hat", "head", Vector_NetQuantize100{},
                                                     Rotator_Short{}));
    }
    Take();
    Lines().clear();

    // A new slot past the bound throws; slot 500 is never stored, as checked further down.
    EXPECT_THROW(character->SetMaterial("pack::M_Skin", 500), std::length_error);
    // A new attachment id on a full map throws in the same way.
    EXPECT_THROW(character->AddStaticMeshAttached("one more", "pack::SM_Hat", "head", Vector_NetQuantize100{},
                                                  Rotator_Short{}),
                 std::length_error);
    // The skeletal-mesh map is empty here, so this throw comes only from the text being one
    // character over kMaxCollectionText.
    EXPECT_THROW(character->AddSkeletalMeshAttached("long", std::string(kMaxCollectionText + 1, 'k')),
                 std::length_error);
    EXPECT_TRUE(Take().empty());
    EXPECT_EQ(character->Materials.count(500), 0u);

    // Replacing an attachment is a removal and an addition, never growth.
    EXPECT_TRUE(character->AddStaticMeshAttached("m0", "pack::SM_Cap", "head", Vector_NetQuantize100{},
                                                 Rotator_Short{}));
    EXPECT_EQ(character->AttachedStaticMeshes.size(), kMaxCollectionEntries);
    // The replacement sends two messages: one for the removal and one for the addition.
    EXPECT_EQ(Take().size(), 2u);
    // Removing an unknown id returns false and warns instead of throwing.
    EXPECT_FALSE(character->RemoveStaticMeshAttached("nothing"));
    EXPECT_EQ(CountLines("RemoveStaticMeshAttached: There is no StaticMesh attached with ID 'nothing'!",
                         KelvoLog::Warning),
              1);

    // Everything still fits one spawn message.
    EXPECT_TRUE(SendSpawnMessage(*character, 3));
    // Slot -1 clears every material slot, as the next check shows.
    character->ResetMaterial(-1);
    EXPECT_TRUE(character->Materials.empty());
}

TEST_F(ConstructionSetters, AnAttachedStaticMeshRecordCutsItsTexts)
{
    // Adds one attachment and reads its fixed-size record image directly.
    KelvoCharacter* character = SpawnAs<KelvoCharacter>(2, CharacterSpawn{});
    character->SetSpawnedHere(false); // stored as given, without resolution
    character->SetHasNetworkAuthority(true, 0, 0);
    // Thirty characters, more than the socket field can hold.
    const std::string socket(30, 's');
    ASSERT_TRUE(character->AddStaticMeshAttached("hat", "no-pack-reference", socket,
                                                 Vector_NetQuantize100{Vector{1, 2, 3}}, Rotator_Short{}));
    const AttachedStaticMesh& record = character->AttachedStaticMeshes.at("hat");
    // The mesh text starts at image byte 0 and is kept as given, with its terminator.
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(record.Image)), "no-pack-reference");
    // At byte 100 the socket is cut to 23 characters plus a terminator, which ends the field
    // before the location at byte 124.
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(record.Image + 100)), std::string(23, 's'));
    Vector location;
    // The location is three raw floats at byte 124 and reads back as given through
    // Vector_NetQuantize100.
    std::memcpy(&location, record.Image + 124, sizeof location);
    EXPECT_EQ(location, (Vector{1, 2, 3}));
}
} // namespace
} // namespace kelvo::entities::construction_test
