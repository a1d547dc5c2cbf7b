#include "prometheus/render.h"

#include <algorithm>
#include <array>
#include <set>
#include <string_view>
#include <tuple>

#include "base/number_text.h"
#include "model/config/document.h"
#include "prometheus/families.h"

namespace prometheus {

namespace {

constexpr auto relaxed = std::memory_order_relaxed;

template <class Cell>
std::uint64_t load(const Cell& cell) {
    return cell.load(relaxed);
}

Value u(std::uint64_t value) { return Value::unsigned_integer(value); }

// The exporter settings that only a restart applies.
bool same_exporter_binding(const Settings& a, const Settings& b) {
    return a.enabled == b.enabled && a.listen == b.listen && a.bearer_token_env == b.bearer_token_env;
}

void administration(const metrics::Metrics& m, Families& families) {
    families.add("zel_gate_admin_requests_total", Type::counter,
                 "Admin HTTP requests, including denied requests and static assets.", "", u(load(m.admin_requests)));
    for (std::size_t i = 0; i < 5; ++i) {
        std::string set;
        extend_fixed(set, "class", kStatusClasses[i]);
        families.add("zel_gate_admin_responses_total", Type::counter, "Admin response headers by status class.", set,
                     u(load(m.admin_responses[i])));
    }
}

void certificates(const Input& input, const config::Config& document, Families& families) {
    families.add("zel_gate_certificates_configured", Type::gauge, "Certificate inventory size, not validity.", "",
                 u(document.tls.certificates.size()));
    for (const auto& certificate : document.tls.certificates) {
        const std::string set = labels({{"certificate", certificate.id}});
        families.add("zel_gate_certificate_auto_renew_enabled", Type::gauge,
                     "Desired automatic renewal switch for a configured certificate.", set,
                     Value::flag(certificate.issuer && certificate.issuer->auto_renew));
        if (certificate.issuer) {
            families.add("zel_gate_certificate_issuer_info", Type::gauge,
                         "Bounded configured certificate issuer metadata.",
                         labels({{"certificate", certificate.id},
                                 {"provider", certificate.issuer->provider},
                                 {"environment", certificate.issuer->environment}}),
                         Value::one());
        }
        if (!input.renewals) continue;
        const auto state = input.renewals->find(certificate.id);
        if (state == input.renewals->end()) continue;
        const CertificateRenewal& renewal = state->second;
        const std::array<std::pair<std::string_view, std::optional<std::int64_t>>, 4> stamps = {{
            {"zel_gate_certificate_renewal_last_checked_timestamp_seconds", renewal.last_checked},
            {"zel_gate_certificate_renewal_next_check_timestamp_seconds", renewal.next_check},
            {"zel_gate_certificate_renewal_last_renewed_timestamp_seconds", renewal.last_renewed},
            {"zel_gate_certificate_renewal_not_after_timestamp_seconds", renewal.not_after},
        }};
        for (const auto& [name, stamp] : stamps) {
            if (stamp && *stamp > 0) {
                families.add(name, Type::gauge, "Certificate renewal observation timestamp.", set,
                             Value::signed_integer(*stamp));
            }
        }
        families.add("zel_gate_certificate_renewal_failures", Type::gauge,
                     "Consecutive observed automatic renewal failures.", set, u(renewal.failures));
        if (!renewal.status.empty()) {
            families.add("zel_gate_certificate_renewal_status_info", Type::gauge, "Latest bounded certificate renewal status.",
                         labels({{"certificate", certificate.id}, {"status", renewal.status}}), Value::one());
        }
    }
}

void listeners(const Input& input, const config::Snapshot& snapshot, Families& families) {
    families.add("zel_gate_listeners_active", Type::gauge, "Bound frontend endpoints.", "",
                 u(input.startup_listeners.size()));
    const bool listeners_changed = !std::equal(snapshot.frontend_sockets.begin(), snapshot.frontend_sockets.end(),
                                               input.startup_listeners.begin(), input.startup_listeners.end());
    const bool exporter_changed = !same_exporter_binding(snapshot.config->prometheus, input.startup_exporter);
    families.add("zel_gate_restart_required", Type::gauge, "Listener/exporter intent differs from startup state.", "",
                 Value::flag(listeners_changed || exporter_changed));
    families.add("zel_gate_request_capacity", Type::gauge, "Configured maximum concurrent admitted exchanges.", "",
                 u(input.request_capacity));
    families.add("zel_gate_request_permits_available", Type::gauge, "Currently available exchange permits.", "",
                 u(input.request_permits_available));
    if (input.acme_job) {
        families.add("zel_gate_acme_job_state", Type::gauge, "Latest ACME job state; no domains or secrets.",
                     labels({{"provider", input.acme_job->provider}, {"state", input.acme_job->status}}), Value::one());
    }
    for (std::size_t i = 0; i < input.startup_listeners.size(); ++i) {
        const vhost::Listener& binding = input.startup_listeners[i];
        const std::string set =
            labels({{"listener", base::decimal_text(i)}, {"address", net::to_string(binding.address)}});
        const std::array<std::pair<std::string_view, bool>, 4> protocols = {{
            {"http1", true},
            {"http2", binding.tls && binding.http2},
            {"http3", binding.http3.has_value()},
            {"tls", binding.tls},
        }};
        for (const auto& [protocol, on] : protocols) {
            std::string extended = set;
            extend_fixed(extended, "protocol", protocol);
            families.add("zel_gate_listener_protocol_enabled", Type::gauge, "Protocols active per listener.", extended,
                         Value::flag(on));
        }
    }
}

const metrics::VhostMetrics* vhost_record(const config::Snapshot& snapshot, std::string_view id) {
    const auto found = snapshot.vhost_metrics.find(id);
    if (found == snapshot.vhost_metrics.end()) return nullptr;
    return dynamic_cast<const metrics::VhostMetrics*>(found->second.get());
}

void vhosts(const config::Snapshot& snapshot, const config::Config& document, Families& families) {
    for (const auto& host : document.redirects) {
        const std::string set = labels({{"redirect", host.id}});
        families.add("zel_gate_redirect_host_enabled", Type::gauge, "Desired redirect-host enable flag.", set,
                     Value::flag(host.enabled));
        families.add("zel_gate_redirect_host_domains", Type::gauge, "Configured DNS names for a redirect host.", set,
                     u(host.frontend.hosts.size()));
        families.add("zel_gate_redirect_host_rules", Type::gauge, "Configured redirect rules.", set,
                     u(host.rules.size()));
    }
    for (const auto& host : document.not_found_hosts) {
        const std::string set = labels({{"host", host.id}});
        families.add("zel_gate_not_found_host_enabled", Type::gauge, "Desired local-response/404-host enable flag.", set,
                     Value::flag(host.enabled));
        families.add("zel_gate_not_found_host_domains", Type::gauge, "Configured DNS names for a local-response/404 host.",
                     set, u(host.frontend.hosts.size()));
        families.add("zel_gate_not_found_host_status", Type::gauge, "Configured local-response HTTP status.", set,
                     u(host.page.status.value_or(404)));
    }
    for (const auto& vhost : document.vhosts) {
        const std::string set = labels({{"vhost", vhost.id}});
        families.add("zel_gate_vhost_enabled", Type::gauge, "Desired vhost enable flag.", set, Value::flag(vhost.enabled));
        families.add("zel_gate_vhost_domains", Type::gauge, "Configured DNS names for a vhost.", set,
                     u(vhost.frontend.hosts.size()));
        families.add("zel_gate_vhost_paths", Type::gauge, "Configured path rules for a vhost.", set,
                     u(vhost.routes.size()));
        if (auto cache = vhost.cache.resolve(document.cache)) {
            families.add("zel_gate_vhost_cache_enabled", Type::gauge,
                         "Desired effective cache switch; request privacy rules still apply.", set,
                         Value::flag(cache->enabled));
            families.add("zel_gate_vhost_cache_max_object_bytes", Type::gauge, "Effective maximum cache object size.", set,
                         u(cache->max_object_bytes));
            families.add("zel_gate_vhost_cache_max_ttl_seconds", Type::gauge, "Effective maximum cache TTL.", set,
                         u(cache->max_ttl_seconds));
        }
        for (const auto& name : vhost.frontend.hosts) {
            families.add("zel_gate_vhost_domain_info", Type::gauge, "Configured name ownership.",
                         labels({{"vhost", vhost.id}, {"domain", name}}), Value::one());
        }
        const metrics::VhostMetrics* record = vhost_record(snapshot, vhost.id);
        if (!record) continue;
        constexpr std::string_view kCounterHelp = "Vhost exchange counter; reset on process restart or vhost removal.";
        const std::array<std::pair<std::string_view, std::uint64_t>, 6> counters = {{
            {"zel_gate_vhost_requests_total", load(record->requests)},
            {"zel_gate_vhost_completed_total", load(record->completed)},
            {"zel_gate_vhost_errors_total", load(record->errors)},
            {"zel_gate_vhost_rejected_total", load(record->rejected)},
            {"zel_gate_vhost_request_bytes_total", load(record->request_bytes)},
            {"zel_gate_vhost_response_bytes_total", load(record->response_bytes)},
        }};
        for (const auto& [name, value] : counters) families.add(name, Type::counter, kCounterHelp, set, u(value));
        families.add("zel_gate_vhost_active", Type::gauge, "Admitted unfinished exchanges.", set,
                     u(load(record->active)));
        for (std::size_t i = 0; i < 5; ++i) {
            std::string extended = set;
            extend_fixed(extended, "class", kStatusClasses[i]);
            families.add("zel_gate_vhost_responses_total", Type::counter, "Completed exchanges by status class.",
                         extended, u(load(record->responses[i])));
        }
    }
}

// A member value written only when it is a non-negative whole JSON number.
std::optional<std::uint64_t> whole_number(const boost::json::value* value) {
    if (!value) return std::nullopt;
    if (const auto* v = value->if_uint64()) return *v;
    if (const auto* v = value->if_int64()) {
        if (*v >= 0) return static_cast<std::uint64_t>(*v);
        return std::nullopt;
    }
    if (const auto* v = value->if_double()) {
        if (*v >= 0 && *v < 18446744073709551616.0 && static_cast<double>(static_cast<std::uint64_t>(*v)) == *v) {
            return static_cast<std::uint64_t>(*v);
        }
    }
    return std::nullopt;
}

std::optional<double> any_number(const boost::json::value* value) {
    if (!value) return std::nullopt;
    if (const auto* v = value->if_uint64()) return static_cast<double>(*v);
    if (const auto* v = value->if_int64()) return static_cast<double>(*v);
    if (const auto* v = value->if_double()) return *v;
    return std::nullopt;
}

std::optional<std::string_view> text(const boost::json::object& object, std::string_view key) {
    const auto* value = object.if_contains(key);
    if (!value || !value->is_string()) return std::nullopt;
    const auto& s = value->get_string();
    return std::string_view(s.data(), s.size());
}

bool flag(const boost::json::object& object, std::string_view key) {
    const auto* value = object.if_contains(key);
    return value && value->is_bool() && value->get_bool();
}

struct IntegerRow {
    std::string_view key;
    std::string_view name;
    Type type;
};

constexpr std::array<IntegerRow, 33> kIntegerRows = {{
    {"active", "zel_gate_backend_active_exchanges", Type::gauge},
    {"requests", "zel_gate_backend_requests_total", Type::counter},
    {"errors", "zel_gate_backend_errors_total", Type::counter},
    {"bytes_in", "zel_gate_backend_bytes_in_total", Type::counter},
    {"bytes_out", "zel_gate_backend_bytes_out_total", Type::counter},
    {"weight", "zel_gate_backend_weight", Type::gauge},
    {"failures", "zel_gate_backend_consecutive_failures", Type::gauge},
    {"passive_failures", "zel_gate_backend_passive_failures", Type::gauge},
    {"successes", "zel_gate_backend_consecutive_successes", Type::gauge},
    {"passive_successes", "zel_gate_backend_passive_successes", Type::gauge},
    {"transitions", "zel_gate_backend_health_transitions_total", Type::counter},
    {"active_health_failures_total", "zel_gate_backend_active_health_failures_total", Type::counter},
    {"passive_health_failures_total", "zel_gate_backend_passive_health_failures_total", Type::counter},
    {"http_5xx_total", "zel_gate_backend_http_5xx_total", Type::counter},
    {"http_5xx_total", "zel_gate_backend_passive_http_5xx_total", Type::counter},
    {"timeouts_total", "zel_gate_backend_timeouts_total", Type::counter},
    {"timeouts_total", "zel_gate_backend_passive_timeouts_total", Type::counter},
    {"connect_errors_total", "zel_gate_backend_connect_errors_total", Type::counter},
    {"connect_errors_total", "zel_gate_backend_passive_connect_errors_total", Type::counter},
    {"io_errors_total", "zel_gate_backend_io_errors_total", Type::counter},
    {"io_errors_total", "zel_gate_backend_passive_io_errors_total", Type::counter},
    {"slow_responses_total", "zel_gate_backend_slow_responses_total", Type::counter},
    {"slow_responses_total", "zel_gate_backend_passive_slow_total", Type::counter},
    {"capacity_rejections_total", "zel_gate_backend_capacity_rejections_total", Type::counter},
    {"queue_timeouts_total", "zel_gate_backend_queue_timeouts_total", Type::counter},
    {"dns_errors_total", "zel_gate_backend_dns_errors_total", Type::counter},
    {"tls_errors_total", "zel_gate_backend_tls_errors_total", Type::counter},
    {"response_header_timeouts_total", "zel_gate_backend_response_header_timeouts_total", Type::counter},
    {"read_timeouts_total", "zel_gate_backend_read_timeouts_total", Type::counter},
    {"send_timeouts_total", "zel_gate_backend_send_timeouts_total", Type::counter},
    {"max_concurrent_requests", "zel_gate_backend_max_concurrent_requests", Type::gauge},
    {"queue_timeout_ms", "zel_gate_backend_queue_timeout_milliseconds", Type::gauge},
    {"last_status", "zel_gate_backend_last_http_status", Type::gauge},
}};

struct FloatRow {
    std::string_view key;
    std::string_view name;
    double divisor;
};

constexpr std::array<FloatRow, 7> kFloatRows = {{
    {"latency_ms", "zel_gate_backend_latency_seconds", 1000},
    {"ewma_latency_ms", "zel_gate_backend_ewma_latency_seconds", 1000},
    {"last_probe_ms", "zel_gate_backend_last_probe_timestamp_seconds", 1000},
    {"last_failure_at_ms", "zel_gate_backend_last_failure_timestamp_seconds", 1000},
    {"last_ejected_ms", "zel_gate_backend_last_ejected_timestamp_seconds", 1000},
    {"last_recovered_ms", "zel_gate_backend_last_recovered_timestamp_seconds", 1000},
    {"traffic_bytes_per_second", "zel_gate_backend_traffic_bytes_per_second", 1},
}};

void member(const std::string& pool, const boost::json::object& element, std::size_t place,
            std::set<std::string, std::less<>>& written, Families& families) {
    // Every member series of a pool must be unique: a member without an id, or one repeating
    // an id already written, is told apart by its place in the view.
    const auto given = text(element, "id");
    std::string id = given ? std::string(*given) : std::string("unknown");
    if (!given || written.contains(id)) {
        id += '#';
        id += base::decimal_text(place);
    }
    written.insert(id);
    const std::string set = labels({{"vhost", pool}, {"backend", id}});

    const std::string_view status = text(element, "status").value_or("unknown");
    std::string with_status = set;
    extend(with_status, "status", status);
    families.add("zel_gate_backend_status_info", Type::gauge, "Latest bounded backend selection/health state.",
                 with_status, Value::one());
    constexpr std::string_view kStateHelp = "Backend health or selection state.";
    families.add("zel_gate_backend_up", Type::gauge, kStateHelp, set,
                 Value::flag(status != "disabled" && flag(element, "healthy")));
    families.add("zel_gate_backend_draining", Type::gauge, kStateHelp, set, Value::flag(status == "draining"));
    families.add("zel_gate_backend_backup", Type::gauge, kStateHelp, set, Value::flag(flag(element, "backup")));
    for (const auto& row : kIntegerRows) {
        if (auto value = whole_number(element.if_contains(row.key))) {
            families.add(row.name, row.type, "Backend observation.", set, u(*value));
        }
    }
    for (const auto& row : kFloatRows) {
        if (auto value = any_number(element.if_contains(row.key))) {
            families.add(row.name, Type::gauge, "Backend moving observation.", set, Value::floating(*value / row.divisor));
        }
    }
    if (auto result = text(element, "last_result"); result && !result->empty()) {
        std::string with_result = set;
        extend(with_result, "result", *result);
        families.add("zel_gate_backend_last_probe_result_info", Type::gauge, "Latest bounded backend health-probe result.",
                     with_result, Value::one());
    }
}

void backends(const Input& input, Families& families) {
    static const boost::json::object kEmpty;
    for (const auto& pool : input.pools) {
        const std::string set = labels({{"vhost", pool.name}});
        const auto* view = pool.view.if_object();
        if (view) {
            const auto algorithm = text(*view, "algorithm");
            const auto health = text(*view, "health_mode");
            const auto sticky = text(*view, "sticky_mode");
            if (algorithm && health && sticky) {
                families.add("zel_gate_backend_pool_info", Type::gauge, "Bounded backend-pool selection and health policy.",
                             labels({{"vhost", pool.name},
                                     {"algorithm", *algorithm},
                                     {"health_mode", *health},
                                     {"sticky_mode", *sticky}}),
                             Value::one());
            }
        }
        families.add("zel_gate_backend_pool_ready", Type::gauge, "At least one healthy eligible pool member.", set,
                     Value::flag(pool.ready));
        if (!view) continue;
        const auto* members = view->if_contains("members");
        if (!members || !members->is_array()) continue;
        std::set<std::string, std::less<>> written;
        std::size_t place = 0;
        for (const auto& element : members->get_array()) {
            const auto* object = element.if_object();
            member(pool.name, object ? *object : kEmpty, place++, written, families);
        }
    }
}

void streams(const Input& input, const config::Config& document, Families& families) {
    const auto protocol = [](const stream::Host& host) { return host.protocol == stream::Protocol::udp ? "udp" : "tcp"; };
    for (const auto& host : document.streams) {
        families.add("zel_gate_stream_enabled", Type::gauge, "Desired Layer-4 stream enable flag.",
                     labels({{"stream", host.id}, {"protocol", protocol(host)}}), Value::flag(host.enabled));
    }
    if (!input.stream_metrics) return;
    constexpr std::string_view kHelp = "Layer-4 stream observation; reset on process restart.";
    for (const auto& host : input.startup_streams) {
        const auto found = input.stream_metrics->find(host.id);
        if (found == input.stream_metrics->end() || !found->second) continue;
        const stream::MetricsView view = found->second->view();
        const std::string set = labels({{"stream", host.id}, {"protocol", protocol(host)}});
        const std::array<std::tuple<std::string_view, Type, std::uint64_t>, 9> rows = {{
            {"zel_gate_stream_sessions_total", Type::counter, view.sessions_total},
            {"zel_gate_stream_sessions_completed_total", Type::counter, view.sessions_completed},
            {"zel_gate_stream_active", Type::gauge, view.active},
            {"zel_gate_stream_rejected_total", Type::counter, view.rejected},
            {"zel_gate_stream_errors_total", Type::counter, view.errors},
            {"zel_gate_stream_bytes_in_total", Type::counter, view.bytes_in},
            {"zel_gate_stream_bytes_out_total", Type::counter, view.bytes_out},
            {"zel_gate_stream_packets_in_total", Type::counter, view.packets_in},
            {"zel_gate_stream_packets_out_total", Type::counter, view.packets_out},
        }};
        for (const auto& [name, type, value] : rows) families.add(name, type, kHelp, set, u(value));
        families.add("zel_gate_stream_max_connections", Type::gauge, "Configured stream connection/session capacity.",
                     set, u(host.max_connections));
    }
}

void log_sinks(const LogSinks& sinks, Families& families) {
    families.add("zel_gate_log_sink_queue_capacity", Type::gauge, "Structured log sink queue capacity.", "", u(512));
    families.add("zel_gate_log_sink_queue_dropped_total", Type::counter,
                 "Structured log entries dropped because the sink queue was full.", "", u(sinks.queue_dropped));
    families.add("zel_gate_log_sink_sent_total", Type::counter, "Structured log entries delivered to configured sinks.",
                 "", u(sinks.sent));
    families.add("zel_gate_log_sink_errors_total", Type::counter, "Structured log sink delivery errors.", "",
                 u(sinks.errors));
}

void cache_domains(const CacheDomains& cache, const config::Config& document, Families& families) {
    families.add("zel_gate_cache_statistics_revision", Type::gauge, "Revision that owns domain statistics.", "",
                 u(cache.statistics_revision));
    for (const auto& row : cache.rows) {
        bool configured = false;
        for (const auto& vhost : document.vhosts) {
            if (vhost.id != row.vhost) continue;
            for (const auto& name : vhost.frontend.hosts) configured = configured || name == row.domain;
        }
        if (!configured) continue;
        const std::string set = labels({{"vhost", row.vhost}, {"domain", row.domain}});
        constexpr std::string_view kHelp = "Domain cache observation since current configuration revision.";
        const std::array<std::pair<std::string_view, std::uint64_t>, 10> rows = {{
            {"zel_gate_cache_domain_objects", row.entries},
            {"zel_gate_cache_domain_hot_objects", row.hot_entries},
            {"zel_gate_cache_domain_resident_bytes", row.resident_bytes},
            {"zel_gate_cache_domain_cold_objects", row.cold_entries},
            {"zel_gate_cache_domain_cold_bytes", row.cold_bytes},
            {"zel_gate_cache_domain_hits", row.hits},
            {"zel_gate_cache_domain_misses", row.misses},
            {"zel_gate_cache_domain_bypasses", row.bypasses},
            {"zel_gate_cache_domain_stored", row.stored},
            {"zel_gate_cache_domain_saved_body_bytes", row.saved_body_bytes},
        }};
        for (const auto& [name, value] : rows) families.add(name, Type::gauge, kHelp, set, u(value));
        families.add("zel_gate_cache_domain_hit_ratio", Type::gauge, "Domain HIT ratio 0..1.", set,
                     Value::floating(row.hit_ratio));
        for (const auto& [reason, tally] : row.reasons) {
            std::string extended = set;
            extend(extended, "reason", reason);
            families.add("zel_gate_cache_domain_decisions", Type::gauge, "Decision reasons since config publication.",
                         extended, u(tally));
        }
    }
}

}  // namespace

std::string render(const Input& input) {
    static const metrics::Metrics kNoCounters;
    const metrics::Metrics& m = input.metrics ? *input.metrics : kNoCounters;
    static const auto kEmptySnapshot = [] {
        auto snapshot = std::make_shared<config::Snapshot>();
        snapshot->config = std::make_shared<const config::Config>(config::Config::default_document());
        return std::shared_ptr<const config::Snapshot>(std::move(snapshot));
    }();
    const std::shared_ptr<const config::Snapshot> held =
        input.snapshot && input.snapshot->config ? input.snapshot : kEmptySnapshot;
    const config::Snapshot& snapshot = *held;
    const config::Config& document = *snapshot.config;
    const Settings& switches = document.prometheus;

    std::string out = m.prometheus(input.logs_dropped, static_cast<std::uint64_t>(std::max<std::int64_t>(snapshot.revision, 0)));
    if (input.cache_text) out += *input.cache_text;
    if (switches.include_system && input.diagnostics_text) out += *input.diagnostics_text;

    Families families;
    administration(m, families);
    out += "# HELP zel_gate_admin_header_duration_seconds Time to control-plane response headers; not SSE lifetime.\n"
           "# TYPE zel_gate_admin_header_duration_seconds summary\n"
           "zel_gate_admin_header_duration_seconds_count ";
    base::append_decimal(out, load(m.admin_header_count));
    out += "\nzel_gate_admin_header_duration_seconds_sum ";
    base::append_fixed6(out, static_cast<double>(load(m.admin_header_micros)) / 1e6);
    out += '\n';

    families.add("zel_gate_build_info", Type::gauge, "Build version.", labels({{"version", input.version}}), Value::one());
    double uptime = 0;
    if (input.now >= input.started) uptime = std::chrono::duration<double>(input.now - input.started).count();
    families.add("zel_gate_uptime_seconds", Type::gauge, "Process monotonic uptime.", "", Value::floating(uptime));
    families.add("zel_gate_vhosts_configured", Type::gauge, "Configured vhosts including disabled.", "",
                 u(document.vhosts.size()));
    families.add("zel_gate_redirect_hosts_configured", Type::gauge, "Configured redirect hosts including disabled.", "",
                 u(document.redirects.size()));
    families.add("zel_gate_not_found_hosts_configured", Type::gauge,
                 "Configured local-response/404 hosts including disabled.", "", u(document.not_found_hosts.size()));
    families.add("zel_gate_stream_hosts_configured", Type::gauge, "Configured Layer-4 stream hosts including disabled.",
                 "", u(document.streams.size()));
    families.add("zel_gate_acl_profiles_configured", Type::gauge, "Configured reusable ACL profiles.", "",
                 u(document.acl_profiles.size()));
    if (switches.include_system && input.geoip) {
        families.add("zel_gate_geoip_loaded", Type::gauge, "Whether the bounded country GeoIP database is loaded.", "",
                     Value::flag(input.geoip->ipv4 > 0 || input.geoip->ipv6 > 0));
        families.add("zel_gate_geoip_ipv4_ranges", Type::gauge, "Loaded IPv4 country ranges.", "", u(input.geoip->ipv4));
        families.add("zel_gate_geoip_ipv6_ranges", Type::gauge, "Loaded IPv6 country ranges.", "", u(input.geoip->ipv6));
    }
    certificates(input, document, families);
    listeners(input, snapshot, families);

    if (switches.include_vhosts) vhosts(snapshot, document, families);
    if (switches.include_backends) backends(input, families);
    if (switches.include_streams) streams(input, document, families);
    if (switches.include_logging && input.log_sinks) log_sinks(*input.log_sinks, families);
    if (switches.include_cache_domains && input.cache_domains) cache_domains(*input.cache_domains, document, families);

    std::move(families).write(out);

    if (switches.include_vhosts) {
        out += "# HELP zel_gate_vhost_exchange_duration_seconds Full exchange lifetime including streaming and "
               "cancellation.\n# TYPE zel_gate_vhost_exchange_duration_seconds histogram\n";
        for (const auto& [id, handle] : snapshot.vhost_metrics) {
            const auto* record = dynamic_cast<const metrics::VhostMetrics*>(handle.get());
            if (!record) continue;
            append_histogram_series(out, "zel_gate_vhost_exchange_duration_seconds", labels({{"vhost", id}}), *record);
        }
    }
    return out;
}

http::Response response(std::string document) {
    http::Response out;
    out.status = 200;
    out.headers.set(http::Token::content_type, "text/plain; version=0.0.4; charset=utf-8");
    out.headers.set(http::Token::cache_control, "no-store");
    out.headers.set(http::Token::x_content_type_options, "nosniff");
    out.body = http::Body::from_string(std::move(document));
    return out;
}

}  // namespace prometheus
