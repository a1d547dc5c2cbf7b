// The renderer's inputs as the application state holds them.

#include "prometheus/render.h"
#include "runtime/app.h"

namespace prometheus {

Input input_from(const runtime::App& app) {
    Input input;
    input.snapshot = app.load();
    input.startup_exporter = app.prometheus;
    input.startup_listeners = app.startup_listeners;
    input.startup_streams = app.streams;
    input.stream_metrics = &app.stream_metrics;
    input.metrics = app.metrics.get();
    input.started = app.started;
    input.now = std::chrono::steady_clock::now();
    input.version = ZG_VERSION;
    if (app.inflight) {
        input.request_capacity = app.inflight->capacity();
        input.request_permits_available = app.inflight->available();
    }
    // Not kept by the state yet, and so left out of the document: the backend pools' status
    // views, the log hub's drop and sink counters, the cache's text and domain rows, the
    // diagnostics text, the GeoIP range counts and the certificate jobs.
    return input;
}

std::string render(const runtime::App& app) { return render(input_from(app)); }

http::Response response(const runtime::App& app) { return response(render(app)); }

}  // namespace prometheus
