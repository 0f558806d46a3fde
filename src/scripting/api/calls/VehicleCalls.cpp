// The Vehicle's own script methods: the documented defaults of each setup filled in, then the
// vehicle's operation, which stores, relays and refuses; and the passenger queries.
#include "entities/KelvoClasses.h"
#include "foundation/Log.h"
#include "scripting/api/ScriptEntity.h"

#include <algorithm>
#include <atomic>

using kelvo::scripting::ScriptValue;

void SVehicle::SetEngineSetup(std::optional<float> a, std::optional<float> b, std::optional<float> c,
                              std::optional<float> d, std::optional<float> e)
{
    // Each trailing argument left out takes its default by position: SetEngineSetup(5000) sends
    // 5000, 1, 0.15, 2, 0.35.
    GetEntity().SetEngineSetup(a.value_or(4500.0f), b.value_or(1.0f), c.value_or(0.15f), d.value_or(2.0f),
                               e.value_or(0.35f));
}

void SVehicle::SetVehicleSetup(std::optional<float> a, std::optional<float> b, std::optional<float> c,
                               std::optional<float> d, std::optional<float> e, std::optional<float> f,
                               std::optional<float> g, std::optional<float> h, std::optional<float> i)
{
    // The same pattern holds for the nine vehicle values. A script that gives only the first two
    // gets 10, 6, 10, 12, 12, 2.5 and 5 for the rest.
    GetEntity().SetVehicleSetup(a.value_or(0.3f), b.value_or(6.0f), c.value_or(10.0f), d.value_or(6.0f),
                                e.value_or(10.0f), f.value_or(12.0f), g.value_or(12.0f), h.value_or(2.5f),
                                i.value_or(5.0f));
}

void SVehicle::SetDifferentialSetup(std::optional<int32_t> type, std::optional<float> a, std::optional<float> b,
                                    std::optional<float> c, std::optional<float> d, std::optional<float> e,
                                    std::optional<float> f)
{
    // The differential type defaults to 1 and is passed on as an integer as given.
    GetEntity().SetDifferentialSetup(type.value_or(1), a.value_or(0.45f), b.value_or(0.5f), c.value_or(0.5f),
                                     d.value_or(1.3f), e.value_or(1.3f), f.value_or(1.3f));
}

void SVehicle::SetTransmissionSetup(std::optional<bool> flag, std::optional<float> a, std::optional<float> b,
                                    std::optional<float> c, std::optional<float> d)
{
    // The flag defaults to true.
    GetEntity().SetTransmissionSetup(flag.value_or(true), a.value_or(0.5f), b.value_or(2.0f), c.value_or(4.0f),
                                     d.value_or(10.0f));
}

void SVehicle::SetSteeringWheelSetup(const Vector& location, float radius)
{
    GetEntity().SetSteeringWheelSetup(location, radius);
}

void SVehicle::SetHeadlightsSetup(const Vector& location, std::optional<Color> color)
{
    // Without a colour, the headlights get (1, 0.86, 0.5, 0).
    GetEntity().SetHeadlightsSetup(location, color.value_or(Color{1.0f, 0.86f, 0.5f, 0.0f}));
}

void SVehicle::SetTaillightsSetup(const Vector& location)
{
    GetEntity().SetTaillightsSetup(location);
}

