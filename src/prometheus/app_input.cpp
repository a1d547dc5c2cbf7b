// The renderer's inputs as the application state holds them.

#include "acme/manager.h"
#include "balance/pool.h"
#include "cache/cache.h"
#include "geoip/coverage.h"
#include "prometheus/render.h"
#include "runtime/app.h"

namespace prometheus {

// Collects the readings for one rendering. The snapshot is loaded once and the pools are taken
// from it, so both belong to the same configuration even if another is put in place meanwhile. The
// stream metrics and metrics are plain pointers into the application's state, so the result must
// not outlive `app`. Optional parts that are absent leave their fields as `Input` initialises
// them.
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
    // Without a snapshot the loop runs over an empty list.
    for (const auto& handle :
         input.snapshot ? input.snapshot->pools : std::vector<std::shared_ptr<config::PoolHandle>>{}) {
        const balance::Pool* pool = balance::pool_of(handle.get());
        // A handle without a pool behind it gets no row.
        if (!pool) continue;
        input.pools.push_back({pool->name(), pool->view()});
    }
    if (app.logs) {
        const auto counters = app.logs->counters();
        input.logs_dropped = counters.dropped;
        input.log_sinks = LogSinks{counters.queue_dropped, counters.sent, counters.errors};
    }
    if (app.diagnostics) input.diagnostics = app.diagnostics->view();
    if (app.components.acme) {
        input.renewals = app.components.acme->renewal_view();
        input.acme_job = app.components.acme->view();
    }
    if (const auto& cache = app.components.cache) {
        input.cache_stats = cache->view();
        // The domain rows only: one object row is the least a page holds.
        input.cache_dashboard = cache->dashboard(std::nullopt, 0, 1);
    }
    input.geoip = geoip::coverage(app.geoip.get());
    return input;
}

// The temporary `Input` lives until the inner call returns, which is long enough because the
// result is a string of its own.
std::string render(const runtime::App& app) { return render(input_from(app)); }

http::Response response(const runtime::App& app) { return response(render(app)); }

}  // namespace prometheus
