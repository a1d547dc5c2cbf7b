/*
 * Writes the counters of the whole process. `append_process_counters` puts its families directly
 * into the document in the order of the counter list, followed by the revision, the durations and
 * the responses by class. The administration counters take two ways: `add_administration` hands
 * them to the accumulator, where they are sorted among the other families, and
 * `append_administration_summary` writes its block where it stands. Names, kinds and help texts of
 * listed counters come from the list rows, found at compile time by `row`.
 */
#include <array>
#include <atomic>
#include <string_view>

#include "prometheus/sections.h"

namespace prometheus {

namespace {

constexpr auto relaxed = std::memory_order_relaxed;
constexpr std::string_view kPrefix = "zel_gate_";

using metrics::Metrics;

// The description of a field in the process counter list.
constexpr const metrics::Counter& row(std::string_view field) {
    // The search stops at the last row even when no field matches, so the caller has to compare
    // the field of the result, as the assertions below do.
    std::size_t i = 0;
    while (i + 1 < Metrics::kCounters.size() && Metrics::kCounters[i].field != field) ++i;
    return Metrics::kCounters[i];
}

constexpr const metrics::Counter& kResponses = row("responses");
constexpr const metrics::Counter& kAdminRequests = row("admin_requests");
constexpr const metrics::Counter& kAdminResponses = row("admin_responses");
// A renamed or removed list row, or one without an exposition name, stops the build here instead
// of producing a family under a wrong name.
static_assert(kResponses.field == "responses" && !kResponses.exposition.empty());
static_assert(kAdminRequests.field == "admin_requests" && !kAdminRequests.exposition.empty());
static_assert(kAdminResponses.field == "admin_responses" && !kAdminResponses.exposition.empty());

// The full name of a family whose list row gives the part after the prefix.
class Name {
public:
    // The returned view points into `text_`, and the next call overwrites it; use one name up
    // before asking for another.
    std::string_view operator()(std::string_view exposition) {
        text_.assign(kPrefix);
        text_ += exposition;
        return text_;
    }

private:
    std::string text_;
};

Type type_of(const metrics::Counter& counter) {
    return counter.kind == metrics::Kind::gauge ? Type::gauge : Type::counter;
}

}  // namespace

void append_process_counters(std::string& out, const metrics::Metrics& counters,
                             std::optional<std::uint64_t> logs_dropped, std::uint64_t config_revision) {
    std::array<std::uint64_t, Metrics::kTextRows> values{};
    std::size_t read = 0;
    counters.visit([&](const metrics::Counter&, auto cells) {
        // Values are stored by position and later paired with the list row of the same index, so
        // `visit` must walk in list order. Rows past the text rows are passed over, and only the
        // first cell of a row is taken.
        if (read < Metrics::kTextRows) values[read++] = cells[0].load(relaxed);
    });

    Name name;
    for (std::size_t i = 0; i < Metrics::kTextRows; ++i) {
        const metrics::Counter& described = Metrics::kCounters[i];
        append_family(out, name(described.exposition), type_of(described), described.help,
                      Value::unsigned_integer(values[i]));
    }
    // An absent number leaves the family out altogether; a zero would claim that nothing was
    // dropped.
    if (logs_dropped) {
        append_family(out, "zel_gate_logs_dropped_total", Type::counter,
                      "Access entries dropped due to contention, excluding ring eviction.",
                      Value::unsigned_integer(*logs_dropped));
    }
    append_family(out, "zel_gate_config_revision", Type::gauge, "Currently applied configuration revision.",
                  Value::unsigned_integer(config_revision));
    // The completed exchanges serve as the count of this summary.
    append_summary(out, "zel_gate_exchange_duration_seconds", "Lifetime through body completion or cancellation.",
                   counters.completed.load(relaxed), counters.exchange_duration_micros.load(relaxed));
    const std::string_view responses = name(kResponses.exposition);
    append_header(out, responses, type_of(kResponses), kResponses.help);
    // One index selects both the class text and the cell: 0 is "1xx", 4 is "5xx".
    for (std::size_t i = 0; i < std::size(kStatusClasses); ++i) {
        std::string set;
        extend_fixed(set, "class", kStatusClasses[i]);
        append_sample(out, responses, set, Value::unsigned_integer(counters.responses[i].load(relaxed)));
    }
    append_summary(out, "zel_gate_websocket_duration_seconds", "Lifetime of closed WebSocket byte transports.",
                   counters.websocket_duration_count.load(relaxed), counters.websocket_duration_micros.load(relaxed));
}

void add_administration(const metrics::Metrics& counters, Families& families) {
    Name name;
    families.add(name(kAdminRequests.exposition), type_of(kAdminRequests), kAdminRequests.help, "",
                 Value::unsigned_integer(counters.admin_requests.load(relaxed)));
    // The accumulator copies the name when it creates the family, so the view has to last only
    // through this loop.
    const std::string_view responses = name(kAdminResponses.exposition);
    for (std::size_t i = 0; i < std::size(kStatusClasses); ++i) {
        std::string set;
        extend_fixed(set, "class", kStatusClasses[i]);
        families.add(responses, type_of(kAdminResponses), kAdminResponses.help, set,
                     Value::unsigned_integer(counters.admin_responses[i].load(relaxed)));
    }
}

void append_administration_summary(std::string& out, const metrics::Metrics& counters) {
    append_summary(out, "zel_gate_admin_header_duration_seconds",
                   "Time to control-plane response headers; not SSE lifetime.",
                   counters.admin_header_count.load(relaxed), counters.admin_header_micros.load(relaxed));
}

}  // namespace prometheus
