#pragma once
// Stream hosts: layer-4 relays from a dedicated TCP or UDP listen address to one upstream
// address, outside the HTTP pipeline. The `streams` section is a list of them.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <string>

#include "json/schema.h"
#include "net/address.h"
#include "net/json.h"

namespace stream {

enum class Protocol : std::uint8_t { tcp, udp };

struct Host {
    // Empty by default, which validation refuses: every host needs an id.
    std::string id;
    std::string name;
    bool enabled = true;
    Protocol protocol = Protocol::tcp;
    net::SocketAddress listen{net::IpAddress::v4(127, 0, 0, 1), 10000};
    net::SocketAddress upstream{net::IpAddress::v4(127, 0, 0, 1), 10001};
    std::uint64_t connect_timeout_seconds = 5;
    std::uint64_t idle_timeout_seconds = 300;
    std::size_t max_connections = 1024;

    // The record of the default column: what every absent key takes.
    static Host defaults() { return Host{}; }

    friend bool operator==(const Host&, const Host&) = default;
};

// A plain copy of the counters of one stream host, taken for one read.
struct MetricsView {
    std::uint64_t sessions_total = 0;
    std::uint64_t sessions_completed = 0;
    std::uint64_t active = 0;
    std::uint64_t rejected = 0;
    std::uint64_t errors = 0;
    std::uint64_t bytes_in = 0;
    std::uint64_t bytes_out = 0;
    std::uint64_t packets_in = 0;
    std::uint64_t packets_out = 0;

    friend bool operator==(const MetricsView&, const MetricsView&) = default;
};

// The counters of one stream host, changed by single relaxed atomic operations from any thread.
// `active` is a gauge; the others only grow.
struct Metrics {
    std::atomic<std::uint64_t> sessions_total{0};
    std::atomic<std::uint64_t> sessions_completed{0};
    std::atomic<std::uint64_t> active{0};
    std::atomic<std::uint64_t> rejected{0};
    std::atomic<std::uint64_t> errors{0};
    std::atomic<std::uint64_t> bytes_in{0};
    std::atomic<std::uint64_t> bytes_out{0};
    std::atomic<std::uint64_t> packets_in{0};
    std::atomic<std::uint64_t> packets_out{0};

    // One plain read of each counter; no ordering between counters is promised.
    MetricsView view() const;
};

}  // namespace stream

template <>
inline constexpr auto json::schema<stream::Protocol> = json::enumeration<stream::Protocol>({
    {stream::Protocol::tcp, "tcp"},
    {stream::Protocol::udp, "udp"},
});

template <>
inline constexpr auto json::schema<stream::Host> = json::record<stream::Host>(
    "Host", json::field<&stream::Host::id>("id"), json::field<&stream::Host::name>("name"),
    json::field<&stream::Host::enabled>("enabled"), json::field<&stream::Host::protocol>("protocol"),
    json::field<&stream::Host::listen>("listen"), json::field<&stream::Host::upstream>("upstream"),
    json::field<&stream::Host::connect_timeout_seconds>("connect_timeout_seconds"),
    json::field<&stream::Host::idle_timeout_seconds>("idle_timeout_seconds"),
    json::field<&stream::Host::max_connections>("max_connections", json::usize));

template <>
inline constexpr auto json::schema<stream::MetricsView> = json::record<stream::MetricsView>(
    "MetricsView", json::field<&stream::MetricsView::sessions_total>("sessions_total"),
    json::field<&stream::MetricsView::sessions_completed>("sessions_completed"),
    json::field<&stream::MetricsView::active>("active"), json::field<&stream::MetricsView::rejected>("rejected"),
    json::field<&stream::MetricsView::errors>("errors"), json::field<&stream::MetricsView::bytes_in>("bytes_in"),
    json::field<&stream::MetricsView::bytes_out>("bytes_out"),
    json::field<&stream::MetricsView::packets_in>("packets_in"),
    json::field<&stream::MetricsView::packets_out>("packets_out"));
