#include "stream/buffer_pool.h"

#include <vector>

namespace stream {

namespace {

// Free buffers kept per thread; more are released when given back.
constexpr std::size_t kKeptFree = 64;

struct Pool {
    std::vector<std::unique_ptr<unsigned char[]>> free;
};

Pool& pool() {
    thread_local Pool p;
    return p;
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
    auto& p = pool();
    if (!p.free.empty()) {
        auto data = std::move(p.free.back());
        p.free.pop_back();
        return BufferLease(std::move(data));
    }
    return BufferLease(std::make_unique_for_overwrite<unsigned char[]>(kCopyBufferSize));
}

void BufferLease::release() {
    if (!data_) return;
    auto& p = pool();
    if (p.free.size() < kKeptFree) {
        p.free.push_back(std::move(data_));
    } else {
        data_.reset();
    }
}

std::span<unsigned char> datagram_buffer() {
    thread_local std::unique_ptr<unsigned char[]> buffer = std::make_unique<unsigned char[]>(65535);
    return {buffer.get(), 65535};
}

}  // namespace stream
