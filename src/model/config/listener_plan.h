#pragma once
// The distinct listening sockets a document needs. Hosts name listeners by id; resolving
// those ids gives each host its socket bindings, and planning merges equal sockets and the
// sockets a wildcard covers, refusing two declarations that would share an IP and port with
// different protocol settings.

#include <vector>

#include "base/error.h"
#include "model/config/document.h"
#include "model/config/validation_policy.h"
#include "model/settings/listeners.h"
#include "model/vhost/frontend.h"
#include "model/vhost/listener.h"
#include "net/address.h"

namespace config {

inline constexpr std::size_t kMaxFrontendSockets = 130;

// The frontend's bindings, in the order of its `listener_ids`: every binding of each enabled
// named listener it selects (a disabled one adds nothing). An id given twice, an unknown id and
// one socket address reached twice are errors.
base::Result<std::vector<::vhost::Listener>> resolve_frontend(const ::vhost::Frontend& frontend,
                                                              const std::vector<::settings::NamedListener>& listeners);

// The listener plan: the sockets of every enabled named listener, then the resolved bindings of
// every enabled vhost, redirect host and 404 host, each checked, normalised (no h2c with TLS,
// no HTTP/2 without), merged and sorted by address, then TLS, HTTP/2 and h2c. Of the policy only
// the port of `admin_listen` (the administration listener in force) is read.
base::Result<std::vector<::vhost::Listener>> listener_plan(const Config& config, const ValidationPolicy& policy);

}  // namespace config
