// The construction records: defaults at their protocol offsets (read back from the raw image,
// independently of the field names) and the fixed text fields.
#include "ConstructionTestSupport.h"

namespace kelvo::entities::construction_test
{
namespace
{
// Copies sizeof(T) bytes at the offset into a zeroed T through memcpy, so a value can be read at
// any byte offset of the image whatever its alignment, and without using the record's field names.
// The caller must keep offset + sizeof(T) within the image.
template <class T> T At(const std::vector<uint8_t>& image, std::size_t offset)
{
    T v{};
    std::memcpy(&v, image.data() + offset, sizeof(T));
    return v;
}

// One row of the float table: a label that the failure message prints, the image of a
// default-built record, a byte offset inside that image, and the value expected there. Image is a
// vector member, so each row holds its own copy of the bytes.
struct FloatDefault
{
    const char* Record;
    std::vector<uint8_t> Image;
    std::size_t Offset;
    float Expected;
};

// Offsets count from the start of each record's own image. EXPECT_EQ compares floats with ==, so a
// default such as 0.86f must equal that float exactly.
TEST(ConstructionRecords, DefaultsLieAtTheirOffsets)
{
    // Each image is built once here and copied into every row that reads it.
    const auto character = ImageOf(ConstructionDataCharacter{});
    const auto vehicle = ImageOf(ConstructionDataVehicle{});
    const auto weapon = ImageOf(ConstructionDataWeapon{});
    const auto grenade = ImageOf(ConstructionDataGrenade{});
    const auto melee = ImageOf(ConstructionDataMelee{});
    const auto cable = ImageOf(ConstructionDataCable{});
    const auto prop = ImageOf(ConstructionDataProp{});
    const FloatDefault floats[] = {
        {"actor scale", ImageOf(ConstructionDataActor{}), 32, 1.0f},
        {"character capsule radius", character, 168, 42.0f},
        {"character braking 4", character, 188, 3000.0f},
        {"character gravity scale", character, 200, 1.0f},
        {"character acceleration 7", character, 232, 1024.0f},
        {"character jump", character, 236, 420.0f},
        {"character punch", character, 240, 15.0f},
        {"character fov", character, 252, 1.0f},
        {"vehicle headlights x", vehicle, 544, 250.0f},
        {"vehicle headlights green", vehicle, 560, 0.86f},
        {"vehicle taillights x", vehicle, 572, -250.0f},
        {"vehicle engine 1", vehicle, 600, 4500.0f},
        {"vehicle engine 5", vehicle, 616, 0.35f},
        {"vehicle differential 1", vehicle, 624, 0.45f},
        {"vehicle setup 9", vehicle, 680, 5.0f},
        {"vehicle transmission 4", vehicle, 696, 10.0f},
        {"weapon recoil", weapon, 160, 1.0f},
        {"weapon wallbang 2", weapon, 168, 0.5f},
        {"weapon reload rate", weapon, 268, 1.0f},
        {"grenade base damage", grenade, 140, 50.0f},
        {"grenade inner radius", grenade, 148, 200.0f},
        {"grenade time to explode", grenade, 160, 5.0f},
        {"grenade throw force", grenade, 164, 1000.0f},
        {"melee damage setting 2", melee, 148, 0.25f},
        {"cable setting 1", cable, 24, 100.0f},
        {"cable rendering 1", cable, 36, 6.0f},
        {"cable angular 3", cable, 104, 45.0f},
        {"prop damping 1", prop, 108, 0.01f},
        {"prop damping 2", prop, 112, 1.0f},
    };
    // Each row reads four bytes as a float at its offset; the row's label names the row that
    // failed.
    for (const FloatDefault& d : floats)
        EXPECT_EQ(At<float>(d.Image, d.Offset), d.Expected) << d.Record;

    // The remaining defaults are read at their own width: int32_t fields take four bytes, uint8_t
    // fields take one.
    EXPECT_EQ(At<int32_t>(vehicle, 620), 1);
    EXPECT_EQ(At<uint8_t>(vehicle, 700), 1);
    EXPECT_EQ(At<int32_t>(grenade, 108), 5);
    EXPECT_EQ(At<uint8_t>(grenade, 136), 1);
    EXPECT_EQ(At<uint8_t>(weapon, 136), 1);
    EXPECT_EQ(At<int32_t>(weapon, 272), 0);
    // 52, 56 and 60 are three int32 slots four bytes apart; the braced list is unsigned and
    // converts to std::size_t.
    for (std::size_t offset : {52u, 56u, 60u})
        EXPECT_EQ(At<int32_t>(cable, offset), 2); // linear motions Locked
    for (std::size_t offset : {84u, 88u, 92u})
        EXPECT_EQ(At<int32_t>(cable, offset), 0); // angular motions Free
    // Stance Standing, view TPS2, movement on, the eight "can" flags on, flying and ragdoll off.
    EXPECT_EQ(At<uint8_t>(character, 258), 1);
    EXPECT_EQ(At<uint8_t>(character, 259), 2);
    EXPECT_EQ(At<uint8_t>(character, 264), 0);
    // 265 through 273 inclusive is nine bytes, and each must read 1.
    for (std::size_t offset = 265; offset <= 273; ++offset)
        EXPECT_EQ(At<uint8_t>(character, offset), 1) << offset;
    EXPECT_EQ(At<uint8_t>(character, 274), 0);
    // The actor part: gravity on, awake, visible.
    const auto actor = ImageOf(ConstructionDataActor{});
    // This is a separate image of a default actor record: three consecutive bytes, 105 to 107.
    EXPECT_EQ(At<uint8_t>(actor, 105), 1);
    EXPECT_EQ(At<uint8_t>(actor, 106), 0);
    EXPECT_EQ(At<uint8_t>(actor, 107), 1);
}

TEST(ConstructionRecords, FixedTextFieldsKeepTheirTerminator)
{
    // Stored24 and Stored32 are what a C-string read finds after storing Text into a 24-byte
    // socket and into a wheel's bone name.
    struct Case
    {
        std::string Text;
        std::string Stored24;
        std::string Stored32;
    };
    // The lengths straddle each limit. A 24-byte field keeps at most 23 characters, and the bone
    // name keeps at most 31. For example, 24 characters keep only 23 in the socket but all 24 in
    // the bone name.
    const Case cases[] = {
        {"", "", ""},
        {std::string(23, 's'), std::string(23, 's'), std::string(23, 's')},
        {std::string(24, 's'), std::string(23, 's'), std::string(24, 's')},
        {std::string(31, 'b'), std::string(23, 'b'), std::string(31, 'b')},
        {std::string(80, 'b'), std::string(23, 'b'), std::string(31, 'b')},
    };
    for (const Case& c : cases)
    {
        // The buffer is filled with 'x' first. If no terminator were written, std::string(socket)
        // would run into the 'x' bytes and fail to compare equal.
        char socket[24];
        std::memset(socket, 'x', sizeof socket);
        StoreFixedText(socket, c.Text);
        EXPECT_EQ(std::string(socket), c.Stored24);
        // The bone name is pre-filled in the same way, so the check proves that the terminator was
        // written inside the field.
        KelvoVehicleWheelData wheel;
        std::memset(wheel.BoneName, 'x', sizeof wheel.BoneName);
        StoreFixedText(wheel.BoneName, c.Text);
        EXPECT_EQ(std::string(wheel.BoneName), c.Stored32);
    }
}

// Wheel 3 may change only bytes 436 to 543 inclusive, which is 108 bytes. Within that range its
// bone name starts at 436 and its Parameters[0] lies at 436 + 44 = 480. The vehicle's headlight
// default sits right after, at 544.
TEST(ConstructionRecords, AWheelLivesAtItsPlaceInTheVehicleRecord)
{
    ConstructionDataVehicle record;
    // This snapshot of the default record is the reference for every byte outside the wheel.
    const auto before = ImageOf(record);
    KelvoVehicleWheelData wheel;
    StoreFixedText(wheel.BoneName, "wheel_rr");
    wheel.Parameters[0] = 35.0f;
    record.Wheels[3] = wheel;
    const auto after = ImageOf(record);
    // ASSERT_EQ stops at the first stray byte, so one misplaced wheel does not report hundreds of
    // failures.
    for (std::size_t i = 0; i < after.size(); ++i)
    {
        if (i < 436 || i > 543)
        {
            ASSERT_EQ(after[i], before[i]) << i;
        }
    }
    // Reading from offset 436 as a C string relies on the terminator that StoreFixedText wrote.
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(after.data() + 436)), "wheel_rr");
    EXPECT_EQ(At<float>(after, 436 + 44), 35.0f);
}
} // namespace
} // namespace kelvo::entities::construction_test
