#pragma once
// The parts of the metrics document written where they stand rather than sorted with the other
// families, each from the rows its module keeps: the process counters with the administration
// families, the cache's series and the host and process diagnostics.

#include <cstdint>
#include <optional>
#include <string>

#include "cache/stats.h"
#include "diagnostics/diagnostics.h"
#include "metrics/metrics.h"
#include "prometheus/families.h"

namespace prometheus {

// One family per described row of `metrics::Metrics` up to `kTextRows` (all read before
// anything is written), the log hub's contention drops (left out when absent: no hub counts
// them), the configuration revision, the exchange summary, the responses by status class and
// the WebSocket summary.
void append_process_counters(std::string& out, const metrics::Metrics& counters,
                             std::optional<std::uint64_t> logs_dropped, std::uint64_t config_revision);

// The administration request and response families, added to the sorted ones.
void add_administration(const metrics::Metrics& counters, Families& families);
// The summary block of the time to administration response headers.
void append_administration_summary(std::string& out, const metrics::Metrics& counters);

// The cache's counters and gauges, one family each, then its hit ratio.
void append_cache_series(std::string& out, const cache::Stats& stats);

// The source info family, the sample time in seconds, then one gauge per present figure.
void append_diagnostics(std::string& out, const diagnostics::View& view);

}  // namespace prometheus
