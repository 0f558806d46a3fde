// The shared bodies of the script classes: handler stores, the event calls of one engine, and the
// Create/Subscribe/Unsubscribe bindings every class makes for itself.
#include "scripting/ScriptClass.h"

#include "foundation/Log.h"
#include "foundation/ShortText.h"

#include <algorithm>
#include <cstring>
#include <stdexcept>

namespace kelvo::scripting
{
// ---- Handler lists ----

void HandlerList::Add(ScriptFunctionRef handler)
{
    // Each entry starts live (removedAt 0), and live_ counts the entries that no removal has
    // marked yet.
    entries_.push_back(Entry{std::move(handler), 0});
    ++live_;
}

// Removal has two modes. With no walk under way, matching entries are erased at once and live_ is
// reset to the list's size. During a walk, entries are only marked, so the walk's positions in
// entries_ stay valid.
template <class Match>
void HandlerList::RemoveWhere(Match match)
{
    if (dispatching_ == 0)
    {
        // No walk is under way: the entries go now.
        std::erase_if(entries_, [&](const Entry& e) { return match(e); });
        live_ = entries_.size();
        return;
    }
    // Walks under way still run these; they go when the last walk ends.
    bool marked = false;
    // Each call that marks anything takes one new removal number, shared by every entry it marks.
    // Two such calls mark their entries 1 and 2. Entries that are already marked are skipped, so
    // live_ never drops twice for one entry.
    for (Entry& e : entries_)
        if (e.removedAt == 0 && match(e))
        {
            if (!marked)
                ++removals_;
            marked = true;
            e.removedAt = removals_;
            --live_;
        }
}

void HandlerList::Remove(const void* identity)
{
    // Every entry whose function has this identity matches, so a function added twice is removed
    // both times.
    RemoveWhere([identity](const Entry& e) { return e.function->GetIdentity() == identity; });
}

void HandlerList::RemoveAll()
{
    RemoveWhere([](const Entry&) { return true; });
}

// Drops every marked entry and restarts the removal numbers at zero. live_ already leaves marked
// entries out, so it is not touched.
void HandlerList::Compact()
{
    std::erase_if(entries_, [](const Entry& e) { return e.removedAt != 0; });
    removals_ = 0;
}

HandlerListRef HandlerListRef::Make()
{
    // The new list is owned through the returned HandlerListRef.
    return HandlerListRef(new HandlerList());
}

// ---- EventSubscriberMap ----

std::size_t detail::g_SubscriberSlots[detail::kSubscriberSlots] = {};

namespace
{
// An event name's hash is taken once per fired event (EventName): the lookup reuses it.
struct TextHash
{
    using is_transparent = void;
    // These overloads let the count map be searched by string_view, string or EventName without
    // building a string. An EventName's stored hash is used as it is, so it must equal
    // HashShortText of its text for a lookup to find the entry.
    std::size_t operator()(std::string_view s) const { return kelvo::text::HashShortText(s); }
    std::size_t operator()(const std::string& s) const { return (*this)(std::string_view(s)); }
    std::size_t operator()(const EventName& n) const { return n.Hash(); }
};
struct TextEqual
{
    using is_transparent = void;
    // Any pair of key forms is compared by viewing both as string_view.
    static std::string_view View(std::string_view s) { return s; }
    static std::string_view View(const std::string& s) { return s; }
    static std::string_view View(const EventName& n) { return n.Text(); }
    template <class A, class B> bool operator()(const A& a, const B& b) const { return View(a) == View(b); }
};
// Event name -> handlers of that name in every map of every engine.
using SubscriberCountMap = std::unordered_map<std::string, std::size_t, TextHash, TextEqual>;
SubscriberCountMap& SubscriberCounts()
{
    static SubscriberCountMap counts;
    return counts;
}

// A slot of the per-hash handler counts: at zero it proves that no name of that hash has a
// handler. Kept in step with SubscriberCounts.
std::size_t& SubscriberSlot(std::size_t hash)
{
    // The index is the hash's low bits, so kSubscriberSlots must be a power of two. With 256
    // slots, hash 0x1234 would use slot 0x34.
    return detail::g_SubscriberSlots[hash & (detail::kSubscriberSlots - 1)];
}

// Adds are applied first, creating the name's entry on its first handler. Removals are clamped to
// the name's current count, so nothing underflows, and the entry is erased at zero. Example: add 2
// to a name, then remove 5: taken is 2, the count reaches 0 and the entry goes. The slot moves by
// the same amounts, so it stays the sum of the counts of every name that maps to it.
void CountSubscribers(std::string_view name, std::size_t added, std::size_t removed)
{
    auto& counts = SubscriberCounts();
    std::size_t& slot = SubscriberSlot(TextHash{}(name));
    if (added > 0)
    {
        auto it = counts.find(name);
        if (it == counts.end())
            it = counts.emplace(std::string(name), 0).first;
        it->second += added;
        slot += added;
    }
    if (removed == 0)
        return;
    auto it = counts.find(name);
    if (it == counts.end())
        return;
    const std::size_t taken = std::min(it->second, removed);
    it->second -= taken;
    slot -= taken;
    if (it->second == 0)
        counts.erase(it);
}
} // namespace

// The slot test is the cheap reject. A nonzero slot may belong to another name of the same low
// bits, so the map confirms.
bool HasEventSubscribers(const EventName& name)
{
    const auto& counts = SubscriberCounts();
    return SubscriberSlot(name.Hash()) != 0 && counts.find(name) != counts.end();
}



// The source is left with no slots and used_ 0, so its Lookup returns null and its Clear subtracts
// nothing a second time from the global counts.
EventSubscriberMap::EventSubscriberMap(EventSubscriberMap&& other) noexcept
    : slots_(std::move(other.slots_)), mask_(other.mask_), used_(other.used_)
{
    other.slots_.clear();
    other.mask_ = 0;
    other.used_ = 0;
}

// Clear runs first so that this map's own handlers leave the global counts before their lists are
// dropped. The moved-in handlers keep the counts they already added.
EventSubscriberMap& EventSubscriberMap::operator=(EventSubscriberMap&& other) noexcept
{
    if (this != &other)
    {
        Clear();
        slots_ = std::move(other.slots_);
        mask_ = other.mask_;
        used_ = other.used_;
        other.slots_.clear();
        other.mask_ = 0;
        other.used_ = 0;
    }
    return *this;
}

// Linear probing from hash & mask stops at the first slot without a list. Insert keeps at least a
// quarter of the slots free, so the probe always ends. The used_ test also covers an empty slots_
// vector, which mask 0 would index.
EventSubscriberMap::Slot* EventSubscriberMap::Lookup(std::string_view name, std::size_t hash) const
{
    if (used_ == 0)
        return nullptr;
    const std::size_t mask = mask_;
    for (std::size_t i = hash & mask;; i = (i + 1) & mask)
    {
        const Slot& slot = slots_[i];
        if (!slot.list.get())
            return nullptr;
        if (slot.hash == hash && slot.name.size() == name.size() &&
            kelvo::text::SameBytes(slot.name.data(), name.data(), name.size()))
            return const_cast<Slot*>(&slot);
    }
}

// Doubles the table, starting at 8, and reinserts each slot by its stored hash. Slots move with
// their HandlerListRef, so a HandlerList* handed out earlier still points at the same list.
void EventSubscriberMap::Grow()
{
    std::vector<Slot> old = std::move(slots_);
    slots_ = std::vector<Slot>(old.empty() ? 8 : old.size() * 2);
    mask_ = slots_.size() - 1;
    const std::size_t mask = mask_;
    for (Slot& slot : old)
    {
        if (!slot.list.get())
            continue;
        std::size_t i = slot.hash & mask;
        while (slots_[i].list.get())
            i = (i + 1) & mask;
        slots_[i] = std::move(slot);
    }
}

EventSubscriberMap::Slot& EventSubscriberMap::Insert(std::string_view name, std::size_t hash)
{
    // Grows when one more name would fill more than three quarters. With 8 slots and 6 used:
    // 7*4=28 > 24, so it grows to 16; with 5 used, 24 > 24 fails and the sixth name goes in. An
    // empty table gives 4 > 0 and grows to 8.
    if ((used_ + 1) * 4 > slots_.size() * 3)
        Grow();
    const std::size_t mask = slots_.size() - 1;
    std::size_t i = hash & mask;
    while (slots_[i].list.get())
        i = (i + 1) & mask;
    Slot& slot = slots_[i];
    slot.hash = hash;
    slot.name.assign(name);
    slot.list = HandlerListRef::Make();
    ++used_;
    return slot;
}

// Backward-shift removal keeps every remaining name reachable from its home slot without
// tombstones.
void EventSubscriberMap::Erase(Slot& erased)
{
    const std::size_t mask = slots_.size() - 1;
    std::size_t hole = static_cast<std::size_t>(&erased - slots_.data());
    // Resetting the slot drops this map's reference to the list.
    slots_[hole] = Slot{};
    --used_;
    // Each follower up to the next free slot moves into the hole unless its own probe starts
    // after the hole (then the hole is not on its path).
    for (std::size_t i = (hole + 1) & mask; slots_[i].list.get(); i = (i + 1) & mask)
    {
        const std::size_t home = slots_[i].hash & mask;
        // With mask 7, hole 2 and i 4, home 1 is not in (2,4], so the entry moves into 2; home 3
        // would stay. When the scan wraps (hole 6, i 1), home 7 stays and home 5 moves.
        const bool homeAfterHole = hole <= i ? (hole < home && home <= i) : (hole < home || home <= i);
        if (homeAfterHole)
            continue;
        slots_[hole] = std::move(slots_[i]);
        slots_[i] = Slot{};
        hole = i;
    }
}

// Subtracts each name's live handlers from the global counts before the lists are dropped. The
// next Insert starts again at 8 slots.
void EventSubscriberMap::Clear()
{
    for (const Slot& slot : slots_)
        if (slot.list.get())
            CountSubscribers(slot.name, 0, slot.list->Count());
    slots_.clear();
    mask_ = 0;
    used_ = 0;
}

// A null handler is ignored. Every added handler counts once, duplicates included.
void EventSubscriberMap::Add(const EventName& name, ScriptFunctionRef handler)
{
    if (!handler)
        return;
    Slot* slot = Lookup(name.Text(), name.Hash());
    if (slot == nullptr)
        slot = &Insert(name.Text(), name.Hash());
    slot->list->Add(std::move(handler));
    CountSubscribers(name.Text(), 1, 0);
}

void EventSubscriberMap::Remove(const EventName& name, const void* identity)
{
    Slot* slot = Lookup(name.Text(), name.Hash());
    if (slot == nullptr)
        return;
    const std::size_t before = slot->list->Count();
    slot->list->Remove(identity);
    // Only the entries this call took out of the live count are subtracted.
    CountSubscribers(name.Text(), 0, before - slot->list->Count());
    // While a walk is on the list the slot stays, so the walk's list is kept. Find hides such a
    // slot because its count is 0.
    if (slot->list->Count() == 0 && !slot->list->IsDispatching())
        Erase(*slot);
}

void EventSubscriberMap::RemoveAll(const EventName& name)
{
    Slot* slot = Lookup(name.Text(), name.Hash());
    if (slot == nullptr)
        return;
    // Counted before RemoveAll, because Count() is 0 afterwards.
    CountSubscribers(name.Text(), 0, slot->list->Count());
    slot->list->RemoveAll();
    if (!slot->list->IsDispatching())
        Erase(*slot);
}

HandlerList* EventSubscriberMap::Find(const EventName& name) const
{
    const Slot* slot = Lookup(name.Text(), name.Hash());
    // A slot kept only for a walk under way has no live handlers and reads as absent.
    return slot == nullptr || slot->list->Count() == 0 ? nullptr : slot->list.get();
}

std::size_t EventSubscriberMap::Count(const EventName& name) const
{
    const HandlerList* h = Find(name);
    return h ? h->Count() : 0;
}

bool EventSubscriberMap::Empty() const
{
    // Every slot is scanned, because slots with no live handlers can remain during walks.
    for (const Slot& slot : slots_)
        if (slot.list.get() && slot.list->Count() != 0)
            return false;
    return true;
}

// The order is explicit rather than the reverse of member declaration, so classes go last.
Namespace::~Namespace()
{
    // Nested namespaces, properties, free functions, then classes; each from first to last.
    namespaces.clear();
    properties.clear();
    functions.clear();
    classes.clear();
}

// ---- Event calls of one engine ----

bool CallHandlersOneByOne(HandlerList& handlers, ScriptArguments args)
{
    // Only a boolean false clears the result; nil or any other value leaves it true. An exception
    // from Call leaves this function, and the result so far is lost.
    bool result = true;
    HandlerDispatch dispatch(handlers);
    while (IScriptFunctionRef* function = dispatch.Next())
    {
        ScriptValue out;
        function->Call(out, args);
        if (out.Kind() == ScriptValueKind::Boolean && !out.GetBoolean())
            result = false;
    }
    return result;
}

bool Engine::CallHandlers(HandlerList& handlers, ScriptArguments args)
{
    return CallHandlersOneByOne(handlers, args);
}

bool Engine::WarmHandlers(HandlerList& handlers, int step, EventReadAhead& ahead)
{
    (void)ahead;
    // The default walk has one step: it asks for the first function's identity and returns false,
    // ending the read-ahead.
    if (step == 0)
        if (IScriptFunctionRef* first = handlers.First())
            __builtin_prefetch(first->GetIdentity());
    return false;
}

ClassBase::~ClassBase() = default;

// A class with no handlers for the name returns true. Without an engine the handlers are called
// one by one here.
bool ClassBase::CallEvent(const EventName& name, ScriptArguments args)
{
    HandlerList* handlers = subscribers_.Find(name);
    if (handlers == nullptr)
        return true;
    return engine_ ? engine_->CallHandlers(*handlers, args) : CallHandlersOneByOne(*handlers, args);
}

bool ClassBase::WarmEvent(const EventName& name, int step, EventReadAhead& ahead)
{
    // The links of a call, in the order the call finds them: this class (engine and handler map),
    // the map's slot of the name and the engine's links to its interpreter, the handlers' list and
    // the interpreter's state, the list's first entry, the entry's function; then the engine's
    // own steps.
    constexpr int kOwnSteps = 4;
    // Without an engine there is nothing to read ahead, so the chain ends at once.
    if (engine_ == nullptr)
        return false;
    switch (step)
    {
    case 0:
        // Step 0 only asks for memory; step 1 then reads the slot it asked for.
        subscribers_.PrefetchSlot(name);
        engine_->PrefetchReadAheadLinks();
        return true;
    case 1:
    {
        HandlerList* handlers = subscribers_.Find(name);
        if (handlers == nullptr)
            return false;
        __builtin_prefetch(handlers);
        engine_->PrefetchReadAheadTargets();
        // Steps 2 and on read the list through ahead.links[0]. They rely on ReadAhead running each
        // package's steps in order, so step 1 has stored it.
        ahead.links[0] = handlers;
        return true;
    }
    case 2:
        static_cast<HandlerList*>(ahead.links[0])->PrefetchFirst();
        return true;
    case 3:
    {
        IScriptFunctionRef* first = static_cast<HandlerList*>(ahead.links[0])->First();
        if (first == nullptr)
            return false;
        __builtin_prefetch(first);
        return true;
    }
    default:
        // Steps 4 and on are handed to the engine renumbered from 0, so the engine's step 0 runs
        // as the class's step 4.
        return engine_->WarmHandlers(*static_cast<HandlerList*>(ahead.links[0]), step - kOwnSteps, ahead);
    }
}

// The result is the AND of both levels. The object-level handlers run even when a class-level
// handler returned false.
bool ClassBase::CallEntityEvent(const EventName& name, const void* object, ScriptArguments args)
{
    // Class-level handlers first; the object-level lookup comes after them, so handlers that a
    // class-level handler added or removed on this object already count.
    bool result = CallEvent(name, args);
    if (engine_ == nullptr)
        return result;
    auto& objects = engine_->GetEntityEventSubscribers();
    // An empty map returns before the object's address is hashed.
    if (objects.empty())
        return result;
    auto it = objects.find(object);
    if (it == objects.end())
        return result;
    HandlerList* handlers = it->second.Find(name);
    if (handlers == nullptr)
        return result;
    return engine_->CallHandlers(*handlers, args) && result;
}

// Only a name listed as deprecated logs, and only through the engine. Without an engine nothing is
// logged. Either way the subscription goes ahead.
void ClassBase::WarnDeprecatedEvent(const std::string& eventName)
{
    auto it = deprecatedEvents_.find(eventName);
    if (it == deprecatedEvents_.end())
        return;
    if (engine_ != nullptr)
        engine_->Log(KelvoLog::Warning, "Subscribing for Deprecated Event '" + eventName + "' of class '" + name_ +
                                            "'. Please replace it with '" + it->second + "'.");
}

// ---- Create / Subscribe / Unsubscribe ----

namespace
{
// Function-local statics are built on first use, and the references these functions return stay
// valid for the whole run.
const std::string& NameCreate()
{
    static const std::string name = "Create";
    return name;
}
const std::string& NameSubscribe()
{
    static const std::string name = "Subscribe";
    return name;
}
const std::string& NameUnsubscribe()
{
    static const std::string name = "Unsubscribe";
    return name;
}

// The message reads, for example, "Expected 2, got 3."
[[noreturn]] void ThrowSubscriptionCount(const std::string& method, const char* expected, std::size_t got)
{
    throw std::invalid_argument("Incorrect number of arguments. Method '" + method + "'. Expected " + expected +
                                ", got " + std::to_string(got) + ".");
}

// The count that an object-level message reports leaves out the object (0 for an empty list).
std::size_t WithoutObject(std::size_t n)
{
    // With 3 arguments the message reports 2. An empty list reports 0 rather than wrapping around.
    return n == 0 ? 0 : n - 1;
}
} // namespace

const std::string& ConstructorBase::GetName() const
{
    return NameCreate();
}

const std::string& SubscribeEventFunctionBase::GetName() const
{
    return NameSubscribe();
}

const std::string& UnsubscribeEventFunctionBase::GetName() const
{
    return NameUnsubscribe();
}

// Argument positions passed to the converters count from 1. The handler is returned so that a
// script can keep it for Unsubscribe.
ScriptValue SubscribeEventFunctionBase::Call(const std::vector<ScriptValue>& args)
{
    if (args.size() != 2)
        ThrowSubscriptionCount(GetName(), "2", args.size());
    // Both conversions come before any change.
    const std::string& event = ScriptConverter<std::string>::Ref(args[0], 1);
    const ScriptFunctionRef& handler = ScriptConverter<ScriptFunctionRef>::Ref(args[1], 2);
    // The same function may be added more than once; each addition is a separate entry.
    WarnDeprecatedEvent(event);
    class_->GetEventSubscribers().Add(event, handler);
    return ScriptValue::Function(handler);
}

ScriptValue UnsubscribeEventFunctionBase::Call(const std::vector<ScriptValue>& args)
{
    if (args.size() != 1 && args.size() != 2)
        ThrowSubscriptionCount(GetName(), "1 or 2", args.size());
    const std::string& event = ScriptConverter<std::string>::Ref(args[0], 1);
    if (args.size() == 2)
    {
        const ScriptFunctionRef& handler = ScriptConverter<ScriptFunctionRef>::Ref(args[1], 2);
        // A null function removes nothing, yet the call still returns true.
        if (handler)
            class_->GetEventSubscribers().Remove(event, handler->GetIdentity());
    }
    else
    {
        class_->GetEventSubscribers().RemoveAll(event);
    }
    return ScriptValue::Boolean(true);
}

// The arguments are object, event and function. The message reports the expected and actual counts
// without the object, so 4 arguments show "got 3".
ScriptValue SubscribeEntityEventFunctionBase::Call(const std::vector<ScriptValue>& args)
{
    if (args.size() != 3)
        ThrowSubscriptionCount(GetName(), "2", WithoutObject(args.size()));
    // The object's type id is not checked: its address alone is the key.
    const UserdataPair object = ScriptConverter<UserdataPair>::Convert(args[0], 1, args, false);
    const std::string& event = ScriptConverter<std::string>::Ref(args[1], 2);
    const ScriptFunctionRef& handler = ScriptConverter<ScriptFunctionRef>::Ref(args[2], 3);
    Engine* engine = class_->GetEngine();
    // Raised only after all three conversions, so a bad argument is reported before a missing
    // engine.
    if (engine == nullptr)
        throw std::runtime_error("This class has no engine.");
    // operator[] creates the object's map on its first subscription.
    EventSubscriberMap& entry = engine->GetEntityEventSubscribers()[object.pointer];
    WarnDeprecatedEvent(event);
    entry.Add(event, handler);
    return ScriptValue::Function(handler);
}

ScriptValue UnsubscribeEntityEventFunctionBase::Call(const std::vector<ScriptValue>& args)
{
    // Returns false when there is no engine or no entry for the address, and true otherwise, even
    // when no handler matched.
    if (args.size() != 2 && args.size() != 3)
        ThrowSubscriptionCount(GetName(), "1 or 2", WithoutObject(args.size()));
    const UserdataPair object = ScriptConverter<UserdataPair>::Convert(args[0], 1, args, false);
    const std::string& event = ScriptConverter<std::string>::Ref(args[1], 2);
    Engine* engine = class_->GetEngine();
    if (engine == nullptr)
        return ScriptValue::Boolean(false);
    auto& objects = engine->GetEntityEventSubscribers();
    auto it = objects.find(object.pointer);
    // Without an entry nothing else is read, not even the function.
    if (it == objects.end())
        return ScriptValue::Boolean(false);
    if (args.size() == 3)
    {
        const ScriptFunctionRef& handler = ScriptConverter<ScriptFunctionRef>::Ref(args[2], 3);
        if (handler)
            it->second.Remove(event, handler->GetIdentity());
    }
    else
    {
        it->second.RemoveAll(event);
    }
    // The entry stays even when now empty.
    return ScriptValue::Boolean(true);
}

// ---- The twenty classes ----

const ScriptClassEntry kScriptClassOrder[kScriptClassCount] = {
    {type_hash<SFile>(), "File", true, true},
    {type_hash<SServer>(), "Server", false, true},
    {type_hash<SCable>(), "Cable", true, true},
    {type_hash<SAssets>(), "Assets", false, true},
    {type_hash<SCharacter>(), "Character", true, true},
    {type_hash<SEvents>(), "Events", false, true},
    {type_hash<SGrenade>(), "Grenade", true, true},
    {type_hash<SMelee>(), "Melee", true, true},
    {type_hash<SLight>(), "Light", true, true},
    {type_hash<SParticle>(), "Particle", true, true},
    {type_hash<SPlayer>(), "Player", true, true},
    {type_hash<SProp>(), "Prop", true, true},
    {type_hash<SStaticMesh>(), "StaticMesh", true, true},
    {type_hash<STextRender>(), "TextRender", true, true},
    {type_hash<STrigger>(), "Trigger", true, true},
    {type_hash<SVehicle>(), "Vehicle", true, true},
    {type_hash<SWeapon>(), "Weapon", true, true},
    {type_hash<SPackage>(), "Package_S", true, false},
    {type_hash<SHTTP>(), "HTTP_S", true, false},
    {type_hash<STimer>(), "Timer_I", true, false},
};

// Returns the registered classes in table order: 17 classes, or 20 when the service classes are
// wanted.
std::vector<IClass*> RegisterScriptClasses(Namespace& root, bool withServiceClasses)
{
    // Must stay in the order of kScriptClassOrder (checked by a test).
    std::vector<IClass*> out{
        root.RegisterClass<SFile>("File"),
        root.RegisterClass<SServer>("Server"),
        root.RegisterClass<SCable>("Cable"),
        root.RegisterClass<SAssets>("Assets"),
        root.RegisterClass<SCharacter>("Character"),
        root.RegisterClass<SEvents>("Events"),
        root.RegisterClass<SGrenade>("Grenade"),
        root.RegisterClass<SMelee>("Melee"),
        root.RegisterClass<SLight>("Light"),
        root.RegisterClass<SParticle>("Particle"),
        root.RegisterClass<SPlayer>("Player"),
        root.RegisterClass<SProp>("Prop"),
        root.RegisterClass<SStaticMesh>("StaticMesh"),
        root.RegisterClass<STextRender>("TextRender"),
        root.RegisterClass<STrigger>("Trigger"),
        root.RegisterClass<SVehicle>("Vehicle"),
        root.RegisterClass<SWeapon>("Weapon"),
    };
    // The service classes come last, so the first 17 positions match kScriptClassOrder either way.
    if (withServiceClasses)
    {
        out.push_back(root.RegisterClass<SPackage>("Package_S"));
        out.push_back(root.RegisterClass<SHTTP>("HTTP_S"));
        out.push_back(root.RegisterClass<STimer>("Timer_I"));
    }
    return out;
}
} // namespace kelvo::scripting
