// A small dense number for each entity wrapper while it lives. Every script state finds its
// userdata of an object through a table keyed by this number: dense numbers land in the table's
// array part, so the look-up at each announcement and each destroy is an index into memory that
// spawns walk in order, where a key by address hashed into a table as large as the world and
// missed the cache in every state.
#pragma once

#include <cstdint>

namespace kelvo::scripting
{
// The first base of every entity wrapper. It is polymorphic, so it is the wrapper's primary base
// and sits at the wrapper's own address. A number is taken at construction and given back when the
// wrapper is deleted, which is after every state has finalised its userdata of it (a state's weak
// entry is cleared before the finaliser runs), so no state still holds a userdata under a number
// that is handed out again.
class ScriptObjectKey
{
public:
    ScriptObjectKey();
    virtual ~ScriptObjectKey();
    ScriptObjectKey(const ScriptObjectKey&) = delete;
    ScriptObjectKey& operator=(const ScriptObjectKey&) = delete;

    std::uint32_t GetScriptKey() const { return scriptKey_; }

private:
    std::uint32_t scriptKey_;
};

// Reads the number of the object at an address given its type id, or says 0 when the type has
// none. The library that defines the entity wrappers installs it as its first wrapper is made;
// until then (and in programs without wrappers) every object is found by address.
using ScriptKeyReader = std::uint32_t (*)(std::uint64_t typeId, void* pointer);
void SetScriptKeyReader(ScriptKeyReader reader);
} // namespace kelvo::scripting
