/*
 * Turns one input, gathered beforehand by the caller, into the complete metrics document and wraps
 * it in an HTTP response. `render` first writes the process-wide blocks straight to the output,
 * then lets the section functions fill one accumulator, writes that out sorted, and ends with the
 * duration histograms. Switches in the published configuration decide which sections run. The
 * Docker index, built once per rendering, is what separates generated vhosts from plain ones, so
 * that their pools and histograms appear under one naming only. Optional parts of the input that
 * are absent leave their families out.
 */
#include "prometheus/render.h"

#include <algorithm>
#include <array>
#include <set>
#include <string_view>
#include <tuple>

#include "base/number_text.h"
#include "docker/generate.h"
#include "model/config/document.h"
#include "prometheus/families.h"
#include "prometheus/sections.h"

namespace prometheus {

namespace {

// Counters are read one by one while traffic goes on, with no ordering between them. Two values in
// one document may therefore stem from slightly different moments.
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

// Each configured certificate gets its renewal switch; issuer and renewal observations follow only
// where they exist. The series are driven by the document, so a renewal record for a certificate
// no longer configured is not written.
void certificates(const Input& input, const config::Config& document, Families& families) {
    families.add("zel_gate_certificates_configured", Type::gauge, "Certificate inventory size, not validity.", "",
                 u(document.tls.certificates.size()));
    for (const auto& certificate : document.tls.certificates) {
        const std::string set = labels({{"certificate", certificate.id}});
        // A certificate without an issuer is reported as 0 rather than left out.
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
        // Leaving the loop body here skips only the renewal families, as the switch and issuer
        // series of this certificate are already added.
        if (!input.renewals) continue;
        const auto state = input.renewals->find(certificate.id);
        if (state == input.renewals->end()) continue;
        const db::CertificateRenewal& renewal = state->second;
        const std::array<std::pair<std::string_view, std::optional<std::int64_t>>, 4> stamps = {{
            {"zel_gate_certificate_renewal_last_checked_timestamp_seconds", renewal.last_checked},
            {"zel_gate_certificate_renewal_next_check_timestamp_seconds", renewal.next_check},
            {"zel_gate_certificate_renewal_last_renewed_timestamp_seconds", renewal.last_renewed},
            {"zel_gate_certificate_renewal_not_after_timestamp_seconds", renewal.not_after},
        }};
        for (const auto& [name, stamp] : stamps) {
            // A missing, zero or negative stamp yields no series, because a written 0 would read
            // as a date in 1970.
            if (stamp && *stamp > 0) {
                families.add(name, Type::gauge, "Certificate renewal observation timestamp.", set,
                             Value::signed_integer(*stamp));
            }
        }
        families.add("zel_gate_certificate_renewal_failures", Type::gauge,
                     "Consecutive observed automatic renewal failures.", set, u(renewal.failures));
        // The status is carried as a label with the constant value 1, so a changed status shows up
        // as a different series, not as a different value.
        if (!renewal.status.empty()) {
            families.add("zel_gate_certificate_renewal_status_info", Type::gauge,
                         "Latest bounded certificate renewal status.",
                         labels({{"certificate", certificate.id}, {"status", renewal.status}}), Value::one());
        }
    }
}

// Compares what the process bound at start-up with what the published configuration now asks for,
// and describes the listeners actually started. Capacity and free permits are passed through from
// the input.
void listeners(const Input& input, const config::Snapshot& snapshot, Families& families) {
    families.add("zel_gate_listeners_active", Type::gauge, "Bound frontend endpoints.", "",
                 u(input.startup_listeners.size()));
    // The four-iterator form also compares the lengths, so an added or removed socket counts as a
    // change. Order matters too: the same sockets listed in another sequence compare as different.
    const bool listeners_changed = !std::equal(snapshot.frontend_sockets.begin(), snapshot.frontend_sockets.end(),
                                               input.startup_listeners.begin(), input.startup_listeners.end());
    // Only the settings compared by `same_exporter_binding` count here; a change to an include
    // switch does not raise the restart flag.
    const bool exporter_changed = !same_exporter_binding(snapshot.config->prometheus, input.startup_exporter);
    families.add("zel_gate_restart_required", Type::gauge, "Listener/exporter intent differs from startup state.", "",
                 Value::flag(listeners_changed || exporter_changed));
    families.add("zel_gate_request_capacity", Type::gauge, "Configured maximum concurrent admitted exchanges.", "",
                 u(input.request_capacity));
    families.add("zel_gate_request_permits_available", Type::gauge, "Currently available exchange permits.", "",
                 u(input.request_permits_available));
    if (input.acme_job) {
        families.add("zel_gate_acme_job_state", Type::gauge, "Latest ACME job state; no domains or secrets.",
                     labels({{"provider", input.acme_job->provider}, {"state", acme::name(input.acme_job->status)}}),
                     Value::one());
    }
    // The listener label is the position in the start-up list, beginning with "0". It stays stable
    // for the life of that list, whatever the published configuration does.
    for (std::size_t i = 0; i < input.startup_listeners.size(); ++i) {
        const vhost::Listener& binding = input.startup_listeners[i];
        const std::string set =
            labels({{"listener", base::decimal_text(i)}, {"address", net::to_string(binding.address)}});
        // HTTP/1 is reported as on for each listener. HTTP/2 needs both its own switch and TLS, so
        // a plain-text listener with `http2` set still reports 0.
        const std::array<std::pair<std::string_view, bool>, 4> protocols = {{
            {"http1", true},
            {"http2", binding.tls && binding.http2},
            {"http3", binding.http3.has_value()},
            {"tls", binding.tls},
        }};
        for (const auto& [protocol, on] : protocols) {
            // A fresh copy for each protocol; extending `set` itself would pile up protocol labels
            // from one turn to the next.
            std::string extended = set;
            extend_fixed(extended, "protocol", protocol);
            families.add("zel_gate_listener_protocol_enabled", Type::gauge, "Protocols active per listener.", extended,
                         Value::flag(on));
        }
    }
}

// Null means that the snapshot holds no usable record under this id. Callers then leave the
// traffic counters out and still write the configuration gauges.
const metrics::VhostMetrics* vhost_record(const config::Snapshot& snapshot, std::string_view id) {
    const auto found = snapshot.vhost_metrics.find(id);
    if (found == snapshot.vhost_metrics.end()) return nullptr;
    return metrics::vhost_metrics_of(found->second.get());
}

// The names and help texts of the vhost counter and backend families: the plain ones, and the
// ones of Docker-generated vhosts and their pools.
struct Naming {
    std::string_view vhost_prefix;
    std::string_view backend_prefix;
    std::string_view counter_help;
    std::string_view active_help;
    std::string_view responses_help;
    std::string_view pool_info_help;
    std::string_view pool_ready_help;
    std::string_view status_info_help;
    std::string_view state_help;
    std::string_view observation_help;
    std::string_view moving_help;
    std::string_view probe_help;

