#pragma once
// Typed extensions of a message: a map keyed by type holding at most one value per type.
// Inserting a value replaces (and destroys) an earlier value of the same type.
//
// Small values (up to 32 bytes, nothrow-movable) live inside the map's slots; clearing keeps the
// slots, so a connection that reuses its request object attaches its facts to every request
// without allocating. An empty map is a null pointer: responses without extensions cost nothing;
// the first slots of a map come from storage kept per thread.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <new>
#include <optional>
#include <type_traits>
#include <utility>

#include "base/recycling.h"

namespace http {

class Extensions {
public:
    Extensions() noexcept = default;
    Extensions(Extensions&& other) noexcept
        : slots_(std::exchange(other.slots_, nullptr)),
          capacity_(std::exchange(other.capacity_, 0)),
          count_(std::exchange(other.count_, 0)) {}
    Extensions& operator=(Extensions&& other) noexcept {
        if (this != &other) {
            clear();
            release_storage();
            slots_ = std::exchange(other.slots_, nullptr);
            capacity_ = std::exchange(other.capacity_, 0);
            count_ = std::exchange(other.count_, 0);
        }
        return *this;
    }
    Extensions(const Extensions&) = delete;  // values may be move-only (permits, handles)
    Extensions& operator=(const Extensions&) = delete;
    ~Extensions() {
        clear();
        release_storage();
    }

    template <typename T>
    T& insert(T value) {
        using V = std::decay_t<T>;
        Slot* s = find_slot(key<V>());
        if (s) {
            destroy(*s);
        } else {
            s = new_slot();
        }
        s->key = key<V>();
        s->ops = &kOps<V>;
        if constexpr (fits_inline<V>()) {
            return *::new (static_cast<void*>(s->storage)) V(std::move(value));
        } else {
            V* p = new V(std::move(value));
            ::new (static_cast<void*>(s->storage)) V*(p);
            return *p;
        }
    }

    // insert() for a map known to hold no value of type T (just cleared, say): skips the search.
    template <typename T>
    T& insert_new(T value) {
        using V = std::decay_t<T>;
        Slot* s = new_slot();
        s->key = key<V>();
        s->ops = &kOps<V>;
        if constexpr (fits_inline<V>()) {
            return *::new (static_cast<void*>(s->storage)) V(std::move(value));
        } else {
            V* p = new V(std::move(value));
            ::new (static_cast<void*>(s->storage)) V*(p);
            return *p;
        }
    }

    template <typename T>
    T* get() noexcept {
        Slot* s = find_slot(key<T>());
        return s ? value_ptr<T>(*s) : nullptr;
    }
    template <typename T>
    const T* get() const noexcept {
        return const_cast<Extensions*>(this)->get<T>();
    }
    template <typename T>
    bool contains() const noexcept {
        return get<T>() != nullptr;
    }

    // Removes the value of type T and returns it.
    template <typename T>
    std::optional<T> take() {
        Slot* s = find_slot(key<T>());
        if (!s) return std::nullopt;
        std::optional<T> out(std::move(*value_ptr<T>(*s)));
        erase_slot(s);
        return out;
    }
    template <typename T>
    bool remove() noexcept {
        Slot* s = find_slot(key<T>());
        if (!s) return false;
        erase_slot(s);
        return true;
    }

    std::size_t size() const noexcept { return count_; }
    bool empty() const noexcept { return count_ == 0; }
    void clear() noexcept {
        for (std::size_t i = 0; i < count_; ++i) destroy(slots_[i]);
        count_ = 0;
    }

private:
    static constexpr std::size_t kValueSize = 32;

    struct Ops {
        void (*destroy)(void* storage) noexcept;
        // Move-constructs the value at dst from the one at src and destroys the one at src.
        void (*relocate)(void* dst, void* src) noexcept;
    };

    struct Slot {
        const void* key = nullptr;
        const Ops* ops = nullptr;
        alignas(8) unsigned char storage[kValueSize];
    };

    template <typename T>
    static constexpr bool fits_inline() {
        return sizeof(T) <= kValueSize && alignof(T) <= 8 && std::is_nothrow_move_constructible_v<T>;
    }

    template <typename T>
    struct KeyOf {
        static constexpr char id = 0;
    };
    template <typename T>
    static const void* key() noexcept {
        return &KeyOf<std::remove_cv_t<T>>::id;
    }

    template <typename T>
    static T* value_ptr(Slot& s) noexcept {
        if constexpr (fits_inline<T>()) {
            return std::launder(reinterpret_cast<T*>(s.storage));
        } else {
            return *std::launder(reinterpret_cast<T**>(s.storage));
        }
    }

    template <typename T>
    static constexpr Ops kOps = {
        [](void* storage) noexcept {
            if constexpr (fits_inline<T>()) {
                std::launder(reinterpret_cast<T*>(storage))->~T();
            } else {
                delete *std::launder(reinterpret_cast<T**>(storage));
            }
        },
        [](void* dst, void* src) noexcept {
            if constexpr (fits_inline<T>()) {
                T* from = std::launder(reinterpret_cast<T*>(src));
                ::new (dst) T(std::move(*from));
                from->~T();
            } else {
                ::new (dst) T*(*std::launder(reinterpret_cast<T**>(src)));
            }
        },
    };

    static void destroy(Slot& s) noexcept { s.ops->destroy(s.storage); }
    static void relocate(Slot& dst, Slot& src) noexcept {
        dst.key = src.key;
        dst.ops = src.ops;
        src.ops->relocate(dst.storage, src.storage);
    }

    Slot* find_slot(const void* k) noexcept {
        for (std::size_t i = 0; i < count_; ++i) {
            if (slots_[i].key == k) return &slots_[i];
        }
        return nullptr;
    }

    Slot* new_slot() {
        if (count_ == capacity_) {
            const std::uint32_t cap = capacity_ ? capacity_ * 2 : kFirstCapacity;
            Slot* grown = SlotAllocator().allocate(cap);
            std::uninitialized_default_construct_n(grown, cap);
            for (std::size_t i = 0; i < count_; ++i) relocate(grown[i], slots_[i]);
            release_storage();
            slots_ = grown;
            capacity_ = cap;
        }
        return &slots_[count_++];
    }

    void erase_slot(Slot* s) noexcept {
        destroy(*s);
        Slot& last = slots_[count_ - 1];
        if (s != &last) relocate(*s, last);
        --count_;
    }

    static constexpr std::uint32_t kFirstCapacity = 8;
    using SlotAllocator = base::Recycling<Slot, kFirstCapacity>;
    static_assert(std::is_trivially_destructible_v<Slot>);

    // Gives the slots' storage back (the values are gone already).
    void release_storage() noexcept {
        if (slots_ != nullptr) SlotAllocator().deallocate(slots_, capacity_);
        slots_ = nullptr;
        capacity_ = 0;
    }

    Slot* slots_ = nullptr;
    std::uint32_t capacity_ = 0;
    std::uint32_t count_ = 0;
};

// Requests and responses carry a map each, and coroutine frames that hold them sit close to the
// largest frame Asio recycles: the map stays two words.
static_assert(sizeof(Extensions) == 16);

}  // namespace http
