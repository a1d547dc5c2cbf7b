#pragma once
// Heap allocations made by the program so far (every thread). Linking zg_bench_support replaces
// the global allocation functions and aligned_alloc (which Asio takes coroutine frames it cannot
// recycle from) with counting ones over malloc and free.

#include <cstdint>

namespace bench {

std::uint64_t allocation_count();

}  // namespace bench
