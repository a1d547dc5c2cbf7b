#pragma once
// The read buffer of a connection: bytes are read into its free tail and consumed from its head.
// Space is only reclaimed (compacted) or grown in prepare(), i.e. right before the next read, so
// views of consumed bytes stay valid until then (and, through storage(), after the buffer is gone).

#include <cstddef>
#include <cstring>
#include <memory>
#include <span>
#include <string>
#include <string_view>

namespace server {

class ReadBuffer {
public:
    explicit ReadBuffer(std::size_t initial_capacity)
        : data_(std::make_shared_for_overwrite<char[]>(initial_capacity)), capacity_(initial_capacity) {}

    std::string_view readable() const { return {data_.get() + begin_, end_ - begin_}; }
    std::size_t size() const { return end_ - begin_; }
    bool empty() const { return begin_ == end_; }
    std::size_t capacity() const { return capacity_; }

    void consume(std::size_t n) {
        begin_ += n;
        if (begin_ >= end_) begin_ = end_;  // positions are reset in prepare()
    }

    // Free space to read into: at least one byte unless the buffer holds max_capacity unread bytes.
    std::span<char> prepare(std::size_t max_capacity) {
        if (begin_ == end_) begin_ = end_ = 0;
        if (end_ == capacity_ && begin_ > 0) {
            std::memmove(data_.get(), data_.get() + begin_, end_ - begin_);
            end_ -= begin_;
            begin_ = 0;
        }
        if (end_ == capacity_ && capacity_ < max_capacity) grow(max_capacity);
        return {data_.get() + end_, capacity_ - end_};
    }
    void commit(std::size_t n) { end_ += n; }

    // Grows the buffer for bulk reads (a body), up to max_capacity, keeping the unread bytes.
    void reserve_for_bulk(std::size_t max_capacity) {
        if (capacity_ < max_capacity && begin_ == end_) grow(max_capacity);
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
        std::size_t cap = capacity_ * 2;
        if (cap > max_capacity) cap = max_capacity;
        auto bigger = std::make_shared_for_overwrite<char[]>(cap);
        std::memcpy(bigger.get(), data_.get() + begin_, end_ - begin_);
        end_ -= begin_;
        begin_ = 0;
        data_ = std::move(bigger);
        capacity_ = cap;
    }

    std::shared_ptr<char[]> data_;
    std::size_t capacity_ = 0;
    std::size_t begin_ = 0;
    std::size_t end_ = 0;
};

}  // namespace server
