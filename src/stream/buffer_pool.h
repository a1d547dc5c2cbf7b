#pragma once
// Copy buffers of one worker thread, lent while data moves and taken back at once: an idle relay
// holds none. The pool keeps a bounded number of free buffers; the rest are released.

#include <cstddef>
#include <memory>
#include <span>

namespace stream {

inline constexpr std::size_t kCopyBufferSize = 32 * 1024;

class BufferLease {
public:
    BufferLease() = default;
    BufferLease(BufferLease&& other) noexcept : data_(std::move(other.data_)) {}
    BufferLease& operator=(BufferLease&& other) noexcept;
    ~BufferLease();
    BufferLease(const BufferLease&) = delete;
    BufferLease& operator=(const BufferLease&) = delete;

    // A buffer of kCopyBufferSize bytes from this thread's pool.
    static BufferLease take();
    // Gives the buffer back to this thread's pool (also done by the destructor).
    void release();

    explicit operator bool() const { return data_ != nullptr; }
    std::span<unsigned char> bytes() { return {data_.get(), kCopyBufferSize}; }

private:
    explicit BufferLease(std::unique_ptr<unsigned char[]> data) : data_(std::move(data)) {}
    std::unique_ptr<unsigned char[]> data_;
};

// The datagram buffer of this thread (65,535 bytes), for receive-and-forward steps that do not
// wait in between.
std::span<unsigned char> datagram_buffer();

}  // namespace stream
