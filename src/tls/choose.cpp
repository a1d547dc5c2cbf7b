/*
 * Picks a connection's TLS configuration from the snapshot: the vhost matching an accepted server
 * name comes first, then the default. At both stages the HTTP/2 settings decide between the
 * variant with "h2" and the HTTP/1 one. The snapshot is only read.
 */
#include "tls/choose.h"

#include "model/config/host_names.h"

namespace tls {
namespace {

// The cast is unchecked, so the handle must have been created as a `ServerConfig`; null stays
// null.
std::shared_ptr<const ServerConfig> as_config(const std::shared_ptr<const config::TlsServerConfigHandle>& handle) {
    return std::static_pointer_cast<const ServerConfig>(handle);
}

std::shared_ptr<const ServerConfig> default_config(const config::Snapshot& snapshot, bool http2) {
    if (!http2) return as_config(snapshot.tls_http1);
    if (!snapshot.tls) return nullptr;
    return std::static_pointer_cast<const State>(snapshot.tls)->main();
}

}  // namespace

std::shared_ptr<const ServerConfig> choose_server_config(const config::Snapshot& snapshot,
                                                         std::optional<std::string_view> server_name,
                                                         const net::SocketAddress& local, bool listener_http2) {
    std::optional<std::string> host;
    if (server_name) {
        // A refused name is treated as if none had been sent.
        if (auto accepted = config::request_host(*server_name)) host = std::move(*accepted);
    }
    if (!host) return default_config(snapshot, listener_http2);
    if (const config::CompiledFrontend* frontend = snapshot.frontend(*host, local, true)) {
        return as_config(listener_http2 && frontend->http2_enabled ? frontend->tls : frontend->tls_http1);
    }
    if (!listener_http2) return default_config(snapshot, false);
    const auto* not_found = snapshot.not_found_host_on(*host, local, true);
    // The listener has HTTP/2 on here, so without a 404 host "h2" stays on.
    return default_config(snapshot, not_found == nullptr || not_found->http2_enabled);
}

}  // namespace tls
