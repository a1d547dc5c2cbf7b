/*
 * Tests how observed Docker services become generated vhosts: the ids, the port chosen for a
 * target address, and the configuration that results. Fixture holds a document with one agent and
 * the observations by agent id; a test changes them in place, and run() passes a clone of the
 * document with the observations to effective_config. url() folds the result into one string, so a
 * table can expect a URL, "none" or an error alike. generate is called directly to see which
 * agents it skips.
 */
#include <gtest/gtest.h>

#include <string>

#include "docker/generate.h"
#include "json/value.h"
#include "json/write.h"

namespace docker {
namespace {

TEST(GeneratedId, SlugAndDigestOfTheWholeAgentId) {
    struct Case {
        std::string agent;
        std::string key;
        std::string expected;
    };
    // The two ids differ only in their 31st character, while the slug is cut to 24, so the digest
    // has to be taken over the uncut id to tell them apart.
    const std::string long_a = std::string(30, 'x') + "A";
    const std::string long_b = std::string(30, 'x') + "B";
    // ".." leaves nothing usable for a slug, and "agent" stands in.
    const Case cases[] = {
        {"edge-1", "web", "docker-edge-1-5823d1782067"},
        {long_a, "web", "docker-" + std::string(24, 'x') + "-e593a9e1652f"},
        {long_b, "web", "docker-" + std::string(24, 'x') + "-19c2b57dacd6"},
        {"..", "k", "docker-agent-3af4c4f2ff6b"},
    };
    for (const auto& c : cases) EXPECT_EQ(generated_id(c.agent, c.key), c.expected) << c.agent;
}

Service with_bindings(std::vector<Binding> bindings) {
    Service service;
    service.key = "web";
    service.bindings = std::move(bindings);
    return service;
}

// Dereferences without a check, so text must be a valid address.
net::IpAddress ip(std::string_view text) { return *net::parse_ip_address(text); }

TEST(PortForIp, ExactBindingWinsOverAnEarlierWildcard) {
    struct Case {
        const char* name;
        std::vector<Binding> bindings;
        std::string target;
        std::optional<std::uint16_t> expected;
    };
    const Case cases[] = {
        {"exact after wildcard", {{"0.0.0.0", 8080}, {"192.168.1.10", 9090}}, "192.168.1.10", 9090},
        {"other address takes the wildcard", {{"0.0.0.0", 8080}, {"192.168.1.10", 9090}}, "192.168.1.11", 8080},
        {"empty serves IPv4", {{"", 7000}}, "10.0.0.1", 7000},
        {"empty serves IPv6", {{"", 7000}}, "fd00::1", 7000},
        {":: serves only IPv6", {{"::", 7000}}, "10.0.0.1", std::nullopt},
        {":: serves IPv6", {{"::", 7000}}, "fd00::1", 7000},
        {"0.0.0.0 never serves IPv6", {{"0.0.0.0", 7000}}, "fd00::1", std::nullopt},
        {"mapped form is not IPv4", {{"::ffff:10.0.0.1", 7000}}, "10.0.0.1", std::nullopt},
        {"blanks around a wildcard", {{" 0.0.0.0 ", 7000}}, "10.0.0.1", 7000},
        {"no match", {{"10.0.0.2", 7000}}, "10.0.0.1", std::nullopt},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(port_for_ip(with_bindings(c.bindings), ip(c.target)), c.expected) << c.name;
    }
}

// One agent with one assignment publishing "web", observed with `inventory`.
struct Fixture {
    config::Config document;
    Observations observations;

    // Starts from a state that generates exactly one vhost, so a setup has to state only what
    // differs.
    Fixture() {
        Agent agent;
        agent.id = "edge";
        agent.name = "Edge";
        agent.base_domain = "docker.example.com";
        agent.listener_ids = {"public"};
        Assignment assignment;
        assignment.service_key = "web";
        assignment.hostname = "app";
        agent.assignments = {assignment};
        document.docker_agents.agents = {agent};
        observe(inventory_with({{"0.0.0.0", 8080}}, "192.168.1.10"));
    }
    // Looked up by position on each call: after an insert at the front, this is the inserted agent
    // and not "edge".
    Agent& agent() { return document.docker_agents.agents[0]; }
    Assignment& assignment() { return agent().assignments[0]; }

