#pragma once
// Objects a thread keeps for reuse instead of freeing them (free buffers, per-request records),
// at most a bound of them. A burst of connections fills a list; once the burst is over, what
// nobody took during a whole trim period goes back to the allocator at the next
// trim_kept_lists() of the thread, so a quiet thread holds no memory for the load it had.
//
// A list lives in one thread (a thread_local); it is taken from, given to and trimmed on that
// thread only.

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <utility>
#include <vector>

namespace base {

// Trims every list of the calling thread, at most once a period however many callers tick.
void trim_kept_lists(std::chrono::steady_clock::time_point now);

class KeptListLink {
public:
    static constexpr std::chrono::steady_clock::duration kTrimPeriod = std::chrono::seconds(1);

    KeptListLink(const KeptListLink&) = delete;
    KeptListLink& operator=(const KeptListLink&) = delete;

protected:
    KeptListLink();
    ~KeptListLink();
    // Gives back what stayed unused since the last trim.
    virtual void trim() = 0;

private:
    friend void trim_kept_lists(std::chrono::steady_clock::time_point now);
    KeptListLink* prev_ = nullptr;
    KeptListLink* next_ = nullptr;
};

template <typename T>
class KeptList final : public KeptListLink {
public:
    explicit KeptList(std::size_t bound) : bound_(bound) { items_.reserve(bound); }

    bool empty() const { return items_.empty(); }
    std::size_t size() const { return items_.size(); }

    // The most recently given item; the list must not be empty.
    T take() {
        T item = std::move(items_.back());
        items_.pop_back();
        low_water_ = std::min(low_water_, items_.size());
        return item;
    }
    // Keeps `item` (moved from) unless the list is full; false leaves it with the caller.
    bool give(T& item) noexcept {
        if (items_.size() >= bound_) return false;
        items_.push_back(std::move(item));
        return true;
    }
    void clear() {
        items_.clear();
        low_water_ = 0;
    }

private:
    void trim() override {
        // The first low_water_ items were there all period long; newer ones stay for another.
        items_.erase(items_.begin(), items_.begin() + static_cast<std::ptrdiff_t>(std::min(low_water_, items_.size())));
        low_water_ = items_.size();
    }

    std::vector<T> items_;
    std::size_t bound_;
    std::size_t low_water_ = 0;  // fewest items kept since the last trim
};

}  // namespace base
