#pragma once
// Per-thread copies of shared state: every thread that touches a sharded structure works on the
// copy its shard names, so threads that run at the same time do not write one cache line.
//
// The first kShards - 1 threads to ask (workers start first) each get a shard of their own for
// as long as they live and are its only writer: a counter copy there needs no locked
// instruction. Every other thread, and a thread whose own shard was given back at its exit,
// shares shard 0 with atomic updates. (Shard 0 is the one whose cache lines a sharded record
// may share with fields of its own that every thread writes.)

#include <cstddef>
#include <cstdint>

namespace base {

inline constexpr std::size_t kShards = 16;
inline constexpr std::size_t kCommonShard = 0;
inline constexpr std::size_t kCacheLine = 64;

struct ThreadShard {
    std::size_t index;
    bool exclusive;  // the calling thread is the shard's only writer
};

namespace detail {

inline constexpr std::uint32_t kUnassigned = ~std::uint32_t{0};
inline constexpr std::uint32_t kExclusiveBit = 0x100;
// The calling thread's shard: the index, with kExclusiveBit set when the shard is its own.
inline thread_local constinit std::uint32_t thread_shard_state = kUnassigned;

ThreadShard assign_shard() noexcept;

}  // namespace detail

inline ThreadShard thread_shard() noexcept {
    const std::uint32_t state = detail::thread_shard_state;
    if (state == detail::kUnassigned) [[unlikely]]
        return detail::assign_shard();
    return {state & 0xff, (state & detail::kExclusiveBit) != 0};
}

inline std::size_t shard_index() noexcept { return thread_shard().index; }

}  // namespace base
