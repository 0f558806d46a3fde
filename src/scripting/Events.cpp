// Event delivery to every package: guarded calls, per-package timing and the class registry.
#include "scripting/Events.h"

#include "foundation/Globals.h"
#include "foundation/Log.h"
#include "foundation/MainActivity.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <exception>
#include <memory>
#include <unordered_map>

namespace kelvo::scripting
{
namespace
{
void DefaultLogSink(int level, const std::string& text)
{
    Log(level, "%s", text.c_str());
}

std::int64_t DefaultClock()
{
    return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

ScriptEventLogSink g_LogSink = &DefaultLogSink;
ScriptEventClock g_Clock = &DefaultClock;
int g_ProfilingOverride = -1;

std::unordered_map<std::uint64_t, std::unique_ptr<PackageClassList>>& Registry()
{
    static std::unordered_map<std::uint64_t, std::unique_ptr<PackageClassList>> registry;
    return registry;
}

// The package's share of one event, timed (the fan-outs make one only while profiling is on).
class PackageShareTimer
{
public:
    PackageShareTimer(const PackageClass& entry, const char* kindWord, std::string_view event)
        // Built before the clock starts, so the label is not part of the share.
        : label_("Package '" + entry.packageName + "' - " + kindWord + " '" + entry.cls->GetName() + "' - Event '" +
                 std::string(event) + "'"),
          start_(g_Clock())
    {
    }
    ~PackageShareTimer()
    {
        const std::int64_t end = g_Clock();
        const std::int64_t micros = (end - start_) / 1000; // whole microseconds
        const float ms = static_cast<float>(micros) / 1000.0f;
        const int level = ScriptEventTimingLevel(ms);
        if (level < 0)
            return;
        char text[64];
        std::snprintf(text, sizeof text, "%.3f", static_cast<double>(ms));
        g_LogSink(level, "Operation '" + label_ + "' took " + text + "ms.");
    }
    PackageShareTimer(const PackageShareTimer&) = delete;
    PackageShareTimer& operator=(const PackageShareTimer&) = delete;

private:
    std::string label_;
    std::int64_t start_;
};

// With many packages and caches gone cold since the last event (a server's pass in between), each
// package's call walks a chain of its own objects, one memory load after the other. Reading the
// chains ahead one link at a time across a group of packages (IClass::WarmEvent) lets the processor
// fetch the group's memory side by side; the calls then find most of it in the cache. With a few
// packages there is little to overlap and the walk is only extra work (5 packages with warm
// caches: the fan-out took a third longer with it).
constexpr std::size_t kReadAheadFromPackages = 16;
// Packages read ahead together: enough to keep many fetches under way, few enough that what the
// group brings in is still cached when its calls come.
constexpr std::size_t kReadAheadGroup = 64;
// No chain is longer than this many links (a bound on the walk, not a tuning knob).
constexpr int kReadAheadSteps = 16;

void ReadAhead(const PackageClassList& packages, std::size_t begin, std::size_t end, const EventName& name)
{
    EventReadAhead ahead[kReadAheadGroup];
    bool more[kReadAheadGroup];
    const std::size_t count = std::min(end - begin, kReadAheadGroup);
    for (std::size_t i = 0; i < count; ++i)
    {
        const PackageClass& entry = packages[begin + i];
        __builtin_prefetch(entry.cls);
        __builtin_prefetch(entry.links);
        __builtin_prefetch(static_cast<const char*>(entry.links) + 63);
        __builtin_prefetch(entry.packageName.data());
        more[i] = true;
    }
    for (int step = 0; step < kReadAheadSteps; ++step)
    {
        bool any = false;
        for (std::size_t i = 0; i < count; ++i)
            if (more[i])
            {
                more[i] = packages[begin + i].cls->WarmEvent(name, step, ahead[i]);
                any = any || more[i];
            }
        if (!any)
            break;
    }
}

// The one fan-out of both kinds: call(cls) runs one package's share. Every package is called, also
// after one has asked to cancel; the result is the AND of the shares. The list is walked by index:
// it does not change during a delivery, and if it ever did, an index stays valid where an iterator
// would not. Profiling is looked at once per event, so the untimed walk has no per-package branch
// for it and no timer to build. A group's read-ahead is over before its first call: nothing it
// found is used once a script has run.
template <class Call>
bool FanOut(const PackageClassList& packages, const EventName& name, const char* kindWord, Call call)
{
    // An event that no engine listens to costs one load, however many packages are loaded.
    if (!MayHaveEventSubscribers(name))
        return true;
    const bool profiling = ScriptEventProfilingEnabled();
    bool result = true;
    // Calls the packages from `next` until `end` or the list's end, whichever comes first, and
    // gives the index after the last one called. The index and the shares' AND stay local to the
    // loop, so that the calls do not make the loop keep them in memory.
    const auto callUntil = [&packages, &name, kindWord, profiling, &call, &result](std::size_t next,
                                                                                   std::size_t end) {
        bool all = true;
        if (!profiling) [[likely]]
            for (; next < end && next < packages.size(); ++next)
            {
                const PackageClass& entry = packages[next];
                ScopedMainActivity activity(entry.packageName, name.Text());
                all = call(*entry.cls) && all;
            }
        else
            for (; next < end && next < packages.size(); ++next)
            {
                const PackageClass& entry = packages[next];
                ScopedMainActivity activity(entry.packageName, name.Text());
                PackageShareTimer timer(entry, kindWord, name.Text());
                all = call(*entry.cls) && all;
            }
        result = all && result;
        return next;
    };
    if (packages.size() < kReadAheadFromPackages)
    {
        callUntil(0, std::size_t(-1));
        return result;
    }
    // Groups of equal size, so the last one is not left with too few packages to overlap. The
    // last group runs to the list's end, wherever that is by then.
    const std::size_t total = packages.size();
    const std::size_t groups = (total + kReadAheadGroup - 1) / kReadAheadGroup;
    for (std::size_t g = 0, next = 0; g < groups; ++g)
    {
        const std::size_t end = g + 1 == groups ? std::size_t(-1) : total * (g + 1) / groups;
        if (next < packages.size())
            ReadAhead(packages, next, std::min(end, packages.size()), name);
        next = callUntil(next, end);
    }
    return result;
}

bool IsServiceClass(std::uint64_t typeId)
{
    return typeId == type_hash<SPackage>() || typeId == type_hash<SHTTP>() || typeId == type_hash<STimer>();
}
} // namespace

void SetScriptEventLogSink(ScriptEventLogSink sink)
{
    g_LogSink = sink ? sink : &DefaultLogSink;
}

void SetScriptEventClock(ScriptEventClock clock)
{
    g_Clock = clock ? clock : &DefaultClock;
}

void SetScriptEventProfilingOverride(int mode)
{
    g_ProfilingOverride = mode;
}

bool ScriptEventProfilingEnabled()
{
    if (g_ProfilingOverride >= 0)
        return g_ProfilingOverride == 1;
    return g_Profiling.load(std::memory_order_relaxed);
}

int ScriptEventTimingLevel(float ms)
{
    if (!(ms > 0.2f))
        return -1;
    return ms >= 1.0f ? KelvoLog::Warning : KelvoLog::Debug;
}

// ---- ClassesByPackage ----

PackageClassList& ClassesByPackage::ForType(std::uint64_t typeId)
{
    auto& slot = Registry()[typeId];
    if (!slot)
        slot = std::make_unique<PackageClassList>();
    return *slot;
}

void ClassesByPackage::Add(const void* package, const std::string& packageName, IClass* cls)
{
    if (cls == nullptr)
        return;
    ForType(cls->GetTypeHash()).push_back(PackageClass{package, packageName, cls, cls->EventLinks()});
}

void ClassesByPackage::AddPackage(const void* package, const std::string& packageName, Namespace& root)
{
    for (auto& cls : root.classes)
        if (!IsServiceClass(cls->GetTypeHash()))
            Add(package, packageName, cls.get());
}

void ClassesByPackage::RemovePackage(const void* package)
{
    for (auto& [id, list] : Registry())
        std::erase_if(*list, [package](const PackageClass& e) { return e.package == package; });
}

// ---- Guarded calls ----

namespace
{
// The reports are out of line, so that the guarded calls stay small enough to inline into the
// fan-outs.
[[gnu::noinline, gnu::cold]] void ReportClassEventError(IClass& cls, const EventName& name, const std::exception& e)
{
    // The class name is asked for only after a failure.
    const std::string& className = cls.GetName();
    const std::string subject = className == "Events" ? std::string("User Defined Event")
                                                      : "Class '" + className + "' Event";
    g_LogSink(KelvoLog::Error, "Lua Error on " + subject + ": '" + name.ToString() + "':\n\t" + e.what() + "\n");
}

[[gnu::noinline, gnu::cold]] void ReportEntityEventError(IClass& cls, const EventName& name, const std::exception& e)
{
    g_LogSink(KelvoLog::Error,
              "Lua Error on Class '" + cls.GetName() + "' Event '" + name.ToString() + "':\n\t" + e.what() + "\n");
}
} // namespace

bool CallEventGuarded(IClass& cls, const EventName& name, ScriptArguments args)
{
    try
    {
        return cls.CallEvent(name, args);
    }
    catch (const std::exception& e)
    {
        ReportClassEventError(cls, name, e);
        return true;
    }
}

bool CallEntityEventGuarded(IClass& cls, const EventName& name, const void* object, ScriptArguments args)
{
    try
    {
        return cls.CallEntityEvent(name, object, args);
    }
    catch (const std::exception& e)
    {
        ReportEntityEventError(cls, name, e);
        return true;
    }
}

// ---- Fan-outs ----

bool CallEventInPackages(const PackageClassList& packages, const EventName& name, ScriptArguments args)
{
    return FanOut(packages, name, "Class", [&](IClass& cls) { return CallEventGuarded(cls, name, args); });
}

bool CallEntityEventInPackages(const PackageClassList& packages, const EventName& name, const void* object,
                               ScriptArguments args)
{
    return FanOut(packages, name, "Entity",
                  [&](IClass& cls) { return CallEntityEventGuarded(cls, name, object, args); });
}

void EraseObjectSubscriptions(std::uint64_t typeId, const void* object)
{
    for (const PackageClass& entry : ClassesByPackage::ForType(typeId))
        if (auto* cls = dynamic_cast<ClassBase*>(entry.cls); cls != nullptr && cls->GetEngine() != nullptr)
            cls->GetEngine()->GetEntityEventSubscribers().erase(object);
}
} // namespace kelvo::scripting
