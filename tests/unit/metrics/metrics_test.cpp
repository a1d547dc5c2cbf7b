#include "metrics/metrics.h"

#include <algorithm>
#include <cstdint>
#include <map>
#include <memory>
#include <set>
#include <latch>
#include <thread>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace {

using metrics::Counter;
using metrics::Metrics;
using metrics::VhostMetrics;

template <class Record>
std::map<std::string, std::vector<std::uint64_t>> snapshot(const Record& record) {
    std::map<std::string, std::vector<std::uint64_t>> out;
    record.visit([&](const Counter& counter, auto cells) {
        auto& values = out[std::string(counter.field)];
        for (const auto& cell : cells) values.push_back(cell.load());
    });
    return out;
}

// Every list: names unique, exposition names unique where present, and the visitor meets every
// cell of the struct exactly once, in list order, with the width the list declares.
template <class Record>
void check_list(std::size_t expected_cells) {
    std::set<std::string_view> fields, expositions;
    for (const auto& counter : Record::kCounters) {
        EXPECT_TRUE(fields.insert(counter.field).second) << counter.field;
        if (!counter.exposition.empty()) {
            EXPECT_TRUE(expositions.insert(counter.exposition).second) << counter.exposition;
            EXPECT_FALSE(counter.help.empty()) << counter.field;
        }
    }
    auto record = std::make_unique<Record>();
    std::set<const void*> seen;
    std::size_t index = 0, cells = 0;
    record->visit([&](const Counter& counter, auto values) {
        ASSERT_LT(index, Record::kCounters.size());
        EXPECT_EQ(&counter, &Record::kCounters[index]);
        EXPECT_EQ(values.size(), counter.cells) << counter.field;
        for (const auto& cell : values) {
            EXPECT_EQ(cell.load(), 0u) << counter.field;
            EXPECT_TRUE(seen.insert(&cell).second) << counter.field;
            auto address = reinterpret_cast<const char*>(&cell);
            EXPECT_GE(address, reinterpret_cast<const char*>(record.get()));
            EXPECT_LT(address, reinterpret_cast<const char*>(record.get() + 1));
        }
        cells += values.size();
        ++index;
    });
    EXPECT_EQ(index, Record::kCounters.size());
    EXPECT_EQ(cells, expected_cells);
    EXPECT_EQ(Record::kCells, expected_cells);
}

TEST(MetricsList, ProcessCountersAreDeclaredOnce) { check_list<Metrics>(52); }
TEST(MetricsList, VhostCountersAreDeclaredOnce) { check_list<VhostMetrics>(24); }

TEST(MetricsList, ProcessTextRowsComeFirstInTheirOrder) {
    const std::vector<std::pair<std::string_view, std::string_view>> rows = {
        {"http1_requests", "http1_requests_total"},
        {"http3_requests", "http3_requests_total"},
        {"http3_connections", "http3_connections_total"},
        {"http3_active_connections", "http3_active_connections"},
        {"http3_rejected_connections", "http3_rejected_connections_total"},
        {"compression_gzip", "compression_gzip_total"},
        {"compression_br", "compression_br_total"},
        {"compression_zstd", "compression_zstd_total"},
        {"compression_deflate", "compression_deflate_total"},
        {"http2_requests", "http2_requests_total"},
        {"http2_connections", "http2_connections_total"},
        {"http2_active_connections", "http2_active_connections"},
        {"tls_connections", "tls_connections_total"},
        {"tls_handshake_errors", "tls_handshake_errors_total"},
        {"websocket_total", "websocket_tunnels_total"},
        {"websocket_active", "websocket_tunnels_active"},
        {"websocket_h1_total", "websocket_h1_tunnels_total"},
        {"websocket_h1_active", "websocket_h1_tunnels_active"},
        {"websocket_h2_total", "websocket_h2_rfc8441_tunnels_total"},
        {"websocket_h2_active", "websocket_h2_rfc8441_tunnels_active"},
        {"websocket_h3_total", "websocket_h3_rfc9220_tunnels_total"},
        {"websocket_h3_active", "websocket_h3_rfc9220_tunnels_active"},
        {"websocket_errors", "websocket_errors_total"},
        {"websocket_handshake_errors", "websocket_handshake_errors_total"},
        {"websocket_bytes_in", "websocket_client_bytes_total"},
        {"websocket_bytes_out", "websocket_backend_bytes_total"},
        {"requests", "requests_total"},
        {"completed", "requests_completed_total"},
        {"active", "requests_active"},
        {"errors", "errors_total"},
        {"rejected_requests", "requests_rejected_total"},
        {"connections", "connections_total"},
        {"active_connections", "connections_active"},
        {"rejected_connections", "connections_rejected_total"},
        {"bytes_in", "request_body_bytes_total"},
        {"bytes_out", "response_body_bytes_total"},
    };
    ASSERT_GE(Metrics::kCounters.size(), rows.size());
    for (std::size_t i = 0; i < rows.size(); ++i) {
        EXPECT_EQ(Metrics::kCounters[i].field, rows[i].first) << i;
        EXPECT_EQ(Metrics::kCounters[i].exposition, rows[i].second) << i;
        const bool gauge = !rows[i].second.ends_with("_total");
        const auto kind = rows[i].first == "requests" ? metrics::Kind::sequence
                          : gauge                     ? metrics::Kind::gauge
                                                      : metrics::Kind::counter;
        EXPECT_EQ(Metrics::kCounters[i].kind, kind) << rows[i].first;
    }
}

