#pragma once
// The facts about its connection that every request carries as typed extensions.

#include <cstdint>
#include <memory>

#include "base/cancellation.h"
#include "base/semaphore.h"
#include "net/address.h"
#include "server/counters.h"

namespace server {

// The client's address as the accepted socket reports it (no forwarding header considered).
struct PeerAddr {
    net::SocketAddress address;
};

// The local address of the accepted socket (the concrete address for a wildcard bind).
struct LocalAddr {
    net::SocketAddress address;
};

// 0 cleartext, 1 TLS; any value other than 0 counts as TLS and an absent value as 0.
struct Transport {
    static constexpr std::uint8_t kCleartext = 0;
    static constexpr std::uint8_t kTls = 1;

    std::uint8_t value = kCleartext;
    bool is_tls() const { return value != kCleartext; }
};

// The server's shutdown token; cancelled when the server begins to shut down.
struct ServerShutdown {
    base::CancellationToken token;
};

// A connection's admission: one permit of its listener group's semaphore, held until the
// connection, every request still holding a reference and every tunnel started from one of them
// are gone. Shared as std::shared_ptr<ConnectionLease> (the request extension type).
class ConnectionLease {
public:
    ConnectionLease(base::Semaphore::Permit permit, std::shared_ptr<Counters> counters)
        : permit_(std::move(permit)), counters_(std::move(counters)) {}
    ConnectionLease(const ConnectionLease&) = delete;
    ConnectionLease& operator=(const ConnectionLease&) = delete;
    // Lowers "active_connections", then returns the permit.
    ~ConnectionLease();

    const std::shared_ptr<Counters>& counters() const { return counters_; }

private:
    base::Semaphore::Permit permit_;
    std::shared_ptr<Counters> counters_;
};

using SharedLease = std::shared_ptr<ConnectionLease>;

}  // namespace server
