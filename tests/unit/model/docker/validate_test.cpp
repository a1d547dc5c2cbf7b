/*
 * Pins the rules the Docker section must meet beyond its JSON shape: limits, exact messages,
 * canonical spellings, and consistency with the configured listeners. Most tests take an agent
 * known to pass, change one thing and compare the message, where an empty message means
 * acceptance. Validation also rewrites the section in place, so the canonical-form test inspects
 * the object afterwards. The last two tests call the fingerprint and host-expansion functions
 * directly, without a section around them.
 */
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "model/docker/settings.h"
#include "support/numbered.h"

namespace {

using docker::Agent;
using docker::Assignment;

// 24 bytes is the shortest token accepted, so shortening this makes every agent built from it
// fail.
const std::string kToken(24, 't');

// The parse result is dereferenced without a check, so callers must pass a well-formed address
// with a port.
settings::NamedListener listener(std::string id, std::string address, bool tls, bool enabled = true) {
    settings::NamedListener out;
    out.id = std::move(id);
    out.enabled = enabled;
    out.binding.address = *net::parse_socket_address(address);
    out.binding.tls = tls;
    return out;
}

// The mix serves the Force SSL cases: one plain port, TLS on 443, two further TLS ports that can
// compete with each other, and a plain listener that is disabled. Validation looks listeners up by
// these ids.
settings::Listeners listeners() {
    settings::Listeners out;
    out.endpoints = {
        listener("http", "0.0.0.0:80", false),         listener("https", "0.0.0.0:443", true),
        listener("tls8443", "0.0.0.0:8443", true),     listener("tls9443", "0.0.0.0:9443", true),
        listener("off", "0.0.0.0:8080", false, false),
    };
    return out;
}

// Leaves everything else at its default, including force_ssl, which stays unset and so asks
// nothing of the listeners.
Assignment assignment(std::string key, std::string hostname) {
    Assignment out;
    out.service_key = std::move(key);
    out.hostname = std::move(hostname);
    return out;
}

// The baseline that must pass unchanged; a rule added to validation may need a new value here. The
// base domain reappears in expected messages, where the label app becomes app.apps.example.com.
Agent valid_agent(std::string id = "local") {
    Agent agent;
    agent.id = std::move(id);
    agent.name = "Local";
    agent.endpoint = "https://agent.test:7000";
    agent.token = kToken;
    agent.base_domain = "apps.example.com";
    agent.listener_ids = {"http"};
    return agent;
}

docker::Settings section(Agent agent) { return docker::Settings{{std::move(agent)}}; }

// Takes the section by value, so rewriting done by validation stays in this copy. The joined text
// includes the inner cause after the outer one, as in "invalid Docker agent base domain: hostname
// length must be 1..253".
std::string message_of(docker::Settings settings) {
    auto status = settings.validate(listeners());
    return status ? std::string() : status.error().joined();
}

// One row of a table: change edits a passing agent, and message is the full expected text, or
// empty when the edit must still be accepted.
struct Case {
    const char* name;
    std::function<void(Agent&)> change;
    std::string message;
};

TEST(DockerValidation, AgentLimitsAndMessages) {
    // 32 pairs of hex digits in mixed case, 64 digits once the colons are dropped.
    const std::string fp =
        "ab:CD:ef:01:23:45:67:89:ab:cd:ef:01:23:45:67:89:ab:cd:ef:01:23:45:67:89:ab:cd:ef:01:23:45:67:89";
    // Limits are tested on both sides of each edge. Names and tokens are measured in bytes: 22
    // letters plus a two-byte character make 24 bytes and pass, though that is 23 characters,
    // while 21 letters plus the same character make 23 bytes and fail. U+0085 is refused as a
    // control although its encoding takes two bytes. A listener reference must exist but may be
    // disabled, and the count of references is checked before the names are looked up.
    const std::vector<Case> cases = {
        {"valid", [](Agent&) {}, ""},
        {"id with a dot", [](Agent& a) { a.id = "a.b"; }, "invalid/duplicate Docker agent id"},
        {"id of 65 bytes", [](Agent& a) { a.id = std::string(65, 'a'); }, "invalid/duplicate Docker agent id"},
        {"name of 96 bytes", [](Agent& a) { a.name = std::string(96, 'n'); }, ""},
        {"name of 97 bytes", [](Agent& a) { a.name = std::string(97, 'n'); },
         "Docker agent name must contain 1..96 bytes without controls"},
        {"name of spaces", [](Agent& a) { a.name = "   "; },
         "Docker agent name must contain 1..96 bytes without controls"},
        {"name with a tab", [](Agent& a) { a.name = "a\tb"; },
         "Docker agent name must contain 1..96 bytes without controls"},
        {"name with U+0085", [](Agent& a) { a.name = "a\xc2\x85"; },
         "Docker agent name must contain 1..96 bytes without controls"},
        {"base domain single label", [](Agent& a) { a.base_domain = "local"; },
         "Docker agent base domain must be a DNS suffix such as docker.example.com"},
        {"base domain with a leading hyphen", [](Agent& a) { a.base_domain = "-bad.example.com"; },
         "invalid Docker agent base domain: invalid hostname: use an ASCII hostname without a port or wildcard"},
        {"base domain empty", [](Agent& a) { a.base_domain = ""; },
         "invalid Docker agent base domain: hostname length must be 1..253"},
        {"poll 5", [](Agent& a) { a.poll_interval_seconds = 5; }, ""},
        {"poll 3600", [](Agent& a) { a.poll_interval_seconds = 3600; }, ""},
        {"poll 4", [](Agent& a) { a.poll_interval_seconds = 4; },
         "Docker agent poll interval must be 5..=3600 seconds"},
        {"poll 3601", [](Agent& a) { a.poll_interval_seconds = 3601; },
         "Docker agent poll interval must be 5..=3600 seconds"},
        {"token of 23 bytes", [](Agent& a) { a.token = std::string(23, 't'); },
         "Docker agent token must contain 24..512 non-control characters"},
        {"token of 512 bytes", [](Agent& a) { a.token = std::string(512, 't'); }, ""},
        {"token of 513 bytes", [](Agent& a) { a.token = std::string(513, 't'); },
         "Docker agent token must contain 24..512 non-control characters"},
        {"token of 22 letters and one two-byte character",
         [](Agent& a) { a.token = std::string(22, 'x') + "\xc3\xa9"; }, ""},
        {"token of 21 letters and one two-byte character",
         [](Agent& a) { a.token = std::string(21, 'x') + "\xc3\xa9"; },
         "Docker agent token must contain 24..512 non-control characters"},
        {"token with a control", [](Agent& a) { a.token = kToken + "\n"; },
         "Docker agent token must contain 24..512 non-control characters"},
        {"endpoint in capitals with a port and a slash", [](Agent& a) { a.endpoint = "HTTPS://Agent.Test:7000/"; }, ""},
        {"endpoint relative", [](Agent& a) { a.endpoint = "agent.test"; },
         "invalid Docker agent endpoint: relative URL without a base"},
        {"endpoint scheme", [](Agent& a) { a.endpoint = "ftp://agent.test"; },
         "Docker agent endpoint must use http or https"},
        {"endpoint with user", [](Agent& a) { a.endpoint = "https://user@agent.test"; },
         "Docker agent endpoint credentials are forbidden; use the token field"},
        {"endpoint with empty query", [](Agent& a) { a.endpoint = "https://agent.test/?"; },
         "Docker agent endpoint must not contain query/fragment"},
        {"endpoint with empty fragment", [](Agent& a) { a.endpoint = "https://agent.test#"; },
         "Docker agent endpoint must not contain query/fragment"},
        {"endpoint with a path", [](Agent& a) { a.endpoint = "https://agent.test/v1"; },
         "Docker agent endpoint must not contain a path"},
        {"fingerprint with http",
         [](Agent& a) {
             // Both the endpoint and the fingerprint are wrong for this agent. The expected
             // message shows that the https requirement is checked before the fingerprint's
             // format.
             a.endpoint = "http://agent.test";
             a.tls_fingerprint_sha256 = "nonsense";
         },
         "Docker agent TLS fingerprint requires an https endpoint"},
        {"fingerprint empty", [](Agent& a) { a.tls_fingerprint_sha256 = ""; },
         "Docker agent TLS fingerprint must be a SHA-256 hex value"},
        {"fingerprint with colons", [fp](Agent& a) { a.tls_fingerprint_sha256 = fp; }, ""},
        {"fingerprint with dashes",
         [fp](Agent& a) {
             // Dashes are not among the separators that get dropped, so the same digits that pass
             // with colons fail here.
             std::string dashed = fp;
             for (char& c : dashed)
                 if (c == ':') c = '-';
             a.tls_fingerprint_sha256 = dashed;
         },
         "Docker agent TLS fingerprint must be a SHA-256 hex value"},
        {"default target loopback", [](Agent& a) { a.default_target_ip = *net::parse_ip_address("127.0.0.1"); }, ""},
        {"default target private", [](Agent& a) { a.default_target_ip = *net::parse_ip_address("10.1.2.3"); }, ""},
        {"default target unspecified", [](Agent& a) { a.default_target_ip = *net::parse_ip_address("0.0.0.0"); },
         "invalid Docker agent default target IP: Docker target IP is not usable as a backend: "
         "unspecified/reserved/multicast target blocked"},
        {"default target multicast v6", [](Agent& a) { a.default_target_ip = *net::parse_ip_address("ff02::1"); },
         "invalid Docker agent default target IP: Docker target IP is not usable as a backend: "
         "unspecified/multicast target blocked"},
        {"ACL profile id", [](Agent& a) { a.acl_profile_id = "bad id"; }, "invalid Docker agent ACL profile id"},
        {"no listeners", [](Agent& a) { a.listener_ids.clear(); }, "Docker agent requires at least one listener"},
        {"17 listeners", [](Agent& a) { a.listener_ids = support::numbered("l", 17); },
         "Docker agent allows at most 16 listener references"},
        {"listener twice", [](Agent& a) { a.listener_ids = {"http", "http"}; },
         "duplicate Docker agent listener reference"},
        {"unknown listener", [](Agent& a) { a.listener_ids = {"http", "nope"}; },
         "Docker agent references unknown listener nope"},
        {"disabled listener", [](Agent& a) { a.listener_ids = {"off"}; }, ""},
    };
    // A fresh agent for each row keeps one change from reaching the next.
    for (const auto& c : cases) {
        Agent agent = valid_agent();
        c.change(agent);
        EXPECT_EQ(message_of(section(agent)), c.message) << c.name;
    }
}

TEST(DockerValidation, AssignmentLimitsAndMessages) {
    // The changes work on the agent because assignments are validated as part of it; the hostname
    // expands below the baseline's base domain. Service keys may be up to 256 bytes, must not be
    // empty or hold controls, and must differ within the agent.
    const std::vector<Case> cases = {
        {"valid", [](Agent& a) { a.assignments = {assignment("web", "app")}; }, ""},
        {"empty service key", [](Agent& a) { a.assignments = {assignment("", "app")}; }, "invalid Docker service key"},
        {"service key of 256 bytes", [](Agent& a) { a.assignments = {assignment(std::string(256, 'k'), "app")}; }, ""},
        {"service key of 257 bytes", [](Agent& a) { a.assignments = {assignment(std::string(257, 'k'), "app")}; },
         "invalid Docker service key"},
        {"service key with a control", [](Agent& a) { a.assignments = {assignment("a\x7f", "app")}; },
         "invalid Docker service key"},
        {"service key twice", [](Agent& a) { a.assignments = {assignment("web", "a"), assignment("web", "b")}; },
         "duplicate Docker service assignment"},
        {"32 aliases",
         [](Agent& a) {
             a.assignments = {assignment("web", "app")};
             a.assignments[0].aliases = support::numbered("alias", 32);
         },
         ""},
        {"33 aliases",
         [](Agent& a) {
             a.assignments = {assignment("web", "app")};
             a.assignments[0].aliases = support::numbered("alias", 33);
         },
         "Docker assignment allows at most 32 aliases"},
        {"target documentation address",
         [](Agent& a) {
             a.assignments = {assignment("web", "app")};
             // This address lies in a block reserved for documentation. It parses, so the refusal
             // comes from the check on usable backends.
             a.assignments[0].target_ip = *net::parse_ip_address("192.0.2.7");
         },
         "invalid Docker assignment target IP: Docker target IP is not usable as a backend: "
         "documentation address is not a backend"},
        {"assignment ACL profile id",
         [](Agent& a) {
             a.assignments = {assignment("web", "app")};
             a.assignments[0].acl_profile_id = std::string(65, 'p');
         },
         "invalid Docker assignment ACL profile id"},
        {"invalid ACL",
         [](Agent& a) {
             a.assignments = {assignment("web", "app")};
             // The rule's text is not a network, and the error from the ACL check is appended to
             // the outer message. The loop below allows for that.
             a.assignments[0].acl = acl::Acl{.default_action = acl::Action::deny, .rules = {{"not a network"}}};
         },
         "invalid Docker assignment ACL"},
        {"connect timeout 300",
         [](Agent& a) {
             a.assignments = {assignment("web", "app")};
             a.assignments[0].proxy_timeouts.connect_timeout_seconds = 300;
         },
         ""},
        {"connect timeout 301",
         [](Agent& a) {
             a.assignments = {assignment("web", "app")};
             a.assignments[0].proxy_timeouts.connect_timeout_seconds = 301;
         },
         "invalid Docker assignment proxy timeouts: proxy connect timeout must be 1..=300 seconds"},
        {"send timeout 0",
         [](Agent& a) {
             a.assignments = {assignment("web", "app")};
             a.assignments[0].proxy_timeouts.send_timeout_seconds = 0;
         },
         "invalid Docker assignment proxy timeouts: proxy send timeout must be 1..=86400 seconds"},
        {"unset timeouts",
         [](Agent& a) {
             a.assignments = {assignment("web", "app")};
             // Unset timeouts are exempt from the range checks, whereas the zero in the case above
             // is a set value and fails.
             a.assignments[0].proxy_timeouts =
                 vhost::ProxyTimeouts{std::nullopt, std::nullopt, std::nullopt, std::nullopt};
         },
         ""},
        {"health check",
         [](Agent& a) {
             a.assignments = {assignment("web", "app")};
             // The range is the health check's own; the assignment adds just the prefix in front
             // of it.
             a.assignments[0].health_check.interval_ms = 1;
         },
         "invalid Docker assignment health check: health interval_ms must be 250..300000"},
        {"alias of spaces",
         [](Agent& a) {
             a.assignments = {assignment("web", "app")};
             // Surrounding spaces are trimmed before the emptiness check, so three spaces count as
             // no name.
             a.assignments[0].aliases = {"   "};
         },
         "Docker hostname cannot be empty"},
        {"invalid hostname", [](Agent& a) { a.assignments = {assignment("web", "bad_name")}; },
         "invalid Docker hostname: invalid hostname: use an ASCII hostname without a port or wildcard"},
        {"aliases differing in case",
         [](Agent& a) {
             a.assignments = {assignment("web", "app")};
             // Both aliases are lowercased and expanded to blog.apps.example.com before
             // comparison. A repeat inside one assignment has its own message, different from a
             // clash between assignments.
             a.assignments[0].aliases = {"Blog", "blog"};
         },
         "duplicate Docker hostname/alias blog.apps.example.com"},
        {"host reused by another assignment",
         [](Agent& a) {
             a.assignments = {assignment("web", "app"), assignment("api", "x")};
             // The first assignment's bare app expands to this very name, so the clash appears
             // once both are in full form.
             a.assignments[1].aliases = {"app.apps.example.com"};
         },
         "Docker hostname/alias is assigned more than once: app.apps.example.com"},
    };
    for (const auto& c : cases) {
        Agent agent = valid_agent();
        c.change(agent);
        const std::string message = message_of(section(agent));
        // This one row is matched by its beginning, leaving the ACL parser's wording open. The
        // string acts as a switch and must equal the table entry exactly; if just one of them is
        // edited, the row falls through to the exact comparison and fails.
        if (c.message == "invalid Docker assignment ACL") {
            EXPECT_TRUE(message.starts_with(c.message + ": ")) << c.name << ": " << message;
        } else {
            EXPECT_EQ(message, c.message) << c.name;
        }
    }
}

// Forcing SSL needs an enabled plain listener to redirect from and an unambiguous TLS port to
// redirect to. These cases vary the agent's listeners while the assignment stays the same.
TEST(DockerValidation, ForceSsl) {
    struct ForceCase {
        std::vector<std::string> listener_ids;
        std::optional<bool> force_ssl;
        std::string message;
    };
    // The service key is part of the message, so this prefix must match the key web used in the
    // loop.
    const std::string key = "Docker assignment web ";
    // With 443 among the selected ports, a second TLS port does no harm. Without it, 8443 alone is
    // accepted, but 8443 and 9443 together leave no single target and are refused. The disabled
    // listener off does not count as plain HTTP. When the flag is false or unset, a selection of
    // TLS alone is fine, since nothing has to be redirected.
    const std::vector<ForceCase> cases = {
        {{"http", "https", "tls8443"}, true, ""},
        {{"http", "tls8443", "tls9443"},
         true,
         key + "Force SSL cannot choose an HTTPS target: select one TLS port or include port 443"},
        {{"http", "tls8443"}, true, ""},
        {{"https", "tls8443"}, true, key + "Force SSL requires at least one selected plain HTTP listener"},
        {{"http"}, true, key + "Force SSL requires at least one selected TLS listener"},
        {{"off", "https"}, true, key + "Force SSL requires at least one selected plain HTTP listener"},
        {{"https"}, false, ""},
        {{"https"}, std::nullopt, ""},
    };
    for (const auto& c : cases) {
        Agent agent = valid_agent();
        agent.listener_ids = c.listener_ids;
        agent.assignments = {assignment("web", "app")};
        agent.assignments[0].force_ssl = c.force_ssl;
        EXPECT_EQ(message_of(section(agent)), c.message) << c.listener_ids.size();
    }
}

// One listener can bring several ports. The TLS listener here has 8443 as its main address and
// 9443 as an additional one, so the choice of target is as ambiguous as with two separate
// listeners.
TEST(DockerValidation, AdditionalAddressesCountAsBindings) {
    auto section_listeners = listeners();
    section_listeners.endpoints[0].additional_addresses = {*net::parse_socket_address("127.0.0.1:8081")};
    settings::NamedListener mixed = listener("mixed", "0.0.0.0:8443", true);
    mixed.additional_addresses = {*net::parse_socket_address("127.0.0.1:9443")};
    section_listeners.endpoints.push_back(mixed);
    Agent agent = valid_agent();
    // The https listener on 443 exists in the set but is left out of this selection, so it cannot
    // settle the choice.
    agent.listener_ids = {"http", "mixed"};
    agent.assignments = {assignment("web", "app")};
    agent.assignments[0].force_ssl = true;
    docker::Settings settings = section(agent);
    auto status = settings.validate(section_listeners);
    // Has to stop the test on success, because the next line reads the error.
    ASSERT_FALSE(status);
    EXPECT_EQ(status.error().message(),
              "Docker assignment web Force SSL cannot choose an HTTPS target: select one TLS port or include port 443");
}

TEST(DockerValidation, SectionLimits) {
    docker::Settings empty;
    // With no agents there is nothing to look up, so an empty listener set is acceptable too.
    EXPECT_TRUE(empty.validate(settings::Listeners{}));

    docker::Settings seventeen;
    for (int i = 0; i < 17; ++i) seventeen.agents.push_back(Agent{});  // all invalid, but counted first
    EXPECT_EQ(message_of(seventeen), "at most 16 Docker agents");

    docker::Settings twins{{valid_agent("a"), valid_agent("a")}};
    EXPECT_EQ(message_of(twins), "invalid/duplicate Docker agent id");
    // Ids are compared by exact case, so a and A are two agents.
    docker::Settings cased{{valid_agent("a"), valid_agent("A")}};
    EXPECT_EQ(message_of(cased), "");

    // Service keys may repeat across agents.
    docker::Settings shared{{valid_agent("a"), valid_agent("b")}};
    // The hostnames must differ: both agents share a base domain, and host names, unlike service
    // keys, are unique across the whole section.
    shared.agents[0].assignments = {assignment("web", "one")};
    shared.agents[1].assignments = {assignment("web", "two")};
    EXPECT_EQ(message_of(shared), "");

    // Builds a section with the given number of assignments, at most 40 to an agent: 129 gives 40,
    // 40, 40 and 9 over four agents, well under the limit of 16. Service keys restart at svc0 for
    // each agent, while host numbers follow the running total and so remain unique. That leaves
    // the total as the one limit under test.
    auto spread = [](std::size_t total) {
        docker::Settings out;
        std::size_t made = 0;
        for (int agent = 0; made < total; ++agent) {
            out.agents.push_back(valid_agent("agent" + std::to_string(agent)));
            for (int i = 0; i < 40 && made < total; ++i, ++made) {
                out.agents.back().assignments.push_back(
                    assignment("svc" + std::to_string(i), "host" + std::to_string(made)));
            }
        }
        return out;
    };
    // The limit applies to the section as a whole: no agent here has more than 40.
    EXPECT_EQ(message_of(spread(128)), "");
    EXPECT_EQ(message_of(spread(129)), "at most 128 Docker assignments");
}

TEST(DockerValidation, CanonicalForms) {
    Agent agent = valid_agent();
    // Capitals and the final dot must both disappear from the stored form.
    agent.base_domain = "Apps.Example.COM.";
    // Spaces, a line break, a tab and colons all separate digits here, and the stored form is 64
    // lowercase digits with none of them.
    agent.tls_fingerprint_sha256 =
        "AB CD EF 01 23 45 67 89 AB CD EF 01 23 45 67 89\nAB:CD:EF:01:23:45:67:89\tAB CD EF 01 23 45 67 89";
    // Three kinds of hostname: a bare label, a label with a trailing dot, and a full name outside
    // the base domain. The first is stored as app, the second expanded and without its dot, the
    // third as it was.
    agent.assignments = {assignment("web", " App "), assignment("api", "Api."), assignment("blog", "blog.other.test")};
    // Aliases are trimmed, lowercased and stripped of trailing dots, even two in a row, but a bare
    // one is not expanded in storage.
    agent.assignments[0].aliases = {" WWW.. ", "Full.Name.Test."};
    docker::Settings settings = section(agent);
    // Called directly and not through message_of, which would discard the rewritten copy.
    ASSERT_TRUE(settings.validate(listeners()));
    const Agent& out = settings.agents[0];
    EXPECT_EQ(out.base_domain, "apps.example.com");
    EXPECT_EQ(out.tls_fingerprint_sha256, "abcdef0123456789abcdef0123456789abcdef0123456789abcdef0123456789");
    EXPECT_EQ(out.assignments[0].hostname, "app");  // a bare label stays a label
    EXPECT_EQ(out.assignments[0].aliases, (std::vector<std::string>{"www", "full.name.test"}));
    EXPECT_EQ(out.assignments[1].hostname, "api.apps.example.com");  // a trailing dot counts as a dot
    EXPECT_EQ(out.assignments[2].hostname, "blog.other.test");
}

TEST(DockerValidation, BareLabelCollidesWithExpandedAlias) {
    docker::Settings settings{{valid_agent("a"), valid_agent("b")}};
    // Stored as the bare label app, yet compared as app.apps.example.com. The clash is found
    // across agents, so uniqueness covers the expanded names of the whole section.
    settings.agents[0].assignments = {assignment("web", "app")};
    settings.agents[1].assignments = {assignment("other", "x")};
    settings.agents[1].assignments[0].aliases = {"app.apps.example.com"};
    EXPECT_EQ(message_of(settings), "Docker hostname/alias is assigned more than once: app.apps.example.com");
}

TEST(DockerFingerprint, CanonicalForm) {
    const std::string hex = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";
    // Hides the table type of the same name declared above for the length of this test.
    struct Case {
        std::string input;
        std::string output;  // "" when refused
    };
    std::string upper = hex;
    // The cast matters because toupper is undefined for negative char values other than EOF.
    for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    std::string colons;
    // Puts a colon before each pair but the first, giving 01:23:45 and so on: 64 digits and 31
    // colons.
    for (std::size_t i = 0; i < upper.size(); i += 2) colons += (i ? ":" : "") + upper.substr(i, 2);
    // Leading whitespace and a trailing colon are dropped, but a vertical tab is not in the
    // accepted set. 63 or 65 digits fail, as does a text of the right length with g as its last
    // character.
    const std::vector<Case> cases = {
        {hex, hex},      {upper, hex}, {colons, hex},    {" \t\r\n\f" + hex + ":", hex}, {hex.substr(1), ""},
        {hex + "0", ""}, {"", ""},     {"\v" + hex, ""}, {hex.substr(0, 63) + "g", ""},
    };
    for (const auto& c : cases) {
        auto result = docker::normalize_fingerprint(c.input);
        // An empty expected output selects the refusal branch. The assertions in both branches
        // must stop the test, since the lines after them read the error or the value.
        if (c.output.empty()) {
            ASSERT_FALSE(result) << c.input;
            EXPECT_EQ(result.error().message(), "Docker agent TLS fingerprint must be a SHA-256 hex value");
        } else {
            ASSERT_TRUE(result) << c.input;
            EXPECT_EQ(*result, c.output);
        }
    }
}

// Hosts come back with the hostname first and the aliases after it in their given order. No
// validation has run, so the function trims, lowercases and drops trailing dots itself.
TEST(DockerAssignmentHosts, ExpandsLabelsBelowTheBaseDomain) {
    Assignment a = assignment("web", "App.");
    // An inner dot marks a full name: Other.Test and x.y. stay outside the base domain, whereas
    // www and App. are single labels and get it appended.
    a.aliases = {"www", "Other.Test", " x.y. "};
    auto hosts = docker::assignment_hosts(a, "apps.example.com");
    ASSERT_TRUE(hosts);
    EXPECT_EQ(*hosts, (std::vector<std::string>{"app.apps.example.com", "www.apps.example.com", "other.test", "x.y"}));
}

}  // namespace