    // Joins prefix and suffix into a new string, so "requests_total" becomes
    // "zel_gate_vhost_requests_total" or its Docker counterpart. The temporary lives until the end
    // of the `add` call it is passed to, which is long enough because the accumulator keeps its
    // own copy.
    std::string vhost(std::string_view suffix) const { return std::string(vhost_prefix).append(suffix); }
    std::string backend(std::string_view suffix) const { return std::string(backend_prefix).append(suffix); }
};

// Initialised by position: the texts must stand in the order of the fields in `Naming`, here and
// in `kDocker`. Two swapped help texts would still compile. The accumulator keeps views of the
// help texts, which is sound because they are literals.
constexpr Naming kPlain{
    "zel_gate_vhost_",
    "zel_gate_backend_",
    "Vhost exchange counter; reset on process restart or vhost removal.",
    "Admitted unfinished exchanges.",
    "Completed exchanges by status class.",
    "Bounded backend-pool selection and health policy.",
    "At least one healthy eligible pool member.",
    "Latest bounded backend selection/health state.",
    "Backend health or selection state.",
    "Backend observation.",
    "Backend moving observation.",
    "Latest bounded backend health-probe result.",
};

constexpr Naming kDocker{
    "zel_gate_docker_vhost_",
    "zel_gate_docker_backend_",
    "Docker vhost exchange counter; reset on process restart or assignment removal.",
    "Admitted unfinished Docker-vhost exchanges.",
    "Completed Docker-vhost exchanges by status class.",
    "Bounded Docker backend-pool selection and health policy.",
    "At least one healthy eligible Docker backend member.",
    "Latest bounded Docker backend selection/health state.",
    "Docker backend health or selection state.",
    "Docker backend observation.",
    "Docker backend moving observation.",
    "Latest bounded Docker backend health-probe result.",
};

// The vhost ids generated for Docker assignments, each with its agent and assignment (a later
// assignment with the same id wins).
using DockerIndex = std::map<std::string, std::pair<const docker::Agent*, const docker::Assignment*>, std::less<>>;

// The index stores pointers into `document`, so it must not outlive it. Within `render` the held
// snapshot guarantees that.
DockerIndex docker_index(const config::Config& document) {
    DockerIndex index;
    for (const auto& agent : document.docker_agents.agents) {
        for (const auto& assignment : agent.assignments) {
            index.insert_or_assign(docker::generated_id(agent.id, assignment.service_key),
                                   std::make_pair(&agent, &assignment));
        }
    }
    return index;
}

// The counters, the pool lines and the histogram of a Docker vhost all start from this label set,
// which lets a query join them on agent, vhost and service.
std::string docker_labels(const docker::Agent& agent, const docker::Assignment& assignment, std::string_view id) {
    return labels({{"agent", agent.id}, {"vhost", id}, {"service", assignment.service_key}});
}

// Writes the traffic families of one vhost. The caller chooses label set and naming, so plain and
// Docker vhosts share this code and cannot drift apart in which counters they show.
void vhost_counters(const metrics::VhostMetrics& record, const std::string& set, const Naming& naming,
                    Families& families) {
    const std::array<std::pair<std::string_view, std::uint64_t>, 6> counters = {{
        {"requests_total", load(record.requests)},
        {"completed_total", load(record.completed)},
        {"errors_total", load(record.errors)},
        {"rejected_total", load(record.rejected)},
        {"request_bytes_total", load(record.request_bytes)},
        {"response_bytes_total", load(record.response_bytes)},
    }};
    for (const auto& [suffix, value] : counters) {
        families.add(naming.vhost(suffix), Type::counter, naming.counter_help, set, u(value));
    }
    // A gauge, unlike the six totals above, because unfinished exchanges also go down.
    families.add(naming.vhost("active"), Type::gauge, naming.active_help, set, u(load(record.active)));
    for (std::size_t i = 0; i < 5; ++i) {
        std::string extended = set;
        extend_fixed(extended, "class", kStatusClasses[i]);
        families.add(naming.vhost("responses_total"), Type::counter, naming.responses_help, extended,
                     u(load(record.responses[i])));
    }
}

// Describes redirect hosts, local-response hosts and plain vhosts from the document. Disabled
// entries are included with an enable flag of 0, and only the vhosts at the end also draw on live
// counters.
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
        families.add("zel_gate_not_found_host_enabled", Type::gauge, "Desired local-response/404-host enable flag.",
                     set, Value::flag(host.enabled));
        families.add("zel_gate_not_found_host_domains", Type::gauge,
                     "Configured DNS names for a local-response/404 host.", set, u(host.frontend.hosts.size()));
        // A page without a status of its own is reported as 404.
        families.add("zel_gate_not_found_host_status", Type::gauge, "Configured local-response HTTP status.", set,
                     u(host.page.status.value_or(404)));
    }
    for (const auto& vhost : document.vhosts) {
        const std::string set = labels({{"vhost", vhost.id}});
        families.add("zel_gate_vhost_enabled", Type::gauge, "Desired vhost enable flag.", set,
                     Value::flag(vhost.enabled));
        families.add("zel_gate_vhost_domains", Type::gauge, "Configured DNS names for a vhost.", set,
                     u(vhost.frontend.hosts.size()));
        families.add("zel_gate_vhost_paths", Type::gauge, "Configured path rules for a vhost.", set,
                     u(vhost.routes.size()));
        // When no effective cache settings can be resolved, the three cache gauges of this vhost
        // are left out; the vhost's other series are not affected.
        if (auto cache = vhost.cache.resolve(document.cache)) {
            families.add("zel_gate_vhost_cache_enabled", Type::gauge,
                         "Desired effective cache switch; request privacy rules still apply.", set,
                         Value::flag(cache->enabled));
            families.add("zel_gate_vhost_cache_max_object_bytes", Type::gauge, "Effective maximum cache object size.",
                         set, u(cache->max_object_bytes));
            families.add("zel_gate_vhost_cache_max_ttl_seconds", Type::gauge, "Effective maximum cache TTL.", set,
                         u(cache->max_ttl_seconds));
        }
        // One series per name, each with the value 1, so the labels carry the information: a vhost
        // with three names adds three lines.
        for (const auto& name : vhost.frontend.hosts) {
            families.add("zel_gate_vhost_domain_info", Type::gauge, "Configured name ownership.",
                         labels({{"vhost", vhost.id}, {"domain", name}}), Value::one());
        }
        // The record is looked up by id, and a vhost that has none yet keeps its configuration
        // series without any traffic series.
        const metrics::VhostMetrics* record = vhost_record(snapshot, vhost.id);
        if (record) vhost_counters(*record, set, kPlain, families);
    }
}

