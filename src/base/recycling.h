#pragma once
// An allocator whose blocks of N objects are kept per thread for the next use: objects made for
// every request (and the first storage of containers that reserve N at once) come from here
// rather than from the heap. Blocks of other sizes go to the heap as usual. At most 64 blocks of
// a type and size wait per thread; a block freed on another thread joins that thread's store.

#include <array>
#include <cstddef>
#include <memory>
#include <new>
#include <type_traits>
#include <utility>

namespace base {

template <typename T, std::size_t N = 1>
struct Recycling {
    static_assert(N > 0);
    using value_type = T;
    template <typename U>
    struct rebind {
        using other = Recycling<U, N>;
    };
    Recycling() = default;
    template <typename U>
    Recycling(const Recycling<U, N>&) noexcept {}

    T* allocate(std::size_t n) {
        if (n == N) {
            Store& store = kept();
            if (store.count > 0) return static_cast<T*>(store.blocks[--store.count]);
        }
        return std::allocator<T>().allocate(n);
    }
    void deallocate(T* p, std::size_t n) noexcept {
        if (n == N) {
            Store& store = kept();
            if (!store.closed && store.count < store.blocks.size()) {
                store.blocks[store.count++] = p;
                return;
            }
        }
        std::allocator<T>().deallocate(p, n);
    }
    friend bool operator==(const Recycling&, const Recycling&) noexcept { return true; }

private:
    // Without a destructor of its own, so that it can still be asked while the thread ends: a
    // block let go of after the cleanup (by a thread-local object destroyed later) goes to the
    // heap instead of a store nobody empties again.
    struct Store {
        std::array<void*, 64> blocks{};
        std::size_t count = 0;
        bool closed = false;
    };
    static_assert(std::is_trivially_destructible_v<Store>);
    struct Cleanup {
        Store* store;
        ~Cleanup() {
            for (std::size_t i = 0; i < store->count; ++i) {
                std::allocator<T>().deallocate(static_cast<T*>(store->blocks[i]), N);
            }
            store->count = 0;
            store->closed = true;
        }
    };
    static Store& kept() {
        thread_local Store store;
        thread_local Cleanup cleanup{&store};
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
