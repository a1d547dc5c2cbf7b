// Compilation of a revision: the document-wide rules in their order, then the per-host tables,
// then the snapshot.

#include "config/compile.h"

#include <algorithm>
#include <string>
#include <string_view>
#include <tuple>
#include <unordered_set>
#include <vector>

#include "config/compile_hosts.h"
#include "config/listener_tables.h"
#include "config/log_paths.h"
#include "model/config/host_names.h"
#include "model/config/ids.h"
#include "model/config/listener_plan.h"
#include "model/config/text.h"
#include "model/config/validate_vhost.h"
#include "model/stream/validate.h"
#include "model/vhost/socket_overlap.h"

namespace config {
namespace {

// Several error messages below spell these numbers out as plain text, so a changed limit needs its
// message changed as well. The limits are inclusive: exactly 64 vhosts pass, 65 fail.
constexpr std::size_t kMaxVhosts = 64;
constexpr std::size_t kMaxRedirectHosts = 64;
constexpr std::size_t kMaxNotFoundHosts = 64;
constexpr std::size_t kMaxBackendsTotal = 128;
constexpr std::size_t kMaxLocationsTotal = 256;
constexpr std::size_t kMaxRedirectRulesTotal = 256;
constexpr std::size_t kMaxHostPolicies = 256;
constexpr std::size_t kMaxHostPolicyNames = 16;
constexpr std::size_t kMaxAclProfiles = 64;
constexpr std::size_t kMaxProfileNameBytes = 96;

// Gives addresses a total order over these five fields, so that sorting puts equal ones side by
// side.
auto address_key(const net::SocketAddress& a) {
    return std::tuple(a.ip.family, a.ip.bytes, a.port, a.flow_label, a.scope_id);
}

// A disabled exporter yields no address even when the document still holds one, so it takes no
// part in overlap checks or in the local address list.
std::optional<net::SocketAddress> exporter_address(const Config& config) {
    if (!config.prometheus.enabled) return std::nullopt;
    return config.prometheus.listen;
}

// Checks the sections outside the host lists and fills `effective`, which the caller may use only
// after success. Certificate ids are collected first because the administration section and the
// Docker agents refer to them by id.
base::Status validate_sections(Config& config, const ValidationPolicy& policy, ValidationPolicy& effective) {
    std::vector<std::string> certificate_ids;
    for (const auto& certificate : config.tls.certificates) certificate_ids.push_back(certificate.id);

    ZG_TRY_STATUS(config.administration.validate(certificate_ids));
    ZG_TRY_STATUS(config.logging.validate());
    // The certificate directory is the data directory's "certs".
    ZG_TRY_STATUS(check_log_paths(
        config.logging, policy.certificate_dir ? std::optional(policy.certificate_dir->parent_path()) : std::nullopt));
    if (const auto& listen = config.administration.listen;
        listen && !listen->ip.is_loopback() && !config.administration.tls) {
        return base::fail("a persisted remote administration listener requires administration TLS");
    }
    // The document's administration address replaces the caller's in a copy, leaving `policy` with
    // the old one. This has to precede the listener check, which must compare against the address
    // this revision will use.
    effective = policy.clone();
    if (config.administration.listen) effective.admin_listen = *config.administration.listen;
    ZG_TRY_STATUS(config.listeners.validate(effective.admin_listen));
    ZG_TRY_STATUS(config.docker_agents.validate(config.listeners));
    for (const auto& agent : config.docker_agents.agents) {
        if (agent.certificate_id &&
            std::find(certificate_ids.begin(), certificate_ids.end(), *agent.certificate_id) == certificate_ids.end()) {
            return base::fail("Docker agent {} references unknown certificate id {}", agent.id, *agent.certificate_id);
        }
    }
    ZG_TRY_STATUS(config.prometheus.validate());
    ZG_TRY_STATUS(config.cache.validate());
    ZG_TRY_STATUS(config.transform.validate());
    ZG_TRY_STATUS(config.pages.validate());
    ZG_TRY_STATUS(config.compression.validate());
    return config.server_header.validate();
}

// The hosts of one kind: at most `max` of them (else `too_many`), each valid by `validate` (its
// error under "<kind> <id>"), no id used twice.
template <class Host, class Validate>
base::Status validate_each_host(std::vector<Host>& hosts, std::size_t max, std::string_view too_many,
                                std::string_view kind, Validate validate) {
    // Counted before the loop, so an oversized list is refused without validating its hosts.
    if (hosts.size() > max) return base::fail(std::string(too_many));
    std::unordered_set<std::string> ids;
    for (Host& host : hosts) {
        if (auto valid = validate(host); !valid) {
            return base::fail(std::move(valid.error()).context(fmt::format("{} {}", kind, host.id)));
        }
        // Follows validate, which gets the host by non-const reference, so ids are compared in the
        // form validation leaves them.
        if (!ids.insert(host.id).second) return base::fail("duplicate {} id", kind);
    }
    return {};
}

// Each call starts with an empty id set, so uniqueness holds within a kind: a vhost and a redirect
// host may share an id here.
base::Status validate_hosts(Config& config) {
    ZG_TRY_STATUS(validate_each_host(config.vhosts, kMaxVhosts, "too many vhosts (max 64)", "vhost",
                                     [](::vhost::Vhost& vhost) { return validate_vhost(vhost); }));
    ZG_TRY_STATUS(validate_each_host(config.redirects, kMaxRedirectHosts, "too many redirect hosts (max 64)",
                                     "redirect", [](::redirect::Host& host) { return host.validate(); }));
    return validate_each_host(config.not_found_hosts, kMaxNotFoundHosts, "too many 404 hosts (max 64)", "404 host",
                              [](::not_found::Host& host) { return host.validate(); });
}

// Limits the sums that the limits on host counts leave open: 64 vhosts are allowed, but with 3
// backends each they make 192 and are refused here.
base::Status check_totals(const Config& config) {
    std::size_t backends = 0;
    std::size_t locations = 0;
    for (const auto& vhost : config.vhosts) {
        backends += vhost.backends.size();
        locations += vhost.routes.size();
    }
    if (backends > kMaxBackendsTotal) return base::fail("too many backends across all pools (max 128)");
    if (locations > kMaxLocationsTotal) return base::fail("too many paths across all vhosts (max 256)");
    std::size_t rules = 0;
    for (const auto& host : config.redirects) rules += host.rules.size();
    if (rules > kMaxRedirectRulesTotal) return base::fail("too many rules across all redirect hosts (max 256)");
    // Measures the document as serialized from its present state, after host validation, not the
    // text it was read from.
    if (config.serialize().size() > kMaxDocumentBytes) return base::fail("configuration too large");
    return {};
}

// Collects the addresses that count as this server's own while backends are compiled. Sockets of
// the active revision and those already bound are included beside the new plan, so an address the
// new revision drops stays listed while the old one may still hold it. Without an active revision,
// its sockets and exporter are simply left out.
std::vector<net::SocketAddress> gather_local_addresses(const Config& config, const std::vector<vhost::Listener>& plan,
                                                       const ValidationPolicy& policy,
                                                       const ValidationPolicy& effective,
                                                       const StartupAddresses& startup, const Snapshot* active,
                                                       std::span<const vhost::Listener> bound) {
    std::vector<net::SocketAddress> out;
    for (const auto& socket : plan) out.push_back(socket.address);
    if (active) {
        for (const auto& socket : active->frontend_sockets) out.push_back(socket.address);
    }
    for (const auto& binding : bound) out.push_back(binding.address);
    out.push_back(startup.http);
    if (startup.https) out.push_back(*startup.https);
    out.push_back(policy.proxy_listen);
    out.push_back(policy.admin_listen);
    out.push_back(effective.admin_listen);
    if (policy.tls_listen) out.push_back(*policy.tls_listen);
    if (auto exporter = exporter_address(config)) out.push_back(*exporter);
    if (active) {
        if (auto exporter = exporter_address(*active->config)) out.push_back(*exporter);
    }
    // std::unique removes only neighbours that are equal, so the sort must come first.
    std::stable_sort(out.begin(), out.end(),
                     [](const auto& a, const auto& b) { return address_key(a) < address_key(b); });
    out.erase(std::unique(out.begin(), out.end()), out.end());
    return out;
}

// Fills out.host_policies with one entry per hostname pattern. An error may leave some entries
// behind, which is harmless because the caller then drops the whole snapshot.
base::Status compile_host_policies(Config& config, Snapshot& out) {
    if (config.host_policies.size() > kMaxHostPolicies) return base::fail("too many host ACL policies");
    for (auto& policy : config.host_policies) {
        if (policy.hosts.empty() || policy.hosts.size() > kMaxHostPolicyNames) {
            return base::fail("host policy requires 1..16 hostnames");
        }
        // Compiled once and shared by the policy's hostnames, so a policy with 16 names still
        // holds one compiled ACL.
        auto acl = std::make_shared<const acl::CompiledAcl>(ZG_TRY(policy.acl.compile()));
        for (auto& host : policy.hosts) {
            // The normalized pattern is written back to the document and used as the key, so
            // spellings that normalize alike collide, whether in one policy or in two.
            host = ZG_TRY(normalize_host_pattern(host));
            if (!out.host_policies.emplace(host, acl).second) return base::fail("duplicate host ACL policy");
        }
    }
    return {};
}

// Builds the lookup by profile id that the Docker check and host compilation use. It also rewrites
// the names in `config`, so the stored revision carries the trimmed ones.
base::Result<std::map<std::string, CompiledProfile, std::less<>>> compile_profiles(Config& config) {
    if (config.acl_profiles.size() > kMaxAclProfiles) return base::fail("at most 64 ACL profiles");
    std::map<std::string, CompiledProfile, std::less<>> profiles;
    for (auto& profile : config.acl_profiles) {
        if (!valid_id(profile.id)) return base::fail("invalid ACL profile id");
        const std::string_view trimmed = trim_unicode_whitespace(profile.name);
        // Emptiness is judged after trimming but length before it: 90 letters followed by 10
        // spaces are 100 bytes and are refused, although 90 would remain.
        if (trimmed.empty() || profile.name.size() > kMaxProfileNameBytes || has_control_character(profile.name)) {
            return base::fail("ACL profile name must be 1..96 bytes without controls");
        }
        // The temporary string matters: `trimmed` is a view of profile.name, the very text being
        // replaced.
        profile.name = std::string(trimmed);
        ZG_TRY_STATUS(profile.country_access.validate());
        // The ACL stays null for a profile that sets only country access, so whoever uses a
        // profile must allow for that.
        CompiledProfile compiled{.acl = nullptr, .country_access = profile.country_access};
        if (profile.acl) compiled.acl = std::make_shared<const acl::CompiledAcl>(ZG_TRY(profile.acl->compile()));
        if (!profiles.emplace(profile.id, std::move(compiled)).second) return base::fail("duplicate ACL profile id");
    }
    return profiles;
}

// Needs the finished profile map, so it cannot run with the other Docker checks in
// validate_sections. An agent or assignment that names no profile passes.
base::Status check_docker_profiles(const Config& config,
                                   const std::map<std::string, CompiledProfile, std::less<>>& profiles) {
    for (const auto& agent : config.docker_agents.agents) {
        if (agent.acl_profile_id && !profiles.contains(*agent.acl_profile_id)) {
            return base::fail("Docker agent {} references unknown default ACL profile {}", agent.id,
                              *agent.acl_profile_id);
        }
        for (const auto& assignment : agent.assignments) {
            if (assignment.acl_profile_id && !profiles.contains(*assignment.acl_profile_id)) {
                return base::fail("Docker assignment {} on agent {} references unknown ACL profile {}",
                                  assignment.service_key, agent.id, *assignment.acl_profile_id);
            }
        }
    }
    return {};
}

}  // namespace

// Builds a complete snapshot or returns the first error. `config` is taken by value because the
// steps normalize it in place before it is stored. `active` is only read and may be null, so a
// failed compilation leaves the running revision as it was.
base::Result<std::shared_ptr<const Snapshot>> compile_with_active(
    Config config, std::int64_t revision, const ValidationPolicy& policy, const StartupAddresses& startup,
    const Snapshot* active, std::span<const vhost::Listener> bound, const CompileServices& services) {
    // Checked up front because the services are used through plain dereferences later, when part
    // of the work would already be done.
    if (!services.upstream || !services.pools || !services.metrics || !services.tls) {
        return base::fail("configuration compiler is missing a service");
    }
    auto snapshot = std::make_shared<Snapshot>();
    Snapshot& out = *snapshot;

    ValidationPolicy effective;
    ZG_TRY_STATUS(validate_sections(config, policy, effective));
    out.forwarding = ZG_TRY(config.forwarding.compile());
    ZG_TRY_STATUS(validate_hosts(config));

    // Runs after validate_hosts, so certificates are loaded for hosts that have already passed
    // their checks.
    const TlsLoad tls = ZG_TRY(services.tls->load(config.tls, config.vhosts, config.redirects, config.not_found_hosts,
                                                  policy.certificate_dir));
    if (tls.state) {
        out.tls_http1 = ZG_TRY(services.tls->server_config(*tls.state, tls.policy, false));
        out.tls = *tls.state;
    }

    ZG_TRY_STATUS(check_totals(config));
    // The stream, exporter, local address and HTTP/3 steps all read this plan, so it must be ready
    // before them.
    out.frontend_sockets = ZG_TRY(listener_plan(config, effective));
    const std::optional<net::SocketAddress> exporter = exporter_address(config);
    ZG_TRY_STATUS(stream::validate(config.streams, out.frontend_sockets, effective.admin_listen, exporter));
    // An exporter on a socket that a proxy or the administration listener also claims is refused
    // now, rather than when the sockets are opened.
    if (exporter) {
        const bool overlaps =
            vhost::socket_overlap(*exporter, effective.admin_listen) ||
            std::any_of(out.frontend_sockets.begin(), out.frontend_sockets.end(), [&](const vhost::Listener& socket) {
                return vhost::socket_overlap(*exporter, socket.address);
            });
        if (overlaps) return base::fail("metrics: exporter address overlaps a proxy/administration listener");
    }
    const std::vector<net::SocketAddress> local_addresses =
        gather_local_addresses(config, out.frontend_sockets, policy, effective, startup, active, bound);

    out.headers = ZG_TRY(config.headers.compile());
    ZG_TRY_STATUS(compile_host_policies(config, out));
    const auto profiles = ZG_TRY(compile_profiles(config));
    ZG_TRY_STATUS(check_docker_profiles(config, profiles));

    // Gathers the results of the earlier steps for host compilation. It takes `effective` rather
    // than `policy`, so hosts are judged against the administration address of this revision.
    const HostCompileContext context{
        .effective_policy = effective,
        .local_addresses = local_addresses,
        .global_tls_policy = tls.policy,
        .tls_state = tls.state,
        .profiles = profiles,
        .active = active,
        .services = services,
    };
    ZG_TRY_STATUS(compile_hosts(config, context, out));

    // The QUIC TLS configuration only exists for a revision that serves HTTP/3; a global policy
    // without TLS 1.3 is then refused by the check below with its own message.
    const bool serves_http3 = std::any_of(out.frontend_sockets.begin(), out.frontend_sockets.end(),
                                          [](const vhost::Listener& socket) { return socket.http3.has_value(); });
    if (serves_http3 && tls.state && tls.policy.allows_http3()) {
        out.http3_tls = ZG_TRY(services.tls->http3_crypto(*tls.state, tls.policy));
    }
    // Certificates are tested before the policy, so when both are unfit the error names the
    // certificates. Past this block, a revision with an HTTP/3 listener has its http3_tls set.
    if (serves_http3) {
        if (!tls.state) return base::fail("HTTP/3 requires available TLS certificates");
        if (!tls.policy.allows_http3()) {
            return base::fail("HTTP/3 listeners require TLS 1.3 and a TLS 1.3 cipher suite in the global TLS policy");
        }
    }

    // Works on the snapshot itself, so the frontend sockets and the compiled hosts must already be
    // in it.
    build_listener_tables(out, bound);
    // Comes last because `config` is empty of use once moved; the steps above still read it. The
    // next revision finds it as active->config, where the exporter address is looked up.
    out.config = std::make_shared<const Config>(std::move(config));
    out.revision = revision;
    // Handed out as const, so holders can share the snapshot without one changing it under
    // another.
    return std::shared_ptr<const Snapshot>(std::move(snapshot));
}

}  // namespace config