// The token a value of a settings enumeration is written as.
template <class E>
std::string_view token(E value) {
    // A value without a known name is written as an empty label, which keeps the label present in
    // the set.
    return json::name_of(value).value_or(std::string_view{});
}

// A member counter and the family it is written to.
struct CounterRow {
    // A pointer to a member lets one loop read a different field for each row. Only 64-bit
    // unsigned fields fit; other values belong in the moving rows or need a line of their own.
    std::uint64_t balance::MemberView::* value;
    std::string_view name;
    Type type;
};

using M = balance::MemberView;

// Five fields feed two rows each: `http_5xx_total`, for instance, is written both under that name
// and as "passive_http_5xx_total", always with the same number. To add a family, add a row and
// raise the array size.
constexpr std::array<CounterRow, 33> kCounterRows = {{
    {&M::active, "active_exchanges", Type::gauge},
    {&M::requests, "requests_total", Type::counter},
    {&M::errors, "errors_total", Type::counter},
    {&M::bytes_in, "bytes_in_total", Type::counter},
    {&M::bytes_out, "bytes_out_total", Type::counter},
    {&M::weight, "weight", Type::gauge},
    {&M::failures, "consecutive_failures", Type::gauge},
    {&M::passive_failures, "passive_failures", Type::gauge},
    {&M::successes, "consecutive_successes", Type::gauge},
    {&M::passive_successes, "passive_successes", Type::gauge},
    {&M::transitions, "health_transitions_total", Type::counter},
    {&M::active_health_failures_total, "active_health_failures_total", Type::counter},
    {&M::passive_health_failures_total, "passive_health_failures_total", Type::counter},
    {&M::http_5xx_total, "http_5xx_total", Type::counter},
    {&M::http_5xx_total, "passive_http_5xx_total", Type::counter},
    {&M::timeouts_total, "timeouts_total", Type::counter},
    {&M::timeouts_total, "passive_timeouts_total", Type::counter},
    {&M::connect_errors_total, "connect_errors_total", Type::counter},
    {&M::connect_errors_total, "passive_connect_errors_total", Type::counter},
    {&M::io_errors_total, "io_errors_total", Type::counter},
    {&M::io_errors_total, "passive_io_errors_total", Type::counter},
    {&M::slow_responses_total, "slow_responses_total", Type::counter},
    {&M::slow_responses_total, "passive_slow_total", Type::counter},
    {&M::capacity_rejections_total, "capacity_rejections_total", Type::counter},
    {&M::queue_timeouts_total, "queue_timeouts_total", Type::counter},
    {&M::dns_errors_total, "dns_errors_total", Type::counter},
    {&M::tls_errors_total, "tls_errors_total", Type::counter},
    {&M::response_header_timeouts_total, "response_header_timeouts_total", Type::counter},
    {&M::read_timeouts_total, "read_timeouts_total", Type::counter},
    {&M::send_timeouts_total, "send_timeouts_total", Type::counter},
    {&M::max_concurrent_requests, "max_concurrent_requests", Type::gauge},
    {&M::queue_timeout_ms, "queue_timeout_milliseconds", Type::gauge},
    {&M::last_status, "last_http_status", Type::gauge},
}};

