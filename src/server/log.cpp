/*
 * Fetches the server's logger on first use and keeps it.
 */
#include "server/log.h"

namespace server {

const std::shared_ptr<spdlog::logger>& server_log() {
    static const auto log = base::logging::get("zel_gate::server");
    return log;
}

}  // namespace server
