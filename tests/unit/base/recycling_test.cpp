#include "base/recycling.h"

#include <gtest/gtest.h>

#include <cstddef>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace {

// Each case runs on a thread of its own: the stores are per thread, so a case starts with empty
// ones, and whatever they keep is freed when the thread ends (the sanitizer build sees a leak or
// a block freed twice).
template <typename F>
void on_fresh_thread(F f) {
    std::thread(f).join();
}

TEST(Recycling, BlocksOfTheKeptSizeComeBackOthersGoToTheHeap) {
    on_fresh_thread([] {
        base::Recycling<int, 16> alloc;
        int* kept = alloc.allocate(16);
        alloc.deallocate(kept, 16);
        EXPECT_EQ(alloc.allocate(16), kept);

        // Another size is neither taken from the store nor put into it.
        int* other = alloc.allocate(8);
        EXPECT_NE(other, kept);
        alloc.deallocate(other, 8);
        int* fresh = alloc.allocate(16);
        EXPECT_NE(fresh, other);
        alloc.deallocate(fresh, 16);
        alloc.deallocate(kept, 16);
    });
}

TEST(Recycling, ContainersReserveTheKeptSizeFromTheStore) {
    on_fresh_thread([] {
        using Vector = std::vector<int, base::Recycling<int, 16>>;
        using String = std::basic_string<char, std::char_traits<char>, base::Recycling<char, 33>>;
        const int* first_vector = nullptr;
        const char* first_string = nullptr;
        {
            Vector v;
            v.reserve(16);
            String s;
            s.reserve(32);  // 32 characters and the terminating NUL
            first_vector = v.data();
            first_string = s.data();
        }
        Vector v;
        v.reserve(16);
        String s;
        s.reserve(32);
        EXPECT_EQ(v.data(), first_vector);
        EXPECT_EQ(s.data(), first_string);
        // Growing past the kept size leaves the store for the heap and gives the block back.
        v.resize(40);
        Vector w;
        w.reserve(16);
        EXPECT_EQ(w.data(), first_vector);
    });
}

// More blocks than the store keeps: the first 64 taken again are the store's, the rest the heap's
// (which may hand out the addresses of blocks it took back, so only the lower bound is certain).
TEST(Recycling, AFullStoreServesItsBlocksFirst) {
    on_fresh_thread([] {
        base::Recycling<double> alloc;
        std::vector<double*> blocks;
        for (int i = 0; i < 100; ++i) blocks.push_back(alloc.allocate(1));
        const std::set<double*> first(blocks.begin(), blocks.end());
        for (double* p : blocks) alloc.deallocate(p, 1);
        blocks.clear();
        std::size_t reused = 0;
        for (int i = 0; i < 100; ++i) {
            blocks.push_back(alloc.allocate(1));
            reused += first.contains(blocks.back()) ? 1 : 0;
        }
        EXPECT_GE(reused, 64u);
        for (double* p : blocks) alloc.deallocate(p, 1);
    });
}

TEST(Recycling, SharedObjectsAndBlocksFreedOnAnotherThread) {
    on_fresh_thread([] {
        struct Payload {
            std::string text;
        };
        const void* first = nullptr;
        {
            auto a = std::allocate_shared<Payload>(base::Recycling<Payload>(), Payload{std::string(40, 'a')});
            first = a.get();
        }
        auto b = std::allocate_shared<Payload>(base::Recycling<Payload>(), Payload{"b"});
        EXPECT_EQ(static_cast<const void*>(b.get()), first);
        EXPECT_EQ(b->text, "b");

        // Let go of on another thread: the block joins that thread's store and is freed with it.
        std::thread([moved = std::move(b)]() mutable { moved.reset(); }).join();
        auto made = base::make_recycled<Payload>(Payload{"c"});
        std::thread([moved = std::move(made)]() mutable { moved.reset(); }).join();
    });
}

}  // namespace
