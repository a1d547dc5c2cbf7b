#pragma once
// Which worker thread the caller runs on. The worker threads record their index when they start;
// per-worker state (idle backend connections) is chosen by it and needs no lock.

#include <cstddef>
#include <optional>

namespace base {

// The index of the worker running the caller; nothing off the workers.
std::optional<std::size_t> current_worker();
// Records the calling thread's worker index (nothing: not a worker).
void set_current_worker(std::optional<std::size_t> index);

}  // namespace base
