#pragma once
// Bytes that must not outlive their use in memory (PEM texts, private keys): the whole allocated
// capacity is overwritten with zeros before the memory is released, on every path, including
// when the buffer grows and moves.

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

namespace base {

class SecretBuffer {
public:
    SecretBuffer() = default;
    explicit SecretBuffer(std::span<const std::uint8_t> bytes) { append(bytes); }
    explicit SecretBuffer(std::string_view text) { append(text); }
    SecretBuffer(SecretBuffer&& other) noexcept;
    SecretBuffer& operator=(SecretBuffer&& other) noexcept;
    SecretBuffer(const SecretBuffer&) = delete;
    SecretBuffer& operator=(const SecretBuffer&) = delete;
    ~SecretBuffer();

    std::uint8_t* data() { return data_; }
    const std::uint8_t* data() const { return data_; }
    std::size_t size() const { return size_; }
    std::size_t capacity() const { return capacity_; }
    bool empty() const { return size_ == 0; }

    std::span<const std::uint8_t> bytes() const { return {data_, size_}; }
    std::string_view view() const { return {reinterpret_cast<const char*>(data_), size_}; }

    // Grows the capacity to at least `capacity`, wiping the old allocation.
    void reserve(std::size_t capacity);
    // Sets the size; new bytes are zero.
    void resize(std::size_t size);
    void append(std::span<const std::uint8_t> bytes);
    void append(std::string_view text);
    void push_back(std::uint8_t byte);
    // Wipes and releases the memory now.
    void clear();

    friend bool operator==(const SecretBuffer& a, const SecretBuffer& b) { return a.view() == b.view(); }

private:
    std::uint8_t* data_ = nullptr;
    std::size_t size_ = 0;
    std::size_t capacity_ = 0;
};

// Overwrites `bytes` with zeros in a way the compiler may not drop.
void wipe(std::span<std::uint8_t> bytes);

}  // namespace base