    // Fills just what these tests need. The service has no technical name, which
    // validate_inventory would refuse; generation takes an observation as it is.
    static Inventory inventory_with(std::vector<Binding> bindings, std::string public_ip,
                                    std::vector<HostAddress> addresses = {}) {
        Inventory inventory;
        inventory.public_ip = std::move(public_ip);
        inventory.addresses = std::move(addresses);
        Service service;
        service.key = "web";
        service.bindings = std::move(bindings);
        inventory.services = {service};
        return inventory;
    }
    void observe(Inventory inventory, std::string id = "edge") {
        // Replaces an earlier observation of the same agent, such as the one made by the
        // constructor.
        observations.insert_or_assign(id, Observation::success(id, 1, std::move(inventory)));
    }
    // Works on a clone, so a test can change the document and run again without earlier generated
    // vhosts in it.
    base::Result<config::Config> run() const { return effective_config(document.clone(), observations); }
    // The url of the only generated vhost, or the error.
    std::string url() const {
        auto out = run();
        if (!out) return "error: " + out.error().joined();
        if (out->vhosts.empty()) return "none";
        return out->vhosts.at(0).backends.at(0).url;
    }
};

TEST(EffectiveConfig, TargetSelection) {
    struct Case {
        const char* name;
        std::function<void(Fixture&)> setup;
        std::string expected;
    };
    // The assignment's target goes before the agent's default, and a specific binding before the
    // public IP. A configured target may be loopback, while a reported public IP that is
    // link-local or from a documentation range makes the whole run fail rather than generate
    // nothing.
    const Case cases[] = {
        {"wildcard binding with the public IP", [](Fixture&) {}, "http://192.168.1.10:8080"},
        {"a specific binding comes first",
         [](Fixture& f) {
             f.observe(Fixture::inventory_with({{"0.0.0.0", 8080}, {"10.1.1.1", 9000}}, "192.168.1.10"));
         },
         "http://10.1.1.1:9000"},
        {"loopback and multicast bindings are not specific",
         [](Fixture& f) { f.observe(Fixture::inventory_with({{"239.0.0.1", 1}, {"0.0.0.0", 8080}}, "192.168.1.10")); },
         "http://192.168.1.10:8080"},
        {"first host address with a port",
         [](Fixture& f) {
             // The binding serves only IPv6, so the first address finds no port and the second is
             // taken; an IPv6 address needs brackets in a URL.
             f.observe(Fixture::inventory_with(
                 {{"::", 8080}}, "", {HostAddress{"10.0.0.9", "s", "", ""}, HostAddress{"fd00::9", "s", "", ""}}));
         },
         "http://[fd00::9]:8080"},
        {"assignment target without a port skips, with no fall-back",
         [](Fixture& f) {
             // This binding would be selectable by itself; a fixed target that has no port must
             // not fall back to it.
             f.observe(Fixture::inventory_with({{"10.0.0.5", 8080}}, "192.168.1.10"));
             f.assignment().target_ip = ip("10.0.0.6");
         },
         "none"},
        {"agent default target", [](Fixture& f) { f.agent().default_target_ip = ip("127.0.0.1"); },
         "http://127.0.0.1:8080"},
        {"assignment target over the agent's",
         [](Fixture& f) {
             // The wildcard gives 8080 for both targets, so the result shows which of them was
             // used.
             f.agent().default_target_ip = ip("127.0.0.1");
             f.assignment().target_ip = ip("10.0.0.7");
         },
         "http://10.0.0.7:8080"},
        {"https scheme", [](Fixture& f) { f.assignment().scheme = BackendScheme::https; }, "https://192.168.1.10:8080"},
        {"nothing selectable", [](Fixture& f) { f.observe(Fixture::inventory_with({{"0.0.0.0", 8080}}, "")); }, "none"},
        {"documentation public IP fails the whole operation",
         [](Fixture& f) { f.observe(Fixture::inventory_with({{"0.0.0.0", 8081}}, "203.0.113.7")); },
         "error: Docker target IP is not usable as a backend: documentation address is not a backend"},
        {"link-local public IP fails too",
         [](Fixture& f) { f.observe(Fixture::inventory_with({{"0.0.0.0", 8081}}, "169.254.9.9")); },
         "error: Docker target IP is not usable as a backend: link-local and metadata targets are blocked"},
        {"failed observation generates nothing",
         [](Fixture& f) { f.observations["edge"] = Observation::failure("edge", 1, "down"); }, "none"},
        {"disabled agent", [](Fixture& f) { f.agent().enabled = false; }, "none"},
        {"disabled assignment", [](Fixture& f) { f.assignment().enabled = false; }, "none"},
        {"service missing from the inventory", [](Fixture& f) { f.assignment().service_key = "db"; }, "none"},
        {"invalid alias fails with the host-name error", [](Fixture& f) { f.assignment().aliases = {"  "}; },
         "error: Docker hostname cannot be empty"},
    };
    for (const auto& c : cases) {
        Fixture f;
        c.setup(f);
        EXPECT_EQ(f.url(), c.expected) << c.name;
    }
}

TEST(EffectiveConfig, TheGeneratedRecord) {
    Fixture f;
    vhost::Vhost own;
    own.id = "own";
    own.frontend.hosts = {"own.example.com"};
    own.frontend.listener_ids = {"public"};
    f.document.vhosts.push_back(own);
    f.agent().acl_profile_id = "office";
    f.agent().certificate_id = "wild";
    // A bare name gets the agent's base domain; a name with dots stands as it is, in lower case
    // and without the final dot.
    f.assignment().aliases = {"www", "Other.Example.org."};
    f.observe(Fixture::inventory_with({{"fd00::5", 8443}}, ""));
    auto out = f.run();
    ASSERT_TRUE(out) << out.error().joined();
    ASSERT_EQ(out->vhosts.size(), 2u);
    EXPECT_EQ(out->vhosts[0].id, "own") << "generated vhosts follow the configured ones";
    const vhost::Vhost& v = out->vhosts[1];
    EXPECT_EQ(v.id, generated_id("edge", "web"));
    EXPECT_EQ(v.frontend.hosts,
              (std::vector<std::string>{"app.docker.example.com", "www.docker.example.com", "other.example.org"}));
    EXPECT_EQ(v.frontend.listener_ids, std::vector<std::string>{"public"});
    EXPECT_EQ(v.certificate_id, "wild");
    EXPECT_EQ(v.acl_profile_id, "office") << "inherited from the agent";
    EXPECT_FALSE(v.force_ssl) << "absent force_ssl";
    ASSERT_EQ(v.backends.size(), 1u);
    EXPECT_EQ(v.backends[0].id, "docker");
    EXPECT_EQ(v.backends[0].url, "http://[fd00::5]:8443");
    // The list admits exactly the chosen target: /128 is one single IPv6 address.
    EXPECT_EQ(v.backends[0].address_allowlist, std::vector<std::string>{"fd00::5/128"});
    EXPECT_TRUE(v.backends[0].allow_private);
    EXPECT_EQ(v.proxy_timeouts, f.assignment().proxy_timeouts);
    EXPECT_EQ(v.load_balancing.health_check, f.assignment().health_check);

    // With the agent's profile gone, the assignment's own must be the source; once that is cleared
    // too, no profile is left.
    f.assignment().acl_profile_id = "own-profile";
    f.agent().acl_profile_id.reset();
    f.assignment().force_ssl = true;
    out = f.run();
    ASSERT_TRUE(out);
    EXPECT_EQ(out->vhosts[1].acl_profile_id, "own-profile");
    EXPECT_TRUE(out->vhosts[1].force_ssl);
    f.assignment().acl_profile_id.reset();
    out = f.run();
    ASSERT_TRUE(out);
    EXPECT_FALSE(out->vhosts[1].acl_profile_id.has_value());
}

TEST(EffectiveConfig, NoObservationsLeaveTheDocumentAlone) {
    Fixture f;
    f.observations.clear();
    auto out = f.run();
    ASSERT_TRUE(out);
    EXPECT_EQ(json::to_compact(*out), json::to_compact(f.document));
}

TEST(Generate, AnAgentWithARefusedTargetIsSkippedAndTheOthersKept) {
    Fixture f;
    Agent bad = f.agent();
    bad.id = "bad";
    bad.assignments[0].hostname = "other";
    // Put first, so "edge" is kept only if the work goes on after the refusal.
    f.document.docker_agents.agents.insert(f.document.docker_agents.agents.begin(), bad);
    f.observe(Fixture::inventory_with({{"0.0.0.0", 8080}}, "169.254.1.1"), "bad");
    auto generated = generate(f.document, f.observations);
    ASSERT_TRUE(generated) << generated.error().joined();
    // A refused target, which makes effective_config fail, is here recorded in skipped; the agent
    // gets no entry at all, not an empty one.
    ASSERT_EQ(generated->agents.size(), 1u);
    EXPECT_EQ(generated->agents[0].agent_id, "edge");
    ASSERT_EQ(generated->agents[0].vhosts.size(), 1u);
    EXPECT_EQ(generated->skipped,
              (std::vector<Skipped>{{"bad",
                                     "Docker target IP is not usable as a backend: link-local and metadata "
                                     "targets are blocked"}}));

    // Index 1 is "edge" since the insert. An empty alias is an error in the configuration itself,
    // not in what an agent reported, so it ends the whole call.
    f.document.docker_agents.agents[1].assignments[0].aliases = {""};
    generated = generate(f.document, f.observations);
    ASSERT_FALSE(generated) << "a fault of the configured assignment still fails";
    EXPECT_EQ(generated.error().joined(), "Docker hostname cannot be empty");
}

}  // namespace
}  // namespace docker
