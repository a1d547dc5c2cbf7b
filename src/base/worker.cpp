/*
 * Keeps the worker index per thread, and the count of running worker sets for the whole process in
 * atomics that any thread may read.
 */
#include "base/worker.h"

#include <atomic>

namespace base {
namespace {
thread_local std::optional<std::size_t> worker_index;
std::atomic<std::size_t> worker_sets{0};
// Tells "all joined" from "none started yet", as worker_sets is zero in both cases.
std::atomic<bool> ever_started{false};
}  // namespace

void worker_set_started() {
    ever_started.store(true, std::memory_order_release);
    worker_sets.fetch_add(1, std::memory_order_acq_rel);
}
void worker_set_joined() { worker_sets.fetch_sub(1, std::memory_order_acq_rel); }
bool workers_finished() {
    return ever_started.load(std::memory_order_acquire) && worker_sets.load(std::memory_order_acquire) == 0;
}

std::optional<std::size_t> current_worker() { return worker_index; }
void set_current_worker(std::optional<std::size_t> index) { worker_index = index; }

}  // namespace base
