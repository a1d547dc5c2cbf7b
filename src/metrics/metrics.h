#pragma once
// The process counters (`Metrics`, one per process) and the counters of one vhost
// (`VhostMetrics`, one per vhost id, handed from snapshot to snapshot). Every counter is an
// unsigned 64-bit count changed by single relaxed atomic operations, read without locks.
//
// Each record is declared once, as a list: X(field, cells, kind, exposition, help). The list
// expands into the struct's members (a field of one cell is a `Cell`, a field of several cells
// an array of them) and into a table of `Counter` descriptions that `visit` walks together with
// the live cells. `exposition` is the metric name after the "zel_gate_" prefix with `help` its
// HELP text, which the metrics document writes (the status classes as one labelled family);
// fields that are written only as part of a summary leave both empty.
//
// Sharding. Every thread that counts adds into one of `kShards` copies of the record's cells,
// laid out one after the other on cache lines of their own, so threads counting the same
// exchange kinds at once do not fight over one line; a read sums the copies. Unsigned sums wrap,
// so a gauge raised on one shard and lowered on another still reads right. The named members
// are the cells of copy 0; the others follow the last member at a fixed stride. A thread that
// owns its shard (`base::thread_shard`) is the only writer of its copy and updates it with a
// plain atomic load and store; threads sharing the common shard use atomic additions.

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <new>
#include <span>
#include <string_view>
#include <type_traits>

#include "base/thread_shard.h"
#include "config/compile_services.h"
#include "config/handles.h"

namespace metrics {

// A `sequence` is a counter whose value after each increment numbers the event it counts (the
// request sequence number): it keeps one copy that every thread shares.
enum class Kind : std::uint8_t { counter, gauge, sequence };

struct Counter {
    std::string_view field;
    std::size_t cells = 1;
    Kind kind = Kind::counter;
    std::string_view exposition;
    std::string_view help;
};

// A status class index: the hundreds digit, 6xx and above counted as 5xx (index 0 is 1xx).
// A status below 100 is no valid answer and counts as 5xx too.
constexpr std::size_t status_class(std::uint16_t status) {
    const std::size_t hundreds = status / 100;
    if (hundreds < 1 || hundreds > 5) return 4;
    return hundreds - 1;
}

// Copies of every record's cells: one per thread shard.
using base::kCacheLine;
using base::kShards;

namespace detail {

// One counter of a record whose copies lie `Stride` bytes apart, this object being copy 0.
template <std::size_t Stride>
class Cell {
public:
    Cell() = default;
    Cell(const Cell&) = delete;
    Cell& operator=(const Cell&) = delete;

    // A thread's own copy has no other writer: it is updated without a locked instruction.
    void fetch_add(std::uint64_t n, std::memory_order order = std::memory_order_seq_cst) noexcept {
        const base::ThreadShard shard = base::thread_shard();
        std::atomic<std::uint64_t>& copy = at(shard.index);
        if (shard.exclusive) {
            copy.store(copy.load(std::memory_order_relaxed) + n, store_order(order));
        } else {
            copy.fetch_add(n, order);
        }
    }
    // Unsigned sums wrap: taking n away is adding its negation.
    void fetch_sub(std::uint64_t n, std::memory_order order = std::memory_order_seq_cst) noexcept {
        fetch_add(std::uint64_t{0} - n, order);
    }
    // The sum of the copies.
    std::uint64_t load(std::memory_order order = std::memory_order_seq_cst) const noexcept {
        std::uint64_t sum = 0;
        for (std::size_t k = 0; k < kShards; ++k) sum += at(k).load(order);
        return sum;
    }
    // Sets the sum (for a record nobody counts into at the same time).
    Cell& operator=(std::uint64_t value) noexcept {
        at(0).store(value, std::memory_order_relaxed);
        for (std::size_t k = 1; k < kShards; ++k) at(k).store(0, std::memory_order_relaxed);
        return *this;
    }

private:
    static constexpr std::memory_order store_order(std::memory_order order) noexcept {
        return order == std::memory_order_relaxed ? order : std::memory_order_release;
    }
    std::atomic<std::uint64_t>& at(std::size_t k) const noexcept {
        auto* base = reinterpret_cast<std::byte*>(const_cast<std::atomic<std::uint64_t>*>(&raw_));
        return *std::launder(reinterpret_cast<std::atomic<std::uint64_t>*>(base + k * Stride));
    }

