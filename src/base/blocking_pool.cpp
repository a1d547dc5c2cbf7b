#include "base/blocking_pool.h"

#include <algorithm>
#include <thread>

namespace base {

namespace {
std::size_t default_threads() {
    // Blocking work waits on disks and locks more than it computes: allow more threads than cores.
    return std::max<std::size_t>(4, std::thread::hardware_concurrency() * 2);
}
}  // namespace

BlockingPool::BlockingPool(std::size_t threads) : pool_(threads ? threads : default_threads()) {}

BlockingPool::~BlockingPool() { join(); }

void BlockingPool::join() { pool_.join(); }

}  // namespace base
