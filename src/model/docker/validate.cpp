// The checks of the `docker_agents` section, in the order their messages are reported, with the
// canonical forms they write back.

#include <algorithm>
#include <set>
#include <unordered_set>

#include "base/ascii.h"
#include "model/config/host_names.h"
#include "model/config/ids.h"
#include "model/config/ip_policy.h"
#include "model/config/text.h"
#include "model/docker/settings.h"
#include "url/url.h"

namespace docker {
namespace {

constexpr std::size_t kMaxAgents = 16;
// Counted over all agents together, whereas the alias and listener limits below apply to one
// assignment and one agent.
constexpr std::size_t kMaxAssignments = 128;
constexpr std::size_t kMaxListenerRefs = 16;
constexpr std::size_t kMaxAliases = 32;
constexpr std::size_t kMaxNameBytes = 96;
constexpr std::size_t kMaxServiceKeyBytes = 256;
constexpr std::size_t kMinTokenBytes = 24;
constexpr std::size_t kMaxTokenBytes = 512;
constexpr std::uint64_t kMinPollSeconds = 5;
constexpr std::uint64_t kMaxPollSeconds = 3600;
constexpr std::string_view kFingerprintMessage = "Docker agent TLS fingerprint must be a SHA-256 hex value";

bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r'; }

// Trimmed of Unicode white space, without any trailing ".", ASCII lower case.
std::string label_form(std::string_view name) {
    // White space goes first, so that dots in front of it are reached: "App.. " becomes "App..",
    // then "App", then "app". A name made of dots alone ends up empty, which assignment_hosts
    // refuses.
    std::string_view trimmed = config::trim_unicode_whitespace(name);
    while (trimmed.ends_with('.')) trimmed.remove_suffix(1);
    return base::to_lower_ascii(trimmed);
}

// The policy's status is true when the address is accepted. A refusal keeps the policy's own error
// and gains two contexts; the caller's one tells an agent's default address from an assignment's.
base::Status validate_target_ip(const net::IpAddress& address, std::string_view context) {
    auto refused = config::ip_policy(address, true);
    if (!refused) {
        return base::fail(std::move(refused.error())
                              .context("Docker target IP is not usable as a backend")
                              .context(std::string(context)));
    }
    return {};
}

// Accepts a scheme and host with no path beyond a bare "/", so "/v1" is refused. `parsed` is
// written only after the last check has passed; validate_agent then reads its scheme for the
// fingerprint rule.
base::Status validate_endpoint(const Agent& agent, url::Url& parsed) {
    auto endpoint = url::parse(agent.endpoint);
    if (!endpoint) return base::fail(std::move(endpoint.error()).context("invalid Docker agent endpoint"));
    if (endpoint->scheme != "http" && endpoint->scheme != "https") {
        return base::fail("Docker agent endpoint must use http or https");
    }
    if (!endpoint->username.empty() || !endpoint->password.empty()) {
        return base::fail("Docker agent endpoint credentials are forbidden; use the token field");
    }
    if (endpoint->query || endpoint->fragment) {
        return base::fail("Docker agent endpoint must not contain query/fragment");
    }
    if (!endpoint->path.empty() && endpoint->path != "/") {
        return base::fail("Docker agent endpoint must not contain a path");
    }
    if (!endpoint->host || endpoint->host->empty()) return base::fail("Docker agent endpoint host is missing");
    parsed = std::move(*endpoint);
    return {};
}

base::Status validate_listener_refs(const Agent& agent, const settings::Listeners& listeners) {
    if (agent.listener_ids.size() > kMaxListenerRefs) {
        return base::fail("Docker agent allows at most 16 listener references");
    }
    if (agent.listener_ids.empty()) return base::fail("Docker agent requires at least one listener");
    std::unordered_set<std::string_view> seen;
    for (const auto& id : agent.listener_ids) {
        if (!seen.insert(id).second) return base::fail("duplicate Docker agent listener reference");
        // A disabled listener counts as known here. validate_force_ssl does skip disabled ones, so
        // a reference can pass this check and still not help an assignment that forces SSL.
        const bool known = std::any_of(listeners.endpoints.begin(), listeners.endpoints.end(),
                                       [&](const settings::NamedListener& l) { return l.id == id; });
        if (!known) return base::fail("Docker agent references unknown listener {}", id);
    }
    return {};
}

// Whether the agent's enabled listeners offer a plain HTTP binding and a TLS port that a Force SSL
// redirect can point at.
base::Status validate_force_ssl(const Assignment& assignment, const Agent& agent,
                                const settings::Listeners& listeners) {
    bool plain_http = false;
    // A set, so one port bound on several addresses or by several listeners counts once in the
    // size test below.
    std::set<std::uint16_t> tls_ports;
    for (const auto& listener : listeners.endpoints) {
        if (!listener.enabled) continue;
        if (std::find(agent.listener_ids.begin(), agent.listener_ids.end(), listener.id) == agent.listener_ids.end()) {
            continue;
        }
        for (const auto& binding : listener.bindings()) {
            if (binding.tls) {
                tls_ports.insert(binding.address.port);
            } else {
                plain_http = true;
            }
        }
    }
    const std::string& key = assignment.service_key;
    if (!plain_http) {
        return base::fail("Docker assignment {} Force SSL requires at least one selected plain HTTP listener", key);
    }
    if (tls_ports.empty()) {
        return base::fail("Docker assignment {} Force SSL requires at least one selected TLS listener", key);
    }
    // Ports 443 and 8443 together pass because 443 is among them, and 8443 alone passes as the
    // sole choice. Ports 8443 and 9443 fail, since nothing says which of them the redirect should
    // use.
    if (!tls_ports.contains(443) && tls_ports.size() != 1) {
        return base::fail(
            "Docker assignment {} Force SSL cannot choose an HTTPS target: select one TLS port or include port 443",
            key);
    }
    return {};
}

// An unset value passes; a set one must be at least 1, so 0 cannot be used to mean "no timeout".
base::Status check_timeout(const std::optional<std::uint64_t>& value, std::string_view label, std::uint64_t max) {
    if (value && (*value < 1 || *value > max)) return base::fail("{} must be 1..={} seconds", label, max);
    return {};
}

base::Status validate_timeouts(const vhost::ProxyTimeouts& timeouts) {
    ZG_TRY_STATUS(check_timeout(timeouts.connect_timeout_seconds, "proxy connect timeout", 300));
    ZG_TRY_STATUS(check_timeout(timeouts.response_header_timeout_seconds, "proxy response-header timeout", 86400));
    ZG_TRY_STATUS(check_timeout(timeouts.read_timeout_seconds, "proxy read timeout", 86400));
    return check_timeout(timeouts.send_timeout_seconds, "proxy send timeout", 86400);
}

// Borrows the load-balancing validator by placing the two health records in otherwise default
// settings. It works on copies, so nothing it might change reaches the assignment and only the
// status comes back.
base::Status validate_health(const Assignment& assignment) {
    balance::Settings settings;
    settings.health_check = assignment.health_check;
    settings.passive_health = assignment.passive_health;
    return settings.validate(&config::request_host);
}

// Settings::validate makes one instance and hands it through all agents, so a clash of host names
// is found between agents too, not just within one.
struct SectionState {
    std::unordered_set<std::string> hosts;  // every expanded host of every assignment
};

// Checks one assignment, then rewrites its names. agent.base_domain must already be normalised,
// because short names are expanded with it, and `earlier` must hold the assignments before this
// one in the same agent. The enabled flag is not consulted: a disabled assignment is checked in
// full and still reserves its host names.
base::Status validate_assignment(Assignment& assignment, const Agent& agent, const settings::Listeners& listeners,
                                 std::span<const Assignment> earlier, SectionState& state) {
    const std::string& key = assignment.service_key;
    if (key.empty() || key.size() > kMaxServiceKeyBytes || config::has_control_character(key)) {
        return base::fail("invalid Docker service key");
    }
    // Keys are compared byte for byte, case included, and only within this agent; another agent
    // may use the same key.
    if (std::any_of(earlier.begin(), earlier.end(), [&](const Assignment& a) { return a.service_key == key; })) {
        return base::fail("duplicate Docker service assignment");
    }
    if (assignment.aliases.size() > kMaxAliases) return base::fail("Docker assignment allows at most 32 aliases");
    if (assignment.target_ip) {
        ZG_TRY_STATUS(validate_target_ip(*assignment.target_ip, "invalid Docker assignment target IP"));
    }
    if (assignment.acl_profile_id && !config::valid_id(*assignment.acl_profile_id)) {
        return base::fail("invalid Docker assignment ACL profile id");
    }
    // No choice counts as false here, so the listener requirements apply only to an explicit true.
    if (assignment.force_ssl.value_or(false)) ZG_TRY_STATUS(validate_force_ssl(assignment, agent, listeners));
    if (assignment.acl) {
        auto compiled = assignment.acl->compile();
        if (!compiled) return base::fail(std::move(compiled.error()).context("invalid Docker assignment ACL"));
    }
    if (auto timeouts = validate_timeouts(assignment.proxy_timeouts); !timeouts) {
        return base::fail(std::move(timeouts.error()).context("invalid Docker assignment proxy timeouts"));
    }
    if (auto health = validate_health(assignment); !health) {
        return base::fail(std::move(health.error()).context("invalid Docker assignment health check"));
    }
    // Expanded before the names are rewritten below. The hostname is added first, so hosts.front()
    // is its full form.
    const auto hosts = ZG_TRY(assignment_hosts(assignment, agent.base_domain));

    // Canonical forms: a full name as expanded, a bare label stays a label.
    if (assignment.hostname.find('.') != std::string::npos) {
        assignment.hostname = hosts.front();
    } else {
        assignment.hostname = base::to_lower_ascii(config::trim_unicode_whitespace(assignment.hostname));
    }
    // A short alias is stored short: with the base domain docker.example.com, "Web." is kept as
    // "web", while the name reserved below is web.docker.example.com.
    for (auto& alias : assignment.aliases) alias = label_form(alias);

    // assignment_hosts has already refused repeats within this assignment, so a failed insert
    // means that another assignment, perhaps of another agent, holds the name.
    for (const auto& host : hosts) {
        if (!state.hosts.insert(host).second) {
            return base::fail("Docker hostname/alias is assigned more than once: {}", host);
        }
    }
    return {};
}

// Two steps depend on earlier ones: the assignments need the normalised base domain, and the
// fingerprint rule needs the parsed endpoint. Canonical values are written back as the checks go,
// so a failure can leave the agent partly rewritten.
base::Status validate_agent(Agent& agent, const settings::Listeners& listeners, std::span<const Agent> earlier,
                            SectionState& state) {
    // Looking only at earlier agents is enough: as each agent is checked in turn, each pair is
    // compared once, and the later of two equal ids is reported.
    const bool repeated = std::any_of(earlier.begin(), earlier.end(), [&](const Agent& a) { return a.id == agent.id; });
    if (!config::valid_id(agent.id) || repeated) return base::fail("invalid/duplicate Docker agent id");
    // Emptiness is judged on the trimmed name but length on the name as given. The name is not
    // rewritten, so blanks around it are kept and count towards the 96 bytes.
    if (config::trim_unicode_whitespace(agent.name).empty() || agent.name.size() > kMaxNameBytes ||
        config::has_control_character(agent.name)) {
        return base::fail("Docker agent name must contain 1..96 bytes without controls");
    }
    auto domain = config::normalize_host(agent.base_domain);
    if (!domain) return base::fail(std::move(domain.error()).context("invalid Docker agent base domain"));
    agent.base_domain = std::move(*domain);
    if (agent.base_domain.find('.') == std::string::npos) {
        return base::fail("Docker agent base domain must be a DNS suffix such as docker.example.com");
    }
    if (agent.poll_interval_seconds < kMinPollSeconds || agent.poll_interval_seconds > kMaxPollSeconds) {
        return base::fail("Docker agent poll interval must be 5..=3600 seconds");
    }
    // The length is counted in bytes, so a character outside ASCII counts more than once.
    if (agent.token.size() < kMinTokenBytes || agent.token.size() > kMaxTokenBytes ||
        config::has_control_character(agent.token)) {
        return base::fail("Docker agent token must contain 24..512 non-control characters");
    }
    url::Url endpoint;
    ZG_TRY_STATUS(validate_endpoint(agent, endpoint));
    if (agent.tls_fingerprint_sha256) {
        // A plain http endpoint presents no certificate that a fingerprint could be compared with.
        if (endpoint.scheme != "https") return base::fail("Docker agent TLS fingerprint requires an https endpoint");
        agent.tls_fingerprint_sha256 = ZG_TRY(normalize_fingerprint(*agent.tls_fingerprint_sha256));
    }
    if (agent.default_target_ip) {
        ZG_TRY_STATUS(validate_target_ip(*agent.default_target_ip, "invalid Docker agent default target IP"));
    }
    if (agent.acl_profile_id && !config::valid_id(*agent.acl_profile_id)) {
        return base::fail("invalid Docker agent ACL profile id");
    }
    ZG_TRY_STATUS(validate_listener_refs(agent, listeners));
    // The span covers the assignments before index i and is empty for the first one. Those entries
    // already have their names rewritten, but their service keys, which are what gets compared,
    // are unchanged.
    for (std::size_t i = 0; i < agent.assignments.size(); ++i) {
        ZG_TRY_STATUS(validate_assignment(agent.assignments[i], agent, listeners,
                                          std::span<const Assignment>(agent.assignments.data(), i), state));
    }
    return {};
}

}  // namespace

base::Result<std::string> normalize_fingerprint(std::string_view text) {
    std::string out;
    out.reserve(64);
    for (char c : text) {
        if (is_blank(c) || c == ':') continue;
        out += base::ascii_lower(c);
    }
    // Separators are gone by now, so 32 pairs of digits joined by 31 colons, 95 characters in all,
    // shrink to 64 and pass. Any other character was kept and fails this test.
    const bool hex =
        std::all_of(out.begin(), out.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
    if (out.size() != 64 || !hex) return base::fail(std::string(kFingerprintMessage));
    return out;
}

base::Result<std::vector<std::string>> assignment_hosts(const Assignment& assignment, std::string_view base_domain) {
    std::vector<std::string> hosts;
    // Expands one name and appends it. Repeats are looked for in the normalised form, so "web" and
    // "web.docker.example.com" clash when the base domain is docker.example.com.
    auto add = [&](std::string_view raw) -> base::Status {
        std::string name = label_form(raw);
        if (name.empty()) return base::fail("Docker hostname cannot be empty");
        if (name.find('.') == std::string::npos) name = name + "." + std::string(base_domain);
        auto normalised = config::normalize_host(name);
        if (!normalised) return base::fail(std::move(normalised.error()).context("invalid Docker hostname"));
        if (std::find(hosts.begin(), hosts.end(), *normalised) != hosts.end()) {
            return base::fail("duplicate Docker hostname/alias {}", *normalised);
        }
        hosts.push_back(std::move(*normalised));
        return {};
    };
    // The hostname has to go in first, because validate_assignment takes the front element as its
    // full form.
    ZG_TRY_STATUS(add(assignment.hostname));
    for (const auto& alias : assignment.aliases) ZG_TRY_STATUS(add(alias));
    return hosts;
}

base::Status Settings::validate(const settings::Listeners& listeners) {
    if (agents.size() > kMaxAgents) return base::fail("at most 16 Docker agents");
    SectionState state;
    std::size_t total_assignments = 0;
    for (std::size_t i = 0; i < agents.size(); ++i) {
        total_assignments += agents[i].assignments.size();
        ZG_TRY_STATUS(validate_agent(agents[i], listeners, std::span<const Agent>(agents.data(), i), state));
    }
    // Tested after the loop, so a fault in any single agent is reported ahead of this limit.
    if (total_assignments > kMaxAssignments) return base::fail("at most 128 Docker assignments");
    return {};
}

}  // namespace docker
