// The Lua states' allocator: blocks keep their contents across every kind of resize, no two live
// blocks overlap, and a state that churns through many objects (past the point where its runs
// become huge pages) runs on it.
#include "scripting/lua/LuaHeap.h"

#include <gtest/gtest.h>
#include <lua.hpp>

#include <cstdint>
#include <cstring>
#include <random>
#include <vector>

namespace
{
using kelvo::scripting::lua::LuaHeap;

struct Block
{
    unsigned char* data = nullptr;
    std::size_t size = 0;
    unsigned char fill = 0;
};

bool Intact(const Block& b)
{
    for (std::size_t i = 0; i < b.size; ++i)
        if (b.data[i] != b.fill)
            return false;
    return true;
}

TEST(LuaHeap, ResizesKeepContentsAndLiveBlocksNeverOverlap)
{
    LuaHeap heap;
    std::mt19937 random(7);
    // Sizes around the class edges and across the largest pooled size.
    const std::size_t sizes[] = {1, 8, 15, 16, 17, 31, 32, 33, 100, 240, 255, 256, 257, 300, 1000, 5000};
    std::vector<Block> live;
    for (int step = 0; step < 20000; ++step)
    {
        const int action = static_cast<int>(random() % 3);
        if (action == 0 || live.empty())
        {
            Block b;
            b.size = sizes[random() % std::size(sizes)];
            b.fill = static_cast<unsigned char>(random());
            b.data = static_cast<unsigned char*>(LuaHeap::Allocate(&heap, nullptr, LUA_TTABLE, b.size));
            ASSERT_NE(b.data, nullptr);
            std::memset(b.data, b.fill, b.size);
            live.push_back(b);
        }
        else
        {
            const std::size_t at = random() % live.size();
            Block& b = live[at];
            ASSERT_TRUE(Intact(b)) << "block of " << b.size << " bytes changed under it at step " << step;
            if (action == 1)
            {
                LuaHeap::Allocate(&heap, b.data, b.size, 0);
                live[at] = live.back();
                live.pop_back();
            }
            else
            {
                const std::size_t size = sizes[random() % std::size(sizes)];
                auto* moved = static_cast<unsigned char*>(LuaHeap::Allocate(&heap, b.data, b.size, size));
                ASSERT_NE(moved, nullptr);
                b.data = moved;
                b.size = std::min(b.size, size);
                ASSERT_TRUE(Intact(b)) << "a resize to " << size << " lost the contents";
                b.size = size;
                b.fill = static_cast<unsigned char>(random());
                std::memset(b.data, b.fill, b.size);
            }
        }
    }
    for (const Block& b : live)
        EXPECT_TRUE(Intact(b));
    for (const Block& b : live)
        LuaHeap::Allocate(&heap, b.data, b.size, 0);
}

TEST(LuaHeap, AStateRunsOnItAndIsClosedBeforeItsMemoryGoes)
{
    LuaHeap heap;
    lua_State* L = lua_newstate(&LuaHeap::Allocate, &heap);
    ASSERT_NE(L, nullptr);
    luaL_openlibs(L);
    const char* churn = R"(
        local kept = {}
        for round = 1, 20 do
            local t = {}
            for i = 1, 6000 do t[i] = { i, tostring(i), function() return i end } end
            kept[round % 3] = t
            collectgarbage('step')
        end
        local sum = 0
        for _, t in pairs(kept) do for i = 1, #t do sum = sum + t[i][1] + #t[i][2] + t[i][3]() end end
        return sum
    )";
    ASSERT_EQ(luaL_dostring(L, churn), LUA_OK) << lua_tostring(L, -1);
    EXPECT_GT(lua_tointeger(L, -1), 0);
    lua_close(L);
    heap.Release();
}

