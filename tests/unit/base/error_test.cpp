#include <gtest/gtest.h>

#include "base/error.h"

namespace {

base::Result<int> parse_positive(int v) {
    if (v <= 0) return base::fail("value {} is not positive", v);
    return v;
}

base::Result<int> doubled(int v) {
    int x = ZG_TRY(base::with_context(parse_positive(v), "reading the value"));
    return x * 2;
}

TEST(Error, ReportFormsFollowTheNumberOfCauses) {
    struct Case {
        base::Error error;
        std::string report;
    };
    const Case cases[] = {
        {base::Error("boom"), "Error: boom\n"},
        {base::Error("inner").context("outer"), "Error: outer\n\nCaused by:\n    inner\n"},
        {base::Error("c").context("b").context("a"), "Error: a\n\nCaused by:\n    0: b\n    1: c\n"},
    };
    for (const auto& c : cases) EXPECT_EQ(c.error.report(), c.report);
}

TEST(Error, ContextChainsOutermostFirst) {
    auto r = doubled(-3);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "reading the value");
    EXPECT_EQ(r.error().joined(), "reading the value: value -3 is not positive");
    EXPECT_EQ(doubled(4).value(), 8);
}

}  // namespace
