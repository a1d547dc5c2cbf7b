/*
 * Pins the JSON form of the Docker section, from the section through its agents down to their
 * assignments. Small helpers build an expected struct and the matching text at the same depth, so
 * a test spells out just the part it is about. Reading checks shape and type and fills omitted
 * keys with defaults; ranges such as the poll interval are left to validation, which is not called
 * here. Two keys have a second name that is understood on input but not written.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "json/value.h"
#include "json/write.h"
#include "model/docker/settings.h"
#include "support/json_flavours.h"

namespace {

using docker::Agent;
using docker::Assignment;
using docker::Settings;
using json_flavours::expect_reads;
using json_flavours::expect_refused;
using json_flavours::expect_round_trip;

// Unknown-key messages quote the whole list in this order. The second name target_ip_override
// stands beside the key it doubles, so these 14 keys describe 13 fields.
const std::string kAgentKeys =
    "`id`, `name`, `enabled`, `endpoint`, `token`, `tls_fingerprint_sha256`, `base_domain`, "
    "`poll_interval_seconds`, `certificate_id`, `acl_profile_id`, `default_target_ip`, `target_ip_override`, "
    "`listener_ids`, `assignments`";
// Here subdomain is the second name, for hostname: 17 keys, 16 fields.
const std::string kAssignmentKeys =
    "`service_key`, `hostname`, `subdomain`, `aliases`, `target_ip`, `enabled`, `scheme`, `preserve_host`, "
    "`force_ssl`, `websockets`, `cache_enabled`, `transform_enabled`, `acl_profile_id`, `acl`, `proxy_timeouts`, "
    "`health_check`, `passive_health`";

// The outer braces build the section and the inner ones its agent list, giving a section with
// exactly one agent.
Settings with_agent(Agent agent) { return Settings{{std::move(agent)}}; }

Settings with_assignment(Assignment assignment) {
    Agent agent;
    agent.assignments = {std::move(assignment)};
    return with_agent(std::move(agent));
}

// Text twin of with_agent: whatever is passed becomes agents[0], which is why that prefix runs
// through the error paths below. The argument is pasted in raw, so it can be an object, an array
// or a deliberately wrong value.
std::string agent_text(const std::string& agent) { return R"({"agents":[)" + agent + "]}"; }
// Nests one level deeper, so its content is reported under agents[0].assignments[0].
std::string assignment_text(const std::string& assignment) {
    return agent_text(R"({"assignments":[)" + assignment + "]}");
}

TEST(DockerJson, Defaults) {
    const Agent agent;
    EXPECT_TRUE(agent.enabled);
    EXPECT_EQ(agent.poll_interval_seconds, 30u);
    const Assignment a = Assignment::defaults();
    EXPECT_TRUE(a.enabled);
    EXPECT_EQ(a.scheme, docker::BackendScheme::http);
    EXPECT_TRUE(a.preserve_host);
    // force_ssl is an optional flag, so this passes when the flag is unset. A default of an
    // explicit false would hold a value and fail here.
    EXPECT_FALSE(a.force_ssl);
    EXPECT_TRUE(a.websockets);
    EXPECT_FALSE(a.cache_enabled);
    EXPECT_FALSE(a.transform_enabled);
    EXPECT_EQ(a.proxy_timeouts, (vhost::ProxyTimeouts{10, 120, 60, 60}));
    EXPECT_EQ(a.health_check.mode, balance::HealthMode::tcp);
    EXPECT_EQ(a.health_check.interval_ms, 5000u);
    EXPECT_FALSE(a.passive_health.enabled);
}

TEST(DockerJson, Reads) {
    expect_reads("{}", Settings{});
    expect_reads("[]", Settings{});
    // The outer array stands for the section itself, its one entry is the agent list, and the
    // object inside is an agent with nothing set.
    expect_reads(R"([[{}]])", with_agent(Agent{}));
    expect_reads(agent_text("{}"), with_agent(Agent{}));
    expect_reads(agent_text("[]"), with_agent(Agent{}));

    Agent three;
    three.id = "a";
    three.name = "A";
    three.enabled = false;
    // Positional form: the entries land in id, name and enabled, and the remaining fields take
    // their defaults.
    expect_reads(agent_text(R"(["a","A",false])"), with_agent(three));

    Agent overridden;
    overridden.default_target_ip = net::parse_ip_address("10.0.0.5");
    // Both keys must lead to the same field, so one expected agent serves the two texts.
    expect_reads(agent_text(R"({"target_ip_override":"10.0.0.5"})"), with_agent(overridden));
    expect_reads(agent_text(R"({"default_target_ip":"10.0.0.5"})"), with_agent(overridden));

    Agent empty_strings;
    // An empty string is a present value, distinct from null or an absent key. The zero interval
    // is read as it stands too, although validation later demands 5 to 3600 seconds.
    empty_strings.certificate_id = "";
    empty_strings.poll_interval_seconds = 0;
    expect_reads(agent_text(R"({"certificate_id":"","poll_interval_seconds":0,"token":"","default_target_ip":null})"),
                 with_agent(empty_strings));

    expect_reads(assignment_text("{}"), with_assignment(Assignment::defaults()));
    expect_reads(assignment_text("[]"), with_assignment(Assignment::defaults()));
    // An empty nested object means all defaults for that part, and a null acl means none is set.
    expect_reads(assignment_text(R"({"proxy_timeouts":{},"health_check":{},"passive_health":{},"acl":null})"),
                 with_assignment(Assignment::defaults()));

    // Starts from plain construction rather than defaults(), so the two must agree with what the
    // reader fills in for omitted keys.
    Assignment two;
    two.service_key = "web";
    two.hostname = "app";
    expect_reads(assignment_text(R"(["web","app"])"), with_assignment(two));
    expect_reads(assignment_text(R"({"service_key":"web","subdomain":"app"})"), with_assignment(two));

    Assignment scheme = Assignment::defaults();
    scheme.scheme = docker::BackendScheme::https;
    scheme.force_ssl = false;
    scheme.target_ip = net::parse_ip_address("::1");
    // A scheme may also be written as an object whose key is the variant and whose value is null;
    // this is equal to the plain string.
    expect_reads(assignment_text(R"({"scheme":{"https":null},"force_ssl":false,"target_ip":"::1"})"),
                 with_assignment(scheme));
}

// Each call gives the text, the message and the path to the fault. A fourth argument gives the
// message for the way of reading that words the fault differently, as when a surplus array entry
// is reported by length.
TEST(DockerJson, Refusals) {
    expect_refused<Settings>(R"({"agent":[]})", "unknown field `agent`, expected `agents`", "agent");
    expect_refused<Settings>("null", "invalid type: null, expected struct Settings");
    expect_refused<Settings>(R"([[],[]])", "trailing characters", "",
                             "invalid length 2, expected fewer elements in array");
    expect_refused<Settings>(R"({"agents":null})", "invalid type: null, expected a sequence", "agents");
    expect_refused<Settings>(R"({"agents":{}})", "invalid type: map, expected a sequence", "agents");
    expect_refused<Settings>(agent_text("null"), "invalid type: null, expected struct Agent", "agents[0]");
    // Keys are matched by exact case. For an unknown key the path ends in the key itself, while a
    // duplicate is reported at the enclosing object.
    expect_refused<Settings>(agent_text(R"({"Id":"a"})"), "unknown field `Id`, expected one of " + kAgentKeys,
                             "agents[0].Id");
    // The second id has the wrong type on purpose. One way of reading stops at the repetition; the
    // other keeps the last value, 7, and so complains about its type.
    expect_refused<Settings>(agent_text(R"({"id":"a","id":7})"), "duplicate field `id`", "agents[0]",
                             "invalid type: integer `7`, expected a string");
    // The key and its second name fill one field: refused on every path, in either order.
    expect_refused<Settings>(agent_text(R"({"target_ip_override":"10.0.0.5","default_target_ip":"10.0.0.6"})"),
                             "duplicate field `default_target_ip`", "agents[0]");
    expect_refused<Settings>(agent_text(R"({"default_target_ip":"10.0.0.5","target_ip_override":"10.0.0.6"})"),
                             "duplicate field `default_target_ip`", "agents[0]");
    expect_refused<Settings>(agent_text(R"({"default_target_ip":"10.0.0.5:80"})"), "invalid IP address syntax",
                             "agents[0].default_target_ip");
    expect_refused<Settings>(agent_text(R"({"default_target_ip":5})"), "invalid type: integer `5`, expected IP address",
                             "agents[0].default_target_ip");
    expect_refused<Settings>(agent_text(R"({"poll_interval_seconds":30.5})"),
                             "invalid type: floating point `30.5`, expected u64", "agents[0].poll_interval_seconds");
    expect_refused<Settings>(agent_text(R"({"poll_interval_seconds":-1})"), "invalid value: integer `-1`, expected u64",
                             "agents[0].poll_interval_seconds");
    expect_refused<Settings>(agent_text(R"({"poll_interval_seconds":"30"})"),
                             "invalid type: string \"30\", expected u64", "agents[0].poll_interval_seconds");
    // Null does not stand for an empty list; leaving the key out does.
    expect_refused<Settings>(agent_text(R"({"listener_ids":null})"), "invalid type: null, expected a sequence",
                             "agents[0].listener_ids");
    // There are 14 entries for 13 fields, yet the first entry's type error is reported, since
    // entries are read before the surplus is noticed.
    expect_refused<Settings>(agent_text("[1,2,3,4,5,6,7,8,9,10,11,12,13,14]"),
                             "invalid type: integer `1`, expected a string", "agents[0][0]");

    expect_refused<Settings>(assignment_text(R"({"service":"x"})"),
                             "unknown field `service`, expected one of " + kAssignmentKeys,
                             "agents[0].assignments[0].service");
    expect_refused<Settings>(assignment_text(R"({"hostname":"a","subdomain":"b"})"), "duplicate field `hostname`",
                             "agents[0].assignments[0]");
    expect_refused<Settings>(assignment_text(R"({"subdomain":"b","hostname":"a"})"), "duplicate field `hostname`",
                             "agents[0].assignments[0]");
    expect_refused<Settings>(assignment_text(R"({"scheme":"HTTPS"})"),
                             "unknown variant `HTTPS`, expected `http` or `https`", "agents[0].assignments[0].scheme");
    // The path goes on into the variant name, because the fault lies in its payload and not in the
    // choice of scheme.
    expect_refused<Settings>(assignment_text(R"({"scheme":{"https":1}})"), "invalid type: integer `1`, expected unit",
                             "agents[0].assignments[0].scheme.https", "invalid type: integer `1`, expected unit");
    // Unlike acl, these nested parts cannot be null: the defaults come from {} or from omitting
    // the key.
    expect_refused<Settings>(assignment_text(R"({"proxy_timeouts":null})"),
                             "invalid type: null, expected struct ProxyTimeouts",
                             "agents[0].assignments[0].proxy_timeouts");
    expect_refused<Settings>(assignment_text(R"({"health_check":null})"),
                             "invalid type: null, expected struct HealthCheck",
                             "agents[0].assignments[0].health_check");
    // Brackets belong to addresses written with a port, so a bare IP field refuses them.
    expect_refused<Settings>(assignment_text(R"({"target_ip":"[::1]"})"), "invalid IP address syntax",
                             "agents[0].assignments[0].target_ip");
    // An empty string is not taken as unset; null is.
    expect_refused<Settings>(assignment_text(R"({"target_ip":""})"), "invalid IP address syntax",
                             "agents[0].assignments[0].target_ip");
    expect_refused<Settings>(assignment_text(R"({"target_ip":"256.1.1.1"})"), "invalid IP address syntax",
                             "agents[0].assignments[0].target_ip");
    expect_refused<Settings>(assignment_text(R"({"aliases":{}})"), "invalid type: map, expected a sequence",
                             "agents[0].assignments[0].aliases");
    // The first 16 entries are valid for the 16 fields in order, so the trailing 1 is the sole
    // fault. The null in eighth place is force_ssl, and the one in fourth place is target_ip. The
    // second name subdomain takes up no position.
    expect_refused<Settings>(
        assignment_text(
            "[" + std::string(R"("","",[],null,true,"http",true,null,true,false,false,null,null,{},{},{},1)") + "]"),
        "trailing characters", "agents[0].assignments[0]", "invalid length 17, expected fewer elements in array");
    expect_refused<Settings>(assignment_text("null"), "invalid type: null, expected struct Assignment",
                             "agents[0].assignments[0]");
}

TEST(DockerJson, Writers) {
    EXPECT_EQ(json::to_compact(Settings{}), R"({"agents":[]})");
    Agent agent;
    agent.id = "a";
    agent.default_target_ip = net::parse_ip_address("10.0.0.5");
    Assignment assignment;
    assignment.hostname = "app";
    // An explicit false has to be written as false, as the field can also be unset.
    assignment.force_ssl = false;
    agent.assignments = {assignment};
    const std::string text = json::to_compact(with_agent(agent));
    // Compares everything before the acl key. The closing quote in the search text matters:
    // without it the cut would fall at the earlier acl_profile_id.
    EXPECT_EQ(text.substr(0, text.find(R"("acl":)")),
              R"({"agents":[{"id":"a","name":"","enabled":true,"endpoint":"","token":"","tls_fingerprint_sha256":null,)"
              R"("base_domain":"","poll_interval_seconds":30,"certificate_id":null,"acl_profile_id":null,)"
              R"("default_target_ip":"10.0.0.5","listener_ids":[],"assignments":[{"service_key":"","hostname":"app",)"
              R"("aliases":[],"target_ip":null,"enabled":true,"scheme":"http","preserve_host":true,"force_ssl":false,)"
              R"("websockets":true,"cache_enabled":false,"transform_enabled":false,"acl_profile_id":null,)");
    EXPECT_NE(text.find(R"("acl":null,"proxy_timeouts":{"connect_timeout_seconds":10,)"), std::string::npos) << text;
    // Second names are for reading; output carries the main key alone, which keeps written text
    // free of the duplicate refusal.
    EXPECT_EQ(text.find("target_ip_override"), std::string::npos);
    EXPECT_EQ(text.find("subdomain"), std::string::npos);
}

TEST(DockerJson, RoundTrips) {
    expect_round_trip(Settings{});
    Agent agent;
    agent.id = "local";
    // A character outside ASCII must survive both writing and reading.
    agent.name = "Local \u00e9";
    agent.endpoint = "https://agent.test:7000";
    agent.token = std::string(24, 't');
    agent.tls_fingerprint_sha256 = "ab";
    agent.base_domain = "apps.test";
    // Guards the difference between an empty certificate id and an unset one.
    agent.certificate_id = "";
    agent.acl_profile_id = "p";
    agent.default_target_ip = net::parse_ip_address("fd00::5");
    agent.listener_ids = {"http", "https"};
    Assignment a;
    a.service_key = "web";
    a.hostname = "app";
    a.aliases = {"www", "x.test"};
    a.target_ip = net::parse_ip_address("192.168.1.2");
    a.scheme = docker::BackendScheme::https;
    a.force_ssl = true;
    a.acl = acl::Acl{.default_action = acl::Action::allow, .rules = {{"10.0.0.0/8", acl::Action::deny}}};
    // The default here is a number, and a missing key reads as that default. An unset timeout
    // therefore has to be written in a way that reads back as unset.
    a.proxy_timeouts.read_timeout_seconds.reset();
    a.health_check.host = "probe.test";
    a.passive_health.fall = 5;
    // Pairs a filled assignment with a default one, so that values of the first cannot leak into
    // the second unnoticed.
    agent.assignments = {a, Assignment::defaults()};
    expect_round_trip(with_agent(agent));
}

}  // namespace