TEST(MetricsList, VisitorReadsTheLiveCells) {
    Metrics m;
    m.requests.fetch_add(3);
    m.responses[metrics::status_class(204)].fetch_add(2);
    m.admin_header_micros.fetch_add(7);
    auto values = snapshot(m);
    EXPECT_EQ(values["requests"], std::vector<std::uint64_t>{3});
    EXPECT_EQ(values["responses"], (std::vector<std::uint64_t>{0, 2, 0, 0, 0}));
    EXPECT_EQ(values["admin_header_micros"], std::vector<std::uint64_t>{7});
}

// Threads count into copies of their own; every read sums them, a gauge raised on one thread
// and lowered on another included.
TEST(Sharding, ReadsSumWhatEveryThreadCounted) {
    auto record = std::make_shared<VhostMetrics>();
    auto process = std::make_shared<Metrics>();
    constexpr int kThreads = 20;  // more than the copies: some threads share one
    constexpr int kRounds = 2000;
    std::latch all_running(kThreads);  // so that they do share (a finished thread's copy is reused)
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            all_running.arrive_and_wait();
            for (int i = 0; i < kRounds; ++i) {
                record->requests.fetch_add(1, std::memory_order_relaxed);
                process->bytes_out.fetch_add(3, std::memory_order_relaxed);
                process->admin_header_micros.fetch_add(1, std::memory_order_relaxed);
                if (t % 2 == 0) {
                    record->active.fetch_add(1, std::memory_order_relaxed);
                } else {
                    record->active.fetch_sub(1, std::memory_order_relaxed);
                }
                record->complete(200, false, 0, 1'000'000, 1, 2);
            }
        });
    }
    for (auto& thread : threads) thread.join();
    const std::uint64_t exchanges = kThreads * kRounds;
    EXPECT_EQ(record->requests.load(), exchanges);
    EXPECT_EQ(record->completed.load(), exchanges);
    EXPECT_EQ(record->buckets[0].load(), exchanges);
    EXPECT_EQ(record->buckets[10].load(), exchanges);
    EXPECT_EQ(record->response_bytes.load(), 2 * exchanges);
    // Raised on half of the threads, lowered on the other half, and once more per completion.
    EXPECT_EQ(record->active.load(), static_cast<std::uint64_t>(-static_cast<std::int64_t>(exchanges)));
    EXPECT_EQ(process->bytes_out.load(), 3 * exchanges);
    EXPECT_EQ(process->admin_header_micros.load(), exchanges);
    EXPECT_EQ(process->bytes_in.load(), 0u);
    // The request counter numbers requests: every increment answers a value of its own.
    std::vector<std::uint64_t> numbers(kThreads * 100);
    threads.clear();
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < 100; ++i)
                numbers[t * 100 + i] = process->requests.fetch_add(1, std::memory_order_relaxed) + 1;
        });
    }
    for (auto& thread : threads) thread.join();
    std::sort(numbers.begin(), numbers.end());
    for (std::size_t i = 0; i < numbers.size(); ++i) ASSERT_EQ(numbers[i], i + 1);
    // Setting a sum replaces what every copy held.
    record->requests = 5;
    EXPECT_EQ(record->requests.load(), 5u);
}

TEST(StatusClass, HundredsDigitWithSixAndAboveOrBelowOneAsServerError) {
    const std::vector<std::pair<std::uint16_t, std::size_t>> cases = {
        {0, 4},   {99, 4},  {100, 0}, {199, 0}, {200, 1}, {301, 2},   {404, 3},
        {499, 3}, {500, 4}, {599, 4}, {600, 4}, {999, 4}, {65535, 4},
    };
    for (auto [status, index] : cases) EXPECT_EQ(metrics::status_class(status), index) << status;
}

