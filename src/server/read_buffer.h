#pragma once
// The read buffer of a connection: bytes are read into its free tail and consumed from its head.
// Space is only reclaimed (compacted) or grown in prepare(), i.e. right before the next read, so
// views of consumed bytes stay valid until then (and, through storage(), after the buffer is gone).
//
// A connection waiting for its next request holds no storage: release() hands it back to a free
// list of the worker thread and the next prepare() takes one again, so idle connections cost no
// buffer memory.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/kept_list.h"

namespace server {

// Buffers of one size, kept per thread (each worker is one thread) for the connections that
// become readable again. Holds a bounded number, and gives back what stays unused for a trim
// period (the worker's sweeper trims); memory beyond that goes back to the allocator.
class BufferFreeList {
public:
    static constexpr std::size_t kKept = 64;

    static std::shared_ptr<char[]> take(std::size_t size) {
        auto& list = local(size);
        if (list.empty()) return std::make_shared_for_overwrite<char[]>(size);
        return list.take();
    }

    // Takes a buffer nobody else refers to; others are just dropped.
    static void give(std::shared_ptr<char[]>&& buffer, std::size_t size) {
        auto& list = local(size);
        if (buffer.use_count() == 1) list.give(buffer);
        buffer.reset();
    }

private:
    static base::KeptList<std::shared_ptr<char[]>>& local(std::size_t size) {
        struct Lists {
            std::size_t size = 0;
            base::KeptList<std::shared_ptr<char[]>> list{kKept};
        };
        thread_local Lists lists;
        // One size per process in practice; a different size starts over.
        if (lists.size != size) {
            lists.list.clear();
            lists.size = size;
        }
        return lists.list;
    }
};

class ReadBuffer {
public:
    // Positions are 32-bit (an idle connection keeps this object): capacities are capped below 4 GiB.
    static constexpr std::size_t kLargest = std::uint32_t(-1) / 2;

    // No storage until the first prepare(); it starts at initial_capacity.
    explicit ReadBuffer(std::size_t initial_capacity)
        : initial_(static_cast<std::uint32_t>(std::min(initial_capacity, kLargest))) {}
    ~ReadBuffer() { release(); }
    ReadBuffer(const ReadBuffer&) = delete;
    ReadBuffer& operator=(const ReadBuffer&) = delete;

    std::string_view readable() const {
        if (!data_) return {};
        return {data_.get() + begin_, end_ - begin_};
    }
    // The unread bytes, to be changed in place.
    std::span<char> unread() {
        if (!data_) return {};
        return {data_.get() + begin_, end_ - begin_};
    }
    std::size_t size() const { return end_ - begin_; }
    bool empty() const { return begin_ == end_; }
    std::size_t capacity() const { return capacity_; }
    bool holds_storage() const { return data_ != nullptr; }

    void consume(std::size_t n) {
        begin_ += static_cast<std::uint32_t>(std::min<std::size_t>(n, end_ - begin_));
        if (begin_ >= end_) begin_ = end_;  // positions are reset in prepare()
    }

    // Free space to read into: at least one byte unless the buffer holds max_capacity unread bytes.
    std::span<char> prepare(std::size_t max_capacity) {
        max_capacity = std::min(max_capacity, kLargest);
        if (!data_) {
            data_ = BufferFreeList::take(initial_);
            capacity_ = initial_;
        }
        if (begin_ == end_) begin_ = end_ = 0;
        if (end_ == capacity_ && begin_ > 0) {
            std::memmove(data_.get(), data_.get() + begin_, end_ - begin_);
            end_ -= begin_;
            begin_ = 0;
        }
        if (end_ == capacity_ && capacity_ < max_capacity) grow(max_capacity);
        return {data_.get() + end_, capacity_ - end_};
    }
    void commit(std::size_t n) { end_ += static_cast<std::uint32_t>(n); }

    // Grows the buffer for bulk reads (a body), up to max_capacity, keeping the unread bytes.
    void reserve_for_bulk(std::size_t max_capacity) {
        max_capacity = std::min(max_capacity, kLargest);
        if (data_ && capacity_ < max_capacity && begin_ == end_) grow(max_capacity);
    }

    // Lets go of the storage when nothing unread is in it: a buffer of the initial size goes to
    // the free list, a grown one back to the allocator.
    void release() {
        if (!data_ || begin_ != end_) return;
        if (capacity_ == initial_) {
            BufferFreeList::give(std::move(data_), initial_);
        } else {
            data_.reset();
        }
        capacity_ = 0;
        begin_ = end_ = 0;
    }

    // The storage, for a reader that must keep views of it after the buffer is gone.
    const std::shared_ptr<char[]>& storage() const { return data_; }

    // Takes the unread bytes out (for a protocol switch).
    std::string take_rest() {
        std::string out(readable());
        begin_ = end_ = 0;
        return out;
    }

private:
    void grow(std::size_t max_capacity) {
        std::size_t cap = std::size_t{capacity_} * 2;
        if (cap > max_capacity) cap = max_capacity;
        auto bigger = std::make_shared_for_overwrite<char[]>(cap);
        std::memcpy(bigger.get(), data_.get() + begin_, end_ - begin_);
        end_ -= begin_;
        begin_ = 0;
        data_ = std::move(bigger);
        capacity_ = static_cast<std::uint32_t>(cap);
    }

    std::shared_ptr<char[]> data_;
    std::uint32_t initial_;
    std::uint32_t capacity_ = 0;
    std::uint32_t begin_ = 0;
    std::uint32_t end_ = 0;
};

}  // namespace server
