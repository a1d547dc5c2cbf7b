/*
 * Checks the complete exporter text by rendering it from a hand-built configuration and reading it
 * back. Fixture holds the document, counters and startup values, and its render() gathers them
 * into a snapshot at call time, so a test changes the fixture first and renders last. parse()
 * groups the sample lines by family and reports format breaches on the way, and lines() picks out
 * one family for an exact comparison. Where the position of a block matters, tests search the raw
 * text instead, because the map from parse() sorts families by name and loses their order.
 */
#include "prometheus/render.h"

#include <gtest/gtest.h>

#include <boost/json/parse.hpp>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "docker/generate.h"
#include "model/config/document.h"

namespace {

using Samples = std::map<std::string, std::vector<std::string>>;

// The document's families by name, each with its sample lines. Fails the test when a family
// shows up in two places, a sample comes before its family's header, or a series repeats.
Samples parse(const std::string& text) {
    Samples out;
    // closed holds the families already left behind. series holds each sample without its value,
    // so two samples with equal name and labels collide even when their values differ.
    std::set<std::string> closed, series;
    std::string current;
    std::size_t at = 0;
    while (at < text.size()) {
        const std::size_t end = text.find('\n', at);
        // EXPECT_NE records the failure but does not stop, so the break below is needed: npos plus
        // 1 wraps to 0, and the loop would start over without end.
        EXPECT_NE(end, std::string::npos) << "the last line has no line feed";
        if (end == std::string::npos) break;
        const std::string line = text.substr(at, end - at);
        at = end + 1;
        if (line.starts_with("# TYPE ")) {
            // 7 is the length of the header word with its space. In "# TYPE a gauge" the next
            // space is at 8, so the name has length 1.
            const std::string name = line.substr(7, line.find(' ', 7) - 7);
            // The family just left is closed before the check, so a header repeated directly after
            // its own family is caught as well.
            if (!current.empty()) closed.insert(current);
            EXPECT_FALSE(closed.contains(name)) << "family written twice: " << name;
            current = name;
            // Indexing creates an empty entry, so a family with a header but no samples still
            // counts as present for contains().
            out[name];
            continue;
        }
        if (line.starts_with("# HELP ")) continue;
        // Cuts at the last space, since a label value may itself hold spaces: a{x="b c"} 4 gives
        // the key a{x="b c"}.
        const std::string key = line.substr(0, line.rfind(' '));
        EXPECT_TRUE(series.insert(key).second) << "repeated series: " << key;
        // Without labels find() gives npos, and substr() then takes the whole key.
        const std::string name = key.substr(0, key.find('{'));
        // A prefix is enough because summary and histogram samples add _sum, _count or _bucket to
        // the family's name.
        EXPECT_TRUE(name.starts_with(current)) << line;
        out[current].push_back(line);
    }
    return out;
}

// The shared starting state, with one host or more of each kind. input keeps the addresses of
// stream_metrics and counters, which are members of the same object, so a copied or moved Fixture
// would still point into the old one. Tests build it in place and change its members there.
struct Fixture {
    std::shared_ptr<config::Config> document = std::make_shared<config::Config>(config::Config::default_document());
    std::map<std::string, std::shared_ptr<metrics::VhostMetrics>> records;
    std::vector<vhost::Listener> listeners;
    std::vector<stream::Host> streams;
    prometheus::StreamMetricsMap stream_metrics;
    metrics::Metrics counters;
    prometheus::Input input;

