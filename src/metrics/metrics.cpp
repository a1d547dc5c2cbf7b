#include "metrics/metrics.h"

#include <limits>
#include <memory>
#include <string_view>

#include "base/number_text.h"

namespace metrics {

static_assert([] {
    std::size_t cells = 0;
    for (const auto& counter : Metrics::kCounters) cells += counter.cells;
    return cells;
}() == 52);
static_assert([] {
    std::size_t cells = 0;
    for (const auto& counter : VhostMetrics::kCounters) cells += counter.cells;
    return cells;
}() == 24);

// Copy 0's cells, its padding and the other copies follow one another with nothing in between.
static_assert(sizeof(Metrics) == kShards * Metrics::kStride);
static_assert(sizeof(VhostMetrics) == kCacheLine + kShards * VhostMetrics::kStride);

static_assert([] {
    for (std::size_t i = 0; i < Metrics::kTextRows; ++i) {
        if (Metrics::kCounters[i].cells != 1 || Metrics::kCounters[i].exposition.empty()) return false;
    }
    return true;
}());

namespace {

void append_family(std::string& out, std::string_view name, std::string_view help, std::string_view type,
                   std::uint64_t value) {
    out += "# HELP zel_gate_";
    out += name;
    out += ' ';
    out += help;
    out += "\n# TYPE zel_gate_";
    out += name;
    out += ' ';
    out += type;
    out += "\nzel_gate_";
    out += name;
    out += ' ';
    base::append_decimal(out, value);
    out += '\n';
}

void append_summary(std::string& out, std::string_view header, std::string_view name, std::uint64_t count,
                    std::uint64_t micros) {
    out += header;
    out += name;
    out += "_count ";
    base::append_decimal(out, count);
    out += '\n';
    out += name;
    out += "_sum ";
    base::append_fixed6(out, static_cast<double>(micros) / 1e6);
    out += '\n';
}

}  // namespace

std::string Metrics::prometheus(std::optional<std::uint64_t> logs_dropped, std::uint64_t config_revision) const {
    constexpr auto relaxed = std::memory_order_relaxed;
    std::array<std::uint64_t, kTextRows> values{};
    std::size_t read = 0;
    visit([&](const Counter&, auto cells) {
        if (read < kTextRows) values[read++] = cells[0].load(relaxed);
    });

    std::string out;
    out.reserve(8192);
    for (std::size_t i = 0; i < kTextRows; ++i) {
        const Counter& row = kCounters[i];
        append_family(out, row.exposition, row.help, row.kind == Kind::gauge ? "gauge" : "counter", values[i]);
    }
    if (logs_dropped) {
        append_family(out, "logs_dropped_total", "Access entries dropped due to contention, excluding ring eviction.",
                      "counter", *logs_dropped);
    }
    append_family(out, "config_revision", "Currently applied configuration revision.", "gauge", config_revision);
    append_summary(out,
                   "# HELP zel_gate_exchange_duration_seconds Lifetime through body completion or cancellation.\n"
                   "# TYPE zel_gate_exchange_duration_seconds summary\n",
                   "zel_gate_exchange_duration_seconds", completed.load(relaxed),
                   exchange_duration_micros.load(relaxed));
    out +=
        "# HELP zel_gate_responses_total Completed responses by status class.\n"
        "# TYPE zel_gate_responses_total counter\n";
    static constexpr std::array<std::string_view, 5> kClasses = {"1xx", "2xx", "3xx", "4xx", "5xx"};
    for (std::size_t i = 0; i < kClasses.size(); ++i) {
        out += "zel_gate_responses_total{class=\"";
        out += kClasses[i];
        out += "\"} ";
        base::append_decimal(out, responses[i].load(relaxed));
        out += '\n';
    }
    append_summary(out,
                   "# HELP zel_gate_websocket_duration_seconds Lifetime of closed WebSocket byte transports.\n"
                   "# TYPE zel_gate_websocket_duration_seconds summary\n",
                   "zel_gate_websocket_duration_seconds", websocket_duration_count.load(relaxed),
                   websocket_duration_micros.load(relaxed));
    return out;
}

std::uint64_t lifetime_micros(std::uint64_t seconds, std::uint32_t nanoseconds) {
    constexpr std::uint64_t max = std::numeric_limits<std::uint64_t>::max();
    const std::uint64_t fraction = nanoseconds / 1'000;
    if (seconds > (max - fraction) / 1'000'000) return max;
    return seconds * 1'000'000 + fraction;
}

void VhostMetrics::complete(std::uint16_t status, bool failed, std::uint64_t seconds, std::uint32_t nanoseconds,
                            std::uint64_t request_body_bytes, std::uint64_t response_body_bytes) {
    constexpr auto relaxed = std::memory_order_relaxed;
    active.fetch_sub(1, relaxed);
    completed.fetch_add(1, relaxed);
    if (status >= 500 || failed) errors.fetch_add(1, relaxed);
    request_bytes.fetch_add(request_body_bytes, relaxed);
    response_bytes.fetch_add(response_body_bytes, relaxed);
    responses[status_class(status)].fetch_add(1, relaxed);
    const std::uint64_t micros = lifetime_micros(seconds, nanoseconds);
    duration_micros.fetch_add(micros, relaxed);
    for (std::size_t i = 0; i < kDurationBoundsMicros.size(); ++i) {
        if (micros <= kDurationBoundsMicros[i]) buckets[i].fetch_add(1, relaxed);
    }
    buckets[kDurationBoundsMicros.size()].fetch_add(1, relaxed);
}

std::shared_ptr<config::VhostMetricsHandle> Builder::vhost_metrics() const { return std::make_shared<VhostMetrics>(); }

}  // namespace metrics
