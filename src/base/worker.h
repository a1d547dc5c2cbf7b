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

// Worker sets started and joined. Once every started set was joined (the process is ending),
// state bound to a worker's context must no longer be touched: the context may be gone.
void worker_set_started();
void worker_set_joined();
bool workers_finished();

}  // namespace base
