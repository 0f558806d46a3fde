// Short lists for values read from scripts: a table passed as an argument is read into a new list
// and dropped when the call returns, so each thread keeps a few emptied lists (with their buffers
// and shared-pointer blocks) to hand out again instead of allocating both per call.
#pragma once

#include "scripting/ScriptValue.h"

#include <cstddef>

namespace kelvo::scripting
{
// An empty list with room for at least `capacity` items. Taken from this thread's recycled lists
// when one is free and capacity is small; a list comes back to the thread that drops its last
// reference, emptied at once (its items are released then, as with any other list).
ScriptArrayPtr NewRecycledArray(std::size_t capacity);
} // namespace kelvo::scripting
