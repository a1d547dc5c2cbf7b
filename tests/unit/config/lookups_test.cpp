// Compiled documents against the per-request questions: host to vhost, path to route, redirect
// and 404 hosts, host policies and the WebSocket switches.

#include <string>

#include <gtest/gtest.h>

#include "compile_fakes.h"
#include "config/host_patterns.h"
#include "document_builder.h"

namespace {

using namespace compile_test;

// These are the local addresses on which a connection is taken to have arrived. Three of them
// share port 8080 and differ only in the address, so a lookup that compared ports alone would give
// wrong answers. No document here binds a vhost to kOther, which makes it the address for expected
// misses.
const net::SocketAddress kHttp = addr("127.0.0.1:8080");
const net::SocketAddress kHttps = addr("127.0.0.1:8443");
const net::SocketAddress kAlt = addr("127.0.0.2:8080");
const net::SocketAddress kOther = addr("127.0.0.3:8080");

// Each test compiles a JSON document with load() and then questions the resulting snapshot through
// short string helpers. load() has to come first: until then the compiled result holds a failure
// and there is no snapshot to read.
class Lookups : public ::testing::Test {
protected:
    // May be called more than once in a test, each call replacing the previous snapshot. If a
    // document does not compile, the failure is recorded and an empty document is compiled in its
    // place, so the remaining lookups miss instead of dereferencing an error.
    void load(const std::string& json) {
        compiled_ = compile_json(fakes_, json);
        if (!compiled_) {
            ADD_FAILURE() << compiled_.error();
            compiled_ = compile_json(fakes_, "{}");
        }
    }
    const config::Snapshot& snapshot() const { return *compiled_; }

    // Returns "-" when no vhost answers, so a miss can be compared like any id. The defaults stand
    // for a cleartext connection on kHttp.
    std::string vhost_of(std::string_view host, const net::SocketAddress& local = kHttp, bool tls = false) const {
        const auto* frontend = snapshot().frontend(host, local, tls);
        return frontend ? frontend->id : "-";
    }
    // Route ids have the form vhost/location, and "main" is what the vhost answers with when none
    // of its locations match.
    std::string route_of(std::string_view host, std::string_view path, const net::SocketAddress& local = kHttp,
                         bool tls = false) const {
        const auto* route = snapshot().select_on(host, path, local, tls);
        return route ? route->id : "-";
    }

