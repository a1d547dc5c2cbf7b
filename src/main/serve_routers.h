#pragma once
// The router serve puts on the metrics exporter's listener while the exporter is not part of the
// build: it answers every request with 503 saying what is missing.

#include <memory>

#include "runtime/app.h"
#include "server/handler.h"

namespace cli {

// A 503 API error {"error": "<what> is not available in this build yet"}.
server::Router unavailable_api(std::string what);

}  // namespace cli
