#pragma once
// The routers serve puts on its listeners while the administration API, the metrics exporter
// and the demo backend are not part of the build: each answers every request with 503 saying
// what is missing.

#include <memory>

#include "runtime/app.h"
#include "server/handler.h"

namespace cli {

// A 503 API error {"error": "<what> is not available in this build yet"}.
server::Router unavailable_api(std::string what);

}  // namespace cli