// Each instantiation is a separate function bound to one field, all with the signature `MovingRow`
// expects. The result is never absent, so a field that is 0 is written as 0.
template <auto Member>
std::optional<double> number(const M& member) {
    return static_cast<double>(member.*Member);
}

// Passes an absent rate on as absent, and the loop in `member` then writes no series for it.
std::optional<double> traffic_rate(const M& member) { return member.traffic_bytes_per_second; }

// A moving member value (absent: no sample) and the gauge it is written to after the division.
struct MovingRow {
    std::optional<double> (*value)(const M&);
    std::string_view name;
    double divisor;
};

// Millisecond fields are divided by 1000 to match the seconds in their names: a latency of 1500 is
// written as 1.5. The traffic rate is already in its final unit and is divided by 1.
constexpr std::array<MovingRow, 7> kMovingRows = {{
    {&number<&M::latency_ms>, "latency_seconds", 1000},
    {&number<&M::ewma_latency_ms>, "ewma_latency_seconds", 1000},
    {&number<&M::last_probe_ms>, "last_probe_timestamp_seconds", 1000},
    {&number<&M::last_failure_at_ms>, "last_failure_timestamp_seconds", 1000},
    {&number<&M::last_ejected_ms>, "last_ejected_timestamp_seconds", 1000},
    {&number<&M::last_recovered_ms>, "last_recovered_timestamp_seconds", 1000},
    {&traffic_rate, "traffic_bytes_per_second", 1},
}};

