#pragma once
// Heap allocations made by the program so far (every thread), and the heap bytes they hold. Linking zg_bench_support replaces
// the global allocation functions and aligned_alloc (which Asio takes coroutine frames it cannot
// recycle from) with counting ones over malloc and free.

#include <cstdint>

namespace bench {

std::uint64_t allocation_count();

// Bytes held by blocks that operator new handed out and operator delete has not taken back (their
// usable sizes), every thread together.
std::uint64_t heap_bytes_in_use();

}  // namespace bench
