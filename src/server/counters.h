#pragma once
// The connection counters the front end keeps, shared by every listener that counts its
// connections (the process metrics expose them as "connections_total" and the others below).

#include <atomic>
#include <cstdint>

namespace server {

struct Counters {
    std::atomic<std::uint64_t> connections_total{0};
    std::atomic<std::int64_t> connections_active{0};  // gauge: live connection leases
    std::atomic<std::uint64_t> connections_rejected_total{0};
    std::atomic<std::uint64_t> tls_handshake_errors_total{0};
    std::atomic<std::uint64_t> tls_connections_total{0};
    std::atomic<std::uint64_t> http2_connections_total{0};
    std::atomic<std::int64_t> http2_active_connections{0};  // gauge
};

}  // namespace server
