/*
 * Checks how a `Vhost` is read from JSON and written back, down to the exact messages, error paths
 * and member order. `minimal()` and `full_vhost()` build the expected values, while `kMinimal`
 * holds JSON text that reads to `minimal()`, so that a case can splice further members onto it.
 * Tables of such cases go through the `json_flavours` helpers, whose results come in a tracked, a
 * plain and a value form. One member order runs through `kVhostKeys`, the array form and the
 * written text, so a new or moved member has to be changed in all three places.
 */
#include "model/vhost/vhost.h"

#include <optional>
#include <regex>
#include <string>
#include <vector>

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <gtest/gtest.h>

#include "support/json_flavours.h"

namespace vhost_test {

// Just enough of a configuration replacement to show the paths of errors.
struct Document {
    std::vector<vhost::Vhost> vhosts;
    friend bool operator==(const Document&, const Document&) = default;
};
// Wraps `Document` one level deeper, so that error paths start with `config.` before they reach
// `vhosts[i]`.
struct Update {
    Document config;
    friend bool operator==(const Update&, const Update&) = default;
};

}  // namespace vhost_test

// The key given here is what turns up in error paths. The specialisation must stand at namespace
// scope ahead of the first use of the schema, which is why both of them precede the tests.
template <>
inline constexpr auto json::schema<vhost_test::Document> =
    json::record<vhost_test::Document>("Config", json::field<&vhost_test::Document::vhosts>("vhosts"));
template <>
inline constexpr auto json::schema<vhost_test::Update> =
    json::record<vhost_test::Update>("Update", json::field<&vhost_test::Update::config>("config"));

