/*
 * Copies the live counters into a plain record, one relaxed load each. While sessions run the copy
 * can mix moments: sessions_completed, loaded after sessions_total, may even exceed it.
 */
#include "model/stream/host.h"

namespace stream {

MetricsView Metrics::view() const {
    constexpr auto relaxed = std::memory_order_relaxed;
    return MetricsView{
        .sessions_total = sessions_total.load(relaxed),
        .sessions_completed = sessions_completed.load(relaxed),
        .active = active.load(relaxed),
        .rejected = rejected.load(relaxed),
        .errors = errors.load(relaxed),
        .bytes_in = bytes_in.load(relaxed),
        .bytes_out = bytes_out.load(relaxed),
        .packets_in = packets_in.load(relaxed),
        .packets_out = packets_out.load(relaxed),
    };
}

}  // namespace stream
