// Trigger overlap detection: the volume tests, the per-trigger overlap sets and event queues, the
// pass the trigger thread runs every 100 ms, and the hand-over of what it finds to the main thread.
//
// The trigger thread never reads entity objects (the main thread moves them without a lock): the
// main thread publishes, once per tick, a plain copy of every trigger's volume and every actor's
// location, and the pass works on that copy. It queues only {begin/end, actor id} per trigger id;
// the trigger's tick resolves the ids on the main thread, so an event whose trigger or actor is
// gone by then is skipped.
#pragma once

#include "entities/EntityTypes.h"

#include <cstddef>
#include <cstdint>
#include <deque>
#include <mutex>
#include <optional>
#include <unordered_map>
#include <unordered_set>
#include <vector>

class KelvoActor;

namespace kelvo::entities
{
// The two shapes a trigger can have; any other type never overlaps anything.
inline constexpr uint8_t kTriggerSphere = 0;
inline constexpr uint8_t kTriggerBox = 1;

// A trigger's volume as the test reads it: the sphere's radius is Extent.X; the box's half sizes
// are Extent's components along the box's own axes, turned by Rotation about Location.
struct TriggerVolume
{
    uint32_t Id = 0;
    uint8_t Type = kTriggerSphere;
    Vector Extent;
    Vector Location;
    Rotator Rotation;
};

// The test of one volume with its rotation worked out once (a pass tests it against every actor).
class VolumeTest
{
  public:
    explicit VolumeTest(const TriggerVolume& volume);
    // Bounds are inclusive on every side.
    bool Contains(float x, float y, float z) const;
    // inside[i] := testable[i] and the point (xs[i], ys[i], zs[i]) is inside, for n points.
    void TestAll(const float* xs, const float* ys, const float* zs, const uint8_t* testable, uint8_t* inside,
                 std::size_t n) const;
    bool TestsAnything() const { return m_Type == kTriggerSphere || m_Type == kTriggerBox; }

  private:
    uint8_t m_Type;
    Vector m_Center;
    Vector m_Extent;
    float m_M[3][3] = {};
};

// Actor locations in columns, so a pass over one trigger is a tight loop over floats.
struct ActorPoints
{
    std::vector<uint32_t> Ids;
    std::vector<float> X, Y, Z;
    // 0 for actors that are registered but not tested (not initialised, or being destroyed):
    // they keep whatever overlap state they had.
    std::vector<uint8_t> Testable;

    void Add(uint32_t id, const Vector& location, bool testable);
    std::size_t Size() const { return Ids.size(); }
    void Clear();
    // Removes one actor (a no-op when absent).
    void Remove(uint32_t id);
};

struct OverlapEvent
{
    bool Begin = false;
    uint32_t ActorId = 0;
    bool operator==(const OverlapEvent&) const = default;
};

// The overlap state of every trigger, guarded by one lock. Nothing here calls scripts: the main
// thread fires the events after the lock is released, so handlers may spawn, destroy and hand
// authority freely.
class TriggerOverlaps
{
  public:
    // Main thread: the world the next pass tests. Triggers seen for the first time get an empty
    // overlap set; triggers not in the list keep theirs until ForgetTrigger.
    void Publish(std::vector<TriggerVolume> triggers, ActorPoints actors);
    // Trigger thread: tests every published trigger against every other published actor and
    // queues what changed. Ids of actors no longer published leave the sets without an event.
    void RunPass();
    // Main thread: tests one trigger against the given actors at once and returns what changed,
    // in test order, without queueing it. Ids of actors not in the list stay where they are.
    std::vector<OverlapEvent> CheckNow(const TriggerVolume& volume, const ActorPoints& actors);
    // The oldest queued event of a trigger.
    std::optional<OverlapEvent> PopEvent(uint32_t triggerId);
    // A trigger that ends: its set, its queue and its published volume go.
    void ForgetTrigger(uint32_t triggerId);
    // An actor that ends: it leaves every set and the published world (queued events about it
    // stay and are skipped at delivery).
    void ForgetActor(uint32_t actorId);

    // For tests and the benchmark.
    bool IsOverlapping(uint32_t triggerId, uint32_t actorId) const;
    std::size_t QueuedEvents(uint32_t triggerId) const;
    void Reset();

  private:
    struct State
    {
        std::unordered_set<uint32_t> Inside;
        std::deque<OverlapEvent> Queue;
    };
    // One trigger against the actors: entries (begin) for actors found inside and not in the set,
    // then (end) for set members that are tested and found outside. With eraseVanished, set
    // members absent from the actors leave silently.
    void Collect(const TriggerVolume& volume, const ActorPoints& actors,
                 const std::unordered_map<uint32_t, std::size_t>& index, State& state, bool eraseVanished,
                 std::vector<OverlapEvent>& out);

    mutable std::mutex m_Mutex;
    std::unordered_map<uint32_t, State> m_States;
    std::vector<TriggerVolume> m_Triggers;
    ActorPoints m_Actors;
    std::vector<uint8_t> m_InsideScratch;
    std::vector<OverlapEvent> m_EventScratch;
};

// The process-wide overlap state.
TriggerOverlaps& GetTriggerOverlaps();

// Main thread: the location of every registered actor, read under the actors lock.
ActorPoints CollectActorPoints();
// Main thread, once per entity tick: publishes the volumes of the live triggers and the
// locations of the actors (from the triggers and actors registries).
void PublishOverlapWorld();
// The pass of the trigger thread over the last published world.
void CheckTriggerOverlaps();
// Main thread, from an actor's destruction: the actor leaves every trigger it is inside, and each
// trigger whose script has seen it enter hears "EndOverlap" now, while the actor still exists.
void EndOverlapsOfLeavingActor(KelvoActor& actor);
} // namespace kelvo::entities