namespace {

using json_flavours::expect_reads;
using json_flavours::expect_refused;
using json_flavours::expect_round_trip;
using json_flavours::read_all;
using vhost::Vhost;

// Compared as part of whole messages, so the order and the backquotes count as much as the names.
// The positions are also the indexes of the array form: `websockets` is 0, `id` is 12 and
// `proxy_timeouts` is 32.
const std::string kVhostKeys =
    "`websockets`, `websocket_legacy_support`, `websocket_rfc8441`, `websocket_rfc9220`, `http2_enabled`, "
    "`http3_enabled`, `cloudflare_client_ip`, `timing_headers`, `backend_header`, `backend_timing_header`, "
    "`rate_limit`, `basic_auth`, `id`, `enabled`, `force_ssl`, `forward_client_ip`, `frontend`, `server_header`, "
    "`diagnostic_headers`, `tinyauth`, `certificate_id`, `tls_policy`, `cache`, `transform`, `pages`, `backends`, "
    "`load_balancing`, `routes`, `acl_profile_id`, `acl`, `headers`, `security_headers`, `proxy_timeouts`";

// Has to read to the same hosts and listeners that `minimal()` sets. It must also stay above
// `kMinimal`, which copies it during initialisation; within one source file such constants are
// initialised in the order they are defined.
const std::string kFrontend = R"({"hosts":["example.com"],"listener_ids":["public"]})";
// Holds the three required members without the outer braces. A case adds "{" in front and either
// "}" or `,"key":...}` behind, which puts the extra member after the required ones in the text.
const std::string kMinimal = R"("id":"v","frontend":)" + kFrontend + R"(,"backends":[])";

// Builds the value that `kMinimal` reads to, then applies each callable to it from left to right.
// Members not touched here keep the defaults of the C++ type, so a changed default shows up in
// every comparison against the result.
Vhost minimal(auto&&... change) {
    Vhost v;
    v.id = "v";
    v.frontend = vhost::Frontend{{"example.com"}, {"public"}};
    (change(v), ...);
    return v;
}

// Every member, and every member of the records the vhost owns, away from its default.
Vhost full_vhost() {
    // Feeds the writer tests and the round trips. Several of them search the written text for
    // values set here, such as "shop", "office" and "teapot", so a change to one of these has to
    // be repeated there.
    Vhost v;
    v.websockets = false;
    v.websocket_legacy_support = true;
    v.websocket_rfc8441 = true;
    v.websocket_rfc9220 = true;
    v.http2_enabled = false;
    v.http3_enabled = false;
    v.cloudflare_client_ip = true;
    v.timing_headers = true;
    v.backend_header = true;
    v.backend_timing_header = true;
    v.rate_limit.enabled = true;
    v.rate_limit.requests = 10;
    v.rate_limit.country_access = rate_limit::CountryAccess{rate_limit::CountryMode::block, {"RU"}};
    v.rate_limit.country_limits = {rate_limit::CountryLimit{"de", 5, 10, 1}};
    v.basic_auth.enabled = true;
    v.basic_auth.users = {basic_auth::User{"ann", "$argon2id$v=19$m=19456,t=2,p=1$c2FsdHNhbHQ$aGFzaA"}};
    v.id = "shop_1";
    v.enabled = false;
    v.force_ssl = true;
    v.forward_client_ip = false;
    v.frontend = vhost::Frontend{{"Shop.Example", "*.shop.example"}, {"public", "tls"}};
    v.server_header = settings::ServerHeader{settings::ServerMode::custom, "Edge"};
    v.diagnostic_headers = settings::DiagnosticHeaders{true};
    v.tinyauth.enabled = true;
    v.tinyauth.url = "https://auth.example";
    v.tinyauth.tls_ca_pem = "PEM";
    v.certificate_id = "shop";
    v.tls_policy = tls::ProtocolPolicy{false, true, {"TLS13_AES_128_GCM_SHA256"}};
    v.cache.enabled = true;
    v.cache.bypass_prefixes = std::vector<std::string>{"/admin"};
    v.transform.enabled = true;
    v.transform.html = true;
    // An empty list that is present, as opposed to the unset default, which is written as null. A
    // round trip has to keep the two apart.
    v.transform.extensions = std::vector<std::string>{};
    v.pages.response = pages::Page{pages::Kind::html, 200, "<h1>hi</h1>"};
    // The page has no status of its own, so the round trip also covers an unset optional inside a
    // keyed entry.
    v.pages.errors[502] = pages::Page{pages::Kind::builtin, std::nullopt, ""};
    vhost::PoolMember a;
    a.id = "a";
    a.url = "https://10.0.0.1:8443";
    a.tls_verify = false;
    a.tls_server_name = "a.internal";
    vhost::PoolMember b;
    b.id = "b";
    b.url = "http://10.0.0.2";
    b.protocol = vhost::UpstreamProtocol::http2;
    b.preserve_host = false;
    v.backends = {a, b};
    v.load_balancing.algorithm = balance::Algorithm::ip_hash;
    v.load_balancing.sticky.mode = balance::StickyMode::cookie;
    v.load_balancing.sticky.cookie_name = "aff";
    // Only the id is set, so this route shows which members a route leaves out when written. It
    // comes first in the list, followed by the filled one, and the writer test relies on that
    // order.
    vhost::PathRoute bare;
    bare.id = "bare";
    vhost::PathRoute api;
    api.backend_id = "b";
    api.id = "api";
    api.path_prefix = "/api";
    api.match_type = vhost::PathMatch::prefix_priority;
    api.cache = true;
    api.acl = acl::Acl{acl::Action::deny, {{"192.0.2.0/24", acl::Action::allow}}};
    api.headers.request = {{headers::Operation::append, "X-Via", "zg"}};
    api.rewrite = vhost::PathRewrite{vhost::RewriteMode::strip_prefix, ""};
    api.response = vhost::LocationResponse{418, "text/plain", "teapot"};
    v.routes = {bare, api};
    v.acl_profile_id = "office";
    v.acl = acl::Acl{acl::Action::allow, {}};
    v.headers.response = {{headers::Operation::set, "X-Frame", "1"}};
    v.security_headers.nosniff = true;
    v.security_headers.frame_options = security::FrameOptions::sameorigin;
    v.security_headers.referrer_policy = "no-referrer";
    // The order is connect, response header, read, send. Here connect is 5 and read is 30, while
    // the other two are explicitly unset, which is not the same as their defaults of 120 and 60.
    v.proxy_timeouts = vhost::ProxyTimeouts{5, std::nullopt, 30, std::nullopt};
    return v;
}

TEST(Vhost, DefaultsOfAVhostWithOnlyTheRequiredKeys) {
    // The record is copied out of the temporary result within this statement, so `v` stays valid
    // afterwards.
    const Vhost v = *read_all<Vhost>("{" + kMinimal + "}").value.record;
    EXPECT_TRUE(v.websockets);
    EXPECT_FALSE(v.websocket_legacy_support || v.websocket_rfc8441 || v.websocket_rfc9220);
    EXPECT_TRUE(v.http2_enabled && v.http3_enabled && v.enabled && v.forward_client_ip);
    EXPECT_FALSE(v.cloudflare_client_ip || v.timing_headers || v.backend_header || v.backend_timing_header ||
                 v.force_ssl);
    EXPECT_EQ(v.server_header, std::nullopt);
    EXPECT_EQ(v.diagnostic_headers, std::nullopt);
    EXPECT_EQ(v.certificate_id, std::nullopt);
    EXPECT_EQ(v.tls_policy, std::nullopt);
    EXPECT_EQ(v.acl_profile_id, std::nullopt);
    EXPECT_EQ(v.acl, std::nullopt);
    EXPECT_TRUE(v.routes.empty());
    EXPECT_TRUE(v.backends.empty());  // validation refuses it
    // A missing `proxy_timeouts` gives connect 10, response header 120, read 60 and send 60. Later
    // cases depend on these numbers being different from an unset timeout.
    EXPECT_EQ(v.proxy_timeouts, (vhost::ProxyTimeouts{10, 120, 60, 60}));
    // Each owned record takes what its own reader makes of an empty object.
    EXPECT_EQ(v.rate_limit, *json::parse<rate_limit::Settings>("{}"));
    EXPECT_EQ(v.basic_auth, *json::parse<basic_auth::Settings>("{}"));
    EXPECT_EQ(v.tinyauth, *json::parse<tinyauth::Settings>("{}"));
    EXPECT_EQ(v.cache, *json::parse<cache::Overrides>("{}"));
    EXPECT_EQ(v.transform, *json::parse<transform::Overrides>("{}"));
    EXPECT_EQ(v.pages, *json::parse<pages::VhostPages>("{}"));
    EXPECT_EQ(v.load_balancing, *json::parse<balance::Settings>("{}"));
    EXPECT_EQ(v.headers, *json::parse<headers::HeaderRules>("{}"));
    EXPECT_EQ(v.security_headers, *json::parse<security::SecurityHeaders>("{}"));
    // Ties the defaults of the reader to those of the C++ type. The tables below use `minimal()`
    // as their expected value, so if this fails, many of their rows will fail too.
    EXPECT_EQ(v, minimal());
}

TEST(Vhost, ReadTable) {
    // One row serves both outcomes: an empty `message` means that the text is accepted and reads
    // to `want`, otherwise `want` is empty and `message` and `path` describe the refusal.
    struct Case {
        std::string json;
        std::optional<Vhost> want;
        std::string message;
        // Names the member at fault, with list indexes in brackets. It is empty when the vhost
        // itself is at fault, as with a missing field or a wrong top-level type; an unknown key is
        // named by its own path.
        std::string path;
    };
    // Missing fields are reported in member order whatever the text holds: with only `id` present
    // the message names `frontend`, not `backends`. An unknown key is refused as soon as it is
    // met, so `{"Enabled":true}` complains about the key and not about the missing `id`. Numbers
    // are held to the width of their member: a weight of 70000 is above 65535, the largest u16,
    // and -1 fits neither u32 nor u64.
    const std::vector<Case> cases = {
        {"{" + kMinimal + "}", minimal(), "", ""},
        // Optional settings given null read as if left out.
        {"{" + kMinimal +
             R"(,"certificate_id":null,"server_header":null,"diagnostic_headers":null,"tls_policy":null,)"
             R"("acl_profile_id":null,"acl":null})",
         minimal(), "", ""},
        // A record default reads the same from an empty object; an optional record does not.
        {"{" + kMinimal +
             R"(,"rate_limit":{},"basic_auth":{},"tinyauth":{},"cache":{},"transform":{},"pages":{},)"
             R"("load_balancing":{},"routes":[],"headers":{},"security_headers":{},"proxy_timeouts":{}})",
         minimal(), "", ""},
        {"{" + kMinimal + R"(,"acl":{}})", minimal([](Vhost& v) { v.acl = acl::Acl{}; }), "", ""},
        {"{" + kMinimal + R"(,"server_header":{}})",
         minimal([](Vhost& v) { v.server_header = settings::ServerHeader{}; }), "", ""},
        // Combinations that only validation refuses.
        {"{" + kMinimal + R"(,"websocket_rfc8441":true,"websockets":false})", minimal([](Vhost& v) {
             // Reading checks shape and types only. RFC 8441 websockets with websockets switched
             // off is therefore a readable vhost, and the row would have to change if the reader
             // began to judge combinations.
             v.websocket_rfc8441 = true;
             v.websockets = false;
         }),
         "", ""},
        {"{" + kMinimal + R"(,"proxy_timeouts":{"read_timeout_seconds":null}})",
         minimal([](Vhost& v) { v.proxy_timeouts.read_timeout_seconds.reset(); }), "", ""},

        {"{}", std::nullopt, "missing field `id`", ""},
        {R"({"backends":[]})", std::nullopt, "missing field `id`", ""},
        {R"({"id":"v"})", std::nullopt, "missing field `frontend`", ""},
        {R"({"id":"v","frontend":)" + kFrontend + "}", std::nullopt, "missing field `backends`", ""},
        {R"({"id":"v","backends":[]})", std::nullopt, "missing field `frontend`", ""},
        {"{" + kMinimal + R"(,"Enabled":true})", std::nullopt, "unknown field `Enabled`, expected one of " + kVhostKeys,
         "Enabled"},
        {R"({"Enabled":true})", std::nullopt, "unknown field `Enabled`, expected one of " + kVhostKeys, "Enabled"},
        {"{" + kMinimal + R"(,"enabled":null})", std::nullopt, "invalid type: null, expected a boolean", "enabled"},
        {"{" + kMinimal + R"(,"websockets":null})", std::nullopt, "invalid type: null, expected a boolean",
         "websockets"},
        {"{" + kMinimal + R"(,"enabled":"yes"})", std::nullopt, R"(invalid type: string "yes", expected a boolean)",
         "enabled"},
        {R"({"id":7,"frontend":)" + kFrontend + R"(,"backends":[]})", std::nullopt,
         "invalid type: integer `7`, expected a string", "id"},
        {"{" + kMinimal + R"(,"certificate_id":5})", std::nullopt, "invalid type: integer `5`, expected a string",
         "certificate_id"},
        {"{" + kMinimal + R"(,"rate_limit":null})", std::nullopt, "invalid type: null, expected struct Settings",
         "rate_limit"},
        {"{" + kMinimal + R"(,"basic_auth":null})", std::nullopt, "invalid type: null, expected struct Settings",
         "basic_auth"},
        {"{" + kMinimal + R"(,"tinyauth":null})", std::nullopt, "invalid type: null, expected struct Settings",
         "tinyauth"},
        {"{" + kMinimal + R"(,"load_balancing":null})", std::nullopt, "invalid type: null, expected struct Settings",
         "load_balancing"},
        {"{" + kMinimal + R"(,"cache":null})", std::nullopt, "invalid type: null, expected struct Overrides", "cache"},
        {"{" + kMinimal + R"(,"transform":null})", std::nullopt, "invalid type: null, expected struct Overrides",
         "transform"},
        {"{" + kMinimal + R"(,"pages":null})", std::nullopt, "invalid type: null, expected struct VhostPages", "pages"},
        {"{" + kMinimal + R"(,"headers":null})", std::nullopt, "invalid type: null, expected struct HeaderRules",
         "headers"},
        {"{" + kMinimal + R"(,"security_headers":null})", std::nullopt,
         "invalid type: null, expected struct SecurityHeaders", "security_headers"},
        {"{" + kMinimal + R"(,"proxy_timeouts":null})", std::nullopt,
         "invalid type: null, expected struct ProxyTimeouts", "proxy_timeouts"},
        {"{" + kMinimal + R"(,"routes":null})", std::nullopt, "invalid type: null, expected a sequence", "routes"},
        {R"({"id":"v","frontend":null,"backends":[]})", std::nullopt, "invalid type: null, expected struct Frontend",
         "frontend"},
        {R"({"id":"v","frontend":)" + kFrontend + R"(,"backends":null})", std::nullopt,
         "invalid type: null, expected a sequence", "backends"},
        {R"({"id":"v","frontend":"example.com","backends":[]})", std::nullopt,
         R"(invalid type: string "example.com", expected struct Frontend)", "frontend"},
        {"{" + kMinimal + R"(,"proxy_timeouts":{"connect_timeout_seconds":-1}})", std::nullopt,
         "invalid value: integer `-1`, expected u64", "proxy_timeouts.connect_timeout_seconds"},
        {"{" + kMinimal + R"(,"proxy_timeouts":{"connect_timeout_seconds":2.5}})", std::nullopt,
         "invalid type: floating point `2.5`, expected u64", "proxy_timeouts.connect_timeout_seconds"},
        {"{" + kMinimal + R"(,"tinyauth":{"timeout_seconds":null}})", std::nullopt, "invalid type: null, expected u64",
         "tinyauth.timeout_seconds"},
        {"{" + kMinimal + R"(,"rate_limit":{"country_limits":[{"burst":-1}]}})", std::nullopt,
         "invalid value: integer `-1`, expected u32", "rate_limit.country_limits[0].burst"},
        {"{" + kMinimal + R"(,"transform":{"html":"yes"}})", std::nullopt,
         R"(invalid type: string "yes", expected a boolean)", "transform.html"},
        {"{" + kMinimal + R"(,"routes":[{"id":"r","foo":1}]})", std::nullopt,
         "unknown field `foo`, expected one of `backend_id`, `id`, `path_prefix`, `match_type`, `enabled`, `cache`, "
         "`acl`, `headers`, `rewrite`, `response`",
         "routes[0].foo"},
        {R"({"id":"v","frontend":)" + kFrontend +
             R"(,"backends":[{"id":"a","url":"u"},{"id":"b","url":"u","weight":70000}]})",
         std::nullopt, "invalid value: integer `70000`, expected u16", "backends[1].weight"},
        {"5", std::nullopt, "invalid type: integer `5`, expected struct Vhost", ""},
        {"null", std::nullopt, "invalid type: null, expected struct Vhost", ""},
    };
    // `want.value()` throws on an empty optional, so a refusal row that lacks its message fails
    // here instead of passing unnoticed. The refusing branch has no expected value to deduce the
    // type from and must name `Vhost` itself.
    for (const Case& c : cases) {
        if (c.message.empty())
            expect_reads(c.json, c.want.value());
        else
            expect_refused<Vhost>(c.json, c.message, c.path);
    }
}

TEST(Vhost, FlavourDifferences) {
    // Bodies whose outcome depends on the reader. An empty `value_message` stands for a read that
    // succeeds, because the error text then stays empty.
    struct Case {
        std::string json;
        std::string text_message;
        std::string value_message;
    };
    // The first row needs two wrong members in one body, since a single one would give the same
    // message from each reader. `acl_profile_id` sorts before `websockets`, so the value reader
    // reports the 5 while the text readers stop at the 1.
    const std::vector<Case> cases = {
        // The text meets `websockets` first; the value meets keys in byte order.
        {"{" + kMinimal + R"(,"websockets":1,"acl_profile_id":5})", "invalid type: integer `1`, expected a boolean",
         "invalid type: integer `5`, expected a string"},
        {"{" + kMinimal + R"(,"id":"w"})", "duplicate field `id`", ""},
        {"{" + kMinimal + R"(,"enabled":true,"enabled":false})", "duplicate field `enabled`", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.json);
        const auto read = read_all<Vhost>(c.json);
        EXPECT_EQ(read.tracked.error.message, c.text_message);
        EXPECT_EQ(read.plain.error.message, c.text_message);
        // Repeated keys are gone by the time this reader runs: parsing into a value has already
        // merged them, so there is no duplicate left to refuse.
        EXPECT_EQ(read.value.error.message, c.value_message);
    }
    // A parsed body keeps the last of a repeated key.
    EXPECT_FALSE(read_all<Vhost>("{" + kMinimal + R"(,"enabled":true,"enabled":false})").value.record->enabled);
}

// The array form must reach `id` (12), `frontend` (16) and `backends` (25).
TEST(Vhost, ArrayForm) {
    // Element i of a vhost array at its default value, for i = 0..32.
    const std::vector<std::string> defaults = {
        "true", "false",  "false", "false", "true", "true",    "false", "false", "false", "false", "{}",
        "{}",   R"("v")", "true",  "false", "true", kFrontend, "null",  "null",  "{}",    "null",  "null",
        "{}",   "{}",     "{}",    "[]",    "{}",   "[]",      "null",  "null",  "{}",    "{}",    "{}",
    };
    // Elements are matched by position alone, so a list one entry short would shift everything
    // behind the gap. Stopping here gives a clearer failure than the type errors that would
    // follow.
    ASSERT_EQ(defaults.size(), 33u);
    // Joins the first `n` defaults into a JSON array. Past the 33 known positions it adds "1" as
    // filler, which happens only for the overlong array of 34.
    auto array = [&](std::size_t n) {
        std::string out = "[";
        for (std::size_t i = 0; i < n; ++i) {
            if (i > 0) out += ",";
            out += i < defaults.size() ? defaults[i] : "1";
        }
        return out + "]";
    };
    struct Case {
        std::size_t elements;
        std::string message;
    };
    // The length in a message is the index of the first required element that is absent, not the
    // number of elements given. Five elements end before `id`, hence 12; thirteen include `id` at
    // index 12 but not `frontend`, hence 16; seventeen include `frontend` but not `backends`,
    // hence 25. From 26 elements on, the rest may be left out and take their defaults.
    const std::vector<Case> cases = {
        {0, "invalid length 12, expected struct Vhost with 33 elements"},
        {5, "invalid length 12, expected struct Vhost with 33 elements"},
        {12, "invalid length 12, expected struct Vhost with 33 elements"},
        {13, "invalid length 16, expected struct Vhost with 33 elements"},
        {16, "invalid length 16, expected struct Vhost with 33 elements"},
        {17, "invalid length 25, expected struct Vhost with 33 elements"},
        {20, "invalid length 25, expected struct Vhost with 33 elements"},
        {25, "invalid length 25, expected struct Vhost with 33 elements"},
        {26, ""},
        {27, ""},
        {33, ""},
    };
    for (const Case& c : cases) {
        if (c.message.empty())
            expect_reads(array(c.elements), minimal());
        else
            expect_refused<Vhost>(array(c.elements), c.message);
    }
    // The text readers take 33 elements and then find more text where the array should close. The
    // value reader has the whole array at hand, so it can name the real length of 34.
    EXPECT_EQ(read_all<Vhost>(array(34)).plain.error.message, "trailing characters");
    EXPECT_EQ(read_all<Vhost>(array(34)).tracked.error.message, "trailing characters");
    EXPECT_EQ(read_all<Vhost>(array(34)).value.error.message, "invalid length 34, expected fewer elements in array");
}

TEST(Vhost, ListReader) {
    using List = std::vector<Vhost>;
    expect_reads("[]", List{});
    expect_reads("[{" + kMinimal + "},{" + kMinimal + "}]", List{minimal(), minimal()});
    expect_refused<List>("{}", "invalid type: map, expected a sequence");
    expect_refused<List>("null", "invalid type: null, expected a sequence");
    // The first element is good, which shows that the index in the path counts from zero and
    // points to the second.
    expect_refused<List>("[{" + kMinimal + "},5]", "invalid type: integer `5`, expected struct Vhost", "[1]");
}

// Paths of the path-tracked flavour, as a configuration replacement reports them.
TEST(Vhost, ErrorPathsInADocument) {
    // Each row gives only the list of vhosts; the loop puts the surrounding `config` object around
    // it.
    struct Case {
        std::string vhosts;
        std::string text;  // before " at line L column C"
    };
    const std::string good = "{" + kMinimal + "}";
    // Good vhosts are placed in front of the bad one so that the index in the path is not zero by
    // accident: two of them put the fault at `vhosts[2]`. Inner lists do the same, as with the
    // second listener id at `listener_ids[1]`.
    const std::vector<Case> cases = {
        {R"([{"id":"v","frontend":)" + kFrontend + "}]", "config.vhosts[0]: missing field `backends`"},
        {"[" + good + R"(,{"id":"w","frontend":)" + kFrontend + R"(,"backends":[{"id":"a","url":7}]}])",
         "config.vhosts[1].backends[0].url: invalid type: integer `7`, expected a string"},
        {"[" + good + "," + good + R"(,{"id":"w","frontend":{"hosts":["a"],"listener_ids":["p",1]},"backends":[]}])",
         "config.vhosts[2].frontend.listener_ids[1]: invalid type: integer `1`, expected a string"},
        {"[" + good + R"(,{"id":"w","nope":1}])",
         "config.vhosts[1].nope: unknown field `nope`, expected one of " + kVhostKeys},
        {"[{" + kMinimal + R"(,"routes":[{"id":"a"},{"id":"b"},{"id":"c","rewrite":{"mode":"x"}}]}])",
         "config.vhosts[0].routes[2].rewrite.mode: unknown variant `x`, expected one of `preserve`, `strip_prefix`, "
         "`replace_prefix`, `regex`"},
        {"[" + good + "," + good + R"(,{)" + kMinimal + R"(,"proxy_timeouts":{"read_timeout_seconds":"x"}}])",
         R"(config.vhosts[2].proxy_timeouts.read_timeout_seconds: invalid type: string "x", expected u64)"},
        {"{}", "config.vhosts: invalid type: map, expected a sequence"},
    };
    // Line and column are matched by shape only, so a row does not have to be recounted when its
    // JSON changes.
    const std::regex position(" at line [0-9]+ column [0-9]+$");
    for (const Case& c : cases) {
        const std::string body = R"({"config":{"vhosts":)" + c.vhosts + "}}";
        SCOPED_TRACE(body);
        auto result = json::parse_tracked<vhost_test::Update>(body);
        // Must be a fatal check, because the next step asks the result for its error, which exists
        // only after a refusal.
        ASSERT_FALSE(result);
        const std::string text = result.error().text();
        // The text is split at the expected length. The front part has to equal the row, and the
        // remainder has to be the position and nothing else, so extra words between the two also
        // fail.
        EXPECT_EQ(text.substr(0, c.text.size()), c.text);
        EXPECT_TRUE(std::regex_match(text.substr(c.text.size()), position)) << text;
    }
}

// Member names of a written object, in the order written.
std::vector<std::string> written_keys(const std::string& text) {
    // Relies on Boost.JSON objects keeping their members in the order of insertion, which for
    // parsed text is the order of the text. The keys are copied into strings because `parsed` is
    // gone once the function returns.
    std::vector<std::string> keys;
    const boost::json::value parsed = boost::json::parse(text);
    for (const auto& member : parsed.as_object()) keys.emplace_back(member.key());
    return keys;
}

TEST(VhostWriter, MembersAndOmissions) {
    const std::vector<std::string> all = {
        "websockets",
        "websocket_legacy_support",
        "websocket_rfc8441",
        "websocket_rfc9220",
        "http2_enabled",
        "http3_enabled",
        "cloudflare_client_ip",
        "timing_headers",
        "backend_header",
        "backend_timing_header",
        "rate_limit",
        "basic_auth",
        "id",
        "enabled",
        "force_ssl",
        "forward_client_ip",
        "frontend",
        "server_header",
        "diagnostic_headers",
        "tinyauth",
        "certificate_id",
        "tls_policy",
        "cache",
        "transform",
        "pages",
        "backends",
        "load_balancing",
        "routes",
        "acl_profile_id",
        "acl",
        "headers",
        "security_headers",
        "proxy_timeouts",
    };
    // `full_vhost()` has every optional member set, so nothing is left out and the complete order
    // can be compared.
    EXPECT_EQ(written_keys(json::to_compact(full_vhost())), all);

    // Without a TLS policy or a profile the two members are left out, not written as null.
    std::vector<std::string> without = all;
    // `std::erase` removes by value and keeps the rest in order, leaving 31 names to compare.
    std::erase(without, "tls_policy");
    std::erase(without, "acl_profile_id");
    const std::string text = json::to_compact(minimal());
    EXPECT_EQ(written_keys(text), without);

    const boost::json::object written = boost::json::parse(text).as_object();
    // These optional members are written as null when unset, unlike the two erased above. `at`
    // throws on a missing key, so leaving one out would not pass for null.
    for (const char* key : {"certificate_id", "server_header", "diagnostic_headers", "acl"}) {
        EXPECT_TRUE(written.at(key).is_null()) << key;
    }
    // The loop alone would also pass on an empty object; the count of 12 after it rules that out.
    for (const auto& member : written.at("cache").as_object()) EXPECT_TRUE(member.value().is_null()) << member.key();
    EXPECT_EQ(written.at("cache").as_object().size(), 12u);
    EXPECT_EQ(boost::json::serialize(written.at("transform")),
              R"({"enabled":false,"javascript":null,"css":null,"html":null,"svg":null,"json":null,"extensions":null})");
    // Empty lists are written as `[]`, neither dropped nor turned into null. That matters for
    // `backends`, which the reader requires and refuses as null.
    EXPECT_EQ(boost::json::serialize(written.at("backends")), "[]");
    EXPECT_EQ(boost::json::serialize(written.at("routes")), "[]");
    EXPECT_EQ(boost::json::serialize(written.at("rate_limit").at("country_limits")), "[]");
    EXPECT_EQ(boost::json::serialize(written.at("basic_auth").at("users")), "[]");
    EXPECT_EQ(boost::json::serialize(written.at("tinyauth").at("address_allowlist")), "[]");
    EXPECT_EQ(boost::json::serialize(written.at("proxy_timeouts")),
              R"({"connect_timeout_seconds":10,"response_header_timeout_seconds":120,"read_timeout_seconds":60,)"
              R"("send_timeout_seconds":60})");
    // `certificate_id` is followed by `cache` without a TLS policy, `routes` by `acl` without a profile.
    EXPECT_NE(text.find(R"("certificate_id":null,"cache":{)"), std::string::npos);
    EXPECT_NE(text.find(R"("routes":[],"acl":null,)"), std::string::npos);
    const std::string full = json::to_compact(full_vhost());
    EXPECT_NE(full.find(R"("certificate_id":"shop","tls_policy":{"tls12":false,"tls13":true,)"), std::string::npos);
    EXPECT_NE(full.find(R"("acl_profile_id":"office","acl":{)"), std::string::npos);
    // The first route has no pool member and no local response; the second has both.
    EXPECT_NE(full.find(R"("routes":[{"id":"bare",)"), std::string::npos);
    // The doubled brace closes `rewrite` and then the first route, which proves that no `response`
    // follows it. The second route must open with `backend_id`, ahead of its `id`.
    EXPECT_NE(full.find(R"("rewrite":{"mode":"preserve","value":""}},{"backend_id":"b","id":"api",)"),
              std::string::npos);
    EXPECT_NE(full.find(R"("response":{"status":418,"content_type":"text/plain","body":"teapot"}}],)"),
              std::string::npos);
}

// Stored, served and new-store texts are the one compact text; the printed text differs only in
// blanks; the value holds the same members ordered by key.
TEST(VhostWriter, FiveFlavours) {
    const Vhost v = full_vhost();
    const std::string stored = json::to_compact(v);
    const std::string printed = json::to_pretty(v);
    const boost::json::value value = json::to_value(v);

    // Boost.JSON compares objects without regard to member order, so this shows equal content
    // only. The order is covered by the comparison of the squeezed text.
    EXPECT_EQ(boost::json::parse(printed), boost::json::parse(stored));
    std::string squeezed;
    // Blanks may be dropped only outside strings, where they are layout. After a backslash the
    // next character is copied unseen, so in `"a\" b"` the escaped quote does not end the string
    // and the blank after it is kept.
    bool in_string = false;
    for (std::size_t i = 0; i < printed.size(); ++i) {
        const char c = printed[i];
        if (in_string) {
            squeezed += c;
            if (c == '\\')
                squeezed += printed[++i];
            else if (c == '"')
                in_string = false;
        } else if (c == '"') {
            in_string = true;
            squeezed += c;
        } else if (c != ' ' && c != '\n') {
            squeezed += c;
        }
    }
    EXPECT_EQ(squeezed, stored);
    // These 22 characters fix the layout: a line break after the brace, two blanks of indentation
    // and one blank after the colon. The value begins `fals` because `full_vhost()` turns
    // `websockets` off.
    EXPECT_EQ(printed.substr(0, 22), "{\n  \"websockets\": fals");

    EXPECT_EQ(value, boost::json::parse(stored));
    const auto keys = written_keys(boost::json::serialize(value));
    EXPECT_TRUE(std::is_sorted(keys.begin(), keys.end()));
    // Nested objects are sorted too. `read_timeout_seconds` comes before
    // `response_header_timeout_seconds` here, while the compact text has them the other way round.
    const auto timeout_keys = written_keys(boost::json::serialize(value.at("proxy_timeouts")));
    EXPECT_EQ(timeout_keys, (std::vector<std::string>{"connect_timeout_seconds", "read_timeout_seconds",
                                                      "response_header_timeout_seconds", "send_timeout_seconds"}));
}

TEST(VhostWriter, RoundTrips) {
    expect_round_trip(minimal());
    expect_round_trip(full_vhost());
    expect_round_trip(std::vector<Vhost>{minimal(), full_vhost()});
    // The three timeout states survive every reader and writer.
    for (const auto& timeouts : {vhost::ProxyTimeouts{}, vhost::ProxyTimeouts{std::nullopt, 1, std::nullopt, 86400},
                                 vhost::ProxyTimeouts{std::nullopt, std::nullopt, std::nullopt, std::nullopt}}) {
        // An unset timeout has to be written as null. If its key were dropped, the reader would
        // fill in the default, and four unset timeouts would come back as 10, 120, 60 and 60.
        expect_round_trip(minimal([&](Vhost& v) { v.proxy_timeouts = timeouts; }));
    }
    // A document written by hand comes back with every absent key at its default.
    const Vhost hand = *json::parse<Vhost>("{" + kMinimal + "}");
    EXPECT_EQ(*json::parse<Vhost>(json::to_compact(hand)), minimal());
}

}  // namespace
