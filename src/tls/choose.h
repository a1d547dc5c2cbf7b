#pragma once
// Which TLS server configuration a public TLS connection gets, once its ClientHello is read: a
// pure function of the revision's snapshot, the server name and the listener.

#include <memory>
#include <optional>
#include <string_view>

#include "config/snapshot.h"
#include "net/address.h"
#include "tls/compile.h"

namespace tls {

// A server name that `config::request_host` accepts selects its vhost's configuration on this
// listener (with "h2" when the listener and the vhost both enable HTTP/2); otherwise the
// revision's default configuration, with "h2" when the listener enables HTTP/2 and no 404 host
// for the name disables it. Null when the chosen configuration does not exist (no TLS state): the
// connection is then dropped without an answer.
std::shared_ptr<const ServerConfig> choose_server_config(const config::Snapshot& snapshot,
                                                         std::optional<std::string_view> server_name,
                                                         const net::SocketAddress& local, bool listener_http2);

}  // namespace tls
