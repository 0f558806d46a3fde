// The main thread's running package event. The main thread marks every package event it runs, so
// marking takes no lock: a sequence count, odd while a mark is written, tells the one reader (the
// stop watchdog) that it raced a change and must read again.
//
// Every store a mark makes after the odd count is a release, and the reader loads each of them with
// an acquire: a reader that takes any value of a mark in progress has then seen the odd count
// happen, so its second look at the count cannot pass. A release fence after the odd count and an
// acquire fence before the second look would say the same, but the thread sanitizer does not model
// stand-alone fences (GCC refuses to build them under it); on x86 these stores and loads are the
// plain moves the relaxed ones were, so a mark costs what it did.
#include "foundation/MainActivity.h"

#include "foundation/ShortText.h"

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <thread>
#include <tuple>
#include <utility>
#include <vector>

namespace
{
// Nesting depths whose texts are kept in lock-free slots, and the bytes a slot holds per text.
constexpr std::size_t kSlots = 16;
constexpr std::size_t kInlineBytes = 64;
constexpr std::size_t kWords = kInlineBytes / 8;

// One text as whole words, so that a reader racing the writer never touches a byte that is not
// atomic (the sequence count then throws the read away).
struct InlineText
{
    std::atomic<std::uint32_t> size{0};
    std::atomic<std::uint64_t> words[kWords] = {};

    void Write(std::string_view text)
    {
        size.store(static_cast<std::uint32_t>(text.size()), std::memory_order_release);
        const std::size_t whole = text.size() / 8;
        for (std::size_t i = 0; i < whole; ++i)
            words[i].store(kelvo::text::LoadWord(text.data() + i * 8), std::memory_order_release);
        if (const std::size_t rest = text.size() % 8; rest != 0)
            words[whole].store(kelvo::text::LoadPartialWord(text.data() + whole * 8, rest), std::memory_order_release);
    }
    std::string Read() const
    {
        const std::size_t n = std::min<std::size_t>(size.load(std::memory_order_acquire), kInlineBytes);
        char bytes[kInlineBytes];
        for (std::size_t i = 0; i * 8 < n; ++i)
        {
            const std::uint64_t word = words[i].load(std::memory_order_acquire);
            for (std::size_t j = 0; j < 8; ++j)
                bytes[i * 8 + j] = static_cast<char>((word >> (8 * j)) & 0xff);
        }
        return std::string(bytes, n);
    }
};

struct Slot
{
    std::atomic<bool> inLongTexts{false}; // the texts of this depth did not fit: see g_LongTexts
    InlineText package;
    InlineText event;
};

std::atomic<std::uint64_t> g_Sequence{0};
std::atomic<std::size_t> g_Depth{0};
Slot g_Slots[kSlots];
// Depths beyond the slots and texts longer than a slot holds, behind a lock (rare). Indexed by
// depth; the capacity stays, so a steady run allocates nothing.
std::mutex g_LongMutex;
std::vector<std::pair<std::string, std::string>> g_LongTexts;

// Out of line, so that the common mark stays a handful of stores.
[[gnu::noinline]] void WriteLongTexts(std::size_t depth, std::string_view package, std::string_view event)
{
    if (depth < kSlots)
        g_Slots[depth].inLongTexts.store(true, std::memory_order_release);
    std::lock_guard lock(g_LongMutex);
    if (g_LongTexts.size() <= depth)
        g_LongTexts.resize(depth + 1);
    g_LongTexts[depth].first.assign(package);
    g_LongTexts[depth].second.assign(event);
}
} // namespace

ScopedMainActivity::ScopedMainActivity(std::string_view package, std::string_view event)
{
    const std::size_t depth = g_Depth.load(std::memory_order_relaxed);
    const std::uint64_t sequence = g_Sequence.load(std::memory_order_relaxed);
    g_Sequence.store(sequence + 1, std::memory_order_relaxed);
    if (depth < kSlots && package.size() <= kInlineBytes && event.size() <= kInlineBytes) [[likely]]
    {
        Slot& slot = g_Slots[depth];
        slot.inLongTexts.store(false, std::memory_order_release);
        slot.package.Write(package);
        slot.event.Write(event);
    }
    else
        WriteLongTexts(depth, package, event);
    g_Depth.store(depth + 1, std::memory_order_release);
    g_Sequence.store(sequence + 2, std::memory_order_release);
}

ScopedMainActivity::~ScopedMainActivity()
{
    // Leaving a scope rewrites no text: a reader that still sees the old depth describes the scope
    // that just ended, which was running when it looked.
    const std::size_t depth = g_Depth.load(std::memory_order_relaxed);
    if (depth > 0)
        g_Depth.store(depth - 1, std::memory_order_release);
}

std::string DescribeMainActivity()
{
    // The main thread may be marking events meanwhile (it is slow, not stuck): a bounded number of
    // tries, each thrown away when a mark was written during it.
    for (int attempt = 0; attempt < 1000; ++attempt)
    {
        const std::uint64_t before = g_Sequence.load(std::memory_order_acquire);
        if (before % 2 != 0)
        {
            std::this_thread::yield();
            continue;
        }
        const std::size_t depth = g_Depth.load(std::memory_order_acquire);
        if (depth == 0)
            return {};
        const std::size_t index = depth - 1;
        std::string package;
        std::string event;
        if (index < kSlots && !g_Slots[index].inLongTexts.load(std::memory_order_acquire))
        {
            package = g_Slots[index].package.Read();
            event = g_Slots[index].event.Read();
        }
        else
        {
            std::lock_guard lock(g_LongMutex);
            if (index < g_LongTexts.size())
                std::tie(package, event) = g_LongTexts[index];
        }
        // The acquire loads above keep this one after them.
        if (g_Sequence.load(std::memory_order_relaxed) == before)
            return "event '" + event + "' of package '" + package + "'";
        std::this_thread::yield();
    }
    return {};
}
