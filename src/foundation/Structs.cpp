// Rotation maths of the value types, in single precision as the attachment code on clients computes it.
#include "foundation/Structs.h"

#include <cmath>
#include <cstdio>

namespace kelvo::structs
{
// Converts the angles to radians and takes each one's sine and cosine; each output axis is one row
// of the rotation matrix dotted with v. A zero rotator gives every sine 0 and every cosine 1, so v
// comes back unchanged. With pitch 90 alone, SP is about 1 and CP about 0, so (1, 0, 0) becomes
// about (0, 0, -1).
Vector Rotator::RotateVector(const Vector& v, const Rotator& r)
{
    // Multiply, then divide: the same rounding as the clients' copy of this formula.
    const float pitch = r.Pitch * 3.141592f / 180.0f;
    const float yaw = r.Yaw * 3.141592f / 180.0f;
    const float roll = r.Roll * 3.141592f / 180.0f;
    const float SP = sinf(pitch), CP = cosf(pitch);
    const float SY = sinf(yaw), CY = cosf(yaw);
    const float SR = sinf(roll), CR = cosf(roll);

    Vector out;
    out.X = CY * CP * v.X + SY * CP * v.Y + SP * v.Z;
    out.Y = (SR * SP * CY - CR * SY) * v.X + (SR * SP * SY + CR * CY) * v.Y - SR * CP * v.Z;
    out.Z = -(CR * SP * CY + SR * SY) * v.X + (SR * CY - CR * SP * SY) * v.Y + CR * CP * v.Z;
    return out;
}

// Each angle is wrapped by fmodf into (-360, 360) and halved before the half-angle terms are
// combined. A zero rotator gives q = (0, 0, 0, 1), and a yaw of 720 wraps to 0 and gives the same.
Quat Rotator::Quaternion(const Rotator& r)
{
    constexpr float kHalfDegreesToRadians = 0.008726644f; // pi / 360
    const float p = fmodf(r.Pitch, 360.0f) * kHalfDegreesToRadians;
    const float y = fmodf(r.Yaw, 360.0f) * kHalfDegreesToRadians;
    const float rr = fmodf(r.Roll, 360.0f) * kHalfDegreesToRadians;
    const float SP = sinf(p), CP = cosf(p);
    const float SY = sinf(y), CY = cosf(y);
    const float SR = sinf(rr), CR = cosf(rr);

    Quat q;
    q.X = CR * SP * SY - SR * CP * CY;
    q.Y = -CR * SP * CY - SR * CP * SY;
    q.Z = CR * CP * SY - SR * SP * CY;
    q.W = CR * CP * CY + SR * SP * SY;
    return q;
}

namespace
{
// Brings an angle into (-180, 180]: 270 becomes -90, and -90 goes to 270 after the +360 and back
// to -90.
float NormalizeAxis(float a)
{
    a = fmodf(a, 360.0f);
    if (a < 0.0f) a += 360.0f;
    if (a > 180.0f) a -= 360.0f;
    return a;
}
} // namespace

// test is half the sine of the pitch: Quaternion for a pitch p alone gives X = Z = 0, Y =
// -sin(p/2), W = cos(p/2), so test = sin(p/2)cos(p/2) = sin(p)/2, and asinf(2 * test) recovers p.
Rotator Quat::Rotator(const Quat& q)
{
    constexpr float D = 57.29579f; // degrees per radian
    // Near +-90 degrees of pitch the general formula loses precision; the singular branches take over
    // slightly before the exact pole (0.4999995, not 0.5).
    constexpr float kSingularity = 0.4999995f;
    const float test = q.X * q.Z - q.Y * q.W;
    const float yaw = atan2f(2.0f * (q.X * q.Y + q.W * q.Z), 1.0f - 2.0f * (q.Z * q.Z + q.Y * q.Y)) * D;

    kelvo::structs::Rotator out;
    // At the poles yaw and roll turn about one axis, so pitch is pinned to -90 and roll is what
    // remains of the combined angle once yaw is taken out.
    if (test < -kSingularity)
    {
        out.Pitch = -90.0f;
        out.Yaw = yaw;
        out.Roll = NormalizeAxis(-yaw - 2.0f * atan2f(q.X, q.W) * D);
    }
    else if (test > kSingularity)
    {
        out.Pitch = 90.0f;
        out.Yaw = yaw;
        out.Roll = NormalizeAxis(yaw - 2.0f * atan2f(q.X, q.W) * D);
    }
    else
    {
        out.Pitch = asinf(2.0f * test) * D;
        out.Yaw = yaw;
        out.Roll = atan2f(-2.0f * (q.W * q.X + q.Y * q.Z), 1.0f - 2.0f * (q.X * q.X + q.Y * q.Y)) * D;
    }
    return out;
}
namespace
{
// Measures with a null buffer, then writes into a string of that length; size() + 1 leaves room
// for the NUL at data()[size()]. A negative count yields an empty string.
template <typename... T> std::string Format(const char* format, T... values)
{
    int n = std::snprintf(nullptr, 0, format, static_cast<double>(values)...);
    std::string text(static_cast<size_t>(n > 0 ? n : 0), '\0');
    std::snprintf(text.data(), text.size() + 1, format, static_cast<double>(values)...);
    return text;
}
} // namespace

std::string ToString(const Vector& v)
{
    return Format("Vector(%f, %f, %f)", v.X, v.Y, v.Z);
}

std::string ToString(const Rotator& r)
{
    return Format("Rotator(%f, %f, %f)", r.Pitch, r.Yaw, r.Roll);
}

std::string ToString(const Color& c)
{
    return Format("Color(%f, %f, %f, %f)", c.R, c.G, c.B, c.A);
}

std::string ToString(const Vector2D& v)
{
    return Format("Vector2D(%f, %f)", v.X, v.Y);
}
} // namespace kelvo::structs
