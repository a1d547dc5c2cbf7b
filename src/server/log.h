#pragma once
// The log target of the front end ("zel_gate::server").

#include <memory>

#include "base/logging.h"

namespace server {

const std::shared_ptr<spdlog::logger>& server_log();

}  // namespace server
