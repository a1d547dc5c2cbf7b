#include <gtest/gtest.h>

#include <cerrno>
#include <utility>

#include <fcntl.h>

#include "base/unique_fd.h"

namespace {

int open_null() { return ::open("/dev/null", O_RDONLY | O_CLOEXEC); }

bool is_open(int fd) { return ::fcntl(fd, F_GETFD) != -1 || errno != EBADF; }

TEST(UniqueFd, ClosesWhenDestroyedOrReset) {
    const int raw = open_null();
    ASSERT_GE(raw, 0);
    {
        base::UniqueFd fd(raw);
        EXPECT_TRUE(fd.valid());
        EXPECT_EQ(fd.get(), raw);
    }
    EXPECT_FALSE(is_open(raw));

    base::UniqueFd fd(open_null());
    const int second = fd.get();
    ASSERT_TRUE(fd.valid());
    fd.reset();
    EXPECT_FALSE(fd.valid());
    EXPECT_EQ(fd.get(), -1);
    EXPECT_FALSE(is_open(second));
    fd.reset();  // nothing held: no effect
    EXPECT_FALSE(base::UniqueFd().valid());
}

TEST(UniqueFd, MovesHandOverOwnership) {
    base::UniqueFd first(open_null());
    const int raw = first.get();
    base::UniqueFd second(std::move(first));
    EXPECT_FALSE(first.valid());  // NOLINT(bugprone-use-after-move): the moved-from state is the point
    EXPECT_EQ(second.get(), raw);

    // Assigning over a held descriptor closes it; the new one stays open.
    base::UniqueFd third(open_null());
    const int replaced = third.get();
    third = std::move(second);
    EXPECT_FALSE(is_open(replaced));
    EXPECT_EQ(third.get(), raw);
    EXPECT_TRUE(is_open(raw));

    base::UniqueFd& self = third;
    third = std::move(self);  // self-assignment keeps the descriptor
    EXPECT_EQ(third.get(), raw);
    EXPECT_TRUE(is_open(raw));
}

}  // namespace