// Writes the series of one pool member under the pool's labels plus its own. `written` is shared
// by the calls for one pool and collects the backend labels already used.
void member(const std::string& pool_set, const balance::MemberView& view, std::size_t place,
            std::set<std::string, std::less<>>& written, const Naming& naming, Families& families) {
    // Every member series of a pool must be unique: a member repeating an id already written is
    // told apart by its place in the view.
    std::string id = view.id;
    // Two identical label sets in one family would make the document invalid. With members "a",
    // "b" and "a", the places are 0, 1 and 2, and the last is written as "a#2".
    if (written.contains(id)) {
        id += '#';
        id += base::decimal_text(place);
    }
    written.insert(id);
    std::string set = pool_set;
    extend(set, "backend", id);

    // The status goes into a copy, so the other series of this member keep the same labels when
    // its status changes.
    std::string with_status = set;
    extend(with_status, "status", balance::name(view.status));
    families.add(naming.backend("status_info"), Type::gauge, naming.status_info_help, with_status, Value::one());
    // Only the disabled status forces 0 here. A draining member that is still healthy therefore
    // shows 1 in this family and 1 in the draining family.
    families.add(naming.backend("up"), Type::gauge, naming.state_help, set,
                 Value::flag(view.status != balance::MemberStatus::disabled && view.healthy));
    families.add(naming.backend("draining"), Type::gauge, naming.state_help, set,
                 Value::flag(view.status == balance::MemberStatus::draining));
    families.add(naming.backend("backup"), Type::gauge, naming.state_help, set, Value::flag(view.backup));
    for (const auto& row : kCounterRows) {
        families.add(naming.backend(row.name), row.type, naming.observation_help, set, u(view.*row.value));
    }
    for (const auto& row : kMovingRows) {
        if (auto value = row.value(view)) {
            families.add(naming.backend(row.name), Type::gauge, naming.moving_help, set,
                         Value::floating(*value / row.divisor));
        }
    }
    // Without a last result there is no series, instead of one with an empty label.
    if (!view.last_result.empty()) {
        std::string with_result = set;
        extend(with_result, "result", view.last_result);
        families.add(naming.backend("last_probe_result_info"), Type::gauge, naming.probe_help, with_result,
                     Value::one());
    }
}

// The lines of one pool: its policy, its readiness and its members, under `set`.
void pool_lines(const PoolInput& pool, const std::string& set, const Naming& naming, Families& families) {
    const balance::PoolView& view = pool.view;
    // The policy labels are added to a copy and appear on the info series alone. Changing the
    // algorithm thus does not start new series for the readiness or the members.
    std::string info = set;
    extend(info, "algorithm", token(view.algorithm));
    extend(info, "health_mode", token(view.health_mode));
    extend(info, "sticky_mode", token(view.sticky_mode));
    families.add(naming.backend("pool_info"), Type::gauge, naming.pool_info_help, info, Value::one());
    families.add(naming.backend("pool_ready"), Type::gauge, naming.pool_ready_help, set, Value::flag(view.ready));
    // Kept per pool: the same backend id may occur in two pools, because their pool labels already
    // differ.
    std::set<std::string, std::less<>> written;
    std::size_t place = 0;
    // `place` advances for each member, repeated or not, so the suffix reflects the position in
    // the view and not the number of repeats.
    for (const auto& element : view.members) member(set, element, place++, written, naming, families);
}

