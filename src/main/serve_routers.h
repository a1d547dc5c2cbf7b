#pragma once
// The routers serve puts on its listeners while the request pipeline, the administration API,
// the metrics exporter and the demo backend are not part of the build: each answers every
// request with 503 saying what is missing.

#include <memory>

#include "runtime/app.h"
#include "server/handler.h"

namespace cli {

// Pins the published snapshot for the request, then answers 503 with "cache-control: no-store"
// and the text "ZelGate: proxy pipeline not built yet\n".
server::Router proxy_stand_in(std::shared_ptr<runtime::App> app);

// A 503 API error {"error": "<what> is not available in this build yet"}.
server::Router unavailable_api(std::string what);

}  // namespace cli
