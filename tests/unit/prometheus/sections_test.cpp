/*
 * Checks the building blocks of the exporter text one at a time, without a configuration or a
 * snapshot. Each test fills a plain record, has a block appended to an empty string and compares
 * either the whole text or pieces of it, so wording, order and number format are all fixed by the
 * expected strings. Most blocks append at once, while the administration counters are first
 * gathered in Families and reach the text only through write().
 */
#include "prometheus/sections.h"

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <string_view>

namespace {

using diagnostics::View;
using metrics::Metrics;

// Moves on by one character after a hit, so overlapping matches count separately: "aa" is found
// twice in "aaa".
std::size_t count_of(const std::string& text, std::string_view needle) {
    std::size_t n = 0;
    for (auto at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) ++n;
    return n;
}

TEST(ProcessText, FreshRecordWritesEveryRowThenTheSummariesAndClasses) {
    const Metrics m;
    std::string text;
    // The last two arguments are the number of dropped log entries and the configuration revision.
    // The 0 is a value and not an absence, so its row is written.
    prometheus::append_process_counters(text, m, 0, 1);
    EXPECT_TRUE(
        text.starts_with("# HELP zel_gate_http1_requests_total Public requests received using HTTP/1.1.\n"
                         "# TYPE zel_gate_http1_requests_total counter\n"
                         "zel_gate_http1_requests_total 0\n"
                         "# HELP zel_gate_http3_requests_total HTTP/3 requests\n"));
    // 38 families with a single value, plus three blocks: the exchange summary, the responses by
    // class and the WebSocket summary. The five class lines share one header, so they add 1 and
    // not 5. A new counter row changes the 38 here and in the next check.
    EXPECT_EQ(count_of(text, "# HELP "), 38u + 3u);
    EXPECT_EQ(count_of(text, "# TYPE "), 38u + 3u);
    EXPECT_NE(text.find("# TYPE zel_gate_requests_active gauge\nzel_gate_requests_active 0\n"), std::string::npos);
    // One search string spans both rows, so it also proves that the revision follows the dropped
    // entries directly.
    EXPECT_NE(text.find("# HELP zel_gate_logs_dropped_total Access entries dropped due to contention, excluding ring "
                        "eviction.\n# TYPE zel_gate_logs_dropped_total counter\nzel_gate_logs_dropped_total 0\n"
                        "# HELP zel_gate_config_revision Currently applied configuration revision.\n"
                        "# TYPE zel_gate_config_revision gauge\nzel_gate_config_revision 1\n"),
              std::string::npos);
    // Fixes the end of the text: nothing may follow the WebSocket summary. The sums keep six
    // decimals even when they are zero.
    EXPECT_TRUE(
        text.ends_with("# HELP zel_gate_exchange_duration_seconds Lifetime through body completion or cancellation.\n"
                       "# TYPE zel_gate_exchange_duration_seconds summary\n"
                       "zel_gate_exchange_duration_seconds_count 0\n"
                       "zel_gate_exchange_duration_seconds_sum 0.000000\n"
                       "# HELP zel_gate_responses_total Completed responses by status class.\n"
                       "# TYPE zel_gate_responses_total counter\n"
                       "zel_gate_responses_total{class=\"1xx\"} 0\n"
                       "zel_gate_responses_total{class=\"2xx\"} 0\n"
                       "zel_gate_responses_total{class=\"3xx\"} 0\n"
                       "zel_gate_responses_total{class=\"4xx\"} 0\n"
                       "zel_gate_responses_total{class=\"5xx\"} 0\n"
                       "# HELP zel_gate_websocket_duration_seconds Lifetime of closed WebSocket byte transports.\n"
                       "# TYPE zel_gate_websocket_duration_seconds summary\n"
                       "zel_gate_websocket_duration_seconds_count 0\n"
                       "zel_gate_websocket_duration_seconds_sum 0.000000\n"));
}

TEST(ProcessText, ValuesFollowTheCountersAndAnAbsentHubLeavesItsRowOut) {
    Metrics m;
    m.http2_requests.fetch_add(7);
    m.completed.fetch_add(3);
    // Durations are collected in microseconds and written in seconds: 1'234'567 becomes 1.234567.
    m.exchange_duration_micros.fetch_add(1'234'567);
    // Index 0 is 1xx, so index 1 is the 2xx class checked below.
    m.responses[1].fetch_add(17);
    m.websocket_duration_count.fetch_add(2);
    m.websocket_duration_micros.fetch_add(1'500'000);
    std::string text;
    // Without a value the row is left out entirely, unlike the 0 in the test above, which is
    // written as a count.
    prometheus::append_process_counters(text, m, std::nullopt, 42);
    // Searches for a part of the name without any line feed, so a leftover HELP or TYPE line would
    // be found as well.
    EXPECT_EQ(text.find("logs_dropped"), std::string::npos);
    // The line feeds on both sides tie the match to one whole sample line. It cannot match inside
    // a HELP or TYPE line, nor take 70 for 7.
    EXPECT_NE(text.find("\nzel_gate_http2_requests_total 7\n"), std::string::npos);
    EXPECT_NE(text.find("\nzel_gate_config_revision 42\n"), std::string::npos);
    EXPECT_NE(
        text.find("\nzel_gate_exchange_duration_seconds_count 3\nzel_gate_exchange_duration_seconds_sum 1.234567\n"),
        std::string::npos);
    EXPECT_NE(text.find("\nzel_gate_responses_total{class=\"2xx\"} 17\n"), std::string::npos);
    // 1'500'000 microseconds is 1.5 s, and the sum still has its six decimals.
    EXPECT_NE(text.find("\nzel_gate_websocket_duration_seconds_sum 1.500000\n"), std::string::npos);
}

TEST(Administration, FamiliesFromTheCounterListAndTheSummaryBlock) {
    Metrics m;
    m.admin_requests.fetch_add(4);
    // Index 3 is the 4xx class. The other four classes have to appear with 0.
    m.admin_responses[3].fetch_add(2);
    m.admin_header_count.fetch_add(3);
    m.admin_header_micros.fetch_add(250'000);
    prometheus::Families families;
    // Only gathers the families. The text stays untouched until write() below, which is why the
    // summary comes first in the expected text although it is appended after this call.
    prometheus::add_administration(m, families);
    std::string text;
    prometheus::append_administration_summary(text, m);
    // write() is called on the moved object and may use it up, so families is not touched
    // afterwards.
    std::move(families).write(text);
    // 250'000 microseconds give the sum of 0.250000. The whole text is compared, so an extra or
    // missing family fails too.
    EXPECT_EQ(
        text,
        "# HELP zel_gate_admin_header_duration_seconds Time to control-plane response headers; not SSE lifetime.\n"
        "# TYPE zel_gate_admin_header_duration_seconds summary\n"
        "zel_gate_admin_header_duration_seconds_count 3\n"
        "zel_gate_admin_header_duration_seconds_sum 0.250000\n"
        "# HELP zel_gate_admin_requests_total Admin HTTP requests, including denied requests and static assets.\n"
        "# TYPE zel_gate_admin_requests_total counter\n"
        "zel_gate_admin_requests_total 4\n"
        "# HELP zel_gate_admin_responses_total Admin response headers by status class.\n"
        "# TYPE zel_gate_admin_responses_total counter\n"
        "zel_gate_admin_responses_total{class=\"1xx\"} 0\n"
        "zel_gate_admin_responses_total{class=\"2xx\"} 0\n"
        "zel_gate_admin_responses_total{class=\"3xx\"} 0\n"
        "zel_gate_admin_responses_total{class=\"4xx\"} 2\n"
        "zel_gate_admin_responses_total{class=\"5xx\"} 0\n");
}

TEST(CacheSeries, EverySeriesOfZeroedStatistics) {
    // Compared as one string, so a series that is added, removed, moved or reworded makes the test
    // fail. The hit ratio closes the block and is written as a plain 0, without the fixed decimals
    // of the duration sums.
    const std::string expected =
        "# HELP zel_gate_cache_hits_total Requests answered from the cache.\n"
        "# TYPE zel_gate_cache_hits_total counter\nzel_gate_cache_hits_total 0\n"
        "# HELP zel_gate_cache_misses_total Cacheable requests that found no usable stored response and went to the "
        "origin.\n"
        "# TYPE zel_gate_cache_misses_total counter\nzel_gate_cache_misses_total 0\n"
        "# HELP zel_gate_cache_bypasses_total Requests that did not use the cache (method, policy, credentials or "
        "settings).\n"
        "# TYPE zel_gate_cache_bypasses_total counter\nzel_gate_cache_bypasses_total 0\n"
        "# HELP zel_gate_cache_stored_total Responses stored in the cache.\n"
        "# TYPE zel_gate_cache_stored_total counter\nzel_gate_cache_stored_total 0\n"
        "# HELP zel_gate_cache_evictions_total Stored responses removed from memory to make room.\n"
        "# TYPE zel_gate_cache_evictions_total counter\nzel_gate_cache_evictions_total 0\n"
        "# HELP zel_gate_cache_expired_total Stored responses removed from memory after their lifetime ended.\n"
        "# TYPE zel_gate_cache_expired_total counter\nzel_gate_cache_expired_total 0\n"
        "# HELP zel_gate_cache_rejected_fills_total Storing of origin responses given up: too large, incomplete or no "
        "free fill slot.\n"
        "# TYPE zel_gate_cache_rejected_fills_total counter\nzel_gate_cache_rejected_fills_total 0\n"
        "# HELP zel_gate_cache_purges_total Purge, invalidation and ban requests carried out.\n"
        "# TYPE zel_gate_cache_purges_total counter\nzel_gate_cache_purges_total 0\n"
        "# HELP zel_gate_cache_purge_entries_total Stored responses removed by purges and invalidations.\n"
        "# TYPE zel_gate_cache_purge_entries_total counter\nzel_gate_cache_purge_entries_total 0\n"
        "# HELP zel_gate_cache_collapsed_fills_total Requests that waited for another request's origin fetch of the "
        "same object.\n"
        "# TYPE zel_gate_cache_collapsed_fills_total counter\nzel_gate_cache_collapsed_fills_total 0\n"
        "# HELP zel_gate_cache_collapse_timeouts_total Waiting requests that gave up on another request's origin fetch "
        "and went to the origin.\n"
        "# TYPE zel_gate_cache_collapse_timeouts_total counter\nzel_gate_cache_collapse_timeouts_total 0\n"
        "# HELP zel_gate_cache_collapse_waiters Requests now waiting for another request's origin fetch.\n"
        "# TYPE zel_gate_cache_collapse_waiters gauge\nzel_gate_cache_collapse_waiters 0\n"
        "# HELP zel_gate_cache_bans_created_total Ban rules created.\n"
        "# TYPE zel_gate_cache_bans_created_total counter\nzel_gate_cache_bans_created_total 0\n"
        "# HELP zel_gate_cache_bans_removed_total Ban rules removed.\n"
        "# TYPE zel_gate_cache_bans_removed_total counter\nzel_gate_cache_bans_removed_total 0\n"
        "# HELP zel_gate_cache_ban_matches_total Lookups that found a stored response covered by a ban rule.\n"
        "# TYPE zel_gate_cache_ban_matches_total counter\nzel_gate_cache_ban_matches_total 0\n"
        "# HELP zel_gate_cache_active_bans Ban rules in force.\n"
        "# TYPE zel_gate_cache_active_bans gauge\nzel_gate_cache_active_bans 0\n"
        "# HELP zel_gate_cache_proactive_scheduled_total Refreshes of popular objects scheduled before they expire.\n"
        "# TYPE zel_gate_cache_proactive_scheduled_total counter\nzel_gate_cache_proactive_scheduled_total 0\n"
        "# HELP zel_gate_cache_proactive_started_total Refreshes of popular objects started before they expire.\n"
        "# TYPE zel_gate_cache_proactive_started_total counter\nzel_gate_cache_proactive_started_total 0\n"
        "# HELP zel_gate_cache_proactive_skipped_total Scheduled refreshes of popular objects that were skipped.\n"
        "# TYPE zel_gate_cache_proactive_skipped_total counter\nzel_gate_cache_proactive_skipped_total 0\n"
        "# HELP zel_gate_cache_proactive_inflight Refreshes of popular objects now running.\n"
        "# TYPE zel_gate_cache_proactive_inflight gauge\nzel_gate_cache_proactive_inflight 0\n"
        "# HELP zel_gate_cache_entries Responses stored in memory.\n"
        "# TYPE zel_gate_cache_entries gauge\nzel_gate_cache_entries 0\n"
        "# HELP zel_gate_cache_resident_bytes Bytes of responses stored in memory.\n"
        "# TYPE zel_gate_cache_resident_bytes gauge\nzel_gate_cache_resident_bytes 0\n"
        "# HELP zel_gate_cache_cold_entries Responses stored in the disk tier.\n"
        "# TYPE zel_gate_cache_cold_entries gauge\nzel_gate_cache_cold_entries 0\n"
        "# HELP zel_gate_cache_cold_bytes Bytes of responses stored in the disk tier.\n"
        "# TYPE zel_gate_cache_cold_bytes gauge\nzel_gate_cache_cold_bytes 0\n"
        "# HELP zel_gate_cache_cold_hits_total Requests answered from the disk tier.\n"
        "# TYPE zel_gate_cache_cold_hits_total counter\nzel_gate_cache_cold_hits_total 0\n"
        "# HELP zel_gate_cache_cold_promotions_total Responses read from the disk tier back into memory.\n"
        "# TYPE zel_gate_cache_cold_promotions_total counter\nzel_gate_cache_cold_promotions_total 0\n"
        "# HELP zel_gate_cache_hot_demotions_total Responses moved from memory to the disk tier.\n"
        "# TYPE zel_gate_cache_hot_demotions_total counter\nzel_gate_cache_hot_demotions_total 0\n"
        "# HELP zel_gate_cache_cold_evictions_total Responses removed from the disk tier to make room.\n"
        "# TYPE zel_gate_cache_cold_evictions_total counter\nzel_gate_cache_cold_evictions_total 0\n"
        "# HELP zel_gate_cache_cold_errors_total Failed reads and writes of the disk tier.\n"
        "# TYPE zel_gate_cache_cold_errors_total counter\nzel_gate_cache_cold_errors_total 0\n"
        "# HELP zel_gate_cache_cold_queue_dropped_total Disk-tier writes dropped because the write queue was full.\n"
        "# TYPE zel_gate_cache_cold_queue_dropped_total counter\nzel_gate_cache_cold_queue_dropped_total 0\n"
        "# HELP zel_gate_cache_fills_active Origin fetches now being stored.\n"
        "# TYPE zel_gate_cache_fills_active gauge\nzel_gate_cache_fills_active 0\n"
        "# HELP zel_gate_cache_fill_bytes_active Bytes held by origin fetches now being stored.\n"
        "# TYPE zel_gate_cache_fill_bytes_active gauge\nzel_gate_cache_fill_bytes_active 0\n"
        "# HELP zel_gate_cache_cold_queue_items Responses waiting in the disk-tier write queue.\n"
        "# TYPE zel_gate_cache_cold_queue_items gauge\nzel_gate_cache_cold_queue_items 0\n"
        "# HELP zel_gate_cache_cold_queue_bytes Bytes waiting in the disk-tier write queue.\n"
        "# TYPE zel_gate_cache_cold_queue_bytes gauge\nzel_gate_cache_cold_queue_bytes 0\n"
        "# HELP zel_gate_cache_cold_write_bytes_active Bytes of disk-tier writes now running.\n"
        "# TYPE zel_gate_cache_cold_write_bytes_active gauge\nzel_gate_cache_cold_write_bytes_active 0\n"
        "# HELP zel_gate_cache_cold_read_bytes_active Bytes of disk-tier reads now running.\n"
        "# TYPE zel_gate_cache_cold_read_bytes_active gauge\nzel_gate_cache_cold_read_bytes_active 0\n"
        "# HELP zel_gate_cache_transient_bytes Bytes held outside the stores: fills, queued, running disk writes and "
        "reads.\n"
        "# TYPE zel_gate_cache_transient_bytes gauge\nzel_gate_cache_transient_bytes 0\n"
        "# HELP zel_gate_cache_hit_ratio Share of hits among hits and misses, 0..1.\n"
        "# TYPE zel_gate_cache_hit_ratio gauge\nzel_gate_cache_hit_ratio 0\n";
    std::string text;
    prometheus::append_cache_series(text, cache::Stats{});
    EXPECT_EQ(text, expected);
}

// Each member lands in a series of its own, and the hit ratio keeps the cache's shortest form,
// in exponent form where that is shorter.
TEST(CacheSeries, ValuesAndHitRatioForms) {
    cache::Stats stats;
    // Counts from 1, so a member that was never set would show as 0 and stand apart from the
    // values given out here.
    std::uint64_t next = 1;
// ZG_CACHE_STATS applies this macro to each member in its list, giving them 1, 2, 3 and so on. A
// member added to the list is then covered here without a change to the test.
#define ZG_TEST_SET_(name) stats.name = next++;
    ZG_CACHE_STATS(ZG_TEST_SET_)
#undef ZG_TEST_SET_
    std::string text;
    prometheus::append_cache_series(text, stats);
    std::set<std::string> values;
    // The loop moves at forward itself and relies on each line ending in a line feed, as the
    // expected text of the test above does. Without one, npos plus 1 would set it back to 0.
    for (std::size_t at = 0; at < text.size();) {
        const std::size_t end = text.find('\n', at);
        const std::string line = text.substr(at, end - at);
        at = end + 1;
        // Keeps only the samples of the listed members. Header lines start with a hash sign, and
        // the hit ratio is a fraction that takes no part in the numbering.
        if (!line.starts_with("zel_gate_cache_") || line.starts_with("zel_gate_cache_hit_ratio")) continue;
        // Takes the text after the last space, so "zel_gate_cache_hits_total 1" gives "1". A
        // second insert of the same value means that one member was written to two series.
        EXPECT_TRUE(values.insert(line.substr(line.rfind(' ') + 1)).second) << line;
    }
    // next ends one past the last number given out: with three members it would be 4, and 3 values
    // are expected. Since no value repeats, an equal count means that no member was left out.
    EXPECT_EQ(values.size(), next - 1);

    // 1e-05 takes five characters where 0.00001 takes seven, so it is written with an exponent.
    // The whole numbers 0 and 1 have no decimal point.
    const struct {
        double ratio;
        const char* line;
    } cases[] = {
        {0, "zel_gate_cache_hit_ratio 0\n"},
        {0.75, "zel_gate_cache_hit_ratio 0.75\n"},
        {1, "zel_gate_cache_hit_ratio 1\n"},
        {1e-05, "zel_gate_cache_hit_ratio 1e-05\n"},
    };
    for (const auto& c : cases) {
        // A fresh record in which only the ratio is set. Comparing the end of the text is enough
        // because the ratio is the last line of the block.
        cache::Stats s;
        s.hit_ratio = c.ratio;
        std::string out;
        prometheus::append_cache_series(out, s);
        EXPECT_TRUE(out.ends_with(c.line)) << c.line;
    }
}

// Starts from an empty string, so the result is the diagnostics block alone and can be compared as
// a whole.
std::string diagnostics_text(const View& view) {
    std::string out;
    prometheus::append_diagnostics(out, view);
    return out;
}

TEST(DiagnosticsText, BeforeTheFirstSampleOnlyTheSourceAndTime) {
    // The source and the time are written even from a default view. Figures without a value are
    // left out instead of being shown as 0, so a reader can tell an unknown figure from a measured
    // zero.
    EXPECT_EQ(diagnostics_text(View{}),
              "# HELP zel_gate_diagnostics_source_info Where the host and process figures come from.\n"
              "# TYPE zel_gate_diagnostics_source_info gauge\n"
              "zel_gate_diagnostics_source_info{source=\"\"} 1\n"
              "# HELP zel_gate_diagnostics_sampled_at_seconds Unix time of the latest host and process sample.\n"
              "# TYPE zel_gate_diagnostics_sampled_at_seconds gauge\n"
              "zel_gate_diagnostics_sampled_at_seconds 0\n");
}

TEST(DiagnosticsText, PresentFiguresInTheirOrderAsPlainNumbers) {
    View view;
    view.source = "unsupported";
    // Milliseconds are written as seconds with a fraction: 1'700'000'000'123 becomes
    // 1700000000.123. All thirteen digits must survive, so a format with the usual six significant
    // digits would not do.
    view.sampled_at_ms = 1'700'000'000'123;
    view.logical_cpus = 8;
    view.process_threads = 12;
    // One array gives three families, for 1, 5 and 15 minutes in that order. The 2 is written
    // without a decimal point.
    view.load_average = std::array<double, 3>{0.5, 1.25, 2};
    view.network_rx_bytes = 1;
    // Set last but expected first among the figures, since the exporter decides the order and not
    // the caller.
    view.cpu_percent = 12.5;
    // The whole text is compared, so the figures left unset must not leave even a header behind.
    EXPECT_EQ(diagnostics_text(view),
              "# HELP zel_gate_diagnostics_source_info Where the host and process figures come from.\n"
              "# TYPE zel_gate_diagnostics_source_info gauge\n"
              "zel_gate_diagnostics_source_info{source=\"unsupported\"} 1\n"
              "# HELP zel_gate_diagnostics_sampled_at_seconds Unix time of the latest host and process sample.\n"
              "# TYPE zel_gate_diagnostics_sampled_at_seconds gauge\n"
              "zel_gate_diagnostics_sampled_at_seconds 1700000000.123\n"
              "# HELP zel_gate_system_cpu_percent Host CPU use over the last sampling interval, percent.\n"
              "# TYPE zel_gate_system_cpu_percent gauge\nzel_gate_system_cpu_percent 12.5\n"
              "# HELP zel_gate_system_logical_cpus Logical CPUs this process may run on.\n"
              "# TYPE zel_gate_system_logical_cpus gauge\nzel_gate_system_logical_cpus 8\n"
              "# HELP zel_gate_process_threads Threads of this process.\n"
              "# TYPE zel_gate_process_threads gauge\nzel_gate_process_threads 12\n"
              "# HELP zel_gate_system_load1 Host load average over 1 minute.\n"
              "# TYPE zel_gate_system_load1 gauge\nzel_gate_system_load1 0.5\n"
              "# HELP zel_gate_system_load5 Host load average over 5 minutes.\n"
              "# TYPE zel_gate_system_load5 gauge\nzel_gate_system_load5 1.25\n"
              "# HELP zel_gate_system_load15 Host load average over 15 minutes.\n"
              "# TYPE zel_gate_system_load15 gauge\nzel_gate_system_load15 2\n"
              "# HELP zel_gate_system_network_rx_bytes Bytes received by the host's network interfaces.\n"
              "# TYPE zel_gate_system_network_rx_bytes gauge\nzel_gate_system_network_rx_bytes 1\n");
}

}  // namespace
