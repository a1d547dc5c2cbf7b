#pragma once
// How a connection's write gathers its datagrams into sendmsg calls. Datagrams are written one
// after another into one buffer; a run of equal sizes goes in one call that the kernel cuts
// into datagrams, so a run ends at a shorter datagram (it may be the last of the run), before a
// longer one, and at the most datagrams one call may carry. A datagram larger than the path has
// been found to carry (a path MTU probe) goes alone: segments the path does not take would
// fail the whole call.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "http3/packet_sizes.h"

namespace http3 {

// Send: void(const std::uint8_t* data, std::size_t length, std::size_t segment), where segment
// is the size of each datagram but the last (0: one datagram).
template <class Send>
class SendBatch {
public:
    // `buffer` holds kMaxBatchBytes; each datagram gets `room` bytes, at most kMaxPacket; those
    // up to `path_size` share calls.
    SendBatch(std::uint8_t* buffer, std::size_t room, std::size_t path_size, Send send)
        : buffer_(buffer),
          room_(room),
          path_size_(path_size),
          per_batch_(std::min(kMaxSegments, kMaxBatchBytes / room)),
          send_(send) {}

    // Where the next datagram is written, and its room.
    std::uint8_t* next() const { return buffer_ + used_; }
    std::size_t room() const { return room_; }

    // The datagram of `size` bytes just written at next().
    void add(std::size_t size) {
        std::uint8_t* const at = buffer_ + used_;
        if (size > path_size_) {
            // A probe goes alone: segments larger than the path takes would fail the whole call.
            send_(at, size, 0);
        } else if (batched_ > 0 && size > segment_) {
            // Longer than the batch's segments: the batch goes, this one starts the next.
            send_(buffer_, used_, segment_);
            std::memmove(buffer_, at, size);
            used_ = size;
            segment_ = size;
            batched_ = 1;
        } else {
            if (batched_ == 0) segment_ = size;
            used_ += size;
            ++batched_;
            if (size < segment_ || batched_ == per_batch_) flush();
        }
    }

    // Sends what is gathered.
    void flush() {
        if (used_ > 0) send_(buffer_, used_, segment_);
        used_ = 0;
        segment_ = 0;
        batched_ = 0;
    }

private:
    std::uint8_t* buffer_;
    std::size_t room_;
    std::size_t path_size_;
    std::size_t per_batch_;
    Send send_;
    std::size_t used_ = 0;
    std::size_t segment_ = 0;
    std::size_t batched_ = 0;
};

}  // namespace http3
