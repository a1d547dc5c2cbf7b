#pragma once
// Compilation of one configuration revision: every document-wide rule in order, then the
// per-host tables, into one immutable snapshot or one error. Nothing of a refused revision is
// kept; from the active snapshot it takes only the pools' health observations, the per-vhost
// counters (both by vhost id) and its sockets. Runs on the blocking pool, never on a request.

#include <cstdint>
#include <memory>
#include <optional>
#include <span>

#include "base/error.h"
#include "config/compile_services.h"
#include "config/snapshot.h"
#include "model/config/document.h"
#include "model/config/validation_policy.h"
#include "model/vhost/listener.h"
#include "net/address.h"

namespace config {

// The listen addresses the process was started with.
struct StartupAddresses {
    net::SocketAddress http;
    std::optional<net::SocketAddress> https;
};

// The largest accepted document, in compact JSON bytes.
inline constexpr std::size_t kMaxDocumentBytes = 262144;

// `config` is normalised in place and kept by the snapshot. `active` is the published snapshot
// (none at start-up and for offline validation); `bound` further listener bindings whose
// addresses a backend must never reach.
base::Result<std::shared_ptr<const Snapshot>> compile_with_active(
    Config config, std::int64_t revision, const ValidationPolicy& policy, const StartupAddresses& startup,
    const Snapshot* active, std::span<const ::vhost::Listener> bound, const CompileServices& services);

}  // namespace config
