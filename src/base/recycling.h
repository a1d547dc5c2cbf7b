#pragma once
// An allocator whose single-object blocks are kept per thread for the next use: objects made
// for every request come from here rather than from the heap. At most 64 blocks of a type wait
// per thread; a block freed on another thread joins that thread's store.

#include <array>
#include <cstddef>
#include <memory>
#include <new>
#include <utility>

namespace base {

template <typename T>
struct Recycling {
    using value_type = T;
    Recycling() = default;
    template <typename U>
    Recycling(const Recycling<U>&) noexcept {}

    T* allocate(std::size_t n) {
        Store& store = kept();
        if (n == 1 && store.count > 0) return static_cast<T*>(store.blocks[--store.count]);
        return std::allocator<T>().allocate(n);
    }
    void deallocate(T* p, std::size_t n) noexcept {
        Store& store = kept();
        if (n == 1 && store.count < store.blocks.size()) {
            store.blocks[store.count++] = p;
            return;
        }
        std::allocator<T>().deallocate(p, n);
    }
    friend bool operator==(const Recycling&, const Recycling&) noexcept { return true; }

private:
    struct Store {
        std::array<void*, 64> blocks{};
        std::size_t count = 0;
        ~Store() {
            for (std::size_t i = 0; i < count; ++i) std::allocator<T>().deallocate(static_cast<T*>(blocks[i]), 1);
        }
    };
    static Store& kept() {
        thread_local Store store;
        return store;
    }
};

// One object in a kept block: made by `make_recycled`, its block goes back to this thread's store
// when the pointer lets go of it.
template <typename T>
struct RecycledDelete {
    void operator()(T* object) const noexcept {
        object->~T();
        Recycling<T>().deallocate(object, 1);
    }
};
template <typename T>
using Recycled = std::unique_ptr<T, RecycledDelete<T>>;

template <typename T, typename... Args>
Recycled<T> make_recycled(Args&&... args) {
    T* block = Recycling<T>().allocate(1);
    try {
        return Recycled<T>(::new (block) T(std::forward<Args>(args)...));
    } catch (...) {
        Recycling<T>().deallocate(block, 1);
        throw;
    }
}

}  // namespace base
