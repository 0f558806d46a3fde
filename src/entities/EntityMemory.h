// The entity pool's own figure (see EntityMemory.cpp), for tests and benchmarks.
#pragma once

#include <cstddef>

namespace kelvo::entities
{
// The bytes of the runs the entity pool holds now, free blocks included.
std::size_t EntityPoolBytes();
} // namespace kelvo::entities
