#include "base/worker.h"

namespace base {
namespace {
thread_local std::optional<std::size_t> worker_index;
}

std::optional<std::size_t> current_worker() { return worker_index; }
void set_current_worker(std::optional<std::size_t> index) { worker_index = index; }

}  // namespace base
