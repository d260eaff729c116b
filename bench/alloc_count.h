#pragma once
// Heap allocations made by this process so far: alloc_count.cpp replaces the global operator
// new, so every allocation through it (std containers, make_shared, new) is counted.

#include <cstdint>

namespace bench {

std::uint64_t Allocations();

}  // namespace bench
