// The default library: enums, value classes and their maths, KelvoMath, KelvoUtils and print.
#include "LuaHarness.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

using kelvo::test::LuaHarness;

namespace
{
// Fixture for the default library, with a new harness per test. SetUp defines __enum_text, and
// ExpectAll checks a batch of expression and text pairs.
class DefaultLibrary : public ::testing::Test
{
  protected:
    // In __enum_text, math.type gives "integer" or "float", and its first letter tags each value.
    // A non-number value makes math.type return nil, so the :sub call raises and Eval reports
    // "ERROR: ...". The name tiebreak keeps the order fixed when two names share a value, whatever
    // order pairs gives.
    void SetUp() override
    {
        // front() is only evaluated when the assertion fails, that is, when there is at least one
        // load error.
        ASSERT_TRUE(lua.LoadErrors().empty()) << lua.LoadErrors().front();
        // Lists an enum as "Name=value ..." ordered by value, then by name.
        ASSERT_EQ(lua.Run(R"LUA(
            function __enum_text(enum)
                local names = {}
                for name in pairs(enum) do names[#names + 1] = name end
                table.sort(names, function(a, b)
                    if enum[a] ~= enum[b] then return enum[a] < enum[b] end
                    return a < b
                end)
                local parts = {}
                for i, name in ipairs(names) do parts[i] = name .. "=" .. math.type(enum[name]):sub(1, 1) .. enum[name] end
                return table.concat(parts, " ")
            end)LUA"),
                  "");
    }

    // Evaluates each expression and compares its tostring.
    void ExpectAll(const std::vector<std::pair<std::string, std::string>>& cases)
    {
        // The expression is streamed so a failure in a long batch names the case.
        for (const auto& [expression, expected] : cases)
            EXPECT_EQ(lua.Eval(expression), expected) << expression;
    }

    // Full server-side load series, no map.
    LuaHarness lua;
};

// "i" marks an integer value, so a float slipping into an enum shows.
TEST_F(DefaultLibrary, EveryEnumValue)
{
    // Every expected value carries the "i" tag. CollisionChannel values are single bits (1, 2, 4,
    // 32 ... 1048576) rather than a 0-based run, and __enum_text sorts them numerically.
    const std::vector<std::pair<std::string, std::string>> enums = {
        {"AimMode", "None=i0 ADS=i1 ZoomedZoom=i2 Zoomed=i3 ZoomedFar=i4"},
        {"AnimationSlotType", "FullBody=i0 UpperBody=i1"},
        {"AttachmentRule", "KeepRelative=i0 KeepWorld=i1 SnapToTarget=i2"},
        {"AttenuationFunction", "Linear=i0 Logarithmic=i1 Inverse=i2 LogReverse=i3 NaturalSound=i4"},
        {"CameraMode", "FPSTPS=i0 FPSOnly=i1 TPSOnly=i2"},
        {"CollisionChannel", "WorldStatic=i1 WorldDynamic=i2 Pawn=i4 PhysicsBody=i32 Vehicle=i64 "
                             "TracePrimitive=i65536 Mesh=i131072 Foliage=i1048576"},
        {"CollisionType", "Normal=i0 StaticOnly=i1 NoCollision=i2"},
        {"ConstraintMotion", "Free=i0 Limited=i1 Locked=i2"},
        {"CrosshairType",
         "None=i0 Regular=i1 Circle=i2 Crossbow=i3 Dot=i4 Holo=i5 Launcher=i6 RegularX=i7 Rocket=i8 "
         "SeparatedTriangle=i9 Shotgun=i10 Square=i11 Submachine=i12 Tee=i13 ThreeDots=i14 "
         "Triangle=i15 Vee=i16"},
        {"CursorType",
         "None=i0 Default=i1 TextEditBeam=i2 ResizeLeftRight=i3 ResizeUpDown=i4 ResizeSouthEast=i5 "
         "ResizeSouthWest=i6 CardinalCross=i7 Crosshairs=i8 Hand=i9 GrabHand=i10 GrabHandClosed=i11 "
         "SlashedCircle=i12 EyeDropper=i13"},
        {"DamageType",
         "Shot=i0 Explosion=i1 Punch=i2 Fall=i3 RunOverProp=i4 RunOverVehicle=i5 Melee=i6 Unknown=i7"},
        {"DifferentialType",
         "LimitedSlip_4W=i0 LimitedSlip_FrontDrive=i1 LimitedSlip_RearDrive=i2 Open_4W=i3 "
         "Open_FrontDrive=i4 Open_RearDrive=i5"},
        {"FallingMode", "None=i0 Jumping=i1 Climbing=i2 Depoting=i3 Falling=i4 HighFalling=i5 Parachuting=i6 "
                        "SkyDiving=i7"},
        {"FontType", "Roboto=i0 GothicA1=i1 PoiretOne=i2 Oswald=i3 Roboto_Mono=i4 OpenSans=i5"},
        {"GaitMode", "None=i0 Walking=i1 Sprinting=i2"},
        {"HandlingMode",
         "SingleHandedWeapon=i0 DoubleHandedWeapon=i1 SingleHandedMelee=i2 DoubleHandedMelee=i3 "
         "Throwable=i4 Torch=i5 Barrel=i6 Box=i7"},
        {"HighlightMode", "Always=i0 OnlyHidden=i1 OnlyVisible=i2"},
        {"InputEvent", "Pressed=i0 Released=i1"},
        {"LightType", "Point=i0 Spot=i1 React=i2"},
        {"LightProfile",
         "None=i0 Arrow_Star=i1 Arrow_Up=i2 Beam_01=i3 Beam_02=i4 Beam_03=i5 Beam_04=i6 Beam_05=i7 "
         "Beam_06=i8 "
         "Beam_07=i9 Beam_08=i10 Beam_LED_01=i11 Beam_LED_02=i12 Beam_LED_03=i13 Beam_LED_04=i14 "
         "Beam_LED_05=i15 "
         "Beam_LED_06=i16 Beam_LED_07=i17 Bow=i18 Capped_01=i19 Capped_02=i20 Shattered_01=i21 "
         "Shattered_02=i22 "
         "Shattered_03=i23 Shattered_04=i24 Shattered_05=i25 SpotLight_01=i26 SpotLight_02=i27 "
         "SpotLight_03=i28 "
         "SpotLight_04=i29 Spreadout_01=i30 Spreadout_02=i31 Spreadout_03=i32 Spreadout_04=i33 Star_Bow=i34 "
         "Star_Burst_01=i35 Star_Burst_02=i36 Star_Burst_03=i37 Star_Burst_04=i38 Star_Burst_05=i39 "
         "Star_Burst_06=i40 Star_Burst_07=i41 Star_Burst_08=i42 Star_X_01=i43 Star_X_02=i44 "
         "Wall_Boomerang=i45 "
         "Wall_Inverted_V=i46 Wall_Star_T=i47 Wing_6=i48 Wing_V_01=i49 Wing_V_02=i50"},
        {"LogType", "Display=i0 Warning=i1 Error=i2 Debug=i3 Verbose=i4 Scripting=i5 Chat=i6 WebUI=i7"},
        {"MaterialType", "None=i0 Masked=i1 Translucent=i2 TranslucentDepth=i3"},
        {"SoundType", "SFX=i0 Music=i1"},
        {"SoundLoopMode", "Default=i0 Forever=i1 Never=i2"},
        {"StanceMode", "None=i0 Standing=i1 Crouching=i2 Proning=i3"},
        {"SurfaceType",
         "Default=i0 Carpet=i1 Concrete=i2 Grass=i3 Gravel=i4 Ground=i5 MetalLight=i6 Plastic=i7 "
         "Sand=i8 Snow=i9 Water=i10 WoodLight=i11 Flesh=i12 MetalHeavy=i13 WoodHeavy=i14 Ice=i15 "
         "Mud=i16 Rock=i17 Thump=i18 Glass=i19"},
        {"SwimmingMode", "None=i0 Surface=i1 Underwater=i2"},
        {"TextRenderAlignCamera", "Unaligned=i0 AlignCameraRotation=i1 FaceCamera=i2"},
        {"TextRenderBevelType",
         "Linear=i0 HalfCircle=i1 Convex=i2 Concave=i3 OneStep=i4 TwoSteps=i5 Engraved=i6"},
        {"TextRenderHorizontalAlignment", "Left=i0 Center=i1 Right=i2"},
        {"TextRenderVerticalAlignment", "FirstLine=i0 Top=i1 Center=i2 Bottom=i3"},
        {"TriggerType", "Sphere=i0 Box=i1"},
        {"ViewMode", "FPS=i0 TPS1=i1 TPS2=i2 TPS3=i3 TopDown=i4"},
        {"VOIPSetting", "Local=i0 Global=i1 Muted=i2"},
        {"WeatherType", "Clear=i0 Rain=i1 Cloudy=i2 Thunderstorm=i3"},
    };
    // Guards the table itself. It does not show that the library defines no other enums.
    ASSERT_EQ(enums.size(), 35u);
    // Builds "__enum_text(Name)", so an undefined enum name reaches pairs(nil) and comes back as
    // an "ERROR: " text.
    for (const auto& [name, values] : enums)
        EXPECT_EQ(lua.Eval("__enum_text(" + name + ")"), values) << name;
}

// One number fills every component, and a numeric string is converted: Vector('3') gives 3, 3, 3.
// Color fills only R, G and B and keeps A at 1. Quat() is all zeros, W included. Vector.new builds
// the same value as calling Vector.
TEST_F(DefaultLibrary, ConstructorsAndDefaults)
{
    ExpectAll({
        {"Vector(5)", "Vector(X = 5, Y = 5, Z = 5)"},
        {"Vector()", "Vector(X = 0, Y = 0, Z = 0)"},
        {"Vector('3')", "Vector(X = 3, Y = 3, Z = 3)"},
        {"Vector(1, 'x', 2)", "Vector(X = 1, Y = 1, Z = 2)"},
        {"Vector.new(1, 2, 3)", "Vector(X = 1, Y = 2, Z = 3)"},
        {"Rotator(10)", "Rotator(Pitch = 10, Yaw = 10, Roll = 10)"},
        {"Rotator()", "Rotator(Pitch = 0, Yaw = 0, Roll = 0)"},
        {"Color(0.5)", "Color(R = 0.5, G = 0.5, B = 0.5, A = 1)"},
        {"Color(1, 0, 0)", "Color(R = 1, G = 0, B = 0, A = 1)"},
        {"Vector2D(4)", "Vector2D(X = 4, Y = 4)"},
        {"Vector4(2)", "Vector4(X = 2, Y = 2, Z = 2, W = 2)"},
        {"Quat()", "Quat(X = 0, Y = 0, Z = 0, W = 0)"},
        {"getmetatable(Vector(1)) == Vector", "true"},
        {"getmetatable(Color(1)) == Color", "true"},
    });
}

// Integer components stay integers under *, + and -, while / gives floats, as Lua's / always does.
// Size and Distance come from a square root and are floats, but SizeSquared stays 25. Equals
// accepts 0.0000005 yet refuses 360, unlike Rotator:Equals. GetSafeNormal leaves the zero vector
// as zero instead of dividing by zero.
TEST_F(DefaultLibrary, VectorMaths)
{
    ExpectAll({
        {"Vector(1, 2, 3) * 2", "Vector(X = 2, Y = 4, Z = 6)"},
        {"Vector(1, 2, 3) + Vector(1, 1, 1)", "Vector(X = 2, Y = 3, Z = 4)"},
        {"Vector(4, 6, 8) - 1", "Vector(X = 3, Y = 5, Z = 7)"},
        {"Vector(4, 6, 8) / 2", "Vector(X = 2.0, Y = 3.0, Z = 4.0)"},
        {"Vector(1, 0, 0) ^ Vector(0, 1, 0)", "Vector(X = 0, Y = 0, Z = 1)"},
        {"-Vector(1, -2, 3)", "Vector(X = -1, Y = 2, Z = -3)"},
        {"Vector(1, 2, 3) == Vector(1, 2, 3)", "true"},
        {"Vector(1, 2, 3) == Vector(1, 2, 4)", "false"},
        {"Vector(0, 0, 0):Equals(Vector(360, 0, 0))", "false"},
        {"Vector(0, 0, 0):Equals(Vector(0.0000005, 0, 0))", "true"},
        {"Vector(3, 4, 0):Size()", "5.0"},
        {"Vector(3, 4, 0):SizeSquared()", "25"},
        {"Vector(1, 1, 1):Distance(Vector(1, 4, 5))", "5.0"},
        {"Vector(0, 0, 0.0000001):IsNearlyZero()", "true"},
        {"Vector(0, 0, 0.0000001):IsZero()", "false"},
        {"Vector(0, 3, 4):GetSafeNormal()", "Vector(X = 0.0, Y = 0.6, Z = 0.8)"},
        {"Vector(0, 0, 0):GetSafeNormal()", "Vector(X = 0, Y = 0, Z = 0)"},
        {"Vector(0, 3, 4):GetUnsafeNormal()", "Vector(X = 0.0, Y = 0.6, Z = 0.8)"},
        {"Vector(1, 0, 0):Rotation()", "Rotator(Pitch = 0.0, Yaw = 0.0, Roll = 0)"},
        {"Vector(0, 1, 1):Rotation():Equals(Rotator(45, 90, 0))", "true"},
        // 2 * v fails: only the right operand is converted.
        {"select(2, pcall(function() return 2 * Vector(1) end)):find('index a number') ~= nil", "true"},
    });
    // Normalize works in place and returns whether it could: true for (0, 3, 4), false for the
    // zero vector, which it leaves as it was. GetSafeNormal on a unit vector hands back the same
    // object, so changing the result changes the original.
    EXPECT_EQ(lua.Run(R"LUA(
        local v = Vector(0, 3, 4)
        assert(v:Normalize() == true and v:Equals(Vector(0, 0.6, 0.8), 1e-15))
        local z = Vector(0, 0, 0)
        assert(z:Normalize() == false and z == Vector(0, 0, 0))
        local unit = Vector(1, 0, 0)
        assert(rawequal(unit:GetSafeNormal(), unit), "a unit vector is returned itself")
    )LUA"),
              "");
}

// Rotator:Equals treats angles modulo 360, so 360 matches 0. GetNormalized maps each angle into
// (-180, 180]: 190 becomes -170, -180 becomes 180, and 540 becomes 180. Yaw 90 turns X onto -Y
// with RotateVector and onto +Y with UnrotateVector. Random leaves Roll at 0 unless given true.
TEST_F(DefaultLibrary, RotatorMaths)
{
    ExpectAll({
        {"Rotator(0, 0, 0):Equals(Rotator(360, 0, 0))", "true"},
        {"Rotator(0, 0, 0):Equals(Rotator(1, 0, 0))", "false"},
        {"Rotator(10, 20, 30) + Rotator(1, 2, 3)", "Rotator(Pitch = 11, Yaw = 22, Roll = 33)"},
        {"Rotator(10, 20, 30) - 5", "Rotator(Pitch = 5, Yaw = 15, Roll = 25)"},
        {"Rotator(1, 2, 3) * 2", "Rotator(Pitch = 2, Yaw = 4, Roll = 6)"},
        // No equality operator: == compares identity.
        {"Rotator(1, 2, 3) == Rotator(1, 2, 3)", "false"},
        {"Rotator(190, -180, 540):GetNormalized()", "Rotator(Pitch = -170, Yaw = 180, Roll = 180)"},
        {"Rotator(0.0000001, 0, 0):IsNearlyZero()", "true"},
        {"Rotator(0, 0, 0):IsZero()", "true"},
        {"Rotator(0, 90, 0):GetForwardVector():Equals(Vector(0, 1, 0))", "true"},
        {"Rotator(90, 0, 0):GetForwardVector():Equals(Vector(0, 0, 1))", "true"},
        // Row times vector: the two directions the library has always had.
        {"Rotator(0, 90, 0):RotateVector(Vector(1, 0, 0)):Equals(Vector(0, -1, 0))", "true"},
        {"Rotator(0, 90, 0):UnrotateVector(Vector(1, 0, 0)):Equals(Vector(0, 1, 0))", "true"},
        {"Rotator(0, 0, 0):Quaternion()", "Quat(X = 0.0, Y = -0.0, Z = 0.0, W = 1.0)"},
        {"Rotator(10, 20, 30):Quaternion():Rotator():Equals(Rotator(10, 20, 30), 0.0001)", "true"},
        {"Rotator(-30, 200, -45):Quaternion():Rotator():Equals(Rotator(-30, 200, -45), 0.0001)", "true"},
        {"Rotator.Random().Roll", "0"},
        {"Rotator.Random(true).Roll < 360", "true"},
    });
    // Normalize changes the rotator in place with the same mapping: 370 becomes 10 and -190
    // becomes 170.
    EXPECT_EQ(lua.Run(R"LUA(
        local r = Rotator(370, -190, 0)
        r:Normalize()
        assert(r.Pitch == 10 and r.Yaw == 170 and r.Roll == 0, tostring(r))
    )LUA"),
              "");
}

// FromHEX takes 3, 4, 6 or 8 digits, with or without "#". A 4-digit alpha of 8 gives 8/15, and 8
// digits give 128/255. A bad length or a non-hex digit returns no values at all, not nil. FromRGBA
// divides by 255 and clamps, so 510 gives 1. The fifth FromCYMK argument sets alpha. PALETTE has
// 14 entries, with ORANGE ninth and ROSE fourteenth.
TEST_F(DefaultLibrary, ColorConversions)
{
    ExpectAll({
        {"Color.FromHEX('#F00') == Color(1, 0, 0, 1)", "true"},
        {"Color.FromHEX('00FF0080') == Color(0, 1, 0, 128 / 255)", "true"},
        {"Color.FromHEX('#0F08') == Color(0, 1, 0, 8 / 15)", "true"},
        {"Color.FromHEX('#FFFFFF') == Color(1, 1, 1, 1)", "true"},
        {"select('#', Color.FromHEX('12345'))", "0"},
        {"select('#', Color.FromHEX('#GGG'))", "0"},
        {"Color.FromRGBA(255, 0, 510) == Color(1, 0, 1, 1)", "true"},
        {"Color.FromRGBA(0, 0, 0, 0).A", "0.0"},
        {"Color.FromCYMK(0, 0, 0, 0) == Color(1, 1, 1, 1)", "true"},
        {"Color.FromCYMK(1, 0, 0, 0) == Color(0, 1, 1, 1)", "true"},
        {"Color.FromCYMK(0, 1, 0, 0) == Color(1, 1, 0, 1)", "true"},
        {"Color.FromCYMK(0, 0, 0, 1, 0.5) == Color(0, 0, 0, 0.5)", "true"},
        {"Color.FromHSL(0, 1, 0.5) == Color(1, 0, 0)", "true"},
        {"Color.FromHSL(120, 1, 0.5) == Color(0, 1, 0)", "true"},
        {"Color.FromHSL(0, 0, 0.25) == Color(0.25, 0.25, 0.25)", "true"},
        {"Color.FromHSV(240, 1, 1) == Color(0, 0, 1)", "true"},
        {"Color.FromHSV(0, 0, 1) == Color(1, 1, 1)", "true"},
        {"Color(0.5) + 0.25", "Color(R = 0.75, G = 0.75, B = 0.75, A = 2)"},
        {"Color(0.5) * 2", "Color(R = 1.0, G = 1.0, B = 1.0, A = 1)"},
        {"Color(1, 1, 1, 1) == Color(1, 1, 1, 0)", "false"},
        {"#Color.PALETTE", "14"},
        {"Color.CHARTREUSE", "Color(R = 0.5, G = 1, B = 1, A = 1)"},
        {"Color.PALETTE[9] == Color.ORANGE and Color.PALETTE[14] == Color.ROSE", "true"},
        {"getmetatable(Color.RandomPalette()) == Color", "true"},
        {"Color.Random().A", "1"},
    });
}

// Matrix(Rotator, Vector) stores the translation in row 4, so Z = 3 lands at M[4][3], and
// transposing moves it to M[3][4]. Quat + and - work component by component. Inverse negates X, Y
// and Z and keeps W.
TEST_F(DefaultLibrary, Vector2DMatrixAndQuat)
{
    ExpectAll({
        {"Vector2D(1, 2) + 1", "Vector2D(X = 2, Y = 3)"},
        {"Vector2D(4, 2) / Vector2D(2, 2)", "Vector2D(X = 2.0, Y = 1.0)"},
        {"-Vector2D(1, 2)", "Vector2D(X = -1, Y = -2)"},
        {"Vector2D(1, 2) == Vector2D(1, 2)", "true"},
        {"Matrix()",
         "Matrix(0,\t0,\t0,\t0\n\t\t\t\t\t0,\t0,\t0,\t0\n\t\t\t\t\t0,\t0,\t0,\t0\n\t\t\t\t\t0,\t0,\t0,\t0)"},
        {"Matrix(Rotator(0), Vector(1, 2, 3)).M[4][3]", "3"},
        {"Matrix(Rotator(0), Vector(1, 2, 3)):GetTransposed().M[3][4]", "3"},
        {"Matrix(Rotator(0)):TransformVector4(Vector4(1, 2, 3, 1))",
         "Vector4(X = 1.0, Y = 2.0, Z = 3.0, W = 1)"},
        {"Quat(1, 2, 3, 4) + Quat(1)", "Quat(X = 2, Y = 3, Z = 4, W = 5)"},
        {"Quat(1, 2, 3, 4) - Quat(1)", "Quat(X = 0, Y = 1, Z = 2, W = 3)"},
        {"Quat(1, 2, 3, 4):Inverse()", "Quat(X = -1, Y = -2, Z = -3, W = 4)"},
        // i * j = k, and the identity leaves a quaternion unchanged.
        {"Quat(1, 0, 0, 0) * Quat(0, 1, 0, 0)", "Quat(X = 0.0, Y = 0.0, Z = 1.0, W = 0.0)"},
        {"Quat(0, 0, 0, 1) * Quat(1, 2, 3, 4)", "Quat(X = 1.0, Y = 2.0, Z = 3.0, W = 4.0)"},
        {"Quat(0, 0, 0, 1):Rotator():Equals(Rotator(0))", "true"},
    });
    // Quat:Normalize works in place: (0, 0, 3, 4) becomes Z = 0.6, W = 0.8, and (0, 0, 0, 0.0001)
    // becomes exactly W = 1. At pitch ±90 a round trip through the quaternion must still give
    // exactly ±90.
    EXPECT_EQ(lua.Run(R"LUA(
        local q = Quat(0, 0, 3, 4)
        q:Normalize()
        assert(math.abs(q.Z - 0.6) < 1e-15 and math.abs(q.W - 0.8) < 1e-15, tostring(q))
        local tiny = Quat(0, 0, 0, 0.0001)
        tiny:Normalize()
        assert(tiny.W == 1 and tiny.X == 0, tostring(tiny))
        -- Gimbal poles.
        local up = Rotator(90, 30, 0):Quaternion():Rotator()
        assert(up.Pitch == 90, tostring(up))
        local down = Rotator(-90, 30, 0):Quaternion():Rotator()
        assert(down.Pitch == -90, tostring(down))
    )LUA"),
              "");
}

// NormalizeAxis maps into (-180, 180] and ClampAxis into [0, 360): -90 becomes 270 and 720 becomes
// 0. Round rounds halves up, so 2.5 gives 3 and -2.5 gives -2. FInterpTo(0, 10, 0.1, 5) moves 10 ×
// (0.1 × 5) = 5. When dt × speed reaches 1, when speed is 0, or when the gap is tiny (1e-12), the
// target itself is returned. The constant versions move at most dt × speed: 1 × 2 = 2 gives 2.0.
// RInterpTo crosses ±180 the short way, so 170 to -170 meets at 180.
TEST_F(DefaultLibrary, KelvoMath)
{
    ExpectAll({
        {"KelvoMath.NormalizeAxis(190)", "-170"},
        {"KelvoMath.NormalizeAxis(-180)", "180"},
        {"KelvoMath.NormalizeAxis(180)", "180"},
        {"KelvoMath.NormalizeAxis(-190)", "170"},
        {"KelvoMath.ClampAxis(-90)", "270"},
        {"KelvoMath.ClampAxis(720)", "0"},
        {"KelvoMath.Round(2.5)", "3"},
        {"KelvoMath.Round(-2.5)", "-2"},
        {"KelvoMath.Clamp(5, 0, 3)", "3"},
        {"KelvoMath.Clamp(-5, 0, 3)", "0"},
        {"KelvoMath.FInterpTo(0, 10, 0.1, 5)", "5.0"},
        {"KelvoMath.FInterpTo(0, 10, 1, 5)", "10"},
        {"KelvoMath.FInterpTo(0, 10, 0.1, 0)", "10"},
        {"KelvoMath.FInterpTo(1, 1 + 1e-12, 0.1, 1) == 1 + 1e-12", "true"},
        {"KelvoMath.FInterpTo(1, 1 - 1e-12, 0.1, 1) == 1 - 1e-12", "true"},
        {"KelvoMath.VInterpTo(Vector(0), Vector(10, 0, 0), 0.5, 1)", "Vector(X = 5.0, Y = 0.0, Z = 0.0)"},
        {"KelvoMath.VInterpTo(Vector(0), Vector(10, 0, 0), 0.5, 0)", "Vector(X = 10, Y = 0, Z = 0)"},
        {"KelvoMath.VInterpConstantTo(Vector(0), Vector(5, 0, 0), 1, 10)", "Vector(X = 5, Y = 0, Z = 0)"},
        {"KelvoMath.VInterpConstantTo(Vector(0), Vector(5, 0, 0), 1, 2)",
         "Vector(X = 2.0, Y = 0.0, Z = 0.0)"},
        {"KelvoMath.RInterpTo(Rotator(0), Rotator(0, 90, 0), 0.5, 1)",
         "Rotator(Pitch = 0.0, Yaw = 45.0, Roll = 0.0)"},
        {"KelvoMath.RInterpTo(Rotator(0, 170, 0), Rotator(0, -170, 0), 0.5, 1):Equals(Rotator(0, 180, 0))",
         "true"},
        {"KelvoMath.RInterpConstantTo(Rotator(0), Rotator(0, 90, 0), 1, 10)",
         "Rotator(Pitch = 0, Yaw = 10, Roll = 0)"},
        {"KelvoMath.RInterpConstantTo(Rotator(0), Rotator(0, 5, 0), 1, 10)",
         "Rotator(Pitch = 0, Yaw = 5, Roll = 0)"},
        {"KelvoMath.RInterpConstantTo(Rotator(0), Rotator(0, 5, 0), 1, 0)",
         "Rotator(Pitch = 0, Yaw = 5, Roll = 0)"},
    });
    // RInterpConstantTo returns the current object itself when it already equals the target and
    // when delta time is 0.
    EXPECT_EQ(lua.Run(R"LUA(
        local r = Rotator(1, 2, 3)
        assert(rawequal(KelvoMath.RInterpConstantTo(r, r, 1, 1), r))
        assert(rawequal(KelvoMath.RInterpConstantTo(r, Rotator(0), 0, 1), r))
    )LUA"),
              "");
}

// The old name logs one warning and forwards the call, but it forwards only some functions: Round
// and Clamp are nil through it.
TEST_F(DefaultLibrary, KelvoMathLibraryWarnsThenForwards)
{
    EXPECT_EQ(lua.Eval("KelvoMathLibrary.NormalizeAxis(190)"), "-170");
    EXPECT_EQ(lua.Eval("__log_text()"),
              "Warning: KelvoMathLibrary has been replaced with KelvoMath! Please update your code!");
    EXPECT_EQ(lua.Eval("KelvoMathLibrary.Round"), "nil");
    EXPECT_EQ(lua.Eval("KelvoMathLibrary.Clamp"), "nil");
}

// IsA compares against the class table. Dump starts tables with a newline, indents four spaces per
// level and quotes string keys and values. It sorts keys with numbers before strings. FormatString
// replaces {n} with argument n and stops at the first nil, so 'c' is never put in.
TEST_F(DefaultLibrary, KelvoUtils)
{
    ExpectAll({
        {"KelvoUtils.IsA(Vector(), Vector)", "true"},
        {"KelvoUtils.IsA(Vector(), Rotator)", "false"},
        {"KelvoUtils.Dump({ b = 1, a = 'x' })", "\n{\n    \"a\" = \"x\",\n    \"b\" = 1,\n}"},
        {"KelvoUtils.Dump({ 10, 20, n = { Vector(1) } })",
         "\n{\n    1 = 10,\n    2 = 20,\n    \"n\" = {\n        1 = Vector(X = 1, Y = 1, Z = 1),\n    },\n}"},
        {"KelvoUtils.Dump('s')", "\"s\""},
        {"KelvoUtils.Dump(5)", "5"},
        // Mixed key types sort (numbers first) instead of failing.
        {"KelvoUtils.Dump({ [10] = 1, [9] = 2, ['5a'] = 3, ['!'] = 4 })",
         "\n{\n    9 = 2,\n    10 = 1,\n    \"!\" = 4,\n    \"5a\" = 3,\n}"},
        {"KelvoUtils.FormatString('{1} and {2} and {1}', 'a', 3)", "a and 3 and a"},
        {"KelvoUtils.FormatString('{1} {2} {3}', 'a', nil, 'c')", "a {2} {3}"},
        {"KelvoUtils.FormatString()", ""},
    });
    // A table holding itself is written once, then with tostring.
    EXPECT_EQ(lua.Run(R"LUA(
        local t = {}
        t.self = t
        local text = KelvoUtils.Dump(t)
        assert(text == "\n{\n    \"self\" = " .. tostring(t) .. ",\n}", text)
    )LUA"),
              "");
    // Benchmark calls the function the given number of times, passing the last argument each time:
    // three calls with step 1 give 3. It then logs one Scripting line with the name, the count and
    // the whole milliseconds taken.
    EXPECT_EQ(lua.Run(R"LUA(
        local calls = 0
        KelvoUtils.Benchmark("count", 3, function(step) calls = calls + step end, 1)
        assert(calls == 3, calls)
        local line = __log[#__log]
        assert(line.level == "Scripting" and line.text:match("^Benchmark 'count' %(x3%) took %d+ms%.$"), line.text)
    )LUA"),
              "");
}

// print joins its arguments with tabs and does no formatting, so % signs and nil arguments pass
// through as text. Each call adds one Scripting entry to __log.
TEST_F(DefaultLibrary, PrintJoinsWithTabsAndKeepsPercent)
{
    const struct
    {
        const char* call;
        const char* logged;
    } cases[] = {
        // Tabs between the values and none after the last.
        {"print('a', 1, nil)", "a\t1\tnil"},
        {"print('50% done %s %d')", "50% done %s %d"},
        {"print()", ""},
        {"print(true, 1.5, Vector(1))", "true\t1.5\tVector(X = 1, Y = 1, Z = 1)"},
        {"print(nil)", "nil"},
        {"print('a', nil, '')", "a\tnil\t"},
    };
    // Each case reads the newest __log entry right after its own print, so the cases cannot see
    // each other's output.
    for (const auto& c : cases)
    {
        ASSERT_EQ(lua.Run(c.call), "") << c.call;
        EXPECT_EQ(lua.Eval("__log[#__log].level"), "Scripting") << c.call;
        EXPECT_EQ(lua.Eval("__log[#__log].text"), c.logged) << c.call;
    }
    // print returns no values at all, not even nil.
    EXPECT_EQ(lua.Eval("select('#', print('x'))"), "0");
}
} // namespace