// Pools of Docker-generated vhosts are described by the Docker families only.
void backends(const Input& input, const DockerIndex& index, Families& families) {
    for (const auto& pool : input.pools) {
        // The pool name doubles as the vhost id. Skipping happens whether or not the Docker
        // section is switched on, so with that section off these pools are not listed at all.
        if (index.contains(pool.name)) continue;
        pool_lines(pool, labels({{"vhost", pool.name}}), kPlain, families);
    }
}

// Covers agents and their assignments from the published configuration, then attaches the traffic
// record and the pool that bear the generated id. Disabled agents and assignments are still
// described.
void docker_families(const Input& input, const config::Snapshot& snapshot, const DockerIndex& index,
                     Families& families) {
    const auto& agents = snapshot.config->docker_agents.agents;
    families.add("zel_gate_docker_agents_configured", Type::gauge,
                 "Configured Docker discovery agents including disabled agents.", "", u(agents.size()));
    // The index has one entry per generated id, so assignments sharing an id are counted once.
    families.add("zel_gate_docker_vhosts_configured", Type::gauge,
                 "Configured Docker vhost assignments including disabled assignments.", "", u(index.size()));
    for (const auto& agent : agents) {
        const std::string agent_set = labels({{"agent", agent.id}});
        families.add("zel_gate_docker_agent_enabled", Type::gauge, "Desired Docker agent enable flag.", agent_set,
                     Value::flag(agent.enabled));
        families.add("zel_gate_docker_agent_assignments", Type::gauge,
                     "Configured Docker vhost assignments for an agent.", agent_set, u(agent.assignments.size()));
        for (const auto& assignment : agent.assignments) {
            // Must be formed exactly as in `docker_index`, since the metrics record and the pool
            // are found by this text.
            const std::string id = docker::generated_id(agent.id, assignment.service_key);
            const std::string set = docker_labels(agent, assignment, id);
            // If the host names cannot be worked out, the assignment is treated as having none:
            // the domain count is 0 and no name series follow, while everything else is still
            // written.
            auto hosts = docker::assignment_hosts(assignment, agent.base_domain);
            const std::vector<std::string> names = hosts ? std::move(*hosts) : std::vector<std::string>{};
            // Both flags must be set, so switching off an agent turns all its assignments to 0
            // without touching their own flags.
            families.add("zel_gate_docker_vhost_enabled", Type::gauge, "Desired Docker vhost assignment enable flag.",
                         set, Value::flag(agent.enabled && assignment.enabled));
            families.add("zel_gate_docker_vhost_domains", Type::gauge,
                         "Configured DNS names for a Docker vhost assignment.", set, u(names.size()));
            for (const auto& name : names) {
                std::string with_domain = set;
                extend(with_domain, "domain", name);
                families.add("zel_gate_docker_vhost_domain_info", Type::gauge,
                             "Configured Docker vhost name ownership.", with_domain, Value::one());
            }
            if (const metrics::VhostMetrics* record = vhost_record(snapshot, id)) {
                vhost_counters(*record, set, kDocker, families);
            }
            // A pool that is not in the input simply adds no backend lines for this assignment.
            const auto pool =
                std::find_if(input.pools.begin(), input.pools.end(), [&](const PoolInput& p) { return p.name == id; });
            if (pool != input.pools.end()) pool_lines(*pool, set, kDocker, families);
        }
    }
}

