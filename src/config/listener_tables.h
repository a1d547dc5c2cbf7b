#pragma once
// The per-listener host tables of a compiled snapshot.

#include <span>

#include "config/snapshot.h"
#include "model/vhost/listener.h"

namespace config {

// Fills `out.listeners` from the snapshot's finished host tables: one table per socket of
// `bound` (in its order), then per socket of `out.frontend_sockets` that `bound` does not hold.
void build_listener_tables(Snapshot& out, std::span<const ::vhost::Listener> bound);

}  // namespace config