    Fixture() {
        vhost::Vhost app;
        app.id = "app";
        app.frontend.hosts = {"a.example", "b.example", "c.example"};
        app.routes.resize(2);
        vhost::Vhost broken;
        broken.id = "broken";
        broken.enabled = false;
        broken.frontend.hosts = {"x.example"};
        // One byte above the document-wide limit, so this vhost's cache overrides cannot be
        // resolved. HostAndVhostFamilies relies on that to see its cache lines left out.
        broken.cache.max_object_bytes = document->cache.max_object_bytes + 1;
        // The list takes copies of app and broken, so a later change has to go through document.
        document->vhosts = {app, broken};
        not_found::Host missing;
        missing.id = "gone";
        // With no status of its own the host is reported with 404, which HostAndVhostFamilies
        // checks.
        missing.page.status.reset();
        document->not_found_hosts = {missing};
        redirect::Host moved;
        moved.id = "moved";
        moved.frontend.hosts = {"old.example"};
        moved.rules.resize(3);
        document->redirects = {moved};
        stream::Host tcp;
        tcp.id = "db";
        tcp.max_connections = 7;
        stream::Host udp;
        udp.id = "dns";
        udp.protocol = stream::Protocol::udp;
        udp.enabled = false;
        streams = {tcp, udp};
        // The document and the startup list below begin with the same two hosts. A host that a
        // test adds to the document afterwards is therefore one that was not there at startup.
        document->streams = streams;
        stream_metrics["db"] = std::make_shared<stream::Metrics>();
        stream_metrics["db"]->bytes_in = 42;
        // A disabled host keeps its counters too; "dns" has none here: its lines are left out.
        vhost::Listener plain;
        plain.address = net::SocketAddress{net::IpAddress::v4(127, 0, 0, 1), 8080};
        // The flag is set on a listener without TLS, and ListenerProtocolsInOrder still expects 0
        // for http2. The flag alone does not make the row 1.
        plain.http2 = true;
        listeners = {plain};
        // The disabled vhost gets a zeroed record too, which is why its series appears in the
        // histogram block with a sum of 0.000000.
        for (const auto& vhost : document->vhosts) records[vhost.id] = std::make_shared<metrics::VhostMetrics>();

        // The startup values equal the current ones here, so an untouched fixture reports that no
        // restart is required.
        input.startup_exporter = document->prometheus;
        input.startup_listeners = listeners;
        input.startup_streams = streams;
        input.stream_metrics = &stream_metrics;
        input.metrics = &counters;
        // Fixed time points instead of the clock: 10 s and 10 s plus 2500 ms give an uptime of
        // exactly 2.5, however long the test takes.
        input.started = std::chrono::steady_clock::time_point(std::chrono::seconds(10));
        input.now = input.started + std::chrono::milliseconds(2500);
        input.version = "9.9.9";
        input.request_capacity = 256;
        input.request_permits_available = 250;
    }

