#pragma once
// What the transform step did, in total and per vhost: runs examined, applied, skipped (by
// reason) and failed, bytes before and after, time spent, and cache hits on transformed
// objects. One instance per process, never reset; a vhost keeps its entry after it leaves the
// configuration. At most 4,096 vhosts get an entry; runs of further vhosts count in the total
// only.

#include <chrono>
#include <cstddef>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json/object.hpp>

#include "http/message.h"
#include "metrics/transform.h"

namespace transform {

using Counters = metrics::TransformCounters;

struct ScopeCounters {
    std::string vhost;
    Counters counters;
};

struct MetricsView {
    Counters total;
    std::vector<ScopeCounters> scopes;  // ascending vhost id
};

inline constexpr std::size_t kMaxMetricScopes = 4096;

class Metrics {
public:
    // A run that returned a response: applied when it carries `Applied`, otherwise skipped
    // with its `SkipReason` ("not_applied" when it carries neither).
    void record_response(std::string_view vhost, const http::Response& response, std::chrono::nanoseconds elapsed);
    // A run that failed reading the origin body.
    void record_error(std::string_view vhost, std::chrono::nanoseconds elapsed);
    // A cache hit served from a stored object marked transformed.
    void record_cache_hit(std::string_view vhost);

    Counters total() const;
    MetricsView view() const;

private:
    template <class Update>
    void record(std::string_view vhost, const Update& update);

    mutable std::mutex mutex_;
    Counters total_;
    std::map<std::string, Counters, std::less<>> scopes_;
};

// The JSON forms: the eleven counter keys in declaration order (maps in key order), and the
// view as {"total": ..., "scopes": [{"vhost": id, <counter keys>}, ...]}.
boost::json::object to_json(const Counters& counters);
boost::json::object to_json(const MetricsView& view);

}  // namespace transform
