// The value types' layout, text forms and the rotation maths.
#include "foundation/Structs.h"

#include <gtest/gtest.h>

using kelvo::structs::Quat;
using kelvo::structs::Rotator;
using kelvo::structs::Vector;

namespace
{
// Absolute tolerance per component that both ExpectNear overloads use when the caller passes none;
// the RotateVector rows pass the looser 1e-3 instead.
constexpr float kTolerance = 1e-4f;

// Compares each axis on its own instead of using operator==, so float rounding from the
// trigonometry does not fail a row, and a failure names the axis that is off.
void ExpectNear(const Vector& a, const Vector& b, float tolerance = kTolerance)
{
    EXPECT_NEAR(a.X, b.X, tolerance);
    EXPECT_NEAR(a.Y, b.Y, tolerance);
    EXPECT_NEAR(a.Z, b.Z, tolerance);
}

// Components are compared as they are, so q and -q count as different here even though they are
// the same rotation; the -350 case below negates by hand for this reason.
void ExpectNear(const Quat& a, const Quat& b, float tolerance = kTolerance)
{
    EXPECT_NEAR(a.X, b.X, tolerance);
    EXPECT_NEAR(a.Y, b.Y, tolerance);
    EXPECT_NEAR(a.Z, b.Z, tolerance);
    EXPECT_NEAR(a.W, b.W, tolerance);
}
} // namespace

TEST(Structs, DefaultsAreZeroAndTextForms)
{
    // A value-initialised Vector must equal the all-zero vector, which needs both zero member
    // defaults and an operator== on Vector.
    EXPECT_EQ(Vector{}, (Vector{0, 0, 0}));
    // Each component is printed with six decimals, as printf's %f prints it, after the type's
    // name.
    EXPECT_EQ(ToString(Vector{1, 2, 3}), "Vector(1.000000, 2.000000, 3.000000)");
    EXPECT_EQ(ToString(Rotator{-90, 0.5f, 180}), "Rotator(-90.000000, 0.500000, 180.000000)");
    EXPECT_EQ(ToString(kelvo::structs::Color{1, 0, 0.25f, 1}),
              "Color(1.000000, 0.000000, 0.250000, 1.000000)");
    EXPECT_EQ(ToString(kelvo::structs::Vector2D{1, 2}), "Vector2D(1.000000, 2.000000)");
}

TEST(Structs, RotateVector)
{
    // One row of the table: the input vector, the rotation applied to it and the vector expected
    // back.
    struct Case
    {
        Vector v;
        Rotator r;
        Vector expected;
    };
    const Case cases[] = {
        {{1, 0, 0}, {0, 90, 0}, {0, -1, 0}}, // the frame turned by 90 degrees of yaw
        {{0, 1, 0}, {0, 90, 0}, {1, 0, 0}},
        {{1, 2, 3}, {0, 0, 0}, {1, 2, 3}},   // the zero rotator changes nothing
        {{1, 0, 0}, {90, 0, 0}, {0, 0, -1}}, // pitch up: forward becomes down in that frame
        {{0, 0, 1}, {90, 0, 0}, {1, 0, 0}},
        {{0, 1, 0}, {0, 0, 90}, {0, 0, 1}}, // roll turns the right axis into up
    };
    for (const Case& c : cases)
    {
        // Labels any failure with the rotator's text, so the failing row can be told apart in the
        // output.
        SCOPED_TRACE(ToString(c.r));
        // Uses 1e-3 instead of kTolerance, leaving room for the residue that float sines and
        // cosines of 90 degrees leave.
        ExpectNear(Rotator::RotateVector(c.v, c.r), c.expected, 1e-3f);
    }
}

TEST(Structs, QuaternionFromRotator)
{
    // The zero rotator must give the identity quaternion, with W = 1 and no axis part.
    ExpectNear(Rotator::Quaternion({0, 0, 0}), {0, 0, 0, 1});
    // 90 degrees of yaw is a half angle of 45 degrees about Z, and sin 45 = cos 45 ≈ 0.7071068, so
    // that value lands in both Z and W.
    ExpectNear(Rotator::Quaternion({0, 90, 0}), {0, 0, 0.7071068f, 0.7071068f});
    // Angles are taken modulo 360 first.
    ExpectNear(Rotator::Quaternion({0, 370, 0}), Rotator::Quaternion({0, 10, 0}));
    // The wrap applies to pitch as well: 370 must act like 10 while roll is unchanged.
    ExpectNear(Rotator::Quaternion({370, 0, 10}), Rotator::Quaternion({10, 0, 10}));
    // -350 keeps its sign through fmodf: the same rotation, as the negated quaternion.
    Quat a = Rotator::Quaternion({0, -350, 0});
    // Worked example: fmodf(-350, 360) stays -350, a half angle of -175 degrees, with sin(-175°) =
    // -sin 5° and cos(-175°) = -cos 5°. That is exactly the negation of the quaternion for 10
    // degrees, whose half angle is 5.
    Quat b = Rotator::Quaternion({0, 10, 0});
    ExpectNear(a, {-b.X, -b.Y, -b.Z, -b.W});
}

TEST(Structs, QuaternionRoundTrip)
{
    // Pitch stays inside ±89 so that the gimbal-lock cases are left to the next test; yaw and roll
    // stay inside ±180, so the angles that come back can equal the inputs.
    for (float pitch : {-89.0f, -45.0f, 0.0f, 30.0f, 89.0f})
        for (float yaw : {-179.0f, -90.0f, 0.0f, 45.0f, 179.0f})
            for (float roll : {-170.0f, -30.0f, 0.0f, 60.0f, 170.0f})
            {
                Rotator r{pitch, yaw, roll};
                // Rotator to quaternion and back must give the same three angles.
                Rotator back = Quat::Rotator(Rotator::Quaternion(r));
                SCOPED_TRACE(ToString(r));
                // Each angle may drift by up to 0.05 degrees over the two conversions.
                EXPECT_NEAR(back.Pitch, pitch, 0.05f);
                EXPECT_NEAR(back.Yaw, yaw, 0.05f);
                EXPECT_NEAR(back.Roll, roll, 0.05f);
            }
}

TEST(Structs, QuaternionSingularBranches)
{
    // A pitch of exactly 90 is the gimbal-lock case.
    Quat up = Rotator::Quaternion({90, 0, 0});
    // X*Z - Y*W is 0.5 at a pitch of 90; requiring more than 0.4999995 makes sure the conversion
    // back meets the singular case that the test is named for.
    EXPECT_GT(up.X * up.Z - up.Y * up.W, 0.4999995f);
    Rotator back = Quat::Rotator(up);
    // Exact equality: the singular case must give back 90 itself, not a value close to it.
    EXPECT_EQ(back.Pitch, 90.0f);
    EXPECT_NEAR(back.Yaw, 0.0f, 1e-3f);
    EXPECT_NEAR(back.Roll, 0.0f, 1e-3f);

    // At -90 pitch, yaw and roll cannot be told apart, so only the range of the roll is checked,
    // not its value.
    Rotator down = Quat::Rotator(Rotator::Quaternion({-90, 30, 0}));
    EXPECT_EQ(down.Pitch, -90.0f);
    EXPECT_GE(down.Roll, -180.0f);
    EXPECT_LE(down.Roll, 180.0f);
}
