/*
 * Checks how a validated redirect host is turned into the compiled form that answers requests.
 * Small builders produce listeners, rules and a host that has passed `validate()`;
 * `redirect::compile` then combines the host with its listener bindings. The tests look at the
 * compiled rules directly for order, targets and defaults, and call `match` and `location` to see
 * the effect on a request path. Rule order matters because the most specific applicable rule has
 * to answer.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "model/redirect/compiled.h"

namespace {

using redirect::Host;
using redirect::MatchType;
using redirect::Rule;

vhost::Listener binding(std::string address, bool tls = false) {
    vhost::Listener out;
    out.address = net::parse_socket_address(address).value();
    out.tls = tls;
    return out;
}

// Built during static initialisation, so the address is parsed before the tests start.
const std::vector<vhost::Listener> kListeners = {binding("127.0.0.1:8080")};

Rule rule(std::string id, std::string prefix, MatchType match = MatchType::prefix) {
    Rule out;
    out.id = std::move(id);
    out.path_prefix = std::move(prefix);
    out.match_type = match;
    return out;
}

// Wraps rules in a host with a fixed frontend and validates it, since the tests pass compile a
// validated host. EXPECT is used because ASSERT returns without a value and cannot stand in a
// function that returns one; after a failure the host is still handed back.
Host validated(std::vector<Rule> rules) {
    Host host;
    host.id = "shop";
    host.frontend.hosts = {"shop.test"};
    host.frontend.listener_ids = {"http"};
    host.rules = std::move(rules);
    EXPECT_TRUE(host.validate());
    return host;
}

// Reduces the compiled rules to their ids in order, with "=" appended for an exact match, so one
// list comparison covers order and match type.
std::vector<std::string> ids(const redirect::CompiledHost& host) {
    std::vector<std::string> out;
    for (const auto& r : host.rules) out.push_back(r.id + (r.match_type == MatchType::exact ? "=" : ""));
    return out;
}

TEST(RedirectCompile, RulesInMatchOrder) {
    auto compiled = redirect::compile(
        validated({rule("a", "/a"), rule("ab", "/a/b"), rule("a-exact", "/a", MatchType::exact), rule("root", "/")}),
        kListeners);
    ASSERT_TRUE(compiled) << compiled.error().joined();
    // The longer prefix "/a/b" comes first. For the equal prefix "/a" the exact rule goes ahead of
    // the prefix rule, and "/" is last because it would catch everything.
    EXPECT_EQ(ids(*compiled), (std::vector<std::string>{"ab", "a-exact=", "a", "root"}));

    // Equal keys keep the configuration order (the sort is stable).
    Rule x = rule("x", "/x");
    Rule y = rule("y", "/y");
    // `y` is listed first on purpose: a tie broken by id or path would put `x` ahead.
    auto stable = redirect::compile(validated({y, x}), kListeners);
    ASSERT_TRUE(stable);
    EXPECT_EQ(ids(*stable), (std::vector<std::string>{"y", "x"}));
}

TEST(RedirectCompile, DisabledRulesAreValidatedButNotCompiled) {
    Rule off = rule("off", "/off");
    off.enabled = false;
    auto compiled = redirect::compile(validated({off, rule("on", "/on")}), kListeners);
    ASSERT_TRUE(compiled);
    EXPECT_EQ(ids(*compiled), std::vector<std::string>{"on"});
    // There is no "/" rule in this host, so nothing else can pick up the path of the disabled one.
    EXPECT_EQ(compiled->match("/off", false), nullptr);
    ASSERT_NE(compiled->match("/on/x", false), nullptr);
}

TEST(RedirectCompile, Targets) {
    Rule url = rule("url", "/u");
    url.target = "HTTPS://NEW.TEST:443/x?v=1#f";
    Rule bare = rule("bare", "/b");
    bare.target = "https://new.test";
    Rule host_target = rule("host", "/h");
    host_target.target_type = redirect::TargetType::host;
    host_target.target = "Shop.TEST:8443";
    host_target.target_scheme = redirect::TargetScheme::https;
    Rule path = rule("path", "/p");
    path.target_type = redirect::TargetType::path;
    path.target = "/x//y/";
    auto compiled = redirect::compile(validated({url, bare, host_target, path}), kListeners);
    ASSERT_TRUE(compiled) << compiled.error().joined();
    // Looks a rule up by id, so the checks below do not depend on the sort order. An unknown id
    // yields a default target instead of stopping the test.
    auto target_of = [&](std::string_view id) {
        for (const auto& r : compiled->rules) {
            if (r.id == id) return r.target;
        }
        return redirect::CompiledTarget{};
    };
    // The URL is normalised and split: scheme and host become lower case, the default port 443 is
    // dropped, and path, query and fragment are kept apart. Without a path, as in `bare`, the path
    // becomes "/".
    EXPECT_EQ(target_of("url"), (redirect::CompiledTarget{redirect::UrlTarget{"https://new.test", "/x", "v=1", "f"}}));
    EXPECT_EQ(target_of("bare"), (redirect::CompiledTarget{redirect::UrlTarget{"https://new.test", "/", {}, {}}}));
    // Host and path targets keep their spelling, unlike URLs: the capitals in "Shop.TEST:8443" and
    // the double slash in "/x//y/" survive.
    EXPECT_EQ(target_of("host"),
              (redirect::CompiledTarget{redirect::HostTarget{"Shop.TEST:8443", redirect::TargetScheme::https}}));
    EXPECT_EQ(target_of("path"), (redirect::CompiledTarget{redirect::PathTarget{"/x//y/"}}));
}

TEST(RedirectCompile, BindingsFlagsAndDefaultRule) {
    Host host = validated({});
    // Changed after validation; turning off HTTP/2 must leave the HTTP/3 flag on.
    host.http2_enabled = false;
    const std::vector<vhost::Listener> bindings = {binding("127.0.0.1:8080"), binding("[::1]:8443", true)};
    auto compiled = redirect::compile(host, bindings);
    ASSERT_TRUE(compiled) << compiled.error().joined();
    EXPECT_EQ(compiled->id, "shop");
    EXPECT_EQ(compiled->bindings, bindings);
    EXPECT_FALSE(compiled->http2_enabled);
    EXPECT_TRUE(compiled->http3_enabled);
    // The host was given no rules, yet one comes out: a root rule with status 308 that sends
    // "/a?b=1" to the same path and query on example.com.
    ASSERT_EQ(compiled->rules.size(), 1u);
    const auto& root = compiled->rules[0];
    EXPECT_EQ(root.id, "root");
    EXPECT_EQ(root.status_code, 308);
    EXPECT_EQ(root.cache_control(), "no-store");
    EXPECT_EQ(root.location("shop.test", false, "/a?b=1"), "https://example.com/a?b=1");
}

TEST(RedirectCompile, MostSpecificRuleAnswers) {
    Rule https_only = rule("secure", "/a/b");
    https_only.source_scheme = redirect::SourceScheme::https;
    auto compiled = redirect::compile(validated({rule("a", "/a"), https_only, rule("root", "/")}), kListeners);
    ASSERT_TRUE(compiled);
    auto id_for = [&](std::string_view path, bool tls) {
        const auto* match = compiled->match(path, tls);
        return match ? match->id : std::string("-");
    };
    // The same path gives two answers. Over TLS the "/a/b" rule applies; without TLS its source
    // scheme rules it out and the search goes on to "/a". A prefix ends at a segment boundary, so
    // "/ab" falls through to the root rule.
    EXPECT_EQ(id_for("/a/b/c", true), "secure");
    EXPECT_EQ(id_for("/a/b/c", false), "a");
    EXPECT_EQ(id_for("/ab", false), "root");
    EXPECT_EQ(id_for("/", true), "root");
}

}  // namespace
