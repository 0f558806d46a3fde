#include "scripting/ScriptObjectKey.h"

#include "scripting/ScriptValue.h"

#include <atomic>
#include <mutex>
#include <stdexcept>
#include <vector>

namespace kelvo::scripting
{
namespace
{
// Numbers given back are handed out again last-in first-out, so a world that spawns and destroys
// keeps its numbers (and the states' arrays) small and warm.
std::mutex g_KeysMutex;
std::vector<std::uint32_t> g_FreeKeys;
std::uint32_t g_NextKey = 1;
std::atomic<ScriptKeyReader> g_KeyReader{nullptr};
} // namespace

ScriptObjectKey::ScriptObjectKey()
{
    std::lock_guard guard(g_KeysMutex);
    if (!g_FreeKeys.empty())
    {
        scriptKey_ = g_FreeKeys.back();
        g_FreeKeys.pop_back();
        return;
    }
    if (g_NextKey == UINT32_MAX)
        throw std::runtime_error("Too many script objects are alive at once.");
    scriptKey_ = g_NextKey++;
}

ScriptObjectKey::~ScriptObjectKey()
{
    std::lock_guard guard(g_KeysMutex);
    g_FreeKeys.push_back(scriptKey_);
}

void SetScriptKeyReader(ScriptKeyReader reader)
{
    g_KeyReader.store(reader, std::memory_order_release);
}

UserdataPair MakeUserdataPair(std::uint64_t typeId, void* pointer)
{
    UserdataPair pair{typeId, pointer};
    if (pointer != nullptr)
        if (const ScriptKeyReader reader = g_KeyReader.load(std::memory_order_acquire))
            pair.key = reader(typeId, pointer);
    return pair;
}
} // namespace kelvo::scripting