    std::atomic<std::uint64_t> raw_{0};
};

// A counter with one copy, shared by every thread; an increment answers the value before it.
class SharedCell {
public:
    SharedCell() = default;
    SharedCell(const SharedCell&) = delete;
    SharedCell& operator=(const SharedCell&) = delete;

    std::uint64_t fetch_add(std::uint64_t n, std::memory_order order = std::memory_order_seq_cst) noexcept {
        return raw_.fetch_add(n, order);
    }
    std::uint64_t fetch_sub(std::uint64_t n, std::memory_order order = std::memory_order_seq_cst) noexcept {
        return raw_.fetch_sub(n, order);
    }
    std::uint64_t load(std::memory_order order = std::memory_order_seq_cst) const noexcept { return raw_.load(order); }
    SharedCell& operator=(std::uint64_t value) noexcept {
        raw_.store(value, std::memory_order_relaxed);
        return *this;
    }

private:
    std::atomic<std::uint64_t> raw_{0};
};

inline std::span<const SharedCell> cells(const SharedCell& one) { return {&one, 1}; }

constexpr std::size_t stride(std::size_t cells) {
    return (cells * sizeof(std::uint64_t) + kCacheLine - 1) / kCacheLine * kCacheLine;
}

template <std::size_t N, Kind K, std::size_t Stride>
using Cells = std::conditional_t<K == Kind::sequence, SharedCell,
                                 std::conditional_t<N == 1, Cell<Stride>, std::array<Cell<Stride>, N>>>;

template <std::size_t Stride>
std::span<const Cell<Stride>> cells(const Cell<Stride>& one) {
    return {&one, 1};
}
template <std::size_t N, std::size_t Stride>
std::span<const Cell<Stride>> cells(const std::array<Cell<Stride>, N>& many) {
    return many;
}

// The copies 1 .. kShards-1 of a record, with the padding that completes copy 0's last line.
template <std::size_t Cells>
struct Copies {
    std::array<std::atomic<std::uint64_t>, stride(Cells) / sizeof(std::uint64_t) - Cells> pad{};
    std::array<std::atomic<std::uint64_t>, (kShards - 1) * stride(Cells) / sizeof(std::uint64_t)> cells{};
};
template <std::size_t Cells>
    requires(stride(Cells) == Cells * sizeof(std::uint64_t))
struct Copies<Cells> {
    std::array<std::atomic<std::uint64_t>, (kShards - 1) * stride(Cells) / sizeof(std::uint64_t)> cells{};
};

}  // namespace detail

// clang-format off
// The process counters. Rows up to `bytes_out` are the process text's families, in the order
// it writes them; the status classes, durations and administration counters follow.
#define ZG_PROCESS_COUNTERS(X)                                                                                   \
    X(http1_requests, 1, counter, "http1_requests_total", "Public requests received using HTTP/1.1.")            \
    X(http3_requests, 1, counter, "http3_requests_total", "HTTP/3 requests")                                     \
    X(http3_connections, 1, counter, "http3_connections_total", "HTTP/3 connections")                            \
    X(http3_active_connections, 1, gauge, "http3_active_connections", "HTTP/3 active connections")               \
    X(http3_rejected_connections, 1, counter, "http3_rejected_connections_total", "HTTP/3 rejected connections") \
    X(compression_gzip, 1, counter, "compression_gzip_total", "Gzip encoded responses.")                         \
    X(compression_br, 1, counter, "compression_br_total", "Brotli encoded responses.")                           \
    X(compression_zstd, 1, counter, "compression_zstd_total", "Zstd encoded responses.")                         \
    X(compression_deflate, 1, counter, "compression_deflate_total", "Deflate encoded responses.")                \
    X(http2_requests, 1, counter, "http2_requests_total", "Public requests received using HTTP/2.")              \
    X(http2_connections, 1, counter, "http2_connections_total",                                                  \
      "Public HTTP/2 connections over TLS or opt-in cleartext h2c prior knowledge.")                             \
    X(http2_active_connections, 1, gauge, "http2_active_connections", "Currently open public HTTP/2 connections.") \
    X(tls_connections, 1, counter, "tls_connections_total", "Successful public TLS handshakes.")                 \
    X(tls_handshake_errors, 1, counter, "tls_handshake_errors_total", "Failed or timed-out public TLS handshakes.") \
    X(websocket_total, 1, counter, "websocket_tunnels_total",                                                    \
      "Established WebSocket tunnels across HTTP/1.1, HTTP/2 RFC 8441 and HTTP/3 RFC 9220.")                     \
    X(websocket_active, 1, gauge, "websocket_tunnels_active",                                                    \
      "Open WebSocket tunnels, counted until byte transport ends.")                                              \
    X(websocket_h1_total, 1, counter, "websocket_h1_tunnels_total", "Established HTTP/1.1 Upgrade WebSocket tunnels.") \
    X(websocket_h1_active, 1, gauge, "websocket_h1_tunnels_active", "Active HTTP/1.1 Upgrade WebSocket tunnels.") \
    X(websocket_h2_total, 1, counter, "websocket_h2_rfc8441_tunnels_total",                                      \
      "Established HTTP/2 RFC 8441 WebSocket tunnels.")                                                          \
    X(websocket_h2_active, 1, gauge, "websocket_h2_rfc8441_tunnels_active", "Active HTTP/2 RFC 8441 WebSocket tunnels.") \
    X(websocket_h3_total, 1, counter, "websocket_h3_rfc9220_tunnels_total",                                      \
      "Established HTTP/3 RFC 9220 WebSocket tunnels.")                                                          \
    X(websocket_h3_active, 1, gauge, "websocket_h3_rfc9220_tunnels_active", "Active HTTP/3 RFC 9220 WebSocket tunnels.") \
    X(websocket_errors, 1, counter, "websocket_errors_total", "Upgrade transport, I/O or idle-timeout failures.") \
    X(websocket_handshake_errors, 1, counter, "websocket_handshake_errors_total",                                \
      "WebSocket upgrade requests not answered with 101.")                                                       \
    X(websocket_bytes_in, 1, counter, "websocket_client_bytes_total",                                            \
      "Client WebSocket frame bytes, including framing but excluding TLS/TCP.")                                  \
    X(websocket_bytes_out, 1, counter, "websocket_backend_bytes_total",                                          \
      "Backend WebSocket frame bytes, including framing but excluding TLS/TCP.")                                 \
    X(requests, 1, sequence, "requests_total", "Requests entering the public proxy, including capacity rejects.") \
    X(completed, 1, counter, "requests_completed_total", "Admitted exchanges released after their bodies finish or drop.") \
    X(active, 1, gauge, "requests_active", "Admitted exchanges with a live request or response body.")           \
    X(errors, 1, counter, "errors_total", "Completed 5xx, timed-out, failed or aborted exchanges.")              \
    X(rejected_requests, 1, counter, "requests_rejected_total", "Requests rejected by the in-flight limit.")     \
    X(connections, 1, counter, "connections_total", "Accepted public TCP/QUIC connections.")                    \
    X(active_connections, 1, gauge, "connections_active", "Open public TCP/QUIC connections.")                   \
    X(rejected_connections, 1, counter, "connections_rejected_total",                                            \
      "Public TCP/QUIC connections rejected at the connection limit.")                                           \
    X(bytes_in, 1, counter, "request_body_bytes_total", "Request payload bytes pulled through the proxy, not wire bytes.") \
    X(bytes_out, 1, counter, "response_body_bytes_total",                                                        \
      "Response payload bytes yielded by the proxy, not acknowledged wire bytes.")                               \
    X(responses, 5, counter, "responses_total", "Completed responses by status class.")                         \
    X(exchange_duration_micros, 1, counter, "", "")                                                              \
    X(websocket_duration_count, 1, counter, "", "")                                                              \
    X(websocket_duration_micros, 1, counter, "", "")                                                             \
    X(admin_requests, 1, counter, "admin_requests_total",                                                        \
      "Admin HTTP requests, including denied requests and static assets.")                                       \
    X(admin_responses, 5, counter, "admin_responses_total", "Admin response headers by status class.")          \
    X(admin_header_count, 1, counter, "", "")                                                                    \
    X(admin_header_micros, 1, counter, "", "")

// The counters of one vhost. `buckets` is the cumulative lifetime histogram over
// `kDurationBoundsMicros`, its last cell counting every released exchange.
#define ZG_VHOST_COUNTERS(X)                                \
    X(requests, 1, counter, "", "")                         \
    X(completed, 1, counter, "", "")                        \
    X(active, 1, gauge, "", "")                             \
    X(rejected, 1, counter, "", "")                         \
    X(errors, 1, counter, "", "")                           \
    X(request_bytes, 1, counter, "", "")                    \
    X(response_bytes, 1, counter, "", "")                   \
    X(duration_micros, 1, counter, "", "")                  \
    X(responses, 5, counter, "", "")                        \
    X(buckets, 11, counter, "", "")
// clang-format on

#define ZG_METRICS_COUNT_(field, n, kind, exposition, help) +n
#define ZG_METRICS_MEMBER_(field, n, kind, exposition, help) detail::Cells<n, Kind::kind, kStride> field{};
#define ZG_METRICS_DESCRIBE_(field, n, kind, exposition, help) Counter{#field, n, Kind::kind, exposition, help},
#define ZG_METRICS_VISIT_(field, n, kind, exposition, help) fn(kCounters[index++], detail::cells(field));

// The process counters, shared by every part of the process that counts into them.
struct alignas(kCacheLine) Metrics {
    static constexpr std::size_t kCells = 0 ZG_PROCESS_COUNTERS(ZG_METRICS_COUNT_);
    static constexpr std::size_t kStride = detail::stride(kCells);

