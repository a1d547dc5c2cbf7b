/*
 * The last owner to let go ends a connection's admission here.
 */
#include "server/extensions.h"

namespace server {

ConnectionLease::~ConnectionLease() {
    if (counters_) counters_->active_connections.fetch_sub(1, std::memory_order_relaxed);
    permit_.release();
}

}  // namespace server
