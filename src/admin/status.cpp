/*
 * Builds the dashboard's status document by setting one loaded configuration snapshot against the
 * state kept in runtime::App since start-up. status_payload drives everything: it loads the
 * snapshot, opens one object in a ValueWriter and calls the helpers in turn. Some helpers return a
 * section record that is written through its schema, others write their key and value straight
 * into the writer. Either way a key must be followed by exactly one value before the next key.
 * Counters are read live while the document is being written, so figures from different sections
 * need not belong to the same instant.
 */
#include "admin/status.h"

#include <algorithm>
#include <array>
#include <chrono>
#include <string_view>

#include "admin/docker_views.h"
#include "admin/pools.h"
#include "admin/status_sections.h"
#include "cache/cache.h"
#include "geoip/coverage.h"
#include "json/value.h"
#include "model/config/document.h"
#include "net/json.h"
#include "transform/metrics.h"
#include "update_check/status.h"

namespace admin {

namespace {

using json::ValueWriter;

// The size is spelled out and must follow the list: with fewer names than 56 the rest would be
// empty strings, each written as a feature, and with more the code does not compile.
constexpr std::array<std::string_view, 56> kFeatures = {"http1",
                                                        "streaming",
                                                        "hot_reload",
                                                        "sqlite",
                                                        "admin_accounts",
                                                        "acl",
                                                        "headers",
                                                        "live_sse",
                                                        "http2",
                                                        "tls",
                                                        "websocket",
                                                        "dns_backends",
                                                        "https_backends",
                                                        "cache",
                                                        "compression",
                                                        "system_diagnostics",
                                                        "language_packs",
                                                        "vhosts",
                                                        "redirect_hosts",
                                                        "not_found_hosts",
                                                        "ip_bindings",
                                                        "backend_pools",
                                                        "health_checks",
                                                        "sticky_sessions",
                                                        "security_headers",
                                                        "http3",
                                                        "tinyauth",
                                                        "trusted_forwarding",
                                                        "named_listeners",
                                                        "stream_proxy",
                                                        "certificate_library",
                                                        "vhost_server_header",
                                                        "diagnostic_header_controls",
                                                        "cache_dashboard",
                                                        "transform_dashboard",
                                                        "cache_reasons",
                                                        "acme_http01",
                                                        "acme_cloudflare",
                                                        "acme_ovh",
                                                        "prometheus_exporter",
                                                        "vhosts_only",
                                                        "acme_rfc2136",
                                                        "certificate_upload",
                                                        "vhost_cache",
                                                        "selective_purge",
                                                        "custom_pages",
                                                        "rate_limit",
                                                        "country_access",
                                                        "cloudflare_client_ip",
                                                        "server_timing",
                                                        "static_cookie_cache",
                                                        "per_vhost_http3",
                                                        "structured_log_sinks",
                                                        "admin_https",
                                                        "tls_policy",
                                                        "cache_resident_age"};

// Handles values that ValueWriter::write accepts, among them the section records. A string literal
// would also land here, as a character array, which is why status_payload wraps its literals in
// std::string_view.
template <class T>
void member(ValueWriter& w, std::string_view key, const T& value) {
    w.key(key);
    w.write(value);
}

// Chosen over the template for an exact std::string_view, since a non-template wins between equal
// matches. A std::string still goes to the template, which needs no conversion.
void member(ValueWriter& w, std::string_view key, std::string_view value) {
    w.key(key);
    w.string(value);
}

// Fixes the number type, so std::size_t counts and 64-bit counters are written through the same
// call.
void member_u64(ValueWriter& w, std::string_view key, std::uint64_t value) {
    w.key(key);
    w.unsigned_integer(value);
}

// The key is written in both cases, so a reader finds null rather than a missing member when there
// is no address.
void optional_address(ValueWriter& w, std::string_view key, const std::optional<net::SocketAddress>& address) {
    w.key(key);
    if (address) {
        w.string(net::to_string(*address));
    } else {
        w.null();
    }
}

// The active and default fields come from what the process started with, the desired and named
// ones from the snapshot. The endpoint lists are compared whole, so a single added, removed or
// altered endpoint asks for a restart.
ListenersStatus listeners(const runtime::App& app, const config::Snapshot& snapshot) {
    ListenersStatus out;
    out.active_endpoints = app.startup_listeners;
    out.default_http = app.startup_addresses.http;
    out.default_https = app.startup_addresses.https;
    out.desired_endpoints = snapshot.frontend_sockets;
    out.locked_http = app.startup_locks.http;
    out.locked_https = app.startup_locks.https;
    out.named_endpoints = snapshot.config->listeners.endpoints;
    out.restart_required = app.startup_listeners != snapshot.frontend_sockets;
    return out;
}

StreamsStatus streams(const runtime::App& app, const config::Config& document) {
    StreamsStatus out;
    out.active = app.streams;
    out.desired = document.streams;
    // Walks the hosts the process started with, not the document's. A stream added to the
    // configuration later therefore shows under `desired` without metrics, and a removed one keeps
    // its metrics while it is still active.
    for (const auto& host : app.streams) {
        const auto found = app.stream_metrics.find(host.id);
        // A host without a counter object is left out of the map instead of being reported with
        // zeros.
        if (found == app.stream_metrics.end() || !found->second) continue;
        out.metrics.insert_or_assign(host.id, found->second->view());
    }
    out.restart_required = app.streams != document.streams;
    return out;
}

// Only these three settings ask for a restart. A setting that is to need one as well must be added
// to this comparison.
bool exporter_restart(const prometheus::Settings& active, const prometheus::Settings& desired) {
    return active.enabled != desired.enabled || active.listen != desired.listen ||
           active.bearer_token_env != desired.bearer_token_env;
}

// Filled by position in the order active, desired, restart_required; the first two share a type,
// so swapping them would still compile.
ExporterStatus exporter(const runtime::App& app, const config::Config& document) {
    return {app.prometheus, document.prometheus, exporter_restart(app.prometheus, document.prometheus)};
}

// Decides in steps. Whatever restart_differs reports is enough by itself. The TLS policy and the
// certificate files count only if the administration listener was started with TLS: without it, a
// changed document.tls.policy gives false here.
bool administration_restart(const runtime::App& app, const settings::Administration& desired,
                            const std::optional<std::pair<std::string, std::string>>& desired_files,
                            const config::Config& document) {
    if (settings::Administration::restart_differs(desired, app.administration)) return true;
    if (!app.administration.tls) return false;
    if (document.tls.policy != app.tls_policy) return true;
    // Compares optional pairs, so going from no files to some, or back, is a difference too.
    return desired_files != app.admin_certificate_files;
}

AdministrationStatus administration(const runtime::App& app, const config::Config& document) {
    // The document's address comes first; if it names none, the address from start-up stands in,
    // so leaving the setting out is not taken for a move to another address.
    const net::SocketAddress in_force =
        document.administration.listen ? *document.administration.listen : *app.administration.listen;
    auto [desired, files] = runtime::effective_administration(document, in_force);
    AdministrationStatus out;
    out.active = app.administration;
    // Must come before the move below, because administration_restart still reads `desired`.
    out.restart_required = administration_restart(app, desired, files, document);
    out.desired = std::move(desired);
    // The flag and the address come from the same optional, so they always agree.
    out.listen_locked = app.startup_locks.admin.has_value();
    out.locked_listen = app.startup_locks.admin;
    return out;
}

// The listed names are constants of the program and always true; only tls_enabled is worked out.
// It looks at the listeners from start-up, so a TLS listener that exists only in the new
// configuration does not turn it on.
void features(ValueWriter& w, const runtime::App& app) {
    w.key("features");
    w.begin_object();
    for (std::string_view name : kFeatures) member(w, name, true);
    const bool tls = std::any_of(app.startup_listeners.begin(), app.startup_listeners.end(),
                                 [](const vhost::Listener& l) { return l.tls; });
    member(w, "tls_enabled", tls);
    member(w, "docker", true);
    w.end_object();
}

// The response cache's statistics; the empty view without a cache.
void cache_section(ValueWriter& w, const runtime::App& app) {
    w.key("cache");
    w.write(app.components.cache ? app.components.cache->view() : cache::Stats{});
}

// Without a diagnostics source the key still appears, holding a default View.
void system_section(ValueWriter& w, const runtime::App& app) {
    // Copied under the view's lock, written after it is released.
    const diagnostics::View view = app.diagnostics ? app.diagnostics->view() : diagnostics::View{};
    w.key("system");
    w.write(view);
}

// Backends and routes are counted over all vhosts, enabled or not, while enabled_routes needs both
// the vhost and the route to be enabled. An enabled vhost with three routes, one of them off, and
// a disabled vhost with two give routes 5 and enabled_routes 2.
void vhost_totals(ValueWriter& w, const config::Config& document) {
    std::uint64_t backends = 0, routes = 0, enabled_routes = 0;
    for (const auto& vhost : document.vhosts) {
        backends += vhost.backends.size();
        routes += vhost.routes.size();
        if (!vhost.enabled) continue;
        for (const auto& route : vhost.routes) enabled_routes += route.enabled ? 1 : 0;
    }
    member_u64(w, "backends", backends);
    member_u64(w, "routes", routes);
    member_u64(w, "enabled_routes", enabled_routes);
}

// Sums each counter over its cells and writes it under its field name. The loads are relaxed, so
// requests finishing meanwhile may appear in one figure and not yet in another.
void traffic(ValueWriter& w, const metrics::Metrics& m) {
    w.key("metrics");
    w.begin_object();
    // The rows the metrics document writes one family each, under their field names; `completed`
    // is among them and is kept for the mean, read in the same pass as the summed duration.
    std::size_t row = 0;
    std::uint64_t completed = 0;
    m.visit([&](const metrics::Counter& counter, auto cells) {
        // visit goes on past the wanted rows, so the later ones are skipped here; the
        // post-increment lets exactly the first kTextRows through.
        if (row++ >= metrics::Metrics::kTextRows) return;
        std::uint64_t value = 0;
        for (const auto& cell : cells) value += cell.load(std::memory_order_relaxed);
        if (counter.field == "completed") completed = value;
        member_u64(w, counter.field, value);
    });
    const std::uint64_t micros = m.exchange_duration_micros.load(std::memory_order_relaxed);
    w.key("mean_duration_ms");
    // Microseconds per completed exchange, then divided by 1000 for milliseconds: 3000000 over
    // 1500 exchanges is 2000 microseconds, written as 2.0. The zero case avoids 0/0, which would
    // be NaN.
    w.floating(completed == 0 ? 0.0 : static_cast<double>(micros) / static_cast<double>(completed) / 1000.0);
    w.end_object();
}

// The settings come from the document and the counts from the running sinks. Without a log object
// the counts are 0, but the queue capacity, a constant, is still reported.
LoggingStatus logging_status(const runtime::App& app, const config::Config& document) {
    LoggingStatus out;
    out.settings = document.logging;
    out.sinks.errors = app.logs ? app.logs->errors() : 0;
    out.sinks.queue_capacity = logging::Logs::kQueueCapacity;
    out.sinks.queue_dropped = app.logs ? app.logs->queue_dropped() : 0;
    out.sinks.sent = app.logs ? app.logs->sent() : 0;
    return out;
}

// Positional again: first the full list of suite names, then those the policy leaves in effect,
// then the policy itself. The two lists have the same type.
TlsStatus tls_status(const config::Config& document) {
    return {tls::cipher_suite_names(), document.tls.policy.effective_cipher_suites(), document.tls.policy};
}

}  // namespace

// The view owns nothing, so ZG_VERSION must expand to text with static lifetime, such as a string
// literal.
std::string_view program_version() { return ZG_VERSION; }

// Cache, diagnostics and logs may be absent and are checked for null, but metrics,
// transform_metrics and update_status are dereferenced directly and must be set before the first
// call.
boost::json::value status_payload(const runtime::App& app) {
    // Loaded once and held to the end: `document` refers into the snapshot, and a configuration
    // change during the call cannot mix two revisions in one answer.
    const std::shared_ptr<const config::Snapshot> snapshot = app.load();
    const config::Config& document = *snapshot->config;
    ValueWriter w;
    w.begin_object();
    member(w, "version", program_version());
    member(w, "project", std::string_view("ZelGate"));
    member(w, "mode", std::string_view("standalone"));
    member(w, "auth", std::string_view("argon2id_cookie_session"));
    const auto now = std::chrono::steady_clock::now();
    // Whole seconds, rounded down, so 59.9 seconds gives 59. A start time not yet passed gives 0,
    // which keeps the cast to unsigned below from turning a negative number into a huge one.
    const auto uptime =
        now > app.started ? std::chrono::duration_cast<std::chrono::seconds>(now - app.started).count() : 0;
    member_u64(w, "uptime_seconds", static_cast<std::uint64_t>(uptime));
    // Clamped before the cast, as a revision of -1 would otherwise become 18446744073709551615.
    member_u64(w, "revision", static_cast<std::uint64_t>(std::max<std::int64_t>(snapshot->revision, 0)));
    // The listen addresses here are those from start-up, while the counts further down come from
    // the document, so the two can differ until a restart.
    member(w, "proxy_listen", net::to_string(app.startup_addresses.http));
    member(w, "admin_listen", app.administration.listen ? net::to_string(*app.administration.listen) : std::string());
    optional_address(w, "tls_listen", app.startup_addresses.https);
    member_u64(w, "certificate_bindings", document.tls.certificates.size());
    member_u64(w, "vhosts", document.vhosts.size());
    member_u64(w, "redirect_hosts", document.redirects.size());
    member_u64(w, "not_found_hosts", document.not_found_hosts.size());
    member(w, "listeners", listeners(app, *snapshot));
    member(w, "streams", streams(app, document));
    member(w, "prometheus", exporter(app, document));
    member(w, "administration", administration(app, document));
    features(w, app);

    cache_section(w, app);
    member(w, "geoip", geoip::coverage(app.geoip.get()));
    system_section(w, app);
    w.key("backend_pools");
    // Writes the value that belongs to the key just above, so the two calls must stay together.
    write_pool_views(w, *snapshot);
    w.key("backend_pool_domains");
    w.write(boost::json::value(backend_pool_domains(document)));
    vhost_totals(w, document);
    traffic(w, *app.metrics);
    w.key("transform_metrics");
    w.write(boost::json::value(transform::to_json(app.transform_metrics->total())));
    member_u64(w, "logs_dropped", app.logs ? app.logs->dropped() : 0);
    member(w, "software_update", app.update_status->snapshot());
    member(w, "logging", logging_status(app, document));
    member(w, "tls", tls_status(document));
    w.end_object();
    return w.take();
}

}  // namespace admin
