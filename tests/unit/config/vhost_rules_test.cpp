// Validation of one vhost record and the rules applied to a location's contents: ids, path
// prefixes, rewrites and local responses.

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "json/value.h"
#include "model/config/ids.h"
#include "model/config/location_rules.h"
#include "model/config/path_prefix.h"
#include "model/config/validate_vhost.h"
#include "unit/config/records.h"

namespace {

// A vhost that passes every rule; each case changes one thing.
vhost::Vhost valid_vhost() {
    // Only an id, a host, a listener and a pool member are set. The rest keeps the model's
    // defaults, so those defaults must pass validation as well; the first table row checks exactly
    // that.
    vhost::Vhost v;
    v.id = "site";
    v.frontend.hosts = {"site.example.test"};
    v.frontend.listener_ids = {"web"};
    v.backends.push_back(test_records::member("a"));
    return v;
}

// Relies on the builder's default path "/" and on untouched defaults elsewhere. Changing any field
// that is_implicit_root() compares turns it into an ordinary custom location.
vhost::PathRoute implicit_root() { return test_records::route("root"); }

// Takes the vhost by value because validate_vhost() edits its argument, normalising host names and
// removing implicit roots. The result is the joined error chain, or an empty string when the vhost
// is valid.
std::string verdict(vhost::Vhost v) {
    auto checked = config::validate_vhost(v);
    return checked ? "" : checked.error().joined();
}

struct VhostCase {
    std::string name;
    // A plain function pointer, so the lambdas in the table cannot capture anything; each works
    // solely on the vhost it is given.
    void (*change)(vhost::Vhost&);
    // The value "*" accepts any error, for rules whose wording belongs to another validator.
    std::string error;  // empty: valid
};

// Most limits are tried on both sides of the edge, for example weight 256 against 257. Rows that
// break several rules at once fix the order of the checks, since a single message comes back and
// it must be that of the earliest rule.
TEST(ValidateVhost, RulesInOrderAtTheirEdges) {
    const std::vector<VhostCase> cases = {
        {"valid as built", [](vhost::Vhost&) {}, ""},
        {"id of 64 bytes", [](vhost::Vhost& v) { v.id = std::string(63, 'a') + "_"; }, ""},
        {"id of 65 bytes", [](vhost::Vhost& v) { v.id = std::string(65, 'a'); }, "invalid vhost id"},
        {"empty id", [](vhost::Vhost& v) { v.id.clear(); }, "invalid vhost id"},
        {"id with a dot", [](vhost::Vhost& v) { v.id = "a.b"; }, "invalid vhost id"},
        {"id checked before everything",
         [](vhost::Vhost& v) {
             // The changes below would also fail the RFC 8441 and host name rules, so getting the
             // id message proves that the id comes first.
             v.id = "é";
             v.websockets = false;
             v.websocket_rfc8441 = true;
             v.frontend.hosts.clear();
         },
         "invalid vhost id"},
        {"legacy without websockets",
         [](vhost::Vhost& v) {
             v.websockets = false;
             v.websocket_legacy_support = true;
         },
         "legacy WebSocket compatibility requires WebSocket support to be enabled"},
        {"8441 reports websockets before HTTP/2",
         [](vhost::Vhost& v) {
             // HTTP/2 is off as well, so this row would also break the rule of the row "8441
             // without HTTP/2"; the WebSocket requirement has to win.
             v.websockets = false;
             v.http2_enabled = false;
             v.websocket_rfc8441 = true;
         },
         "RFC 8441 requires WebSocket support to be enabled"},
        {"9220 without websockets",
         [](vhost::Vhost& v) {
             v.websockets = false;
             v.websocket_rfc9220 = true;
         },
         "RFC 9220 requires WebSocket support to be enabled"},
        {"8441 without HTTP/2",
         [](vhost::Vhost& v) {
             // WebSocket support stays on from the defaults, which lets the check get as far as
             // the HTTP/2 requirement.
             v.http2_enabled = false;
             v.websocket_rfc8441 = true;
         },
         "RFC 8441 requires HTTP/2 to be enabled for the vhost"},
        {"9220 without HTTP/3",
         [](vhost::Vhost& v) {
             v.http3_enabled = false;
             v.websocket_rfc9220 = true;
         },
         "RFC 9220 requires HTTP/3 to be enabled for the vhost"},
        {"no host name", [](vhost::Vhost& v) { v.frontend.hosts.clear(); }, "vhost requires 1..16 hostnames"},
        {"16 host names",
         [](vhost::Vhost& v) {
             // The built vhost already has one host name; without clearing it the loop would end
             // at 17 instead of 16.
             v.frontend.hosts.clear();
             for (int i = 0; i < 16; ++i) v.frontend.hosts.push_back("h" + std::to_string(i) + ".example.test");
         },
         ""},
        {"17 host names",
         [](vhost::Vhost& v) {
             v.frontend.hosts.clear();
             for (int i = 0; i < 17; ++i) v.frontend.hosts.push_back("h" + std::to_string(i) + ".example.test");
         },
         "vhost requires 1..16 hostnames"},
        {"names equal once normalised",
         [](vhost::Vhost& v) { v.frontend.hosts = {"Site.Example.Test.", "site.example.test"}; },
         "duplicate vhost hostname"},
        {"bad ACL profile id", [](vhost::Vhost& v) { v.acl_profile_id = "a b"; }, "invalid ACL profile id"},
        {"unknown ACL profile id is for compilation", [](vhost::Vhost& v) { v.acl_profile_id = "nowhere"; }, ""},
        {"no listener", [](vhost::Vhost& v) { v.frontend.listener_ids.clear(); },
         "vhost requires at least one named listener"},
        {"16 listeners", [](vhost::Vhost& v) { v.frontend.listener_ids.assign(16, "web"); }, ""},
        {"17 listeners", [](vhost::Vhost& v) { v.frontend.listener_ids.assign(17, "web"); },
         "vhost allows at most 16 named listeners"},
        {"no pool member", [](vhost::Vhost& v) { v.backends.clear(); }, "vhost requires 1..32 backend members"},
        {"32 pool members",
         [](vhost::Vhost& v) {
             // Clearing drops member "a", so the count is exactly 32, and the generated ids m0 to
             // m31 keep the duplicate check out of the way.
             v.backends.clear();
             for (int i = 0; i < 32; ++i) v.backends.push_back(test_records::member("m" + std::to_string(i)));
         },
         ""},
        {"33 pool members",
         [](vhost::Vhost& v) {
             v.backends.clear();
             for (int i = 0; i < 33; ++i) v.backends.push_back(test_records::member("m" + std::to_string(i)));
         },
         "vhost requires 1..32 backend members"},
        {"duplicate member id", [](vhost::Vhost& v) { v.backends.push_back(test_records::member("a")); },
         "invalid/duplicate pool member id"},
        {"invalid member id", [](vhost::Vhost& v) { v.backends[0].id = "a:1"; }, "invalid/duplicate pool member id"},
        {"weight 0", [](vhost::Vhost& v) { v.backends[0].weight = 0; }, "backend weight must be 1..256"},
        {"weight 256", [](vhost::Vhost& v) { v.backends[0].weight = 256; }, ""},
        {"weight 257", [](vhost::Vhost& v) { v.backends[0].weight = 257; }, "backend weight must be 1..256"},
        {"concurrency 0 and queue 0",
         [](vhost::Vhost& v) {
             // Zero is within range for both fields, unlike the weight, whose range starts at 1.
             v.backends[0].max_concurrent_requests = 0;
             v.backends[0].queue_timeout_ms = 0;
         },
         ""},
        {"concurrency 1000000", [](vhost::Vhost& v) { v.backends[0].max_concurrent_requests = 1'000'000; }, ""},
        {"concurrency 1000001", [](vhost::Vhost& v) { v.backends[0].max_concurrent_requests = 1'000'001; },
         "backend max_concurrent_requests must be 0..1000000"},
        {"queue 60000", [](vhost::Vhost& v) { v.backends[0].queue_timeout_ms = 60'000; }, ""},
        {"queue 60001", [](vhost::Vhost& v) { v.backends[0].queue_timeout_ms = 60'001; },
         "backend queue_timeout_ms must be 0..60000"},
        {"64 locations", [](vhost::Vhost& v) { v.routes.assign(64, test_records::route("x")); }, ""},
        {"65 locations", [](vhost::Vhost& v) { v.routes.assign(65, test_records::route("x")); },
         "at most 64 custom locations per vhost"},
        {"65 locations, one an implicit root",
         [](vhost::Vhost& v) {
             // These locations share the default path "/" but have the id "x", so none of them is
             // an implicit root and all 64 count. Their equal ids are no obstacle at this stage.
             v.routes.assign(64, test_records::route("x"));
             // The root sits in the middle to show that it is left out of the count wherever it
             // stands: 65 entries minus 1 gives the permitted 64.
             v.routes.insert(v.routes.begin() + 10, implicit_root());
         },
         ""},
        {"65 locations, a root that is disabled",
         [](vhost::Vhost& v) {
             v.routes.assign(64, test_records::route("x"));
             v.routes.push_back(implicit_root());
             // Being disabled is a setting of its own, so this root is no longer implicit. It is
             // kept and counted, which makes 65.
             v.routes.back().enabled = false;
         },
         "at most 64 custom locations per vhost"},
        {"balancing settings are checked",
         [](vhost::Vhost& v) { v.load_balancing.sticky.cookie_name = "zelgate_session"; }, "*"},
        {"connect timeout 300", [](vhost::Vhost& v) { v.proxy_timeouts.connect_timeout_seconds = 300; }, ""},
        {"connect timeout 301", [](vhost::Vhost& v) { v.proxy_timeouts.connect_timeout_seconds = 301; },
         "proxy connect timeout must be 1..=300 seconds"},
        {"unset timeouts are not examined",
         [](vhost::Vhost& v) {
             // The timeouts are optional, and an unset one skips its range check instead of being
             // read as 0, which would be refused.
             v.proxy_timeouts.connect_timeout_seconds.reset();
             v.proxy_timeouts.send_timeout_seconds.reset();
         },
         ""},
        {"response-header timeout 86401",
         [](vhost::Vhost& v) { v.proxy_timeouts.response_header_timeout_seconds = 86'401; },
         "proxy response-header timeout must be 1..=86400 seconds"},
        {"read timeout 0", [](vhost::Vhost& v) { v.proxy_timeouts.read_timeout_seconds = 0; },
         "proxy read timeout must be 1..=86400 seconds"},
        {"send timeout 86400", [](vhost::Vhost& v) { v.proxy_timeouts.send_timeout_seconds = 86'400; }, ""},
        {"send timeout 0", [](vhost::Vhost& v) { v.proxy_timeouts.send_timeout_seconds = 0; },
         "proxy send timeout must be 1..=86400 seconds"},
        {"rate limit is checked", [](vhost::Vhost& v) { v.rate_limit.requests = 0; }, "*"},
        {"TLS policy is checked when set",
         [](vhost::Vhost& v) {
             // The policy is optional and has to be created before its flags can be cleared. With
             // both protocol versions off it permits none, and that is refused.
             v.tls_policy = tls::ProtocolPolicy{};
             v.tls_policy->tls12 = false;
             v.tls_policy->tls13 = false;
         },
         "*"},
        {"server header is checked when set",
         [](vhost::Vhost& v) { v.server_header = settings::ServerHeader{settings::ServerMode::custom, ""}; }, "*"},
        {"tinyauth without basic",
         [](vhost::Vhost& v) {
             // The same Tinyauth settings as in the next row, accepted on their own. That ties the
             // next row's error to the combination and not to a bad URL.
             v.tinyauth.enabled = true;
             v.tinyauth.url = "http://127.0.0.1:3000";
             v.tinyauth.login_url = "http://127.0.0.1:3000/login";
         },
         ""},
        {"tinyauth and basic",
         [](vhost::Vhost& v) {
             v.tinyauth.enabled = true;
             v.tinyauth.url = "http://127.0.0.1:3000";
             v.tinyauth.login_url = "http://127.0.0.1:3000/login";
             // Basic authentication gets a user with a complete Argon2id hash string, so that the
             // conflict with Tinyauth is what gets reported and not a defect in the user entry.
             v.basic_auth.enabled = true;
             v.basic_auth.users.push_back(basic_auth::User{
                 .username = "ann",
                 .password_hash = "$argon2id$v=19$m=19456,t=2,p=1$c2FsdHNhbHRzYWx0$" + std::string(43, 'A')});
         },
         "choose either Tinyauth or Basic authentication"},
        {"transform overrides are resolved",
         [](vhost::Vhost& v) { v.transform.extensions = std::vector<std::string>{"js", "JS"}; }, "*"},
        {"header rules are compiled",
         [](vhost::Vhost& v) {
             // The rule tries to set the host header, and the failure to compile it must come out
             // as a failure of the whole vhost.
             v.headers.request.push_back(test_records::header_rule(headers::Operation::set, "host", "x"));
         },
         "*"},
    };
    for (const VhostCase& c : cases) {
        SCOPED_TRACE(c.name);
        // Every row changes a newly built vhost, so nothing carries over from one case to the
        // next.
        const std::string got = verdict([&] {
            vhost::Vhost v = valid_vhost();
            c.change(v);
            return v;
        }());
        if (c.error == "*") {
            EXPECT_FALSE(got.empty());
        } else {
            EXPECT_EQ(got, c.error);
        }
    }
}

// Checks what validation does to the record itself, beyond accepting it: the vhost passed in is
// rewritten in place.
TEST(ValidateVhost, NormalisesHostNamesAndDropsImplicitRoots) {
    vhost::Vhost v = valid_vhost();
    // Surrounding spaces, upper case and the trailing dot all have to go, while the leading
    // wildcard label stays.
    v.frontend.hosts = {" Site.Example.Test. ", "*.Apps.Example.Test"};
    // Same id and path as an implicit root, but it carries a response, so dropping it would lose
    // configuration.
    vhost::PathRoute kept = implicit_root();
    kept.response = vhost::LocationResponse{};
    // The first and last entries are implicit roots and disappear. The two that remain keep their
    // relative order, "api" before the kept root.
    v.routes = {implicit_root(), test_records::route("api", "/api"), kept, implicit_root()};
    ASSERT_TRUE(config::validate_vhost(v));
    EXPECT_EQ(v.frontend.hosts, (std::vector<std::string>{"site.example.test", "*.apps.example.test"}));
    ASSERT_EQ(v.routes.size(), 2u);
    EXPECT_EQ(v.routes[0].id, "api");
    // Compares the whole record, so the surviving root must come through validation unaltered.
    EXPECT_EQ(v.routes[1], kept);
}

// A location is an implicit root only if nothing in it departs from the defaults. If a field were
// left out of that comparison, validation would silently drop a location on which a user had set
// it.
TEST(ImplicitRoot, EveryFieldCounts) {
    EXPECT_TRUE(config::is_implicit_root(implicit_root()));
    // Ten copies for the ten changes below, one field each; keep the count in step when adding a
    // field.
    std::vector<vhost::PathRoute> differing(10, implicit_root());
    // The id is compared with case, so "Root" is an ordinary location.
    differing[0].id = "Root";
    differing[1].path_prefix = "/x";
    differing[2].match_type = vhost::PathMatch::prefix_priority;
    differing[3].enabled = false;
    differing[4].backend_id = "a";
    differing[5].cache = true;
    differing[6].acl = acl::Acl{};
    differing[7].headers.response.push_back(test_records::header_rule(headers::Operation::remove, "x"));
    differing[8].rewrite.mode = vhost::RewriteMode::strip_prefix;
    differing[9].response = vhost::LocationResponse{};
    for (const auto& route : differing) EXPECT_FALSE(config::is_implicit_root(route)) << route.id;
}

// Ids are 1 to 64 bytes of ASCII letters, digits, hyphens and underscores. Spaces, dots and UTF-8
// bytes are refused.
TEST(ValidId, Table) {
    EXPECT_TRUE(config::valid_id("a"));
    EXPECT_TRUE(config::valid_id("A-z_09"));
    EXPECT_TRUE(config::valid_id(std::string(64, 'x')));
    EXPECT_FALSE(config::valid_id(std::string(65, 'x')));
    EXPECT_FALSE(config::valid_id(""));
    EXPECT_FALSE(config::valid_id("a.b"));
    EXPECT_FALSE(config::valid_id("a b"));
    EXPECT_FALSE(config::valid_id("caf\xc3\xa9"));
}

// Normalising decodes percent escapes, collapses repeated slashes and removes trailing ones, so
// "/a//b/" becomes "/a/b". The root "/" keeps its slash, yet "//" is refused and not reduced to
// it. The length limit is 512 bytes including the leading slash: 1 + 511 passes and 1 + 512 does
// not.
TEST(NormalizePrefix, Table) {
    const struct {
        std::string in;
        std::string out;  // or the error
        bool ok;
    } cases[] = {
        {"/", "/", true},
        {"/api/", "/api", true},
        {"/api///", "/api", true},
        {"/a//b/", "/a/b", true},
        {"/caf%C3%A9", "/caf\xc3\xa9", true},
        {"/caf\xc3\xa9", "/caf\xc3\xa9", true},
        {"/" + std::string(511, 'a'), "/" + std::string(511, 'a'), true},
        {"/" + std::string(512, 'a'), "invalid path prefix", false},
        {"//", "invalid path prefix", false},
        {"", "invalid path prefix", false},
        {"api", "invalid path prefix", false},
        {"/a b", "invalid path prefix", false},
        {"/a?b", "invalid path prefix", false},
        {"/a#b", "invalid path prefix", false},
        {"/a\tb", "invalid path prefix", false},
        {"/a\x7f", "invalid path prefix", false},
    };
    for (const auto& c : cases) {
        // normalize_prefix() writes its result back into the argument, so it needs a modifiable
        // copy of the table's constant input.
        std::string prefix = c.in;
        auto result = config::normalize_prefix(prefix);
        EXPECT_EQ(result.has_value(), c.ok) << c.in;
        // On success the rewritten prefix is compared, on failure the message; the check of ok
        // above tells which of the two the row meant.
        EXPECT_EQ(result ? prefix : result.error().message(), c.out) << c.in;
    }
    // The routing path's own refusals pass through unchanged.
    std::string dots = "/a/../b";
    auto refused = config::normalize_prefix(dots);
    ASSERT_FALSE(refused);
    // Dot segments are refused with a message of their own, so the general text must not replace
    // it.
    EXPECT_NE(refused.error().message(), "invalid path prefix");
}

// Length and control characters are checked for any mode, even where the value is otherwise
// ignored, as with strip_prefix and "anything". After that each mode has its own demand on the
// location type or the value. The bytes C2 85 encode the control character U+0085, so the check is
// not limited to ASCII controls.
TEST(RouteRewrite, Table) {
    using vhost::PathMatch;
    using vhost::RewriteMode;
    const struct {
        PathMatch match;
        RewriteMode mode;
        // Two limits apply to replace_prefix: 2048 bytes for a rewrite value in general, and the
        // 512 bytes of a path prefix. A value of 513 bytes therefore passes the first and fails
        // the second, with a different message.
        std::string value;
        std::string error;  // joined chain; empty: valid
    } cases[] = {
        {PathMatch::prefix, RewriteMode::preserve, "", ""},
        {PathMatch::prefix, RewriteMode::preserve, "/x", "preserve rewrite has no value"},
        {PathMatch::exact, RewriteMode::strip_prefix, "", ""},
        {PathMatch::prefix_priority, RewriteMode::strip_prefix, "anything", ""},
        {PathMatch::regex, RewriteMode::strip_prefix, "", "strip-prefix rewrite requires a prefix/exact location"},
        {PathMatch::regex_insensitive, RewriteMode::replace_prefix, "/x",
         "replace-prefix rewrite requires a prefix/exact location"},
        {PathMatch::prefix, RewriteMode::replace_prefix, "",
         "invalid location replacement prefix: invalid path prefix"},
        {PathMatch::prefix, RewriteMode::replace_prefix, "app",
         "invalid location replacement prefix: invalid path prefix"},
        {PathMatch::prefix, RewriteMode::replace_prefix, "/app/", ""},
        {PathMatch::exact, RewriteMode::regex, "/$1", "regex rewrite requires a regex location"},
        {PathMatch::regex, RewriteMode::regex, "", ""},
        {PathMatch::prefix, RewriteMode::strip_prefix, std::string(2048, 'a'), ""},
        {PathMatch::prefix, RewriteMode::strip_prefix, std::string(2049, 'a'), "location rewrite value is too long"},
        // The length is checked first, so an over-long value is refused even in the wrong mode.
        {PathMatch::regex, RewriteMode::replace_prefix, "/" + std::string(2048, 'a'),
         "location rewrite value is too long"},
        {PathMatch::prefix, RewriteMode::replace_prefix, "/" + std::string(511, 'a'), ""},
        {PathMatch::prefix, RewriteMode::replace_prefix, "/" + std::string(512, 'a'),
         "invalid location replacement prefix: invalid path prefix"},
        {PathMatch::prefix, RewriteMode::strip_prefix, "\t", "location rewrite contains a control character"},
        {PathMatch::prefix, RewriteMode::preserve, "\xc2\x85", "location rewrite contains a control character"},
    };
    for (const auto& c : cases) {
        vhost::PathRoute route = test_records::route("r");
        route.match_type = c.match;
        route.rewrite = {c.mode, c.value};
        // In the table the flag agrees with the match type; the last case of this test passes it
        // separately from the type.
        const bool has_regex = c.match == PathMatch::regex || c.match == PathMatch::regex_insensitive;
        auto result = config::validate_route_rewrite(route, has_regex);
        // The output is cut to 20 characters because some values run to more than 2000.
        EXPECT_EQ(result ? "" : result.error().joined(), c.error) << c.value.substr(0, 20);
    }
    // The stored value keeps its trailing slash.
    vhost::PathRoute route = test_records::route("r");
    // Normalising alone would turn this into "/app". The validator may use that form for its check
    // but must not store it.
    route.rewrite = {RewriteMode::replace_prefix, "/app/"};
    ASSERT_TRUE(config::validate_route_rewrite(route, false));
    EXPECT_EQ(route.rewrite.value, "/app/");
    // The regex check goes by whether an expression was compiled.
    vhost::PathRoute regex = test_records::route("r");
    regex.rewrite = {RewriteMode::regex, ""};
    EXPECT_TRUE(config::validate_route_rewrite(regex, true));
}

// The limits are inclusive: status 200 to 599, a body of up to 65536 bytes and a content type of 1
// to 256 bytes.
TEST(LocationResponse, Table) {
    // The parameters run status, body, type, while the record is initialised as status, type,
    // body. Both texts are strings, so swapping them would still compile and would test the wrong
    // field.
    const auto check = [](std::uint16_t status, std::string body, std::string type) {
        auto result =
            config::validate_location_response(vhost::LocationResponse{status, std::move(type), std::move(body)});
        return result ? std::string() : result.error().message();
    };
    // A location without a local response has nothing to check and passes.
    EXPECT_TRUE(config::validate_location_response(std::nullopt));
    EXPECT_EQ(check(200, "", "text/plain"), "");
    EXPECT_EQ(check(599, "", "text/plain"), "");
    EXPECT_EQ(check(199, "", "text/plain"), "location response status must be 200..599");
    EXPECT_EQ(check(600, "", "text/plain"), "location response status must be 200..599");
    EXPECT_EQ(check(200, std::string(65'536, 'x'), "text/plain"), "");
    EXPECT_EQ(check(200, std::string(65'537, 'x'), "text/plain"), "location response body is too large");
    // A tab is allowed inside the content type, whereas the newline and the DEL byte below are
    // refused.
    EXPECT_EQ(check(200, "", "text/plain;\tcharset=utf-8"), "");
    EXPECT_EQ(check(200, "", std::string(256, 'a')), "");
    EXPECT_EQ(check(200, "", std::string(257, 'a')), "invalid location response content type");
    EXPECT_EQ(check(200, "", ""), "invalid location response content type");
    EXPECT_EQ(check(200, "", "text/plain\n"), "invalid location response content type");
    EXPECT_EQ(check(200, "", "text/plain\x7f"), "invalid location response content type");
    // The record's default content type is valid.
    EXPECT_TRUE(config::validate_location_response(vhost::LocationResponse{}));
}

}  // namespace
