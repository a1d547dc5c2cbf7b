/*
 * Validates the serve options by looking at values alone: it opens no socket and returns at the
 * first failed check. Later checks build on earlier ones, so the order decides which message a
 * user with several mistakes sees.
 */
#include "main/serve_option_checks.h"

namespace cli {
namespace {

// Upper bound shared by max_connections and max_inflight; 0 and 4097 are both refused.
constexpr std::size_t kMaxPermits = 4096;

bool permits_in_range(std::size_t value) { return value >= 1 && value <= kMaxPermits; }

}  // namespace

base::Status check_serve_options(const net::SocketAddress& admin_listen, const ServeOptions& options) {
    const auto admin_port = admin_listen.port;
    const auto proxy_port = options.proxy_listen.port;

    if (admin_port == 0 || proxy_port == 0) return base::fail("listener ports must be nonzero");
    if (!permits_in_range(options.max_connections) || !permits_in_range(options.max_inflight)) {
        return base::fail("limits must be 1..4096");
    }
    if (options.upstream_timeout_secs == 0 || options.body_idle_timeout_secs == 0 ||
        options.websocket_idle_timeout_secs == 0 || options.shutdown_timeout_secs == 0) {
        return base::fail("timeouts must be positive");
    }
    if (admin_port == proxy_port) return base::fail("admin and proxy ports must differ");
    // Without a TLS listener there is no port to compare, here or in the demo check.
    if (options.tls_listen) {
        const auto tls_port = options.tls_listen->port;
        if (tls_port == 0 || tls_port == admin_port || tls_port == proxy_port) {
            return base::fail("TLS listener port must be nonzero and differ from HTTP/admin");
        }
    }
    if (options.demo) {
        const auto demo_port = options.demo_listen.port;
        if (!options.demo_listen.ip.is_loopback() || demo_port == 0) {
            return base::fail("demo must bind to a nonzero loopback port");
        }
        if (demo_port == admin_port || demo_port == proxy_port ||
            (options.tls_listen && demo_port == options.tls_listen->port)) {
            return base::fail("demo port must differ from proxy/admin");
        }
    }
    return {};
}

}  // namespace cli