// Works on two lists: the enable flag comes from the published document, whereas the observations
// follow the streams the process started with. A stream added later thus shows its flag but no
// traffic series.
void streams(const Input& input, const config::Config& document, Families& families) {
    const auto protocol = [](const stream::Host& host) {
        return host.protocol == stream::Protocol::udp ? "udp" : "tcp";
    };
    for (const auto& host : document.streams) {
        families.add("zel_gate_stream_enabled", Type::gauge, "Desired Layer-4 stream enable flag.",
                     labels({{"stream", host.id}, {"protocol", protocol(host)}}), Value::flag(host.enabled));
    }
    if (!input.stream_metrics) return;
    constexpr std::string_view kHelp = "Layer-4 stream observation; reset on process restart.";
    for (const auto& host : input.startup_streams) {
        const auto found = input.stream_metrics->find(host.id);
        // An entry may be missing or hold a null pointer; in both cases this stream is passed
        // over.
        if (found == input.stream_metrics->end() || !found->second) continue;
        // The view is taken once, and the nine rows below are all filled from it.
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
        // The capacity comes from the start-up host, in line with the observations beside it, even
        // if the published document now names another limit.
        families.add("zel_gate_stream_max_connections", Type::gauge, "Configured stream connection/session capacity.",
                     set, u(host.max_connections));
    }
}

void log_sinks(const LogSinks& sinks, Families& families) {
    // The capacity is a constant set here and not read from `sinks`, so it has to be kept equal to
    // the size of the real queue.
    families.add("zel_gate_log_sink_queue_capacity", Type::gauge, "Structured log sink queue capacity.", "", u(512));
    families.add("zel_gate_log_sink_queue_dropped_total", Type::counter,
                 "Structured log entries dropped because the sink queue was full.", "", u(sinks.queue_dropped));
    families.add("zel_gate_log_sink_sent_total", Type::counter, "Structured log entries delivered to configured sinks.",
                 "", u(sinks.sent));
    families.add("zel_gate_log_sink_errors_total", Type::counter, "Structured log sink delivery errors.", "",
                 u(sinks.errors));
}

// Writes the per-domain cache statistics, limited to names that the current document still assigns
// to the same vhost.
void cache_domains(const cache::Dashboard& cache, const config::Config& document, Families& families) {
    families.add("zel_gate_cache_statistics_revision", Type::gauge, "Revision that owns domain statistics.", "",
                 u(cache.statistics_revision));
    for (const cache::DomainView& row : cache.domains) {
        // Vhost and domain must match together: a row for "x.example" under vhost "a" is dropped
        // once that name has moved to vhost "b". This bounds the number of series by the
        // configuration.
        bool configured = false;
        for (const auto& vhost : document.vhosts) {
            if (vhost.id != row.vhost) continue;
            for (const auto& name : vhost.frontend.hosts) configured = configured || name == row.domain;
        }
        if (!configured) continue;
        const std::string set = labels({{"vhost", row.vhost}, {"domain", row.domain}});
        constexpr std::string_view kHelp = "Domain cache observation since current configuration revision.";
        // These are gauges even where they count hits or misses, because the statistics belong to
        // one configuration revision and may fall back when it changes.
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
        // Each reason becomes a label on one shared family; its text is escaped since it is not a
        // literal of this code.
        for (const auto& [reason, tally] : row.reasons) {
            std::string extended = set;
            extend(extended, "reason", reason);
            families.add("zel_gate_cache_domain_decisions", Type::gauge, "Decision reasons since config publication.",
                         extended, u(tally));
        }
    }
}

}  // namespace

