#include "stream/buffer_pool.h"

#include "base/kept_list.h"

namespace stream {

namespace {

// Free buffers kept per thread; more are released when given back, and the worker's sweeper
// gives back those left unused.
constexpr std::size_t kKeptFree = 64;

base::KeptList<std::unique_ptr<unsigned char[]>>& pool() {
    thread_local base::KeptList<std::unique_ptr<unsigned char[]>> kept(kKeptFree);
    return kept;
}

}  // namespace

BufferLease& BufferLease::operator=(BufferLease&& other) noexcept {
    if (this != &other) {
        release();
        data_ = std::move(other.data_);
    }
    return *this;
}

BufferLease::~BufferLease() { release(); }

BufferLease BufferLease::take() {
    auto& kept = pool();
    if (!kept.empty()) return BufferLease(kept.take());
    return BufferLease(std::make_unique_for_overwrite<unsigned char[]>(kCopyBufferSize));
}

void BufferLease::release() {
    if (!data_) return;
    pool().give(data_);
    data_.reset();
}

std::span<unsigned char> datagram_buffer() {
    thread_local std::unique_ptr<unsigned char[]> buffer = std::make_unique<unsigned char[]>(65535);
    return {buffer.get(), 65535};
}

}  // namespace stream
