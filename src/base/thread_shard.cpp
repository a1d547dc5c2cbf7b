#include "base/thread_shard.h"

#include <atomic>
#include <bit>
#include <optional>

namespace base::detail {

namespace {

static_assert(kShards <= 32 && kShards <= 0xff);

// Bit k set: shard k has an owner. Taking a bit acquires and giving it back releases, so a new
// owner sees every plain write its predecessor made.
constinit std::atomic<std::uint32_t> owned{0};

// Gives the thread's own shard back when the thread ends. Whatever the thread still counts after
// that (in later thread-exit code) goes to the common shard.
class Owner {
public:
    explicit Owner(std::uint32_t index) : index_(index) {}
    Owner(const Owner&) = delete;
    Owner& operator=(const Owner&) = delete;
    ~Owner() {
        thread_shard_state = static_cast<std::uint32_t>(kCommonShard);
        owned.fetch_and(~(std::uint32_t{1} << index_), std::memory_order_release);
    }

private:
    std::uint32_t index_;
};

}  // namespace

ThreadShard assign_shard() noexcept {
    constexpr std::uint32_t kAll = (std::uint32_t{1} << kShards) - 1;
    static_assert(kCommonShard == 0);
    std::uint32_t seen = owned.load(std::memory_order_relaxed);
    while ((seen | 1u) != kAll) {
        const auto index = static_cast<std::uint32_t>(std::countr_one(seen | 1u));
        if (owned.compare_exchange_weak(seen, seen | (std::uint32_t{1} << index), std::memory_order_acquire,
                                        std::memory_order_relaxed)) {
            thread_local std::optional<Owner> owner;
            owner.emplace(index);
            thread_shard_state = index | kExclusiveBit;
            return {index, true};
        }
    }
    thread_shard_state = static_cast<std::uint32_t>(kCommonShard);
    return {kCommonShard, false};
}

}  // namespace base::detail
