/*
 * Keeps bytes in one heap block that is zeroed before it is freed. Appends go through resize,
 * which grows through reserve; reserve copies into a new block and passes the old one to clear.
 * Destruction and move assignment end in clear too, the one place that frees memory. Growth moves
 * the bytes, so pointers and views taken earlier stop being valid.
 */
#include "base/secret_buffer.h"

#include <algorithm>
#include <cstring>
#include <new>
#include <utility>

namespace base {

void wipe(std::span<std::uint8_t> bytes) {
    if (bytes.empty()) return;
    volatile std::uint8_t* p = bytes.data();
    for (std::size_t i = 0; i < bytes.size(); ++i) p[i] = 0;
    // Keeps the stores above from being treated as dead.
    asm volatile("" : : "r"(bytes.data()) : "memory");
}

SecretBuffer::SecretBuffer(SecretBuffer&& other) noexcept
    : data_(std::exchange(other.data_, nullptr)),
      size_(std::exchange(other.size_, 0)),
      capacity_(std::exchange(other.capacity_, 0)) {}

SecretBuffer& SecretBuffer::operator=(SecretBuffer&& other) noexcept {
    if (this != &other) {
        clear();
        data_ = std::exchange(other.data_, nullptr);
        size_ = std::exchange(other.size_, 0);
        capacity_ = std::exchange(other.capacity_, 0);
    }
    return *this;
}

SecretBuffer::~SecretBuffer() { clear(); }

void SecretBuffer::clear() {
    if (data_ != nullptr) {
        // Covers the capacity, not just the size: shrinking with resize leaves the old bytes in
        // place past size_.
        wipe({data_, capacity_});
        ::operator delete(data_);
    }
    data_ = nullptr;
    size_ = 0;
    capacity_ = 0;
}

void SecretBuffer::reserve(std::size_t capacity) {
    if (capacity <= capacity_) return;
    auto* fresh = static_cast<std::uint8_t*>(::operator new(capacity));
    std::memset(fresh, 0, capacity);
    if (size_ != 0) std::memcpy(fresh, data_, size_);
    // Saved because clear() resets size_ along with the block.
    const std::size_t size = size_;
    clear();
    data_ = fresh;
    size_ = size;
    capacity_ = capacity;
}

void SecretBuffer::resize(std::size_t size) {
    // At least doubles, so repeated small appends rarely reallocate: a full 32-byte buffer given
    // one more byte gets max(33, 64) = 64.
    if (size > capacity_) reserve(std::max(size, capacity_ * 2));
    if (size > size_) std::memset(data_ + size_, 0, size - size_);
    size_ = size;
}

void SecretBuffer::append(std::span<const std::uint8_t> bytes) {
    if (bytes.empty()) return;
    const std::size_t at = size_;
    resize(size_ + bytes.size());
    std::memcpy(data_ + at, bytes.data(), bytes.size());
}

void SecretBuffer::append(std::string_view text) {
    append(std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
}

void SecretBuffer::push_back(std::uint8_t byte) { append(std::span(&byte, 1)); }

}  // namespace base