// The order of the steps shapes the document: text appended to `out` before `write` stands ahead
// of the sorted families, and the histograms stand behind them. No family name may be produced on
// both sides, or its header would appear twice.
std::string render(const Input& input) {
    // Used when the input has no counters, so the process families are still present. Built once,
    // on the first call, and only read afterwards.
    static const metrics::Metrics kNoCounters;
    const metrics::Metrics& m = input.metrics ? *input.metrics : kNoCounters;
    // Built from the default document on the first call and shared by later ones. The language
    // guarantees that concurrent first calls initialise it only once.
    static const auto kEmptySnapshot = [] {
        auto snapshot = std::make_shared<config::Snapshot>();
        snapshot->config = std::make_shared<const config::Config>(config::Config::default_document());
        return std::shared_ptr<const config::Snapshot>(std::move(snapshot));
    }();
    // Replaces both a null snapshot and one without a document. Holding the pointer keeps alive
    // everything the references below and the Docker index point into.
    const std::shared_ptr<const config::Snapshot> held =
        input.snapshot && input.snapshot->config ? input.snapshot : kEmptySnapshot;
    const config::Snapshot& snapshot = *held;
    const config::Config& document = *snapshot.config;
    // Taken from the published document and not from the start-up section, so a changed switch
    // takes effect with the next snapshot rendered, without a restart.
    const Settings& switches = document.prometheus;

    std::string out;
    out.reserve(8192);
    // A negative revision is written as 0; cast directly, -1 would come out as
    // 18446744073709551615.
    append_process_counters(out, m, input.logs_dropped,
                            static_cast<std::uint64_t>(std::max<std::int64_t>(snapshot.revision, 0)));
    if (input.cache_stats) append_cache_series(out, *input.cache_stats);
    if (switches.include_system && input.diagnostics) append_diagnostics(out, *input.diagnostics);

    Families families;
    add_administration(m, families);
    // This goes straight to `out`, so it lands before the administration families added one line
    // earlier, which wait in the accumulator.
    append_administration_summary(out, m);

    families.add("zel_gate_build_info", Type::gauge, "Build version.", labels({{"version", input.version}}),
                 Value::one());
    // Stays 0 if `now` lies before `started`, so the uptime is never negative.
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
                     Value::flag(input.geoip->loaded));
        families.add("zel_gate_geoip_ipv4_ranges", Type::gauge, "Loaded IPv4 country ranges.", "",
                     u(input.geoip->ipv4_ranges));
        families.add("zel_gate_geoip_ipv6_ranges", Type::gauge, "Loaded IPv6 country ranges.", "",
                     u(input.geoip->ipv6_ranges));
    }
    certificates(input, document, families);
    listeners(input, snapshot, families);

    // Built regardless of the switches, because the plain backends and the plain histogram need it
    // to leave Docker vhosts out.
    const DockerIndex index = docker_index(document);
    if (switches.include_vhosts) vhosts(snapshot, document, families);
    if (switches.include_backends) backends(input, index, families);
    if (switches.include_docker_vhosts) docker_families(input, snapshot, index, families);
    if (switches.include_streams) streams(input, document, families);
    if (switches.include_logging && input.log_sinks) log_sinks(*input.log_sinks, families);
    if (switches.include_cache_domains && input.cache_dashboard) {
        cache_domains(*input.cache_dashboard, document, families);
    }

    // Writes and empties the accumulator. A sample added after this point would not reach the
    // document.
    std::move(families).write(out);

    // The header is written once, even when no vhost has a record. The histograms are kept out of
    // the accumulator because it stores single samples, and a series here is a block whose lines
    // must stay in order.
    if (switches.include_vhosts) {
        append_header(out, "zel_gate_vhost_exchange_duration_seconds", Type::histogram,
                      "Full exchange lifetime including streaming and cancellation.");
        for (const auto& [id, handle] : snapshot.vhost_metrics) {
            const metrics::VhostMetrics* record = metrics::vhost_metrics_of(handle.get());
            // The loop runs over the records, not over the configured vhosts, so the index is what
            // tells the Docker ones apart.
            if (!record || index.contains(id)) continue;
            append_histogram_series(out, "zel_gate_vhost_exchange_duration_seconds", labels({{"vhost", id}}), *record);
        }
    }
    if (switches.include_docker_vhosts) {
        append_header(out, "zel_gate_docker_vhost_exchange_duration_seconds", Type::histogram,
                      "Full Docker-vhost exchange lifetime including streaming and cancellation.");
        for (const auto& [id, handle] : snapshot.vhost_metrics) {
            const metrics::VhostMetrics* record = metrics::vhost_metrics_of(handle.get());
            const auto found = index.find(id);
            // The mirror of the test above: only ids in the index pass, and their agent and
            // assignment supply the labels.
            if (!record || found == index.end()) continue;
            append_histogram_series(out, "zel_gate_docker_vhost_exchange_duration_seconds",
                                    docker_labels(*found->second.first, *found->second.second, id), *record);
        }
    }
    return out;
}

http::Response response(std::string document) {
    http::Response out;
    out.status = 200;
    // Version 0.0.4 names the Prometheus text format the document is written in.
    out.headers.set(http::Token::content_type, "text/plain; version=0.0.4; charset=utf-8");
    // Each scrape must see fresh values, so no cache on the way may keep a copy.
    out.headers.set(http::Token::cache_control, "no-store");
    out.headers.set(http::Token::x_content_type_options, "nosniff");
    out.body = http::Body::from_string(std::move(document));
    return out;
}

}  // namespace prometheus
