// Plain value types shared by entities, scripts, the network and TOML files.
#pragma once

#include <string>
#include <type_traits>

namespace kelvo::structs
{
struct Quat;

struct Vector
{
    float X = 0, Y = 0, Z = 0;
    bool operator==(const Vector&) const = default;
};

struct Rotator
{
    float Pitch = 0, Yaw = 0, Roll = 0;
    bool operator==(const Rotator&) const = default;

    // Expresses v in the frame of the rotator r.
    static Vector RotateVector(const Vector& v, const Rotator& r);
    static Quat Quaternion(const Rotator& r);
};

struct Color
{
    float R = 0, G = 0, B = 0, A = 0;
    bool operator==(const Color&) const = default;
};

struct Vector2D
{
    float X = 0, Y = 0;
    bool operator==(const Vector2D&) const = default;
};

struct Quat
{
    float X = 0, Y = 0, Z = 0, W = 0;
    bool operator==(const Quat&) const = default;

    static struct kelvo::structs::Rotator Rotator(const Quat& q);
};

// Text forms: "Vector(%f, %f, %f)", "Rotator(%f, %f, %f)", "Color(%f, %f, %f, %f)", "Vector2D(%f, %f)".
std::string ToString(const Vector& v);
std::string ToString(const Rotator& r);
std::string ToString(const Color& c);
std::string ToString(const Vector2D& v);

// The network and the construction records copy these as raw images.
static_assert(sizeof(Vector) == 12 && std::is_trivially_copyable_v<Vector>);
static_assert(sizeof(Rotator) == 12 && std::is_trivially_copyable_v<Rotator>);
static_assert(sizeof(Color) == 16 && std::is_trivially_copyable_v<Color>);
static_assert(sizeof(Vector2D) == 8 && std::is_trivially_copyable_v<Vector2D>);
static_assert(sizeof(Quat) == 16 && std::is_trivially_copyable_v<Quat>);
} // namespace kelvo::structs
