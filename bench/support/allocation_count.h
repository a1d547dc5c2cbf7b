#pragma once
// Heap allocations made by the program so far (every thread). Linking zg_bench_support replaces
// the global allocation functions with counting ones over malloc and free.

#include <cstdint>

namespace bench {

std::uint64_t allocation_count();

}  // namespace bench
