#include "admin/status.h"

#include <algorithm>
#include <array>
#include <chrono>
#include <string_view>

#include "admin/docker_views.h"
#include "admin/pools.h"
#include "cache/cache.h"
#include "geoip/database.h"
#include "json/value.h"
#include "model/config/document.h"
#include "net/json.h"
#include "transform/metrics.h"
#include "update_check/status.h"

namespace admin {

namespace {

using json::ValueWriter;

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

template <class T>
void member(ValueWriter& w, std::string_view key, const T& value) {
    w.key(key);
    w.write(value);
}

void member(ValueWriter& w, std::string_view key, std::string_view value) {
    w.key(key);
    w.string(value);
}

void member_u64(ValueWriter& w, std::string_view key, std::uint64_t value) {
    w.key(key);
    w.unsigned_integer(value);
}

void optional_address(ValueWriter& w, std::string_view key, const std::optional<net::SocketAddress>& address) {
    w.key(key);
    if (address) {
        w.string(net::to_string(*address));
    } else {
        w.null();
    }
}

void listeners(ValueWriter& w, const runtime::App& app, const config::Snapshot& snapshot) {
    const auto& document = *snapshot.config;
    w.key("listeners");
    w.begin_object();
    member(w, "active_endpoints", app.startup_listeners);
    member(w, "default_http", net::to_string(app.startup_addresses.http));
    optional_address(w, "default_https", app.startup_addresses.https);
    member(w, "desired_endpoints", snapshot.frontend_sockets);
    optional_address(w, "locked_http", app.startup_locks.http);
    optional_address(w, "locked_https", app.startup_locks.https);
    w.key("named_endpoints");
    w.begin_array();
    for (const auto& listener : document.listeners.endpoints) {
        w.begin_object();
        if (!listener.additional_addresses.empty()) member(w, "additional_addresses", listener.additional_addresses);
        member(w, "binding", listener.binding);
        member(w, "enabled", listener.enabled);
        member(w, "id", listener.id);
        member(w, "name", listener.name);
        member(w, "scope",
               std::string_view(listener.scope == settings::ListenerScope::public_ ? "public" : "internal"));
        w.end_object();
    }
    w.end_array();
    member(w, "restart_required", app.startup_listeners != snapshot.frontend_sockets);
    w.end_object();
}

void streams(ValueWriter& w, const runtime::App& app, const config::Config& document) {
    w.key("streams");
    w.begin_object();
    member(w, "active", app.streams);
    member(w, "desired", document.streams);
    w.key("metrics");
    w.begin_object();
    for (const auto& host : app.streams) {
        const auto found = app.stream_metrics.find(host.id);
        if (found == app.stream_metrics.end() || !found->second) continue;
        const stream::MetricsView view = found->second->view();
        w.key(host.id);
        w.begin_object();
        member_u64(w, "active", view.active);
        member_u64(w, "bytes_in", view.bytes_in);
        member_u64(w, "bytes_out", view.bytes_out);
        member_u64(w, "errors", view.errors);
        member_u64(w, "packets_in", view.packets_in);
        member_u64(w, "packets_out", view.packets_out);
        member_u64(w, "rejected", view.rejected);
        member_u64(w, "sessions_completed", view.sessions_completed);
        member_u64(w, "sessions_total", view.sessions_total);
        w.end_object();
    }
    w.end_object();
    member(w, "restart_required", app.streams != document.streams);
    w.end_object();
}

bool exporter_restart(const prometheus::Settings& active, const prometheus::Settings& desired) {
    return active.enabled != desired.enabled || active.listen != desired.listen ||
           active.bearer_token_env != desired.bearer_token_env;
}

void prometheus_section(ValueWriter& w, const runtime::App& app, const config::Config& document) {
    w.key("prometheus");
    w.begin_object();
    member(w, "active", app.prometheus);
    member(w, "desired", document.prometheus);
    member(w, "restart_required", exporter_restart(app.prometheus, document.prometheus));
    w.end_object();
}

bool administration_restart(const runtime::App& app, const settings::Administration& desired,
                            const std::optional<std::pair<std::string, std::string>>& desired_files,
                            const config::Config& document) {
    if (settings::Administration::restart_differs(desired, app.administration)) return true;
    if (!app.administration.tls) return false;
    if (document.tls.policy != app.tls_policy) return true;
    return desired_files != app.admin_certificate_files;
}

void administration_section(ValueWriter& w, const runtime::App& app, const config::Config& document) {
    const net::SocketAddress in_force =
        document.administration.listen ? *document.administration.listen : *app.administration.listen;
    auto [desired, files] = runtime::effective_administration(document, in_force);
    w.key("administration");
    w.begin_object();
    member(w, "active", app.administration);
    member(w, "desired", desired);
    member(w, "listen_locked", app.startup_locks.admin.has_value());
    optional_address(w, "locked_listen", app.startup_locks.admin);
    member(w, "restart_required", administration_restart(app, desired, files, document));
    w.end_object();
}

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

void geoip_section(ValueWriter& w, const runtime::App& app) {
    const auto* database = dynamic_cast<const geoip::Database*>(app.geoip.get());
    w.key("geoip");
    w.begin_object();
    member_u64(w, "ipv4_ranges", database ? database->ipv4_ranges() : 0);
    member_u64(w, "ipv6_ranges", database ? database->ipv6_ranges() : 0);
    member(w, "loaded", database != nullptr && database->loaded());
    member(w, "source", std::string_view("ip-location-db user-country (PDDL)"));
    w.end_object();
}

void system_section(ValueWriter& w, const runtime::App& app) {
    // Copied under the view's lock, written after it is released.
    const diagnostics::View view = app.diagnostics ? app.diagnostics->view() : diagnostics::View{};
    w.key("system");
    w.write(view);
}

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

void traffic(ValueWriter& w, const metrics::Metrics& m) {
    w.key("metrics");
    w.begin_object();
    // The rows the metrics document writes one family each, under their field names; `completed`
    // is among them and is kept for the mean, read in the same pass as the summed duration.
    std::size_t row = 0;
    std::uint64_t completed = 0;
    m.visit([&](const metrics::Counter& counter, auto cells) {
        if (row++ >= metrics::Metrics::kTextRows) return;
        std::uint64_t value = 0;
        for (const auto& cell : cells) value += cell.load(std::memory_order_relaxed);
        if (counter.field == "completed") completed = value;
        member_u64(w, counter.field, value);
    });
    const std::uint64_t micros = m.exchange_duration_micros.load(std::memory_order_relaxed);
    w.key("mean_duration_ms");
    w.floating(completed == 0 ? 0.0 : static_cast<double>(micros) / static_cast<double>(completed) / 1000.0);
    w.end_object();
}

// Members in name order; what is not known yet is null.
void software_update(ValueWriter& w, const update_check::View& view) {
    const auto optional_text = [&w](std::string_view key, const std::optional<std::string>& text) {
        w.key(key);
        if (text) {
            w.string(*text);
        } else {
            w.null();
        }
    };
    w.key("software_update");
    w.begin_object();
    member(w, "current_version", std::string_view(view.current_version));
    optional_text("latest_version", view.latest_version);
    optional_text("repository_url", view.repository_url);
    member(w, "update_available", view.update_available);
    w.end_object();
}

void logging_section(ValueWriter& w, const runtime::App& app, const config::Config& document) {
    w.key("logging");
    w.begin_object();
    member(w, "settings", document.logging);
    w.key("sinks");
    w.begin_object();
    member_u64(w, "errors", app.logs ? app.logs->errors() : 0);
    member_u64(w, "queue_capacity", logging::Logs::kQueueCapacity);
    member_u64(w, "queue_dropped", app.logs ? app.logs->queue_dropped() : 0);
    member_u64(w, "sent", app.logs ? app.logs->sent() : 0);
    w.end_object();
    w.end_object();
}

void tls_section(ValueWriter& w, const config::Config& document) {
    w.key("tls");
    w.begin_object();
    member(w, "cipher_suites", tls::cipher_suite_names());
    member(w, "effective_cipher_suites", document.tls.policy.effective_cipher_suites());
    member(w, "policy", document.tls.policy);
    w.end_object();
}

}  // namespace

std::string_view program_version() { return ZG_VERSION; }

boost::json::value status_payload(const runtime::App& app) {
    const std::shared_ptr<const config::Snapshot> snapshot = app.load();
    const config::Config& document = *snapshot->config;
    ValueWriter w;
    w.begin_object();
    member(w, "version", program_version());
    member(w, "project", std::string_view("ZelGate"));
    member(w, "mode", std::string_view("standalone"));
    member(w, "auth", std::string_view("argon2id_cookie_session"));
    const auto now = std::chrono::steady_clock::now();
    const auto uptime =
        now > app.started ? std::chrono::duration_cast<std::chrono::seconds>(now - app.started).count() : 0;
    member_u64(w, "uptime_seconds", static_cast<std::uint64_t>(uptime));
    member_u64(w, "revision", static_cast<std::uint64_t>(std::max<std::int64_t>(snapshot->revision, 0)));
    member(w, "proxy_listen", net::to_string(app.startup_addresses.http));
    member(w, "admin_listen", app.administration.listen ? net::to_string(*app.administration.listen) : std::string());
    optional_address(w, "tls_listen", app.startup_addresses.https);
    member_u64(w, "certificate_bindings", document.tls.certificates.size());
    member_u64(w, "vhosts", document.vhosts.size());
    member_u64(w, "redirect_hosts", document.redirects.size());
    member_u64(w, "not_found_hosts", document.not_found_hosts.size());
    listeners(w, app, *snapshot);
    streams(w, app, document);
    prometheus_section(w, app, document);
    administration_section(w, app, document);
    features(w, app);

    cache_section(w, app);
    geoip_section(w, app);
    system_section(w, app);
    w.key("backend_pools");
    write_pool_views(w, *snapshot);
    w.key("backend_pool_domains");
    w.write(boost::json::value(backend_pool_domains(document)));
    vhost_totals(w, document);
    traffic(w, *app.metrics);
    w.key("transform_metrics");
    w.write(boost::json::value(transform::to_json(app.transform_metrics->total())));
    member_u64(w, "logs_dropped", app.logs ? app.logs->dropped() : 0);
    software_update(w, app.update_status->snapshot());
    logging_section(w, app, document);
    tls_section(w, document);
    w.end_object();
    return w.take();
}

}  // namespace admin