struct CompleteCase {
    std::string name;
    std::uint16_t status;
    bool failed;
    std::uint64_t seconds;
    std::uint32_t nanoseconds;
    std::uint64_t errors;
    std::vector<std::uint64_t> responses;
    std::uint64_t duration_micros;
    std::vector<std::uint64_t> buckets;
};

TEST(VhostMetrics, CompleteAccountsOneExchange) {
    const std::vector<CompleteCase> cases = {
        {"404 in 12.3 ms", 404, false, 0, 12'300'000, 0, {0, 0, 0, 1, 0}, 12'300, {0, 0, 1, 1, 1, 1, 1, 1, 1, 1, 1}},
        {"exactly the first bound",
         200,
         false,
         0,
         5'000'000,
         0,
         {0, 1, 0, 0, 0},
         5'000,
         {1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1}},
        {"just above the last bound",
         200,
         false,
         5,
         1'000,
         0,
         {0, 1, 0, 0, 0},
         5'000'001,
         {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}},
        {"exactly the last bound", 302, false, 5, 0, 0, {0, 0, 1, 0, 0}, 5'000'000, {0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 1}},
        {"503 not failed", 503, false, 1, 0, 1, {0, 0, 0, 0, 1}, 1'000'000, {0, 0, 0, 0, 0, 0, 0, 1, 1, 1, 1}},
        {"200 failed", 200, true, 0, 999, 1, {0, 1, 0, 0, 0}, 0, {1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1}},
        {"status below 100", 42, false, 0, 0, 0, {0, 0, 0, 0, 1}, 0, {1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1}},
        {"status 600", 600, false, 0, 0, 1, {0, 0, 0, 0, 1}, 0, {1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1}},
        {"saturating lifetime",
         101,
         false,
         UINT64_MAX / 1000,
         999'999'999,
         0,
         {1, 0, 0, 0, 0},
         UINT64_MAX,
         {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        VhostMetrics v;
        v.active.fetch_add(1);
        v.requests.fetch_add(1);
        v.complete(c.status, c.failed, c.seconds, c.nanoseconds, 10, 20);
        auto values = snapshot(v);
        EXPECT_EQ(values["active"], std::vector<std::uint64_t>{0});
        EXPECT_EQ(values["completed"], std::vector<std::uint64_t>{1});
        EXPECT_EQ(values["requests"], std::vector<std::uint64_t>{1});
        EXPECT_EQ(values["errors"], std::vector<std::uint64_t>{c.errors});
        EXPECT_EQ(values["request_bytes"], std::vector<std::uint64_t>{10});
        EXPECT_EQ(values["response_bytes"], std::vector<std::uint64_t>{20});
        EXPECT_EQ(values["responses"], c.responses);
        EXPECT_EQ(values["duration_micros"], std::vector<std::uint64_t>{c.duration_micros});
        EXPECT_EQ(values["buckets"], c.buckets);
        EXPECT_EQ(values["rejected"], std::vector<std::uint64_t>{0});
    }
}

TEST(VhostMetrics, CompletionsAccumulate) {
    VhostMetrics v;
    v.active.fetch_add(2);
    v.complete(200, false, 0, 30'000'000, 1, 2);
    v.complete(500, false, 2, 0, 3, 4);
    EXPECT_EQ(v.active.load(), 0u);
    EXPECT_EQ(v.completed.load(), 2u);
    EXPECT_EQ(v.errors.load(), 1u);
    EXPECT_EQ(v.request_bytes.load(), 4u);
    EXPECT_EQ(v.response_bytes.load(), 6u);
    EXPECT_EQ(v.duration_micros.load(), 2'030'000u);
    EXPECT_EQ(v.buckets[4].load(), 1u);   // 100 ms: only the 30 ms exchange
    EXPECT_EQ(v.buckets[8].load(), 2u);   // 2.5 s: both
    EXPECT_EQ(v.buckets[10].load(), 2u);
}

TEST(MetricsBuilder, GivesAFreshZeroedSetEachTime) {
    const metrics::Builder builder;
    const config::MetricsBuilder& as_service = builder;
    auto first = std::dynamic_pointer_cast<VhostMetrics>(as_service.vhost_metrics());
    auto second = std::dynamic_pointer_cast<VhostMetrics>(as_service.vhost_metrics());
    ASSERT_TRUE(first);
    ASSERT_TRUE(second);
    EXPECT_NE(first, second);
    first->requests.fetch_add(5);
    for (const auto& [name, values] : snapshot(*second)) {
        for (auto value : values) EXPECT_EQ(value, 0u) << name;
    }
    EXPECT_EQ(snapshot(*first)["requests"], std::vector<std::uint64_t>{5});
}

}  // namespace
