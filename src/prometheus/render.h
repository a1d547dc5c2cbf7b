#pragma once
// The metrics document of the running process: the process counters, then the families that
// describe the current configuration and the state of every subsystem, each from the inputs
// below. `render` reads a plain `Input`, which `input_from` fills from the application state,
// so the document can be rendered from hand-made inputs too.
//
// An input that is absent (a subsystem that keeps none of it) leaves out exactly the families
// that need it; nothing else changes.

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "acme/job.h"
#include "balance/view.h"
#include "cache/stats.h"
#include "config/snapshot.h"
#include "db/records.h"
#include "diagnostics/diagnostics.h"
#include "geoip/coverage.h"
#include "http/message.h"
#include "metrics/metrics.h"
#include "model/prometheus/settings.h"
#include "model/stream/host.h"
#include "model/vhost/listener.h"

namespace runtime {
class App;
}

namespace prometheus {

// One backend pool: its name (the id of the vhost it serves) and its status view.
struct PoolInput {
    std::string name;
    balance::PoolView view;
};

// The sink counters of the log hub.
struct LogSinks {
    std::uint64_t queue_dropped = 0;
    std::uint64_t sent = 0;
    std::uint64_t errors = 0;
};

using StreamMetricsMap = std::map<std::string, std::shared_ptr<stream::Metrics>, std::less<>>;

struct Input {
    // The configuration the whole document describes; required.
    std::shared_ptr<const config::Snapshot> snapshot;
    // The exporter section, listeners and stream hosts of the start-up configuration.
    Settings startup_exporter;
    std::span<const vhost::Listener> startup_listeners;
    std::span<const stream::Host> startup_streams;
    const StreamMetricsMap* stream_metrics = nullptr;
    // Process counters; required.
    const metrics::Metrics* metrics = nullptr;
    std::chrono::steady_clock::time_point started;
    std::chrono::steady_clock::time_point now;
    std::string_view version;
    // The exchange admission limit.
    std::uint64_t request_capacity = 0;
    std::uint64_t request_permits_available = 0;
    // In configuration order.
    std::vector<PoolInput> pools;

    std::optional<std::uint64_t> logs_dropped;
    std::optional<LogSinks> log_sinks;
    // The cache's counters, and its dashboard for the domain rows and their revision.
    std::optional<cache::Stats> cache_stats;
    std::optional<cache::Dashboard> cache_dashboard;
    // The host and process figures.
    std::optional<diagnostics::View> diagnostics;
    std::optional<geoip::Coverage> geoip;
    std::optional<db::CertificateRenewals> renewals;
    // The latest certificate job.
    std::optional<acme::Job> acme_job;
};

// The whole document. Never fails.
std::string render(const Input& input);

// The inputs the application state holds, with its current snapshot.
Input input_from(const runtime::App& app);

// The document of the running process.
std::string render(const runtime::App& app);

// 200 with the document and the exposition headers.
http::Response response(std::string document);
http::Response response(const runtime::App& app);

}  // namespace prometheus
