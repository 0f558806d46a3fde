// The main thread's running package event, behind one lock: written by the main thread at each
// event, read only by the stop watchdog.
#include "foundation/MainActivity.h"

#include <mutex>
#include <utility>
#include <vector>

namespace
{
std::mutex g_Mutex;
// Package and event of each open scope; the capacity stays, so a steady run allocates nothing.
std::vector<std::pair<std::string, std::string>> g_Stack;
std::size_t g_Depth = 0;
} // namespace

ScopedMainActivity::ScopedMainActivity(std::string_view package, std::string_view event)
{
    std::lock_guard lock(g_Mutex);
    if (g_Depth == g_Stack.size())
        g_Stack.emplace_back();
    g_Stack[g_Depth].first.assign(package);
    g_Stack[g_Depth].second.assign(event);
    ++g_Depth;
}

ScopedMainActivity::~ScopedMainActivity()
{
    std::lock_guard lock(g_Mutex);
    if (g_Depth > 0)
        --g_Depth;
}

std::string DescribeMainActivity()
{
    std::lock_guard lock(g_Mutex);
    if (g_Depth == 0)
        return {};
    const auto& [package, event] = g_Stack[g_Depth - 1];
    return "event '" + event + "' of package '" + package + "'";
}