    // Builds a new snapshot from the members as they are at this moment. Changes to document,
    // listeners or records count only when made before the call; the remaining inputs are read
    // from input directly.
    std::string render() {
        auto snapshot = std::make_shared<config::Snapshot>();
        snapshot->revision = 7;
        snapshot->frontend_sockets = listeners;
        // Takes every record, including ids that are not among the document's vhosts. The Docker
        // test needs this for the record it stores under a generated id.
        for (const auto& [id, record] : records) snapshot->vhost_metrics[id] = record;
        snapshot->config = document;
        input.snapshot = snapshot;
        return prometheus::render(input);
    }
};

// Gives an empty list for a missing family, the same as for one without samples, so tests that
// care about absence use contains(). A caller that takes front(), back() or an index needs the
// family to have lines.
std::vector<std::string> lines(const Samples& samples, const std::string& name) {
    const auto found = samples.find(name);
    return found == samples.end() ? std::vector<std::string>{} : found->second;
}

TEST(Render, EverySwitchOffLeavesTheAlwaysWrittenFamilies) {
    Fixture f;
    auto& s = f.document->prometheus;
    // All seven switches are off while the inputs set below hold data for the groups they control.
    // A family missing from the text then shows the switch at work and not a lack of data.
    s.include_system = s.include_vhosts = s.include_backends = s.include_docker_vhosts = s.include_cache_domains =
        s.include_streams = s.include_logging = false;
    f.input.diagnostics.emplace().source = "unsupported";
    f.input.geoip = geoip::Coverage{.ipv4_ranges = 1, .ipv6_ranges = 2, .loaded = true, .source = ""};
    f.input.log_sinks = prometheus::LogSinks{};
    f.input.cache_dashboard = cache::Dashboard{};
    f.input.pools.push_back({"app", balance::PoolView{}});
    const std::string text = f.render();
    EXPECT_EQ(text.find("zel_gate_diagnostics_"), std::string::npos);
    std::set<std::string> names;
    for (const auto& [name, _] : parse(text)) {
        // Certificate, listener protocol and configured-count families stay whatever the switches
        // say. zel_gate_stream_hosts_configured would trip the zel_gate_stream_ check below, so
        // such names are filtered out here, and that one is compared separately further down.
        if (!name.starts_with("zel_gate_certificate") && !name.starts_with("zel_gate_listener_protocol") &&
            name.find("configured") == std::string::npos)
            names.insert(name);
    }
    // The process text's own families and the administration families, build, uptime,
    // admission and restart detection; nothing of vhosts, backends, streams, sinks or GeoIP.
    for (const auto& name : names) {
        EXPECT_FALSE(name.starts_with("zel_gate_vhost_")) << name;
        EXPECT_FALSE(name.starts_with("zel_gate_backend_")) << name;
        EXPECT_FALSE(name.starts_with("zel_gate_redirect_host_")) << name;
        EXPECT_FALSE(name.starts_with("zel_gate_not_found_host_")) << name;
        EXPECT_FALSE(name.starts_with("zel_gate_stream_")) << name;
        EXPECT_FALSE(name.starts_with("zel_gate_log_sink")) << name;
        EXPECT_FALSE(name.starts_with("zel_gate_geoip")) << name;
        EXPECT_FALSE(name.starts_with("zel_gate_cache_")) << name;
    }
    // The checks above would all pass on an empty text. This list proves that the families
    // independent of the switches are still written.
    for (const char* name :
         {"zel_gate_admin_requests_total", "zel_gate_admin_responses_total", "zel_gate_build_info",
          "zel_gate_uptime_seconds", "zel_gate_restart_required", "zel_gate_request_capacity",
          "zel_gate_request_permits_available", "zel_gate_listeners_active", "zel_gate_admin_header_duration_seconds",
          "zel_gate_requests_total", "zel_gate_exchange_duration_seconds", "zel_gate_websocket_duration_seconds"}) {
        EXPECT_TRUE(names.contains(name)) << name;
    }
    const auto samples = parse(text);
    // Both streams count, the disabled one too, although include_streams is off.
    EXPECT_EQ(lines(samples, "zel_gate_stream_hosts_configured"),
              std::vector<std::string>{"zel_gate_stream_hosts_configured 2"});
    EXPECT_EQ(lines(samples, "zel_gate_uptime_seconds"), std::vector<std::string>{"zel_gate_uptime_seconds 2.5"});
    EXPECT_EQ(lines(samples, "zel_gate_build_info"),
              std::vector<std::string>{"zel_gate_build_info{version=\"9.9.9\"} 1"});
    EXPECT_EQ(lines(samples, "zel_gate_config_revision"), std::vector<std::string>{"zel_gate_config_revision 7"});
}

TEST(Render, MissingInputsLeaveOutOnlyTheirFamilies) {
    // Each name depends on one optional input. The same list must be absent from the bare fixture
    // and present once the inputs are set, so a misspelt name cannot pass unnoticed: it would fail
    // in the second half.
    const std::vector<std::string> optional = {
        "zel_gate_logs_dropped_total", "zel_gate_log_sink_queue_capacity",   "zel_gate_geoip_loaded",
        "zel_gate_acme_job_state",     "zel_gate_cache_statistics_revision", "zel_gate_certificate_renewal_failures",
        "zel_gate_backend_pool_ready", "zel_gate_diagnostics_source_info"};
    Fixture absent;
    // The certificate is configured in both halves. The renewal family missing from the first half
    // is therefore due to the missing renewal records and not to a lack of certificates.
    tls::Certificate certificate;
    certificate.id = "site";
    absent.document->tls.certificates = {certificate};
    const auto without = parse(absent.render());
    for (const auto& name : optional) EXPECT_FALSE(without.contains(name)) << name;
    EXPECT_EQ(lines(without, "zel_gate_certificate_auto_renew_enabled"),
              std::vector<std::string>{"zel_gate_certificate_auto_renew_enabled{certificate=\"site\"} 0"});

    Fixture present;
    present.document->tls.certificates = {certificate};
    present.input.logs_dropped = 3;
    present.input.log_sinks = prometheus::LogSinks{1, 2, 3};
    // A default Coverage is present but not loaded. Having the input decides whether the family is
    // written, and its content decides the value, so the line reads 0 instead of disappearing.
    present.input.geoip = geoip::Coverage{};
    present.input.diagnostics = diagnostics::View{};
    present.input.acme_job.emplace();
    present.input.acme_job->provider = "letsencrypt";
    present.input.acme_job->status = acme::JobStatus::ready;
    present.input.cache_dashboard.emplace().statistics_revision = 5;
    present.input.renewals.emplace();
    // emplace() made an empty map, and indexing adds the record under the certificate's id, which
    // comes back as the certificate label.
    db::CertificateRenewal& renewal = (*present.input.renewals)["site"];
    renewal.failures = 2;
    renewal.last_checked = 100;
    // The only zero among the four times, so exactly this timestamp family must be missing while
    // the expiry time of 300 is still written.
    renewal.last_renewed = 0;
    renewal.next_check = 200;
    renewal.not_after = 300;
    // The pool has no members and is not ready, so its readiness line is written with 0 and there
    // is no per-member line.
    present.input.pools.push_back({"app", balance::PoolView{}});
    const auto with = parse(present.render());
    for (const auto& name : optional) EXPECT_TRUE(with.contains(name)) << name;
    EXPECT_EQ(lines(with, "zel_gate_log_sink_queue_capacity"),
              std::vector<std::string>{"zel_gate_log_sink_queue_capacity 512"});
    EXPECT_EQ(lines(with, "zel_gate_geoip_loaded"), std::vector<std::string>{"zel_gate_geoip_loaded 0"});
    // A renewal time of 0 and an empty status write nothing.
    EXPECT_FALSE(with.contains("zel_gate_certificate_renewal_last_renewed_timestamp_seconds"));
    EXPECT_FALSE(with.contains("zel_gate_certificate_renewal_status_info"));
    EXPECT_EQ(
        lines(with, "zel_gate_certificate_renewal_not_after_timestamp_seconds"),
        std::vector<std::string>{"zel_gate_certificate_renewal_not_after_timestamp_seconds{certificate=\"site\"} 300"});
    // A pool without members writes its policy and readiness only.
    EXPECT_EQ(lines(with, "zel_gate_backend_pool_ready"),
              std::vector<std::string>{"zel_gate_backend_pool_ready{vhost=\"app\"} 0"});
    EXPECT_TRUE(with.contains("zel_gate_backend_pool_info"));
    EXPECT_FALSE(with.contains("zel_gate_backend_up"));
}

TEST(Render, RestartRequiredFollowsListenersAndExporterBinding) {
    // Each case pairs one change with the expected value. The lambdas capture nothing, so they
    // convert to plain function pointers. A new address, token variable or enabled flag of the
    // exporter needs a restart, as does a changed listener list; a new path alone does not.
    const struct {
        const char* name;
        void (*change)(Fixture&);
        const char* value;
    } cases[] = {
        {"unchanged", [](Fixture&) {}, "0"},
        {"listen moved", [](Fixture& f) { f.document->prometheus.listen.port = 9999; }, "1"},
        {"token variable named", [](Fixture& f) { f.document->prometheus.bearer_token_env = "TOKEN"; }, "1"},
        {"exporter enabled", [](Fixture& f) { f.document->prometheus.enabled = true; }, "1"},
        {"path only", [](Fixture& f) { f.document->prometheus.path = "/prom"; }, "0"},
        {"listener added", [](Fixture& f) { f.listeners.push_back(f.listeners.front()); }, "1"},
    };
    for (const auto& c : cases) {
        // A fresh fixture for each case, so that one change cannot carry over into the next.
        Fixture f;
        // Taken before the change and handed to input after it. The startup side keeps the
        // original list while f.listeners may have grown; if both sides held the grown list, the
        // added listener would make no difference.
        const auto startup_listeners = f.listeners;
        c.change(f);
        f.input.startup_listeners = startup_listeners;
        const auto samples = parse(f.render());
        EXPECT_EQ(lines(samples, "zel_gate_restart_required"),
                  std::vector<std::string>{std::string("zel_gate_restart_required ") + c.value})
            << c.name;
    }
}

TEST(Render, ListenerProtocolsInOrder) {
    Fixture f;
    const auto samples = parse(f.render());
    // parse() keeps a family's lines in text order, so this comparison covers the order of the
    // four protocols as well as their values.
    EXPECT_EQ(lines(samples, "zel_gate_listener_protocol_enabled"),
              (std::vector<std::string>{
                  "zel_gate_listener_protocol_enabled{listener=\"0\",address=\"127.0.0.1:8080\",protocol=\"http1\"} 1",
                  "zel_gate_listener_protocol_enabled{listener=\"0\",address=\"127.0.0.1:8080\",protocol=\"http2\"} 0",
                  "zel_gate_listener_protocol_enabled{listener=\"0\",address=\"127.0.0.1:8080\",protocol=\"http3\"} 0",
                  "zel_gate_listener_protocol_enabled{listener=\"0\",address=\"127.0.0.1:8080\",protocol=\"tls\"} 0"}));
}

// The cache's rows as the exporter reads them from the cache's own records: every member lands in
// its own series (distinct values catch a swapped member), rows of domains no vhost serves
// are left out, reasons become one labelled series each.
TEST(Render, CacheDomainRowsFromTheCacheRecords) {
    Fixture f;
    cache::DomainView row;
    row.vhost = "app";
    row.domain = "b.example";
    row.entries = 1;
    row.hot_entries = 2;
    row.resident_bytes = 3;
    row.cold_entries = 4;
    row.cold_bytes = 5;
    row.hits = 6;
    row.misses = 7;
    row.bypasses = 8;
    row.stored = 9;
    row.saved_body_bytes = 10;
    row.hit_ratio = 0.25;
    row.reasons = {{"cache_hit", 6}, {"request_cookie", 11}};
    // Differs from row only in its domain. x.example belongs to the vhost broken while the row
    // names app, so a domain known elsewhere is not enough: vhost and domain must belong together.
    // If this row got through, each comparison below would find a second line.
    cache::DomainView elsewhere = row;
    elsewhere.domain = "x.example";  // served by another vhost
    cache::Dashboard& dashboard = f.input.cache_dashboard.emplace();
    dashboard.domains = {row, elsewhere};
    dashboard.statistics_revision = 12;
    // The cache-wide counters are a separate input from the dashboard. 13 is used nowhere in the
    // rows, so the total cannot be confused with the domain's 6 hits.
    cache::Stats stats;
    stats.hits = 13;
    f.input.cache_stats = stats;
    const auto samples = parse(f.render());
    const std::string set = "{vhost=\"app\",domain=\"b.example\"}";
    // Each value starts with the space that follows the labels, so name, set and value join into a
    // whole sample line, such as zel_gate_cache_domain_objects{vhost="app",domain="b.example"} 1.
    const std::pair<const char*, const char*> expected[] = {
        {"zel_gate_cache_domain_objects", " 1"},        {"zel_gate_cache_domain_hot_objects", " 2"},
        {"zel_gate_cache_domain_resident_bytes", " 3"}, {"zel_gate_cache_domain_cold_objects", " 4"},
        {"zel_gate_cache_domain_cold_bytes", " 5"},     {"zel_gate_cache_domain_hits", " 6"},
        {"zel_gate_cache_domain_misses", " 7"},         {"zel_gate_cache_domain_bypasses", " 8"},
        {"zel_gate_cache_domain_stored", " 9"},         {"zel_gate_cache_domain_saved_body_bytes", " 10"},
        {"zel_gate_cache_domain_hit_ratio", " 0.25"},
    };
    for (const auto& [name, value] : expected) {
        EXPECT_EQ(lines(samples, name), std::vector<std::string>{name + set + value}) << name;
    }
    EXPECT_EQ(lines(samples, "zel_gate_cache_domain_decisions"),
              (std::vector<std::string>{
                  "zel_gate_cache_domain_decisions{vhost=\"app\",domain=\"b.example\",reason=\"cache_hit\"} 6",
                  "zel_gate_cache_domain_decisions{vhost=\"app\",domain=\"b.example\",reason=\"request_cookie\"} 11"}));
    EXPECT_EQ(lines(samples, "zel_gate_cache_statistics_revision"),
              std::vector<std::string>{"zel_gate_cache_statistics_revision 12"});
    EXPECT_EQ(lines(samples, "zel_gate_cache_hits_total"), std::vector<std::string>{"zel_gate_cache_hits_total 13"});
}

TEST(Render, HostAndVhostFamilies) {
    Fixture f;
    auto& app = *f.records["app"];
    app.requests = 5;
    // Each complete() call below takes one off this gauge, so it starts at 2 and the text must
    // show 0.
    app.active = 2;
    app.rejected = 1;
    // The third and fourth arguments are whole seconds and nanoseconds: 12'300'000 ns is 0.0123 s,
    // and the second call adds 6 s, which makes the expected sum of 6.012300.
    app.complete(404, false, 0, 12'300'000, 10, 20);
    app.complete(503, false, 6, 0, 0, 0);
    const std::string text = f.render();
    const auto samples = parse(text);
    EXPECT_EQ(lines(samples, "zel_gate_vhost_domain_info"),
              (std::vector<std::string>{"zel_gate_vhost_domain_info{vhost=\"app\",domain=\"a.example\"} 1",
                                        "zel_gate_vhost_domain_info{vhost=\"app\",domain=\"b.example\"} 1",
                                        "zel_gate_vhost_domain_info{vhost=\"app\",domain=\"c.example\"} 1",
                                        "zel_gate_vhost_domain_info{vhost=\"broken\",domain=\"x.example\"} 1"}));
    EXPECT_EQ(lines(samples, "zel_gate_vhost_domains"),
              (std::vector<std::string>{"zel_gate_vhost_domains{vhost=\"app\"} 3",
                                        "zel_gate_vhost_domains{vhost=\"broken\"} 1"}));
    // front() is app and back() is broken in the vhost families, since the rows follow the order
    // of the vhosts in the document.
    EXPECT_EQ(lines(samples, "zel_gate_vhost_paths").front(), "zel_gate_vhost_paths{vhost=\"app\"} 2");
    // The vhost whose overrides fail to resolve has no cache lines.
    EXPECT_EQ(lines(samples, "zel_gate_vhost_cache_enabled"),
              std::vector<std::string>{"zel_gate_vhost_cache_enabled{vhost=\"app\"} 1"});
    EXPECT_EQ(lines(samples, "zel_gate_vhost_enabled").back(), "zel_gate_vhost_enabled{vhost=\"broken\"} 0");
    // Only the 503 counts as an error. The 404 shows up in the response classes alone.
    EXPECT_EQ(lines(samples, "zel_gate_vhost_errors_total").front(), "zel_gate_vhost_errors_total{vhost=\"app\"} 1");
    EXPECT_EQ(lines(samples, "zel_gate_vhost_active").front(), "zel_gate_vhost_active{vhost=\"app\"} 0");
    // The rows of app come first, one per status class from 1xx up, so index 3 is 4xx.
    EXPECT_EQ(lines(samples, "zel_gate_vhost_responses_total")[3],
              "zel_gate_vhost_responses_total{vhost=\"app\",class=\"4xx\"} 1");
    EXPECT_EQ(lines(samples, "zel_gate_not_found_host_status"),
              std::vector<std::string>{"zel_gate_not_found_host_status{host=\"gone\"} 404"});
    EXPECT_EQ(lines(samples, "zel_gate_redirect_host_rules"),
              std::vector<std::string>{"zel_gate_redirect_host_rules{redirect=\"moved\"} 3"});
    // The histogram block comes after every family, one series per vhost in id order; only the
    // Docker histogram block follows it.
    const auto histogram = text.find("# TYPE zel_gate_vhost_exchange_duration_seconds histogram\n");
    // Stops the test if the header is missing. Otherwise npos plus 1 would be 0, and the search
    // below would start at the top of the text.
    ASSERT_NE(histogram, std::string::npos);
    // Starting one character further keeps find() from returning the same header again.
    const auto docker_histogram = text.find("# TYPE", histogram + 1);
    EXPECT_EQ(docker_histogram, text.find("# TYPE zel_gate_docker_vhost_exchange_duration_seconds histogram\n"));
    EXPECT_EQ(text.find("# TYPE", docker_histogram + 1), std::string::npos);
    // Buckets are cumulative. 0.0123 s lies above 0.01 and below 0.025, so the count goes from 0
    // to 1 at the third bound.
    EXPECT_NE(text.find("zel_gate_vhost_exchange_duration_seconds_sum{vhost=\"app\"} 6.012300\n"
                        "zel_gate_vhost_exchange_duration_seconds_bucket{vhost=\"app\",le=\"0.005\"} 0\n"
                        "zel_gate_vhost_exchange_duration_seconds_bucket{vhost=\"app\",le=\"0.01\"} 0\n"
                        "zel_gate_vhost_exchange_duration_seconds_bucket{vhost=\"app\",le=\"0.025\"} 1\n"),
              std::string::npos);
    // 6 s is above 5, the last finite bound, so only the +Inf bucket reaches 2, and it has to
    // equal the count. The next vhost's series follows directly, without a header of its own.
    EXPECT_NE(text.find("zel_gate_vhost_exchange_duration_seconds_bucket{vhost=\"app\",le=\"5\"} 1\n"
                        "zel_gate_vhost_exchange_duration_seconds_bucket{vhost=\"app\",le=\"+Inf\"} 2\n"
                        "zel_gate_vhost_exchange_duration_seconds_count{vhost=\"app\"} 2\n"
                        "zel_gate_vhost_exchange_duration_seconds_sum{vhost=\"broken\"} 0.000000\n"),
              std::string::npos);
}

TEST(Render, StreamFamiliesOnlyForHostsBoundAtStartUp) {
    Fixture f;
    stream::Host later;
    later.id = "later";
    // Only the document gets this host; the startup list in input does not change. The enabled
    // family below follows the document and so has three rows.
    f.document->streams.push_back(later);
    const auto samples = parse(f.render());
    EXPECT_EQ(lines(samples, "zel_gate_stream_enabled"),
              (std::vector<std::string>{"zel_gate_stream_enabled{stream=\"db\",protocol=\"tcp\"} 1",
                                        "zel_gate_stream_enabled{stream=\"dns\",protocol=\"udp\"} 0",
                                        "zel_gate_stream_enabled{stream=\"later\",protocol=\"tcp\"} 1"}));
    // Of the three hosts only db has an entry in stream_metrics, so the figures have a single line
    // each, including the active gauge at the end.
    EXPECT_EQ(lines(samples, "zel_gate_stream_bytes_in_total"),
              std::vector<std::string>{"zel_gate_stream_bytes_in_total{stream=\"db\",protocol=\"tcp\"} 42"});
    EXPECT_EQ(lines(samples, "zel_gate_stream_max_connections"),
              std::vector<std::string>{"zel_gate_stream_max_connections{stream=\"db\",protocol=\"tcp\"} 7"});
    EXPECT_EQ(lines(samples, "zel_gate_stream_active").size(), 1u);
}

}  // namespace

