// The transform counters: what each outcome adds, the per-vhost cap and the JSON forms.
#include <gtest/gtest.h>

#include <boost/json/serialize.hpp>

#include "transform/metrics.h"
#include "transform/records.h"

namespace {

using namespace std::chrono_literals;

// Builds an otherwise default response carrying one record. The type of the record decides how
// record_response counts it.
http::Response with(auto record) {
    http::Response r;
    r.extensions.insert(record);
    return r;
}

// Fixes the exact JSON, including key order. Kinds and reasons not yet seen are absent rather than
// zero.
TEST(TransformMetrics, FreshProcess) {
    transform::Metrics metrics;
    EXPECT_EQ(boost::json::serialize(transform::to_json(metrics.view())),
              R"({"total":{"examined":0,"applied":0,"skipped":0,"errors":0,"cache_hits":0,"original_bytes":0,)"
              R"("transformed_bytes":0,"saved_bytes":0,"duration_us":0,"by_kind":{},"reasons":{}},"scopes":[]})");
}

// Of six calls five count as examined: two applied, two skipped and one error. A cache hit has its
// own counter and leaves examined alone.
TEST(TransformMetrics, OutcomesAddToTotalAndScope) {
    transform::Metrics metrics;
    metrics.record_response("b", with(transform::Applied{100, 120, transform::ContentKind::Css}), 1500ns);
    metrics.record_response("b", with(transform::Applied{100, 60, transform::ContentKind::Css}), 2s);
    metrics.record_response("a", with(transform::SkipReason{"too_large"}), 999ns);
    // Without any record the response counts as skipped, with the reason not_applied.
    metrics.record_response("a", http::Response{}, 0ns);
    metrics.record_error("a", 3us);
    // A cache hit alone is enough to create a scope.
    metrics.record_cache_hit("c");

    const transform::Counters total = metrics.total();
    EXPECT_EQ(total.examined, 5u);
    EXPECT_EQ(total.applied, 2u);
    EXPECT_EQ(total.skipped, 2u);
    EXPECT_EQ(total.errors, 1u);
    EXPECT_EQ(total.cache_hits, 1u);
    EXPECT_EQ(total.original_bytes, 200u);
    EXPECT_EQ(total.transformed_bytes, 180u);
    // The totals differ by only 200 - 180 = 20, but savings are floored at zero for each response:
    // 0 for 100 to 120, then 40 for 100 to 60.
    EXPECT_EQ(total.saved_bytes, 40u);  // the larger output adds nothing
    // Durations are cut to whole microseconds per call before they are added. Adding 1500 ns and
    // 999 ns first would give 2, not 1 + 0.
    EXPECT_EQ(total.duration_us, 1u + 2'000'000u + 0u + 3u);
    EXPECT_EQ(total.by_kind.at("css"), 2u);
    EXPECT_EQ(total.reasons.at("too_large"), 1u);
    EXPECT_EQ(total.reasons.at("not_applied"), 1u);
    EXPECT_EQ(total.reasons.at("body_error"), 1u);
    EXPECT_FALSE(total.reasons.contains("unchanged"));

    const transform::MetricsView view = metrics.view();
    // Scopes come sorted by name, though b was recorded before a.
    ASSERT_EQ(view.scopes.size(), 3u);
    EXPECT_EQ(view.scopes[0].vhost, "a");
    EXPECT_EQ(view.scopes[0].counters.examined, 3u);
    EXPECT_EQ(view.scopes[0].counters.skipped, 2u);
    EXPECT_EQ(view.scopes[2].vhost, "c");
    EXPECT_EQ(view.scopes[2].counters.cache_hits, 1u);
    EXPECT_EQ(view.scopes[2].counters.examined, 0u);
    EXPECT_EQ(boost::json::serialize(transform::to_json(view.scopes[0].counters)),
              R"({"examined":3,"applied":0,"skipped":2,"errors":1,"cache_hits":0,"original_bytes":0,)"
              R"("transformed_bytes":0,"saved_bytes":0,"duration_us":3,"by_kind":{},)"
              R"("reasons":{"body_error":1,"not_applied":1,"too_large":1}})");
    const auto json = transform::to_json(view);
    EXPECT_EQ(json.at("scopes").as_array().at(1).as_object().begin()->key(), "vhost");
}

// Once the cap is reached a new vhost gets no scope but still counts in the total, while known
// vhosts go on counting. Hence the two extra errors in the total, and the 2 for v0.
TEST(TransformMetrics, ScopesAreCapped) {
    transform::Metrics metrics;
    for (std::size_t i = 0; i < transform::kMaxMetricScopes; ++i) metrics.record_error("v" + std::to_string(i), 0ns);
    metrics.record_error("late", 0ns);
    metrics.record_error("v0", 0ns);
    const auto view = metrics.view();
    EXPECT_EQ(view.scopes.size(), transform::kMaxMetricScopes);
    EXPECT_EQ(view.total.errors, transform::kMaxMetricScopes + 2);
    for (const auto& scope : view.scopes) {
        EXPECT_NE(scope.vhost, "late");
        if (scope.vhost == "v0") {
            EXPECT_EQ(scope.counters.errors, 2u);
        }
    }
}

// The second response would wrap a 64-bit sum to UINT64_MAX - 1; the counters must stop at the
// maximum instead.
TEST(TransformMetrics, CountersSaturate) {
    transform::Metrics metrics;
    metrics.record_response("a", with(transform::Applied{UINT64_MAX, 0, transform::ContentKind::Json}), 0ns);
    metrics.record_response("a", with(transform::Applied{UINT64_MAX, 0, transform::ContentKind::Json}), 0ns);
    const auto total = metrics.total();
    EXPECT_EQ(total.original_bytes, UINT64_MAX);
    EXPECT_EQ(total.saved_bytes, UINT64_MAX);
}

}  // namespace
