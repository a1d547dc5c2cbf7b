#pragma once
// The logger of the HTTP/3 endpoint.

#include <memory>

#include "base/logging.h"

namespace http3 {

inline const std::shared_ptr<spdlog::logger>& log() {
    static const auto logger = base::logging::get("zel_gate::http3");
    return logger;
}

}  // namespace http3