    ZG_PROCESS_COUNTERS(ZG_METRICS_MEMBER_)
    detail::Copies<kCells> copies_;

    static constexpr std::array kCounters = {ZG_PROCESS_COUNTERS(ZG_METRICS_DESCRIBE_)};
    // The leading rows the metrics document writes one family each, ahead of everything else;
    // their field names are also the keys of the status view.
    static constexpr std::size_t kTextRows = 36;

    // Calls `fn(const Counter&, std::span<const Cell>)` for every field, in list order.
    template <class Fn>
    void visit(Fn&& fn) const {
        std::size_t index = 0;
        ZG_PROCESS_COUNTERS(ZG_METRICS_VISIT_)
    }
};

// Upper bounds of the vhost lifetime histogram, in microseconds (5 ms to 5 s).
inline constexpr std::array<std::uint64_t, 10> kDurationBoundsMicros = {
    5'000, 10'000, 25'000, 50'000, 100'000, 250'000, 500'000, 1'000'000, 2'500'000, 5'000'000};

// The counters of one vhost. Compilation hands the same record to every snapshot that keeps
// the vhost's id, so its counters survive configuration changes.
struct alignas(kCacheLine) VhostMetrics final : config::VhostMetricsHandle {
    static constexpr std::size_t kCells = 0 ZG_VHOST_COUNTERS(ZG_METRICS_COUNT_);
    static constexpr std::size_t kStride = detail::stride(kCells);

    // Puts the first counter on a line of its own, after the handle's table pointer.
    std::array<std::uint64_t, kCacheLine / sizeof(std::uint64_t) - 1> lead_{};
    ZG_VHOST_COUNTERS(ZG_METRICS_MEMBER_)
    detail::Copies<kCells> copies_;

    static constexpr std::array kCounters = {ZG_VHOST_COUNTERS(ZG_METRICS_DESCRIBE_)};

    template <class Fn>
    void visit(Fn&& fn) const {
        std::size_t index = 0;
        ZG_VHOST_COUNTERS(ZG_METRICS_VISIT_)
    }

    // Accounts one released exchange: `active` -1, `completed` +1, `errors` +1 when `failed` or
    // the status is 500 or more, the byte totals, the status class, the lifetime in
    // microseconds (saturating) and every histogram bucket whose bound the lifetime does not
    // exceed, plus the total bucket. Called once per admitted exchange.
    void complete(std::uint16_t status, bool failed, std::uint64_t seconds, std::uint32_t nanoseconds,
                  std::uint64_t request_body_bytes, std::uint64_t response_body_bytes);
};

#undef ZG_METRICS_COUNT_
#undef ZG_METRICS_MEMBER_
#undef ZG_METRICS_DESCRIBE_
#undef ZG_METRICS_VISIT_

// The counters behind a vhost's handle (null for none): VhostMetrics is the handle's one
// implementation.
inline VhostMetrics* vhost_metrics_of(config::VhostMetricsHandle* handle) { return static_cast<VhostMetrics*>(handle); }
inline const VhostMetrics* vhost_metrics_of(const config::VhostMetricsHandle* handle) {
    return static_cast<const VhostMetrics*>(handle);
}

// Microseconds of a lifetime given as whole seconds and nanoseconds, saturating at 2^64 - 1.
std::uint64_t lifetime_micros(std::uint64_t seconds, std::uint32_t nanoseconds);

// The compile step's source of per-vhost counters.
class Builder final : public config::MetricsBuilder {
public:
    std::shared_ptr<config::VhostMetricsHandle> vhost_metrics() const override;
};

}  // namespace metrics
