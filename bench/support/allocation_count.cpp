#include "allocation_count.h"

#include <atomic>
#include <cstddef>
#include <cstdlib>
#include <new>

namespace {

// One counter per thread (up to kSlots threads; more share slots), each on a cache line of its
// own: a shared counter would make every allocation of a multi-threaded benchmark contend for
// one line and slow down exactly what is being measured.
constexpr std::size_t kSlots = 256;

struct alignas(64) Slot {
    std::atomic<std::uint64_t> count{0};
    // Raised by a thread's allocations, lowered by its frees: one slot may go "negative", the
    // sum of all is right (unsigned arithmetic wraps).
    std::atomic<std::uint64_t> bytes{0};
};

Slot g_slots[kSlots];
std::atomic<std::size_t> g_next_slot{0};

Slot& my_slot() {
    // Plain thread_local data: nothing here may allocate.
    thread_local std::size_t index = kSlots;
    if (index == kSlots) index = g_next_slot.fetch_add(1, std::memory_order_relaxed) % kSlots;
    return g_slots[index];
}

}  // namespace

namespace bench {

std::uint64_t allocation_count() {
    std::uint64_t total = 0;
    for (const Slot& slot : g_slots) total += slot.count.load(std::memory_order_relaxed);
    return total;
}

std::uint64_t heap_bytes_in_use() {
    std::uint64_t total = 0;
    for (const Slot& slot : g_slots) total += slot.bytes.load(std::memory_order_relaxed);
    return total;
}

}  // namespace bench

#include <malloc.h>

namespace {

void release(void* p) noexcept {
    if (p == nullptr) return;
    my_slot().bytes.fetch_sub(malloc_usable_size(p), std::memory_order_relaxed);
    std::free(p);
}

}  // namespace

// Asio takes a coroutine frame it cannot recycle from aligned_alloc: counted too, so a frame
// that has outgrown the recycling shows as an allocation.
extern "C" void* aligned_alloc(std::size_t alignment, std::size_t size) noexcept {
    my_slot().count.fetch_add(1, std::memory_order_relaxed);
    return memalign(alignment, size);
}

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
void* operator new(std::size_t size) {
    Slot& slot = my_slot();
    slot.count.fetch_add(1, std::memory_order_relaxed);
    if (void* p = std::malloc(size == 0 ? 1 : size)) {
        slot.bytes.fetch_add(malloc_usable_size(p), std::memory_order_relaxed);
        return p;
    }
    throw std::bad_alloc();
}
void* operator new[](std::size_t size) { return ::operator new(size); }
void operator delete(void* p) noexcept { release(p); }
void operator delete[](void* p) noexcept { release(p); }
void operator delete(void* p, std::size_t) noexcept { release(p); }
void operator delete[](void* p, std::size_t) noexcept { release(p); }
#pragma GCC diagnostic pop