    // Declared before compiled_ and therefore destroyed after it, so the services outlive the
    // snapshot compiled with them.
    FakeServices fakes_;
    Compiled compiled_{base::fail("not compiled")};
};

// Collects the keys a host lookup would try, in order. Returning false from the callback tells the
// walk that nothing was found yet, so it goes on to the last candidate.
std::vector<std::string> patterns_of(std::string_view host) {
    std::vector<std::string> out;
    config::for_each_host_pattern(host, [&](std::string_view candidate) {
        out.emplace_back(candidate);
        return false;
    });
    return out;
}

TEST(HostPatterns, MostSpecificFirstNeverASingleLabel) {
    using V = std::vector<std::string>;
    // One label is removed from the left at each step. The walk stops before "*.d", since a
    // wildcard over a single label is not a valid pattern and could never be a key.
    EXPECT_EQ(patterns_of("a.b.c.d"), (V{"a.b.c.d", "*.b.c.d", "*.c.d"}));
    EXPECT_EQ(patterns_of("a.example"), (V{"a.example"}));
    EXPECT_EQ(patterns_of("localhost"), (V{"localhost"}));
    // The walk does not recognise addresses; it cuts them at dots like names. Patterns such as
    // "*.2.7" do no harm, as a lookup finds only what a document declares.
    EXPECT_EQ(patterns_of("192.0.2.7"), (V{"192.0.2.7", "*.0.2.7", "*.2.7"}));
    const std::string long_label(300, 'x');
    // The full name is still offered whatever its length. Its single wildcard candidate would keep
    // the 300-byte label and is left out.
    EXPECT_EQ(patterns_of("a." + long_label + ".example"), (V{"a." + long_label + ".example"}))
        << "a wildcard candidate too long to be a key is skipped";
}

TEST_F(Lookups, WildcardAgainstExactName) {
    // The wildcard is listed first on purpose: the exact name must win by being more specific, not
    // by its place in the document.
    load(document(
        {vhost_json("wild", {"*.example.com"}, {"http"}), vhost_json("exact", {"app.example.com"}, {"http"})}));
    EXPECT_EQ(vhost_of("app.example.com"), "exact");
    EXPECT_EQ(vhost_of("other.example.com"), "wild");
    // The exact vhost does not take over names below it; deep.app.example.com goes on to the
    // wildcard, which spans more than one label.
    EXPECT_EQ(vhost_of("deep.app.example.com"), "wild");
    // "*.example.com" requires at least one label in front, so the bare domain is not covered.
    EXPECT_EQ(vhost_of("example.com"), "-");
    EXPECT_EQ(route_of("app.example.com", "/x"), "exact/main");
    EXPECT_EQ(route_of("deep.app.example.com", "/x"), "wild/main");
    EXPECT_EQ(route_of("example.com", "/"), "-");
}

TEST_F(Lookups, SameNameOnDifferentSockets) {
    load(document({vhost_json("plain", {"app.example.com"}, {"http"}),
                   vhost_json("secure", {"app.example.com"}, {"https"}),
                   vhost_json("fallback", {"*.example.com"}, {"alt"})}));
    EXPECT_EQ(vhost_of("app.example.com", kHttp, false), "plain");
    EXPECT_EQ(vhost_of("app.example.com", kHttps, true), "secure");
    EXPECT_EQ(vhost_of("app.example.com", kHttps, false), "-") << "a cleartext connection on the TLS port";
    // The exact name exists only on other sockets, so on this one the search must carry on to the
    // wildcard and not stop at a name it cannot use.
    EXPECT_EQ(vhost_of("app.example.com", kAlt), "fallback");
    EXPECT_EQ(vhost_of("app.example.com", kOther), "-");
    EXPECT_EQ(route_of("app.example.com", "/", kAlt), "fallback/main");
    EXPECT_EQ(route_of("app.example.com", "/", kHttps, true), "secure/main");
}

TEST_F(Lookups, RouteSelectionPrecedence) {
    // The locations overlap on purpose. An exact path wins first; otherwise the longest prefix is
    // found, and unless that is a prefix_priority location, a matching expression is preferred to
    // it.
    load(document({vhost_json(
        "v", {"v.example"}, {"http"},
        {location_json("a", "/a"), location_json("ab", "/a/b"), location_json("re", "^/r", "regex"),
         location_json("r", "/r"), location_json("pp", "/p", "prefix_priority"), location_json("rep", "^/p", "regex"),
         location_json("ex", "/a", "exact"), location_json("dup1", "/d"),
         location_json("dup2", "/d", "prefix_priority"), location_json("ci", "^/CASE", "regex_insensitive")})}));
    // Prefixes end at a path segment: "/a/bc" belongs to "/a", not to "/a/b". For the same reason
    // "/px" does not match the priority prefix "/p" and falls to the expression ^/p, while "/p/x"
    // stays with the prefix.
    const struct {
        const char* path;
        const char* route;
    } cases[] = {
        {"/a/b/c", "v/ab"}, {"/a/bc", "v/a"}, {"/a/b", "v/ab"},   {"/a", "v/ex"},   {"/a/", "v/a"},
        {"/r/x", "v/re"},   {"/rx", "v/re"},  {"/p/x", "v/pp"},   {"/px", "v/rep"}, {"/case/x", "v/ci"},
        {"/zzz", "v/main"}, {"/", "v/main"},  {"/d/x", "v/dup2"},  // equal prefixes: the later location wins
    };
    for (const auto& c : cases) EXPECT_EQ(route_of("v.example", c.path), c.route) << c.path;
}

TEST_F(Lookups, LaterEqualPrefixWins) {
    // "/s" and "/s/" are the same prefix once normalised, so the second location takes the place
    // of the first together with its kind.
    load(document({vhost_json("v", {"v.example"}, {"http"},
                              {location_json("first", "/s", "prefix_priority"), location_json("second", "/s/"),
                               location_json("re", "^/s", "regex")})}));
    EXPECT_EQ(route_of("v.example", "/s/1"), "v/re") << "the later plain prefix won the tie, so expressions come first";
    load(document({vhost_json("v", {"v.example"}, {"http"},
                              {location_json("first", "/s"), location_json("second", "/s/", "prefix_priority"),
                               location_json("re", "^/s", "regex")})}));
    // With the kinds swapped the surviving prefix has priority, so the expression, which also
    // matches, is not consulted.
    EXPECT_EQ(route_of("v.example", "/s/1"), "v/second");
}

TEST_F(Lookups, RoutesCarryTheirVhost) {
    // The vhost has two host patterns, two listeners and two backends, so the route can be checked
    // for each thing it takes over from its vhost.
    load(document({vhost_json(
        "v", {"v.example", "*.v.example"}, {"http", "https"},
        {location_json("api", "/api/", "prefix", R"("backend_id":"b2","rewrite":{"mode":"strip_prefix"})")}, "",
        R"([{"id":"b1","url":"http://127.0.0.1:9000","allow_private":true},)"
        R"({"id":"b2","url":"http://127.0.0.1:9001","allow_private":true}])")}));
    // Reached through the wildcard name and the TLS listener, to be compared further down with a
    // route found by the exact name on cleartext.
    const auto* route = snapshot().select_on("x.v.example", "/api/users", kHttps, true);
    ASSERT_NE(route, nullptr);
    EXPECT_EQ(route->id, "v/api");
    EXPECT_EQ(route->path, "/api") << "prefix normalised";
    EXPECT_EQ(route->backend_id, "b2");
    ASSERT_TRUE(route->backend);
    EXPECT_EQ(route->backend->id, "b1") << "the pool's first member, whatever backend_id says";
    EXPECT_EQ(route->backend->name, "v/b1");
    EXPECT_EQ(route->frontend->id, "v");
    // The other route is the default one on another listener. Sharing the same pool object means
    // that whatever state the pool holds is common to all these routes.
    EXPECT_EQ(route->pool, snapshot().select_on("v.example", "/", kHttp, false)->pool);
    EXPECT_EQ(route->bindings.size(), 2u);
    // strip_prefix removes the normalised "/api", so "/api/users" becomes "/users" with its
    // leading slash intact.
    EXPECT_EQ(route->rewritten_path("/api/users").value(), "/users");
    // The clone must refer to the same frontend and backend as the route it came from, not to
    // fresh copies of them.
    const auto copy = route->clone();
    EXPECT_EQ(copy.frontend, route->frontend);
    EXPECT_EQ(copy.backend, route->backend);
}

TEST_F(Lookups, DefaultRouteDecidesTheCandidate) {
    // The exact name has a vhost only on the TLS listener; on cleartext the wildcard's vhost
    // answers, and its own locations apply.
    load(document({vhost_json("exact", {"a.example.com"}, {"https"}, {location_json("x", "/x")}),
                   vhost_json("wild", {"*.example.com"}, {"http"}, {location_json("y", "/x")})}));
    EXPECT_EQ(route_of("a.example.com", "/x/1", kHttp), "wild/y");
    // On the TLS listener the exact vhost applies again, and with it the location of the same path
    // but another id.
    EXPECT_EQ(route_of("a.example.com", "/x/1", kHttps, true), "exact/x");
}

TEST_F(Lookups, DisabledVhostsAndLocationsServeNothing) {
    // One vhost is off altogether; the other is on but has its only extra location switched off.
    load(document(
        {vhost_json("off", {"off.example"}, {"http"}, {}, R"("enabled":false)"),
         vhost_json("on", {"on.example"}, {"http"}, {location_json("x", "/x", "prefix", R"("enabled":false)")})}));
    EXPECT_EQ(vhost_of("off.example"), "-");
    // The path matches the disabled location, so the answer must come from the vhost's default
    // route.
    EXPECT_EQ(route_of("on.example", "/x"), "on/main");
    // Only the enabled vhost gets a pool, in contrast to the counters checked next.
    EXPECT_EQ(snapshot().pools.size(), 1u);
    EXPECT_EQ(snapshot().vhost_metrics.size(), 2u) << "disabled vhosts keep their counters";
    // The one declared location is disabled and the default routes are not counted here, so the
    // list is empty.
    EXPECT_TRUE(snapshot().locations.empty());
}

TEST_F(Lookups, RedirectAndNotFoundHosts) {
    // The second rule of r1 covers all paths but only for requests that came by https, which lets
    // one host show both a matching and a skipped rule.
    load(
        document({vhost_json("v", {"v.example"}, {"http"})},
                 R"("redirects":[{"id":"r1","frontend":{"hosts":["old.example"],"listener_ids":["http"]},"rules":[)"
                 R"({"id":"a","path_prefix":"/a","target_type":"path","target":"/new-a"},)"
                 R"({"id":"s","path_prefix":"/","source_scheme":"https","target_type":"path","target":"/s"}]},)"
                 R"({"id":"r2","frontend":{"hosts":["*.test.example"],"listener_ids":["alt"]},"rules":[)"
                 R"({"id":"any","path_prefix":"/","target_type":"path","target":"/any"}]}],)"
                 R"("not_found_hosts":[{"id":"gone","frontend":{"hosts":["gone.example"],"listener_ids":["http"]}}])"));
    // Both path prefixes cover "/a/x". The second rule is out because the connection is cleartext,
    // so "a" must be the answer.
    auto match = snapshot().redirect_on("old.example", "/a/x", kHttp, false);
    ASSERT_TRUE(match);
    EXPECT_EQ(match->host->id, "r1");
    EXPECT_EQ(match->rule->id, "a");
    EXPECT_FALSE(snapshot().redirect_on("old.example", "/b", kHttp, false)) << "the https-only rule does not apply";
    EXPECT_FALSE(snapshot().redirect_on("old.example", "/a", kAlt, false)) << "r2 does not cover old.example";
    // Redirect hosts accept wildcard names and are tied to their listeners in the same way as
    // vhosts.
    auto wildcard = snapshot().redirect_on("x.test.example", "/q", kAlt, false);
    ASSERT_TRUE(wildcard);
    EXPECT_EQ(wildcard->host->id, "r2");
    EXPECT_FALSE(snapshot().redirect_on("v.example", "/", kHttp, false));

    const auto* gone = snapshot().not_found_host_on("gone.example", kHttp, false);
    ASSERT_NE(gone, nullptr);
    EXPECT_EQ(gone->id, "gone");
    // The name is right but the listener is not: a 404 host answers only where it is bound.
    EXPECT_EQ(snapshot().not_found_host_on("gone.example", kAlt, false), nullptr);
    EXPECT_EQ(snapshot().not_found_host_on("v.example", kHttp, false), nullptr);
}

TEST_F(Lookups, HostPolicies) {
    // The exact policy comes after the wildcard that denies the same name, so the results show
    // that the more specific host decides, not the order of the list.
    load(document(
        {vhost_json("v", {"v.example"}, {"http"})},
        R"("host_policies":[)"
        R"({"hosts":["*.example.com"],"acl":{"default":"deny"}},)"
        R"({"hosts":["Open.Example.com"],"acl":{"default":"allow"}},)"
        R"({"hosts":["lan.example.org"],"acl":{"default":"deny","rules":[{"network":"10.0.0.0/8","action":"allow"}]}}])"));
    const auto client = ip("192.0.2.1");
    EXPECT_TRUE(snapshot().host_allowed("open.example.com", client));
    EXPECT_FALSE(snapshot().host_allowed("other.example.com", client));
    // The wildcard policy reaches names several labels deep, as it does for vhosts.
    EXPECT_FALSE(snapshot().host_allowed("a.b.example.com", client));
    // The bare domain is not under "*.example.com", and a host without any policy is allowed.
    EXPECT_TRUE(snapshot().host_allowed("example.com", client));
    EXPECT_TRUE(snapshot().host_allowed("v.example", client));
    EXPECT_TRUE(snapshot().host_allowed("lan.example.org", ip("10.1.2.3")));
    EXPECT_FALSE(snapshot().host_allowed("lan.example.org", client));
    EXPECT_EQ(snapshot().config->host_policies[1].hosts[0], "open.example.com") << "normalised in the document";
}

TEST_F(Lookups, WebSocketSwitches) {
    // RFC 8441 carries WebSocket over HTTP/2 and RFC 9220 over HTTP/3. The switches are set on a
    // vhost but asked for per socket, before any host name is known, so the answer depends on
    // which vhosts are bound there.
    load(document({vhost_json("h2", {"a.example"}, {"https", "h2c", "http"}, {},
                              R"("websocket_rfc8441":true,"websocket_rfc9220":true)"),
                   vhost_json("plain", {"b.example"}, {"tls2"})}));
    EXPECT_TRUE(snapshot().websocket_rfc8441_on(kHttps, true));
    EXPECT_TRUE(snapshot().websocket_rfc8441_on(addr("127.0.0.1:8081"), false)) << "h2c listener";
    // The vhost that asks for it is bound here too, but this listener speaks no HTTP/2, so the
    // switch has no effect.
    EXPECT_FALSE(snapshot().websocket_rfc8441_on(kHttp, false)) << "cleartext without h2c";
    EXPECT_FALSE(snapshot().websocket_rfc8441_on(addr("127.0.0.1:9443"), true)) << "no vhost asks for it there";
    // No TLS flag is passed, because HTTP/3 runs over QUIC, which is always encrypted.
    EXPECT_TRUE(snapshot().websocket_rfc9220_on(kHttps));
    EXPECT_FALSE(snapshot().websocket_rfc9220_on(addr("127.0.0.1:9443")));
}

TEST_F(Lookups, WebSocketSwitchNeedsTheVhostsHttp2) {
    load(document({vhost_json("h2", {"a.example"}, {"h2c"}, {}, R"("websocket_rfc8441":true)")}));
    EXPECT_TRUE(snapshot().websocket_rfc8441_on(addr("127.0.0.1:8081"), false));
    // The address is right, but a TLS connection does not match the cleartext h2c binding, so the
    // switch is not found.
    EXPECT_FALSE(snapshot().websocket_rfc8441_on(addr("127.0.0.1:8081"), true)) << "TLS flag differs";
}

TEST_F(Lookups, RequestHostsThatAreAddresses) {
    load(document({vhost_json("ip", {"127.0.0.1"}, {"http"})}));
    EXPECT_EQ(vhost_of("127.0.0.1"), "ip");
    EXPECT_EQ(vhost_of("127.0.0.2"), "-");
    // At more than 300 bytes this host is longer than any name a document can declare, and the
    // lookup must end in a plain miss.
    EXPECT_EQ(vhost_of(std::string(300, 'a') + ".example"), "-") << "overlong names are looked up safely";
}

// One walk answers what the five single questions answer, on every socket, for hosts that hit
// vhosts, wildcards, redirect and 404 hosts, policies and nothing at all.
TEST_F(Lookups, ResolveAgreesWithTheSingleQuestions) {
    // "v.example" is served by two vhosts on different sockets, and the wildcard host also has a
    // policy that denies. The rows can thus tell apart answers that depend on host, path, socket
    // and client.
    load(document(
        {vhost_json("v", {"v.example", "*.wild.example"}, {"http", "https"},
                    {location_json("api", "/api"), location_json("exact", "/x", "exact")}),
         vhost_json("alt", {"v.example"}, {"alt"})},
        R"("redirects":[{"id":"r","frontend":{"hosts":["old.example","*.r.example"],"listener_ids":["http"]},"rules":[)"
        R"({"id":"a","path_prefix":"/a","target_type":"path","target":"/new"}]}],)"
        R"("not_found_hosts":[{"id":"gone","frontend":{"hosts":["gone.example"],"listener_ids":["https"]}}],)"
        R"("host_policies":[{"hosts":["*.wild.example"],"acl":{"default":"deny"}}])"));
    struct Case {
        const char* host;
        const char* path;
        net::SocketAddress local;
        bool tls;
    };
    // The rows include near misses: old.example with a path no rule covers, and gone.example on a
    // listener where it is not bound.
    const Case cases[] = {
        {"v.example", "/api/1", kHttp, false},   {"v.example", "/x", kHttps, true},
        {"v.example", "/", kAlt, false},         {"a.wild.example", "/a/b", kHttp, false},
        {"a.wild.example", "/a", kHttps, true},  {"x.r.example", "/a/1", kHttp, false},
        {"old.example", "/a", kHttp, false},     {"old.example", "/b", kHttp, false},
        {"gone.example", "/", kHttps, true},     {"gone.example", "/", kHttp, false},
        {"nothing.example", "/", kOther, false},
    };
    const auto client = ip("192.0.2.1");
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.host) + c.path + " on " + net::to_string(c.local));
        // Empty when no socket accepts this address and TLS flag. The default resolution used in
        // that case must then agree with the single questions, which have to find nothing.
        const auto id = snapshot().listener_id(c.local, c.tls);
        const config::HostResolution r =
            id ? snapshot().resolve(*id, c.host, c.path, c.local, client) : config::HostResolution{};
        // Frontend, route and 404 host are compared as pointers, so the walk must reach the very
        // same objects and not just equal ones.
        EXPECT_EQ(r.frontend, snapshot().frontend(c.host, c.local, c.tls));
        EXPECT_EQ(r.route, snapshot().select_on(c.host, c.path, c.local, c.tls));
        EXPECT_EQ(r.not_found, snapshot().not_found_host_on(c.host, c.local, c.tls));
        const auto redirect = snapshot().redirect_on(c.host, c.path, c.local, c.tls);
        EXPECT_EQ(r.redirect.has_value(), redirect.has_value());
        if (r.redirect && redirect) {
            EXPECT_EQ(r.redirect->rule, redirect->rule);
        }
        // The policy question does not depend on a socket, so it has an answer even without a
        // listener id, while the default resolution never asked it.
        if (id) {
            EXPECT_EQ(r.host_allowed, snapshot().host_allowed(c.host, client));
        }
    }
    // The loop proves only that the two ways agree. These checks with fixed answers guard against
    // both being wrong in the same way.
    const auto wild =
        snapshot().resolve(*snapshot().listener_id(kHttp, false), "a.wild.example", "/a/b", kHttp, client);
    ASSERT_NE(wild.frontend, nullptr);
    EXPECT_EQ(wild.frontend->id, "v");
    ASSERT_NE(wild.route, nullptr);
    EXPECT_EQ(wild.route->id, "v/main");
    // A denied client still gets its frontend and route; the refusal is a separate flag that the
    // caller has to check.
    EXPECT_FALSE(wild.host_allowed);
    const auto redirected =
        snapshot().resolve(*snapshot().listener_id(kHttp, false), "x.r.example", "/a/1", kHttp, client);
    ASSERT_TRUE(redirected.redirect);
    EXPECT_EQ(redirected.redirect->host->id, "r");
    EXPECT_EQ(redirected.frontend, nullptr);
    // Ids count from zero over the planned sockets, so 99 is out of range and has to give an empty
    // result.
    EXPECT_EQ(snapshot().resolve(99, "v.example", "/", kHttp, client).frontend, nullptr) << "unknown listener";
}

// A wildcard socket also carries the vhosts bound to one of its addresses: they serve only
// connections accepted on that address.
TEST_F(Lookups, SpecificBindingUnderAWildcardSocket) {
    // Written out as raw JSON because the test needs its own two listeners, a wildcard and one
    // specific address on the same port.
    load(R"({"listeners":{"endpoints":[)"
         R"({"id":"any","binding":{"address":"0.0.0.0:7080"}},)"
         R"({"id":"one","binding":{"address":"127.0.0.5:7080"}}]},"vhosts":[)" +
         vhost_json("everywhere", {"*.t.example"}, {"any"}) + "," + vhost_json("only", {"a.t.example"}, {"one"}) +
         "]}");
    ASSERT_EQ(snapshot().listeners.size(), 1u) << "one socket covers both bindings";
    const auto client = ip("192.0.2.1");
    // Always asks listener 0, the one merged socket, and varies only the local address. That
    // address, and not the listener id, must then separate the two vhosts.
    const auto on = [&](const char* local) {
        const auto r = snapshot().resolve(0, "a.t.example", "/", addr(local), client);
        return r.frontend ? r.frontend->id : std::string("-");
    };
    EXPECT_EQ(on("127.0.0.5:7080"), "only");
    EXPECT_EQ(on("127.0.0.6:7080"), "everywhere");
    EXPECT_EQ(vhost_of("a.t.example", addr("127.0.0.6:7080")), "everywhere");
}

// Listener ids follow the sockets the process has bound, so a connection keeps its id across
// revisions whatever the new plan holds.
TEST_F(Lookups, BoundSocketsComeFirst) {
    // The first bound socket is unknown to the document and the second is one the document also
    // uses, so the plan contains both a leftover and a reused socket.
    std::vector<vhost::Listener> bound(2);
    bound[0].address = addr("127.0.0.9:7000");
    bound[1].address = kAlt;
    const auto policy = test_policy();
    // Calls the compiler directly instead of load(), because only this entry point takes the
    // sockets that are already bound.
    auto compiled = config::compile_with_active(
        read_document(document({vhost_json("v", {"v.example"}, {"http", "alt"})})), 1, policy,
        {.http = policy.proxy_listen, .https = {}}, nullptr, bound, fakes_.services());
    ASSERT_TRUE(compiled) << compiled.error().joined();
    const auto& listeners = (*compiled)->listeners;
    // Two bound sockets plus at least the one for "http", which the process has not bound yet and
    // which must come after them.
    ASSERT_GE(listeners.size(), 3u);
    EXPECT_EQ(listeners[0].socket.address, bound[0].address);
    EXPECT_EQ(listeners[1].socket.address, kAlt);
    // The id equals the position in the bound list. If the plan's own sorting decided it,
    // connections accepted earlier would point at a different listener after a reload.
    EXPECT_EQ((*compiled)->listener_id(kAlt, false), 1u);
    EXPECT_TRUE(listeners[0].hosts.empty()) << "nothing of this revision is bound there";
    // Id 1 is used as an existing connection would use it, and it must lead to the vhosts of the
    // new revision.
    const auto r = (*compiled)->resolve(1, "v.example", "/", kAlt, ip("192.0.2.1"));
    ASSERT_NE(r.frontend, nullptr);
    EXPECT_EQ(r.frontend->id, "v");
}

}  // namespace