void SVehicle::SetWheel(int32_t index, const std::string& name, std::optional<float> v1, std::optional<float> v2,
                        std::optional<float> v3, std::optional<float> v4, std::optional<float> v5,
                        std::optional<float> v6, std::optional<float> v7, std::optional<float> v8,
                        std::optional<float> v9, std::optional<float> v10, std::optional<float> v11,
                        std::optional<float> v12, std::optional<float> v13, std::optional<float> v14,
                        std::optional<float> v15, std::optional<bool> flag, std::optional<Vector> offset)
{
    // kDefaults[i] is the default of v(i+1), and values lists the optionals in the same order, so
    // the loop pairs them by index. With only v1 = 40, Parameters holds 40, 10, 70, 20 and so on.
    static constexpr float kDefaults[15] = {30.0f, 10.0f, 70.0f, 20.0f, 0.25f, 2.0f,   17.0f,  1000.0f,
                                            0.0f,  10.0f, 10.0f, 7.0f,  1.0f,  1500.0f, 3000.0f};
    const std::optional<float>* values[15] = {&v1, &v2, &v3, &v4,  &v5,  &v6,  &v7, &v8,
                                              &v9, &v10, &v11, &v12, &v13, &v14, &v15};
    KelvoVehicleWheelData wheel;
    // The name is cut to fit its field with the terminator; the rest of the field stays zero.
    std::copy_n(name.data(), std::min(name.size(), sizeof wheel.BoneName - 1), wheel.BoneName);
    // An omitted offset is the zero vector.
    wheel.Offset = offset.value_or(Vector{});
    for (int i = 0; i < 15; ++i)
        wheel.Parameters[i] = values[i]->value_or(kDefaults[i]);
    // Flags[0] defaults to true. No other flag is set here.
    wheel.Flags[0] = flag.value_or(true);
    GetEntity().SetWheel(index, wheel);
}

void SVehicle::SetDoor(int32_t index, const Vector& first, const Vector& second, const Rotator& rotation, float a,
                       float b)
{
    GetEntity().SetDoor(index, first, second, rotation, a, b);
}

void SVehicle::SetHornSound(const std::string& reference)
{
    GetEntity().SetHornSound(reference);
}

void SVehicle::Horn(bool on)
{
    GetEntity().Horn(on);
}

void SVehicle::RecreatePhysics()
{
    GetEntity().RecreatePhysics();
}

void SVehicle::SetEngineStarted(bool on)
{
    GetEntity().SetEngineStarted(on);
}

void SVehicle::SetAutoStartEngine(bool on)
{
    GetEntity().SetbAutoStartEngine(on);
}

namespace
{
// This client simulates no vehicle, so engine speed and gear stay 0: a script that asks is told once,
// so a reading of 0 is not taken for a stopped engine.
void SayNoVehicleSimulation(std::atomic<bool>& said, const char* method)
{
    // exchange returns the old value, so only the first call that finds the flag false logs.
    // Relaxed order is enough because the flag guards nothing but the log line.
    if (!said.exchange(true, std::memory_order_relaxed))
        Log(KelvoLog::Warning, "Vehicle:%s: this client simulates no vehicle physics; it reads 0 for every vehicle.",
            method);
}
} // namespace

float SVehicle::GetRPM()
{
    // Each method has one flag for the whole process, so GetRPM and GetGear each warn once,
    // whichever vehicle is asked.
    static std::atomic<bool> said{false};
    SayNoVehicleSimulation(said, "GetRPM");
    // The warning changes nothing: the entity's own value is still returned.
    return GetEntity().GetRPM();
}

int32_t SVehicle::GetGear()
{
    static std::atomic<bool> said{false};
    SayNoVehicleSimulation(said, "GetGear");
    return GetEntity().GetGear();
}

std::optional<ScriptValue> SVehicle::GetPassenger(int32_t seat)
{
    const KelvoCharacter* character = GetEntity().GetPassenger(seat);
    // The result is empty when the seat has no character or the character has no script object.
    if (character == nullptr || character->GetScriptObject().pointer == nullptr) return std::nullopt;
    return ScriptValue::Userdata(character->GetScriptObject());
}

std::vector<ScriptValue> SVehicle::GetPassengers()
{
    std::vector<ScriptValue> out;
    const auto seats = GetEntity().Passengers(); // a copy: nothing here may change it, but be safe
    // Each seat is looked up again through GetPassenger, so a seat with no usable script object is
    // left out instead of adding an empty entry. The output follows the order of Passengers().
    for (const auto& [seat, id] : seats)
        if (auto found = GetPassenger(seat)) out.push_back(*found);
    return out;
}

std::string SVehicle::GetAssetName()
{
    // The asset name is the entity's Mesh field.
    return GetEntity().Mesh;
}
