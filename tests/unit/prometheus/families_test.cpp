/*
 * Compares the Prometheus text output piece by piece: metric families gathered from single
 * samples, the number forms of values, label escaping, and histogram lines built from counters
 * that may disagree with each other. The expected strings are exact, since a scraper reads this
 * text line by line.
 */
#include "prometheus/families.h"

#include <gtest/gtest.h>

#include <string>

namespace {

using prometheus::Families;
using prometheus::Type;
using prometheus::Value;

// Samples arrive out of name order. The shortest name is added last but written first, since it is
// a prefix of the others. The repeated family keeps the gauge type and help of its first call
// although the second says counter, and an empty label text writes no braces.
TEST(Families, SortedByNameWithFirstHelpAndTypeAndSamplesInCallOrder) {
    Families families;
    families.add("zel_gate_backend_status_info", Type::gauge, "status", "vhost=\"a\"", Value::one());
    families.add("zel_gate_build_info", Type::gauge, "Build version.", "version=\"1\"", Value::one());
    families.add("zel_gate_backend_pool_info", Type::gauge, "first help", "", Value::unsigned_integer(2));
    families.add("zel_gate_backend_pool_info", Type::counter, "second help", "k=\"v\"", Value::unsigned_integer(3));
    families.add("zel_gate_backend", Type::counter, "prefix", "", Value::signed_integer(-4));
    std::string out;
    // Writing is called on an rvalue, so the collection counts as used up and is not touched
    // again.
    std::move(families).write(out);
    EXPECT_EQ(out,
              "# HELP zel_gate_backend prefix\n# TYPE zel_gate_backend counter\nzel_gate_backend -4\n"
              "# HELP zel_gate_backend_pool_info first help\n# TYPE zel_gate_backend_pool_info gauge\n"
              "zel_gate_backend_pool_info 2\nzel_gate_backend_pool_info{k=\"v\"} 3\n"
              "# HELP zel_gate_backend_status_info status\n# TYPE zel_gate_backend_status_info gauge\n"
              "zel_gate_backend_status_info{vhost=\"a\"} 1\n"
              "# HELP zel_gate_build_info Build version.\n# TYPE zel_gate_build_info gauge\n"
              "zel_gate_build_info{version=\"1\"} 1\n");
}

TEST(Families, ValueForms) {
    const struct {
        // Floating values come out as plain decimals, with no exponent for 1e-7 and no point for a
        // whole number. The largest 64-bit integer has to keep every digit, which a detour through
        // double would lose.
        Value value;
        const char* text;
    } cases[] = {
        {Value::floating(1.0), "1"},       {Value::floating(1e-7), "0.0000001"},
        {Value::floating(0.012), "0.012"}, {Value::flag(true), "1"},
        {Value::flag(false), "0"},         {Value::unsigned_integer(18446744073709551615ull), "18446744073709551615"},
        {Value::signed_integer(-1), "-1"},
    };
    for (const auto& c : cases) {
        std::string out;
        c.value.append_to(out);
        EXPECT_EQ(out, c.text);
    }
}

TEST(Labels, EscapesBackslashLineFeedAndQuoteOnly) {
    EXPECT_EQ(prometheus::escaped("a\\b\n\"c\"\r\t"), "a\\\\b\\n\\\"c\\\"\r\t");
    // The input is a backslash followed by the letter n, not a line feed. Doubling the backslash
    // keeps the two apart once they are escaped.
    EXPECT_EQ(prometheus::escaped("\\n"), "\\\\n");
    EXPECT_EQ(prometheus::labels({{"certificate", "x\"y"}, {"provider", "le"}}),
              "certificate=\"x\\\"y\",provider=\"le\"");
    // Both calls below append to the same text and put the comma in front themselves. The value
    // given to extend has its line feed escaped.
    std::string set = prometheus::labels({{"vhost", "v"}});
    prometheus::extend_fixed(set, "class", "2xx");
    prometheus::extend(set, "reason", "a\nb");
    EXPECT_EQ(set, "vhost=\"v\",class=\"2xx\",reason=\"a\\nb\"");
}

TEST(Histogram, BucketsClampedBetweenPredecessorAndCount) {
    metrics::VhostMetrics record;
    // Given in microseconds and written as seconds with six decimals: 1500000 becomes 1.500000.
    record.duration_micros = 1'500'000;
    // Counters as a reader may meet them while exchanges complete: the count behind some
    // buckets, and a bucket behind its predecessor.
    const std::uint64_t buckets[11] = {2, 1, 3, 9, 9, 9, 9, 9, 9, 9, 5};
    // The last slot holds the total, 5, and limits the rest. Traced in order: 2 stays, 1 is raised
    // to 2 because a cumulative bucket may not fall below the one before, 3 stays, and each 9 is
    // cut to 5. The +Inf bucket and the count line then agree, as the format demands.
    for (std::size_t i = 0; i < 11; ++i) record.buckets[i] = buckets[i];
    std::string out;
    prometheus::append_histogram_series(out, "h", "vhost=\"a\"", record);
    EXPECT_EQ(out,
              "h_sum{vhost=\"a\"} 1.500000\n"
              "h_bucket{vhost=\"a\",le=\"0.005\"} 2\n"
              "h_bucket{vhost=\"a\",le=\"0.01\"} 2\n"
              "h_bucket{vhost=\"a\",le=\"0.025\"} 3\n"
              "h_bucket{vhost=\"a\",le=\"0.05\"} 5\n"
              "h_bucket{vhost=\"a\",le=\"0.1\"} 5\n"
              "h_bucket{vhost=\"a\",le=\"0.25\"} 5\n"
              "h_bucket{vhost=\"a\",le=\"0.5\"} 5\n"
              "h_bucket{vhost=\"a\",le=\"1\"} 5\n"
              "h_bucket{vhost=\"a\",le=\"2.5\"} 5\n"
              "h_bucket{vhost=\"a\",le=\"5\"} 5\n"
              "h_bucket{vhost=\"a\",le=\"+Inf\"} 5\n"
              "h_count{vhost=\"a\"} 5\n");
}

}  // namespace
