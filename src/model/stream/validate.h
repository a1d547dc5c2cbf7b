#pragma once
// The compile-time check of the `streams` section: every host's own limits, then listen
// overlaps and upstream loops among the enabled hosts and against the proxy's other sockets.

#include <optional>
#include <span>
#include <vector>

#include "base/error.h"
#include "model/stream/host.h"
#include "model/vhost/listener.h"
#include "net/address.h"

namespace stream {

inline constexpr std::size_t kMaxHosts = 128;

// `hosts` is the document's list, whose names are replaced by their trimmed forms; `listeners`
// the distinct frontend bindings of the document; `exporter` the metrics exporter's address
// when the exporter is enabled. The message of the first failing rule, bare.
base::Status validate(std::vector<Host>& hosts, std::span<const vhost::Listener> listeners,
                      const net::SocketAddress& admin, const std::optional<net::SocketAddress>& exporter);

}  // namespace stream
