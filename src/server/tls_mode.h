#pragma once
// How a listener treats TLS: per connection, from the configuration that is current when its
// ClientHello arrives (public listeners), or with one fixed configuration (the administration
// listener, optionally answering cleartext with a router of its own).

#include <memory>
#include <variant>

#include "config/snapshot.h"
#include "server/handler.h"
#include "tls/compile.h"

namespace server {

// Where a TLS listener takes the current configuration snapshot from (the application's
// published one). Called once per handshake, from any worker thread.
class SnapshotSource {
public:
    virtual ~SnapshotSource() = default;
    virtual std::shared_ptr<const config::Snapshot> current() const = 0;
};

struct TlsMode {
    // TLS on every connection, the configuration chosen by server name from the current snapshot.
    struct Snapshot {
        std::shared_ptr<const SnapshotSource> app;
        bool http2 = false;  // the listener's HTTP/2 switch
    };
    // One configuration for every connection. With a cleartext router, a connection whose first
    // byte does not start a TLS handshake record is served by that router as cleartext HTTP/1.1.
    struct Fixed {
        Router cleartext;  // optional
        std::shared_ptr<const tls::ServerConfig> config;
    };

    std::variant<Snapshot, Fixed> mode;
};

}  // namespace server
