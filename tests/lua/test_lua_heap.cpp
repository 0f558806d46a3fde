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
} // namespace
