#pragma once
// The counters of the transform step, declared once: X(field, help). The list expands into the
// scalar members of `TransformCounters`, which the transform module keeps in total and per
// vhost under its own lock (the counts are plain integers that saturate instead of wrapping),
// and into the key order of their JSON form. Two ordered maps complete the record: applied
// responses by kind and left-alone responses by reason. Not exported to Prometheus.

#include <array>
#include <cstdint>
#include <map>
#include <string>
#include <string_view>

#include "base/saturating.h"

namespace metrics {

// clang-format off
#define ZG_TRANSFORM_COUNTERS(X)                                                         \
    X(examined, "responses the step ran on: applied + skipped + errors")                 \
    X(applied, "responses whose body was replaced")                                      \
    X(skipped, "responses left as they were, for any reason, unchanged included")        \
    X(errors, "runs that ended in an error (reading the origin body failed)")            \
    X(cache_hits, "cache hits served from a stored object marked transformed")           \
    X(original_bytes, "decoded bytes of the applied responses before minification")      \
    X(transformed_bytes, "bytes of the applied responses after minification")            \
    X(saved_bytes, "original minus transformed bytes, summed where positive")            \
    X(duration_us, "time spent in examined runs, in microseconds")
// clang-format on

#define ZG_TRANSFORM_MEMBER_(field, help) std::uint64_t field = 0;
#define ZG_TRANSFORM_NAME_(field, help) std::string_view(#field),
#define ZG_TRANSFORM_VISIT_(field, help) fn(kFields[index++], field);

struct TransformCounters {
    ZG_TRANSFORM_COUNTERS(ZG_TRANSFORM_MEMBER_)
    std::map<std::string, std::uint64_t, std::less<>> by_kind;
    std::map<std::string, std::uint64_t, std::less<>> reasons;

    static constexpr std::array kFields = {ZG_TRANSFORM_COUNTERS(ZG_TRANSFORM_NAME_)};

    // Calls fn(std::string_view key, std::uint64_t value) for each scalar field, in list order.
    template <class Fn>
    void visit(Fn&& fn) const {
        std::size_t index = 0;
        ZG_TRANSFORM_COUNTERS(ZG_TRANSFORM_VISIT_)
    }

    static void bump(std::map<std::string, std::uint64_t, std::less<>>& map, std::string_view key) {
        auto it = map.find(key);
        if (it == map.end()) it = map.emplace(std::string(key), 0).first;
        it->second = base::saturating_add(it->second, 1);
    }

    friend bool operator==(const TransformCounters&, const TransformCounters&) = default;
};

#undef ZG_TRANSFORM_MEMBER_
#undef ZG_TRANSFORM_NAME_
#undef ZG_TRANSFORM_VISIT_

}  // namespace metrics
