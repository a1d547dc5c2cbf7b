/*
 * Exercises errors as return values: how context is stacked and printed, and how the try macros
 * leave a function early. Small helpers build on `parse_positive`, which fails for zero and below,
 * and pass its error on from a plain function and from a coroutine. A counter shared with the
 * coroutine shows how far it got, so the tests check where it stopped as well as what it returned.
 */
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include <boost/asio/io_context.hpp>

#include "base/error.h"
#include "support/async.h"

namespace {

base::Result<int> parse_positive(int v) {
    if (v <= 0) return base::fail("value {} is not positive", v);
    return v;
}

namespace asio = boost::asio;

asio::awaitable<base::Result<int>> parse_later(int v) { co_return parse_positive(v); }

// Both forms of the coroutine early return: a plain expression and a co_await. `reached` counts
// the statements after each one, so a missed return shows up as well as a wrong value.
asio::awaitable<base::Result<std::string>> sum_text(int a, int b, std::shared_ptr<int> reached) {
    // On success this declares `first` in the enclosing scope; on failure the coroutine returns
    // the error at once and the counter stays at 0.
    ZG_CO_TRY(const int first, parse_positive(a));
    ++*reached;
    ZG_CO_TRY(const int second, co_await parse_later(b));
    ++*reached;
    co_return std::to_string(first + second);
}

base::Result<int> doubled(int v) {
    // Context is added only on failure: -3 returns "reading the value" on top of the parse error,
    // while 4 passes through and yields 8.
    int x = ZG_TRY(base::with_context(parse_positive(v), "reading the value"));
    return x * 2;
}

TEST(Error, ReportFormsFollowTheNumberOfCauses) {
    struct Case {
        base::Error error;
        std::string report;
    };
    // A single cause is printed without a number; from two on they are numbered from 0, the
    // outermost cause first.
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

TEST(Error, CoroutineTryReturnsTheFirstErrorOrDeclaresTheValue) {
    struct Case {
        int a;
        int b;
        std::string result;  // the value, or the error's message
        int reached;
    };
    // With 2 and 0 the first parse succeeds and counts 1, then the awaited one fails, so the
    // second increment is never reached.
    const Case cases[] = {
        {2, 3, "5", 2},
        {-1, 3, "value -1 is not positive", 0},
        {2, 0, "value 0 is not positive", 1},
    };
    for (const auto& c : cases) {
        asio::io_context io;
        auto reached = std::make_shared<int>(0);
        auto r = test::run(io, sum_text(c.a, c.b, reached));
        ASSERT_TRUE(r);
        // Two layers are unwrapped: `*r` is the `Result` that the run produced, and `**r` the text
        // inside it.
        EXPECT_EQ(*r ? **r : r->error().message(), c.result) << c.a << " " << c.b;
        EXPECT_EQ(*reached, c.reached) << c.a << " " << c.b;
    }
}

}  // namespace
