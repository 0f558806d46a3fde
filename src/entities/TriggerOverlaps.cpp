// Trigger overlap detection: volume tests, overlap sets and queues, the trigger thread's pass and
// the main thread's publishing of the world it tests.
#include "entities/TriggerOverlaps.h"

#include "entities/EntityHooks.h"
#include "entities/EntityRegistry.h"
#include "entities/KelvoClasses.h"
#include "network/Profiler.h"

#include <algorithm>
#include <cmath>

namespace kelvo::entities
{
// ---- volume tests ----

VolumeTest::VolumeTest(const TriggerVolume& volume)
    : m_Type(volume.Type), m_Center(volume.Location), m_Extent(volume.Extent)
{
    if (m_Type != kTriggerBox) return;
    // The angles in single precision with this value of pi: clients test with the same numbers,
    // so an actor on a face is inside on both sides. The yaw turns the other way round.
    constexpr float kPi = 3.141592f;
    const float p = volume.Rotation.Pitch * kPi / 180.0f;
    const float y = -(volume.Rotation.Yaw * kPi / 180.0f);
    const float r = volume.Rotation.Roll * kPi / 180.0f;
    const float cp = std::cos(p), sp = std::sin(p), cy = std::cos(y), sy = std::sin(y), cr = std::cos(r),
                sr = std::sin(r);
    // Rows give the local X, Y and Z; columns multiply d.X, d.Y and d.Z.
    m_M[0][0] = cp * cy;
    m_M[0][1] = sp * cy * sr - cr * sy;
    m_M[0][2] = sp * cy * cr + sr * sy;
    m_M[1][0] = cp * sy;
    m_M[1][1] = sp * sy * sr + cr * cy;
    m_M[1][2] = sp * sy * cr - sr * cy;
    m_M[2][0] = -sp;
    m_M[2][1] = sr * cp;
    m_M[2][2] = cr * cp;
}

bool VolumeTest::Contains(float x, float y, float z) const
{
    const uint8_t testable = 1;
    uint8_t inside = 0;
    TestAll(&x, &y, &z, &testable, &inside, 1);
    return inside != 0;
}

// Branch-free loops over the columns (the compiler vectorises them): a pass makes one test per
// trigger and actor.
void VolumeTest::TestAll(const float* __restrict xs, const float* __restrict ys, const float* __restrict zs,
                         const uint8_t* __restrict testable, uint8_t* __restrict inside, std::size_t n) const
{
    const float cx = m_Center.X, cy = m_Center.Y, cz = m_Center.Z;
    if (m_Type == kTriggerSphere)
    {
        // Squared distances against the squared radius (no root to take); a negative radius holds
        // nothing.
        const float radius = m_Extent.X;
        const float limit = radius < 0.0f ? -1.0f : radius * radius;
        for (std::size_t i = 0; i < n; ++i)
        {
            const float dx = xs[i] - cx, dy = ys[i] - cy, dz = zs[i] - cz;
            inside[i] = testable[i] & static_cast<uint8_t>(dx * dx + dy * dy + dz * dz <= limit);
        }
        return;
    }
    if (m_Type != kTriggerBox)
    {
        for (std::size_t i = 0; i < n; ++i)
            inside[i] = 0;
        return;
    }
    const float m00 = m_M[0][0], m01 = m_M[0][1], m02 = m_M[0][2];
    const float m10 = m_M[1][0], m11 = m_M[1][1], m12 = m_M[1][2];
    const float m20 = m_M[2][0], m21 = m_M[2][1], m22 = m_M[2][2];
    const float loX = cx - m_Extent.X, hiX = cx + m_Extent.X, loY = cy - m_Extent.Y, hiY = cy + m_Extent.Y,
                loZ = cz - m_Extent.Z, hiZ = cz + m_Extent.Z;
    for (std::size_t i = 0; i < n; ++i)
    {
        const float dx = xs[i] - cx, dy = ys[i] - cy, dz = zs[i] - cz;
        // The point in the box's frame, moved back to the centre, against the faces.
        const float lx = m01 * dy + m00 * dx + m02 * dz + cx;
        const float ly = m11 * dy + m10 * dx + m12 * dz + cy;
        const float lz = m21 * dy + m20 * dx + m22 * dz + cz;
        const bool in = (loX <= lx) & (lx <= hiX) & (loY <= ly) & (ly <= hiY) & (loZ <= lz) & (lz <= hiZ);
        inside[i] = testable[i] & static_cast<uint8_t>(in);
    }
}

// ---- actor columns ----

void ActorPoints::Add(uint32_t id, const Vector& location, bool testable)
{
    Ids.push_back(id);
    X.push_back(location.X);
    Y.push_back(location.Y);
    Z.push_back(location.Z);
    Testable.push_back(testable ? 1 : 0);
}

void ActorPoints::Clear()
{
    Ids.clear();
    X.clear();
    Y.clear();
    Z.clear();
    Testable.clear();
}

void ActorPoints::Remove(uint32_t id)
{
    const auto it = std::find(Ids.begin(), Ids.end(), id);
    if (it == Ids.end()) return;
    const auto i = static_cast<std::size_t>(it - Ids.begin());
    // Swap with the last entry: the order of actors means nothing to the test.
    const std::size_t last = Ids.size() - 1;
    Ids[i] = Ids[last];
    X[i] = X[last];
    Y[i] = Y[last];
    Z[i] = Z[last];
    Testable[i] = Testable[last];
    Ids.pop_back();
    X.pop_back();
    Y.pop_back();
    Z.pop_back();
    Testable.pop_back();
}

// ---- overlap state ----

namespace
{
void IndexActors(const ActorPoints& actors, std::unordered_map<uint32_t, std::size_t>& index)
{
    index.clear();
    index.reserve(actors.Size());
    for (std::size_t i = 0; i < actors.Size(); ++i)
        index.emplace(actors.Ids[i], i);
}
} // namespace

void TriggerOverlaps::Collect(const TriggerVolume& volume, const ActorPoints& actors,
                              const std::unordered_map<uint32_t, std::size_t>& index, State& state,
                              bool eraseVanished, std::vector<OverlapEvent>& out)
{
    const VolumeTest test(volume);
    const std::size_t n = actors.Size();
    m_InsideScratch.assign(n, 0);
    if (test.TestsAnything())
    {
        uint8_t* inside = m_InsideScratch.data();
        test.TestAll(actors.X.data(), actors.Y.data(), actors.Z.data(), actors.Testable.data(), inside, n);
        for (std::size_t i = 0; i < n; ++i)
        {
            // A trigger never overlaps itself (another trigger is an actor like any other).
            if (inside[i] == 0 || actors.Ids[i] == volume.Id) continue;
            if (state.Inside.insert(actors.Ids[i]).second) out.push_back({true, actors.Ids[i]});
        }
    }
    else if (!eraseVanished)
        return; // a volume of no known shape leaves the set as it is
    for (auto it = state.Inside.begin(); it != state.Inside.end();)
    {
        const auto found = index.find(*it);
        if (found == index.end())
        {
            it = eraseVanished ? state.Inside.erase(it) : std::next(it);
            continue;
        }
        const std::size_t i = found->second;
        if (test.TestsAnything() && actors.Testable[i] != 0 && m_InsideScratch[i] == 0)
        {
            out.push_back({false, *it});
            it = state.Inside.erase(it);
            continue;
        }
        ++it;
    }
}

void TriggerOverlaps::Publish(std::vector<TriggerVolume> triggers, ActorPoints actors)
{
    std::lock_guard<std::mutex> lock(m_Mutex);
    m_Triggers = std::move(triggers);
    m_Actors = std::move(actors);
    for (const TriggerVolume& t : m_Triggers)
        m_States.try_emplace(t.Id);
}

void TriggerOverlaps::RunPass()
{
    std::lock_guard<std::mutex> lock(m_Mutex);
    static thread_local std::unordered_map<uint32_t, std::size_t> index;
    IndexActors(m_Actors, index);
    for (const TriggerVolume& volume : m_Triggers)
    {
        const auto state = m_States.find(volume.Id);
        if (state == m_States.end()) continue;
        m_EventScratch.clear();
        Collect(volume, m_Actors, index, state->second, true, m_EventScratch);
        state->second.Queue.insert(state->second.Queue.end(), m_EventScratch.begin(), m_EventScratch.end());
    }
}

std::vector<OverlapEvent> TriggerOverlaps::CheckNow(const TriggerVolume& volume, const ActorPoints& actors)
{
    std::unordered_map<uint32_t, std::size_t> index;
    IndexActors(actors, index);
    std::vector<OverlapEvent> out;
    std::lock_guard<std::mutex> lock(m_Mutex);
    Collect(volume, actors, index, m_States[volume.Id], false, out);
    return out;
}

std::optional<OverlapEvent> TriggerOverlaps::PopEvent(uint32_t triggerId)
{
    std::lock_guard<std::mutex> lock(m_Mutex);
    const auto state = m_States.find(triggerId);
    if (state == m_States.end() || state->second.Queue.empty()) return std::nullopt;
    const OverlapEvent event = state->second.Queue.front();
    state->second.Queue.pop_front();
    return event;
}

void TriggerOverlaps::ForgetTrigger(uint32_t triggerId)
{
    std::lock_guard<std::mutex> lock(m_Mutex);
    m_States.erase(triggerId);
    std::erase_if(m_Triggers, [triggerId](const TriggerVolume& t) { return t.Id == triggerId; });
}

void TriggerOverlaps::ForgetActor(uint32_t actorId)
{
    std::lock_guard<std::mutex> lock(m_Mutex);
    for (auto& [id, state] : m_States)
        state.Inside.erase(actorId);
    m_Actors.Remove(actorId);
}

bool TriggerOverlaps::IsOverlapping(uint32_t triggerId, uint32_t actorId) const
{
    std::lock_guard<std::mutex> lock(m_Mutex);
    const auto state = m_States.find(triggerId);
    return state != m_States.end() && state->second.Inside.count(actorId) != 0;
}

std::size_t TriggerOverlaps::QueuedEvents(uint32_t triggerId) const
{
    std::lock_guard<std::mutex> lock(m_Mutex);
    const auto state = m_States.find(triggerId);
    return state == m_States.end() ? 0 : state->second.Queue.size();
}

void TriggerOverlaps::Reset()
{
    std::lock_guard<std::mutex> lock(m_Mutex);
    m_States.clear();
    m_Triggers.clear();
    m_Actors.Clear();
}

TriggerOverlaps& GetTriggerOverlaps()
{
    static TriggerOverlaps overlaps;
    return overlaps;
}

// ---- the main thread's side ----

void PublishOverlapWorld()
{
    std::vector<TriggerVolume> volumes;
    {
        std::lock_guard<std::recursive_mutex> lock(g_TriggersMutex);
        volumes.reserve(g_Triggers.size());
        for (const auto& [id, trigger] : g_Triggers)
            if (trigger->IsInitialised() && !trigger->IsBeingDestroyed()) volumes.push_back(trigger->GetVolume());
    }
    ActorPoints points;
    // Without triggers the pass has nothing to do: the actors are not copied.
    if (!volumes.empty()) points = CollectActorPoints();
    GetTriggerOverlaps().Publish(std::move(volumes), std::move(points));
}

ActorPoints CollectActorPoints()
{
    std::lock_guard<std::recursive_mutex> lock(g_ActorsMutex);
    ActorPoints points;
    points.Ids.reserve(g_Actors.size());
    for (const auto& [id, actor] : g_Actors)
        points.Add(id, actor->GetLocation(), actor->IsInitialised() && !actor->IsBeingDestroyed());
    return points;
}

void CheckTriggerOverlaps()
{
    ScopedProfiler scope("Trigger Overlap Checks");
    GetTriggerOverlaps().RunPass();
}

void EndOverlapsOfLeavingActor(KelvoActor& actor)
{
    const uint32_t actorId = actor.GetId();
    GetTriggerOverlaps().ForgetActor(actorId);
    if (GetEntityHooks().IsStopping()) return;
    std::vector<uint32_t> seenBy;
    {
        std::lock_guard<std::recursive_mutex> lock(g_TriggersMutex);
        for (const auto& [id, trigger] : g_Triggers)
            if (trigger->HasReportedInside(actorId)) seenBy.push_back(id);
    }
    // Handlers may destroy triggers: each one is looked up again before its event.
    for (uint32_t triggerId : seenBy)
    {
        auto* trigger = dynamic_cast<KelvoTrigger*>(FindEntityByNetworkId(triggerId));
        if (trigger != nullptr && !trigger->IsBeingDestroyed()) trigger->ReportLeavingActor(actor);
    }
}
} // namespace kelvo::entities
