// Pool view -> exporter series: every member value lands in its own family, and the status
// decides the state gauges. Each value below is distinct, so a row that reads the wrong member
// writes a wrong number.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "model/config/document.h"
#include "prometheus/render.h"

namespace {

// Renders the plain families of the given pools and returns the sample lines of `family`.
struct Render {
    // Shared with the snapshot made in text(), not copied, so a change made to it before that call
    // shows up in the output.
    std::shared_ptr<config::Config> document = std::make_shared<config::Config>(config::Config::default_document());
    // The input refers to this by pointer, so the object has to stay alive while the input is in
    // use.
    metrics::Metrics counters;
    prometheus::Input input;

    // Fills in the rest of the input at each call; a test only adds its pools before calling it.
    std::string text() {
        auto snapshot = std::make_shared<config::Snapshot>();
        snapshot->config = document;
        input.snapshot = snapshot;
        input.metrics = &counters;
        // Taken from the same document as the snapshot, so the startup section and the configured
        // one agree in every rendering.
        input.startup_exporter = document->prometheus;
        return prometheus::render(input);
    }
};

// Picks whole sample lines out of the output. The name must be followed by a brace or a space, so
// a longer name that merely starts the same way does not match. The HELP and TYPE lines begin with
// a hash sign and drop out as well.
std::vector<std::string> lines(const std::string& text, const std::string& family) {
    std::vector<std::string> out;
    std::size_t at = 0;
    while (at < text.size()) {
        const std::size_t end = text.find('\n', at);
        const std::string line = text.substr(at, end - at);
        // Without a closing line feed, find returns npos: the substring above then runs to the end
        // of the text, and setting the position to the size ends the loop.
        at = end == std::string::npos ? text.size() : end + 1;
        if (line.starts_with(family + "{") || line.starts_with(family + " ")) out.push_back(line);
    }
    return out;
}

// The counters and limits are numbered from 1 to 29 without a repeat, so a mixed-up member shows
// as a wrong number that points to its source. A field added here needs a value that is not yet
// taken.
balance::MemberView distinct_member() {
    balance::MemberView m;
    m.id = "b1";
    m.url = "http://127.0.0.1:9";
    // Up and healthy together give 1 for the up gauge and 0 for the draining one in the rows
    // below.
    m.status = balance::MemberStatus::up;
    m.healthy = true;
    m.active = 1;
    m.requests = 2;
    m.errors = 3;
    m.bytes_in = 4;
    m.bytes_out = 5;
    m.weight = 6;
    m.failures = 7;
    m.passive_failures = 8;
    m.successes = 9;
    m.passive_successes = 10;
    m.transitions = 11;
    m.active_health_failures_total = 12;
    m.passive_health_failures_total = 13;
    m.http_5xx_total = 14;
    m.timeouts_total = 15;
    m.connect_errors_total = 16;
    m.io_errors_total = 17;
    m.slow_responses_total = 18;
    m.capacity_rejections_total = 19;
    m.queue_timeouts_total = 20;
    m.dns_errors_total = 21;
    m.tls_errors_total = 22;
    m.response_header_timeouts_total = 23;
    m.read_timeouts_total = 24;
    m.send_timeouts_total = 25;
    m.max_concurrent_requests = 26;
    m.queue_timeout_ms = 27;
    m.last_status = 502;
    m.retry_attempts_total = 28;
    m.retry_successes_total = 29;
    // Kept in milliseconds but exported in seconds, so 12.5 must appear as 0.0125 and the average
    // of 30 below as 0.03.
    m.latency_ms = 12.5;
    m.ewma_latency_ms = 30;
    // The four times are milliseconds since the epoch and differ in their last digits. Exported in
    // seconds they keep the fraction, so this one ends in .123, while the whole second of the
    // recovery time is written without a point.
    m.last_probe_ms = 1'700'000'000'123;
    m.last_failure_at_ms = 1'700'000'000'456;
    m.last_ejected_ms = 1'700'000'000'789;
    m.last_recovered_ms = 1'700'000'001'000;
    // A quarter is exact in binary, so the number comes back digit for digit.
    m.traffic_bytes_per_second = 2048.25;
    m.last_result = "ok";
    return m;
}

TEST(PoolSeries, EveryMemberValueInItsOwnFamily) {
    Render r;
    balance::PoolView view;
    view.members = {distinct_member()};
    // The pool's name becomes the vhost label and the member's id the backend label.
    r.input.pools.push_back({"app", view});
    const std::string text = r.text();
    // The values 14 to 18 occur twice on purpose: each of these members feeds a general family and
    // a passive one.
    const struct {
        const char* family;
        const char* value;
    } rows[] = {
        {"active_exchanges", "1"},
        {"requests_total", "2"},
        {"errors_total", "3"},
        {"bytes_in_total", "4"},
        {"bytes_out_total", "5"},
        {"weight", "6"},
        {"consecutive_failures", "7"},
        {"passive_failures", "8"},
        {"consecutive_successes", "9"},
        {"passive_successes", "10"},
        {"health_transitions_total", "11"},
        {"active_health_failures_total", "12"},
        {"passive_health_failures_total", "13"},
        {"http_5xx_total", "14"},
        {"passive_http_5xx_total", "14"},
        {"timeouts_total", "15"},
        {"passive_timeouts_total", "15"},
        {"connect_errors_total", "16"},
        {"passive_connect_errors_total", "16"},
        {"io_errors_total", "17"},
        {"passive_io_errors_total", "17"},
        {"slow_responses_total", "18"},
        {"passive_slow_total", "18"},
        {"capacity_rejections_total", "19"},
        {"queue_timeouts_total", "20"},
        {"dns_errors_total", "21"},
        {"tls_errors_total", "22"},
        {"response_header_timeouts_total", "23"},
        {"read_timeouts_total", "24"},
        {"send_timeouts_total", "25"},
        {"max_concurrent_requests", "26"},
        {"queue_timeout_milliseconds", "27"},
        {"last_http_status", "502"},
        {"latency_seconds", "0.0125"},
        {"ewma_latency_seconds", "0.03"},
        {"last_probe_timestamp_seconds", "1700000000.123"},
        {"last_failure_timestamp_seconds", "1700000000.456"},
        {"last_ejected_timestamp_seconds", "1700000000.789"},
        {"last_recovered_timestamp_seconds", "1700000001"},
        {"traffic_bytes_per_second", "2048.25"},
        {"up", "1"},
        {"draining", "0"},
        {"backup", "0"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.family);
        const std::string family = std::string("zel_gate_backend_") + row.family;
        // Comparing with a list of one line also catches a family that is missing or written twice
        // for the member.
        EXPECT_EQ(lines(text, family),
                  std::vector<std::string>{family + "{vhost=\"app\",backend=\"b1\"} " + row.value});
    }
    // Retries are counted in the view but have no family of their own.
    EXPECT_EQ(text.find("retry_attempts"), std::string::npos);
    // The result is text, so it travels in a label and the sample itself is just 1.
    EXPECT_EQ(lines(text, "zel_gate_backend_last_probe_result_info"),
              std::vector<std::string>{
                  "zel_gate_backend_last_probe_result_info{vhost=\"app\",backend=\"b1\",result=\"ok\"} 1"});
}

TEST(PoolSeries, StatusDecidesTheStateGauges) {
    // Up and draining are separate gauges: a draining member that is healthy reports 1 in both, an
    // unhealthy one only in draining. The token is the status as it appears in the info family's
    // label.
    const struct {
        balance::MemberStatus status;
        bool healthy;
        const char* token;
        const char* up;
        const char* draining;
    } cases[] = {
        // A disabled member is never up, whatever its health says.
        {balance::MemberStatus::disabled, true, "disabled", "0", "0"},
        {balance::MemberStatus::draining, true, "draining", "1", "1"},
        {balance::MemberStatus::draining, false, "draining", "0", "1"},
        {balance::MemberStatus::up, true, "up", "1", "0"},
        {balance::MemberStatus::down, false, "down", "0", "0"},
        {balance::MemberStatus::checking, false, "checking", "0", "0"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.token);
        // Made anew for each row, so only one member is ever in the output.
        Render r;
        balance::PoolView view;
        // The reference points into the vector, so the member is filled in before the view is
        // handed to the input and before anything else is added.
        auto& m = view.members.emplace_back();
        m.id = "b1";
        m.status = c.status;
        m.healthy = c.healthy;
        r.input.pools.push_back({"app", view});
        const std::string text = r.text();
        // The labels shared by the two gauges; the info family adds the status to them.
        const std::string set = "{vhost=\"app\",backend=\"b1\"}";
        EXPECT_EQ(lines(text, "zel_gate_backend_status_info"),
                  std::vector<std::string>{"zel_gate_backend_status_info{vhost=\"app\",backend=\"b1\",status=\"" +
                                           std::string(c.token) + "\"} 1"});
        EXPECT_EQ(lines(text, "zel_gate_backend_up"),
                  std::vector<std::string>{"zel_gate_backend_up" + set + " " + c.up});
        EXPECT_EQ(lines(text, "zel_gate_backend_draining"),
                  std::vector<std::string>{"zel_gate_backend_draining" + set + " " + c.draining});
    }
}

TEST(PoolSeries, PolicyTokensRepeatedIdsAndAbsentValues) {
    Render r;
    balance::PoolView view;
    // These three choices have to come out as lower-case words with underscores, all in the labels
    // of one info sample.
    view.algorithm = balance::Algorithm::least_traffic;
    view.health_mode = balance::HealthMode::tcp;
    view.sticky_mode = balance::StickyMode::ip_hash;
    view.ready = true;
    // Default members, changed only where a row below needs it. The third repeats the first one's
    // id, which would otherwise give two samples with the same labels.
    view.members.resize(3);
    view.members[0].id = "b1";
    view.members[1].id = "b2";
    view.members[1].backup = true;
    view.members[2].id = "b1";
    // A rate that is not a number and an empty probe result write no sample.
    view.members[0].traffic_bytes_per_second.reset();
    r.input.pools.push_back({"app", view});
    const std::string text = r.text();
    EXPECT_EQ(lines(text, "zel_gate_backend_pool_info"),
              std::vector<std::string>{"zel_gate_backend_pool_info{vhost=\"app\",algorithm=\"least_traffic\","
                                       "health_mode=\"tcp\",sticky_mode=\"ip_hash\"} 1"});
    EXPECT_EQ(lines(text, "zel_gate_backend_pool_ready"),
              std::vector<std::string>{"zel_gate_backend_pool_ready{vhost=\"app\"} 1"});
    // The second "b1" is told apart by its place.
    EXPECT_EQ(lines(text, "zel_gate_backend_backup"),
              (std::vector<std::string>{"zel_gate_backend_backup{vhost=\"app\",backend=\"b1\"} 0",
                                        "zel_gate_backend_backup{vhost=\"app\",backend=\"b2\"} 1",
                                        "zel_gate_backend_backup{vhost=\"app\",backend=\"b1#2\"} 0"}));
    // An absent value leaves the sample out instead of writing 0, which would read as a measured
    // rate. Only sample lines are searched here, so this says nothing about the family's HELP and
    // TYPE lines.
    EXPECT_TRUE(lines(text, "zel_gate_backend_traffic_bytes_per_second").empty());
    EXPECT_TRUE(lines(text, "zel_gate_backend_last_probe_result_info").empty());
}

}  // namespace