namespace {

TEST(Render, DockerFamiliesWithTheirPoolsAndHistogram) {
    Fixture f;
    docker::Assignment web;
    web.service_key = "web";
    web.hostname = "app";
    web.aliases = {"www"};
    docker::Assignment api = web;
    api.service_key = "api";
    api.hostname = "api";
    api.aliases = {};
    api.enabled = false;
    docker::Agent edge;
    edge.id = "edge";
    edge.base_domain = "docker.test";
    edge.assignments = {web, api};
    docker::Assignment broken = web;
    // A host name label must not begin with a hyphen, so this assignment ends up with 0 domains
    // and no domain line, yet it is still counted and listed.
    broken.hostname = "-bad";
    docker::Agent off = edge;
    off.id = "off";
    off.enabled = false;
    // The service key is again web, but the generated id takes in the agent's id as well, so the
    // two assignments do not clash.
    off.assignments = {broken};
    docker::Agent empty = edge;
    empty.id = "empty";
    empty.assignments = {};
    f.document->docker_agents.agents = {edge, off, empty};
    // The record and the pool are stored under this id, which is what ties them to the assignment
    // and brings them out under the Docker names.
    const std::string web_id = docker::generated_id("edge", "web");
    f.records[web_id] = std::make_shared<metrics::VhostMetrics>();
    f.records[web_id]->requests = 3;
    f.records[web_id]->complete(200, false, 0, 1'000'000, 1, 2);
    balance::PoolView plain;
    plain.ready = true;
    plain.members.emplace_back().id = "m";
    balance::PoolView generated;
    generated.ready = true;
    generated.algorithm = balance::Algorithm::ip_hash;
    generated.health_mode = balance::HealthMode::http;
    generated.sticky_mode = balance::StickyMode::cookie;
    // The reference is valid only while members does not grow, and the pool is pushed into input
    // after the last write through it. The variable does not get in the way of
    // docker::generated_id further down, because lookup of a name before :: ignores variables.
    balance::MemberView& docker = generated.members.emplace_back();
    docker.id = "docker";
    docker.status = balance::MemberStatus::up;
    docker.healthy = true;
    f.input.pools.push_back({"app", plain});
    f.input.pools.push_back({web_id, generated});
    const std::string text = f.render();
    const auto samples = parse(text);
    // Written without braces because several families add labels of their own after these three.
    const std::string set = "agent=\"edge\",vhost=\"" + web_id + "\",service=\"web\"";
    const std::string off_set = "agent=\"off\",vhost=\"" + docker::generated_id("off", "web") + "\",service=\"web\"";
    EXPECT_EQ(lines(samples, "zel_gate_docker_agents_configured"),
              std::vector<std::string>{"zel_gate_docker_agents_configured 3"});
    // Counts web, api and the assignment of the disabled agent: 2 + 1 + 0, whether enabled or not.
    EXPECT_EQ(lines(samples, "zel_gate_docker_vhosts_configured"),
              std::vector<std::string>{"zel_gate_docker_vhosts_configured 3"});
    // The agents keep the document's order. Sorted by id, empty would come before off.
    EXPECT_EQ(lines(samples, "zel_gate_docker_agent_assignments"),
              (std::vector<std::string>{"zel_gate_docker_agent_assignments{agent=\"edge\"} 2",
                                        "zel_gate_docker_agent_assignments{agent=\"off\"} 1",
                                        "zel_gate_docker_agent_assignments{agent=\"empty\"} 0"}));
    const auto enabled = lines(samples, "zel_gate_docker_vhost_enabled");
    // Stops the test before the indexes 0 to 2 could read past the end. The rows are web and api
    // of edge, then web of off.
    ASSERT_EQ(enabled.size(), 3u);
    EXPECT_EQ(enabled[0], "zel_gate_docker_vhost_enabled{" + set + "} 1");
    EXPECT_TRUE(enabled[1].ends_with(" 0")) << "a disabled assignment";
    EXPECT_EQ(enabled[2], "zel_gate_docker_vhost_enabled{" + off_set + "} 0")
        << "an enabled assignment of a disabled agent";
    EXPECT_EQ(lines(samples, "zel_gate_docker_vhost_domains").back(),
              "zel_gate_docker_vhost_domains{" + off_set + "} 0");
    EXPECT_EQ(lines(samples, "zel_gate_docker_vhost_domain_info"),
              (std::vector<std::string>{"zel_gate_docker_vhost_domain_info{" + set + ",domain=\"app.docker.test\"} 1",
                                        "zel_gate_docker_vhost_domain_info{" + set + ",domain=\"www.docker.test\"} 1",
                                        "zel_gate_docker_vhost_domain_info{agent=\"edge\",vhost=\"" +
                                            docker::generated_id("edge", "api") +
                                            "\",service=\"api\",domain=\"api.docker.test\"} 1"}));
    // Only web has a metrics record, so the other two assignments have no counter line.
    EXPECT_EQ(lines(samples, "zel_gate_docker_vhost_requests_total"),
              std::vector<std::string>{"zel_gate_docker_vhost_requests_total{" + set + "} 3"});
    EXPECT_EQ(lines(samples, "zel_gate_docker_backend_pool_info"),
              std::vector<std::string>{"zel_gate_docker_backend_pool_info{" + set +
                                       ",algorithm=\"ip_hash\",health_mode=\"http\",sticky_mode=\"cookie\"} 1"});
    EXPECT_EQ(lines(samples, "zel_gate_docker_backend_up"),
              std::vector<std::string>{"zel_gate_docker_backend_up{" + set + ",backend=\"docker\"} 1"});
    // The generated pool and vhost appear under the Docker names only.
    EXPECT_EQ(lines(samples, "zel_gate_backend_pool_ready"),
              std::vector<std::string>{"zel_gate_backend_pool_ready{vhost=\"app\"} 1"});
    EXPECT_EQ(text.find("zel_gate_vhost_exchange_duration_seconds_count{vhost=\"" + web_id), std::string::npos);
    // requests was set to 3 directly while complete() ran once, so the histogram counts 1.
    EXPECT_NE(text.find("zel_gate_docker_vhost_exchange_duration_seconds_count{" + set + "} 1\n"), std::string::npos);
}

}  // namespace