// Runs whose blocks are all free again go back to the system; a run that still holds a block
// stays, with the block intact. Before, a heap kept its peak until the state closed.
TEST(LuaHeap, RunsWhoseBlocksAreAllFreeGoBack)
{
    LuaHeap heap;
    constexpr std::size_t kSize = 48;
    constexpr std::size_t kCount = 400000; // about 19 MB: small runs, then huge ones
    std::vector<unsigned char*> blocks(kCount);
    for (std::size_t i = 0; i < kCount; ++i)
    {
        blocks[i] = static_cast<unsigned char*>(LuaHeap::Allocate(&heap, nullptr, LUA_TUSERDATA, kSize));
        ASSERT_NE(blocks[i], nullptr);
        std::memset(blocks[i], static_cast<int>(i & 0xff), kSize);
    }
    const std::size_t peak = heap.PooledBytes();
    EXPECT_GE(peak, kCount * kSize);
    // One block in 100,000 survives: it pins its own run and no other.
    for (std::size_t i = 0; i < kCount; ++i)
        if (i % 100000 != 7)
            LuaHeap::Allocate(&heap, blocks[i], kSize, 0);
    EXPECT_LE(heap.PooledBytes(), 6u * 2 * 1024 * 1024) << "of " << peak << " bytes at the peak";
    for (std::size_t i = 7; i < kCount; i += 100000)
    {
        for (std::size_t b = 0; b < kSize; ++b)
            ASSERT_EQ(blocks[i][b], static_cast<unsigned char>(i & 0xff));
        LuaHeap::Allocate(&heap, blocks[i], kSize, 0);
    }
    // Fresh blocks after the release still come from the pool and never overlap.
    std::vector<unsigned char*> again;
    for (std::size_t i = 0; i < 100000; ++i)
    {
        again.push_back(static_cast<unsigned char*>(LuaHeap::Allocate(&heap, nullptr, LUA_TTABLE, 32)));
        ASSERT_NE(again.back(), nullptr);
        std::memset(again.back(), static_cast<int>(i & 0xff), 32);
    }
    for (std::size_t i = 0; i < again.size(); ++i)
        ASSERT_EQ(again[i][31], static_cast<unsigned char>(i & 0xff));
    for (unsigned char* block : again)
        LuaHeap::Allocate(&heap, block, 32, 0);
}

// What a full collection frees goes back at once when the heap is asked after it, though it is less
// than the amortised walk waits for; the objects that outlive the garbage keep only the runs they
// lie in. Before, the runs stayed until the state freed a quarter of its heap more, which an idle
// state never does. Cases: garbage that was made last, and garbage around objects that stay.
TEST(LuaHeap, RunsAFullCollectionEmptiedGoBackWhenAsked)
{
    struct Case
    {
        const char* name;
        const char* script;
    };
    const Case cases[] = {
        {"garbage made last", "junk = {} for i = 1, 6000 do junk[i] = {i} end junk = nil"},
        {"garbage around what stays",
         "stay, junk = {}, {} for i = 1, 6000 do junk[i] = {i} if i % 3000 == 0 then stay[#stay + 1] = {i} end end "
         "junk = nil"},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        LuaHeap heap;
        lua_State* L = lua_newstate(&LuaHeap::Allocate, &heap);
        ASSERT_NE(L, nullptr);
        luaL_openlibs(L);
        lua_gc(L, LUA_GCCOLLECT);
        heap.ReleaseEmpty();
        const std::size_t before = heap.PooledBytes();
        ASSERT_EQ(luaL_dostring(L, c.script), LUA_OK) << lua_tostring(L, -1);
        lua_gc(L, LUA_GCCOLLECT);
        EXPECT_GE(heap.PooledBytes(), before + 256 * 1024) << "the collection gave back by itself: nothing to test";
        EXPECT_GT(heap.ReleaseEmpty(), 0u);
        // At most the runs of the two objects that stay and the run being cut (64 KB each).
        EXPECT_LE(heap.PooledBytes(), before + 3 * 64 * 1024) << "of " << before << " bytes before the garbage";
        lua_close(L);
        heap.Release();
    }
}

#if defined(KELVO_POOL_POISONING)
// The pool stays under the address sanitiser, with its free blocks poisoned: a read of a block
// after it was given back is reported, though the memory still belongs to the pool.
TEST(LuaHeapDeathTest, AUseAfterFreeInsideThePoolIsReported)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_DEATH(
        {
            LuaHeap heap;
            auto* block = static_cast<volatile unsigned char*>(LuaHeap::Allocate(&heap, nullptr, LUA_TTABLE, 64));
            LuaHeap::Allocate(&heap, const_cast<unsigned char*>(block), 64, 0);
            block[40] = 1;
        },
        "use-after-poison");
    // So is a block cut from a run but never handed out.
    EXPECT_DEATH(
        {
            LuaHeap heap;
            auto* block = static_cast<volatile unsigned char*>(LuaHeap::Allocate(&heap, nullptr, LUA_TTABLE, 64));
            block[64 + 8] = 1;
        },
        "use-after-poison");
}
#endif
} // namespace
