/*
 * Covers the rules of the Tinyauth settings and the gate that compile() makes from them. Compiling
 * validates first and yields a result that may hold an optional gate: an error for bad settings,
 * an empty optional when the feature is disabled, and a gate when it is enabled. Header names and
 * timeouts are checked even while disabled, but URLs only once enabled.
 */
#include "model/tinyauth/settings.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace {

using tinyauth::Settings;

// Both default URLs are valid, so a test can vary one of them and know that the other is not the
// cause of a failure.
Settings enabled(std::string url = "https://auth.example.com", std::string login = "https://auth.example.com/login") {
    Settings s;
    s.enabled = true;
    s.url = std::move(url);
    s.login_url = std::move(login);
    return s;
}

// Connect must lie in 1..30, total in 1..60, and connect may equal total but not exceed it: 30
// with 30 passes, 20 with 10 fails.
const std::string kTimeouts = "Tinyauth timeouts require 1..30s connect <= 1..60s total";
const std::string kCount = "at most 32 Tinyauth header names per direction";
const std::string kLength = "Tinyauth header name exceeds 128 bytes";
const std::string kInvalidName = "invalid HTTP header name";
// One message stands for two rules. A name must be of a permitted kind, which excludes x-api-key,
// x-real-ip and x-original-user, and it must not repeat. Repeats are found without regard to case,
// so remote-user and Remote-User clash.
const std::string kResponse = "Tinyauth response headers must be unique Remote-* or safe X-* names";
const std::string kHttps = "public Tinyauth login URL must use HTTPS";

TEST(TinyauthSettings, Defaults) {
    const Settings s;
    EXPECT_FALSE(s.enabled);
    EXPECT_EQ(s.url, "");
    EXPECT_EQ(s.login_url, "");
    EXPECT_FALSE(s.allow_private);
    EXPECT_TRUE(s.address_allowlist.empty());
    EXPECT_FALSE(s.tls_ca_pem);
    EXPECT_EQ(s.connect_timeout_seconds, 5u);
    EXPECT_EQ(s.timeout_seconds, 10u);
    EXPECT_EQ(s.request_headers,
              (std::vector<std::string>{"cookie", "authorization", "x-api-key", "user-agent", "accept"}));
    EXPECT_EQ(s.response_headers, (std::vector<std::string>{"remote-user", "remote-email"}));
    EXPECT_TRUE(s.redirect_forbidden);
    auto compiled = s.compile();
    ASSERT_TRUE(compiled);
    // Success with nothing inside: the outer result says the settings are valid, the empty inner
    // optional that there is no gate to run.
    EXPECT_FALSE(compiled->has_value());
}

TEST(TinyauthIdentityHeader, Table) {
    struct Case {
        const char* name;
        bool identity;
    };
    // Names beginning with remote- or x- count as identity, except certain x- names that have
    // other uses. The exceptions include whole families: x-forwarded- is excluded even with
    // nothing after it, while a bare x- still counts. The prefix must match exactly, so remote
    // without its hyphen and xremote-user do not.
    const std::vector<Case> cases = {
        {"remote-user", true},
        {"remote-groups", true},
        {"x-user", true},
        {"x-auth-email", true},
        {"x-real-ip", false},
        {"x-api-key", false},
        {"x-request-id", false},
        {"x-forwarded-for", false},
        {"x-forwarded-", false},
        {"x-original-uri", false},
        {"cookie", false},
        {"remote", false},
        {"x-", true},
        {"xremote-user", false},
    };
    for (const auto& c : cases) EXPECT_EQ(tinyauth::identity_header(c.name), c.identity) << c.name;
}

struct Case {
    const char* name;
    Settings settings;
    std::string error;  // empty: valid
};

// Yields distinct names, such as x-h0 to x-h31 for 32, so the count tests do not trip over the
// rule on duplicates.
std::vector<std::string> names(std::size_t n, const std::string& prefix) {
    std::vector<std::string> out;
    for (std::size_t i = 0; i < n; ++i) out.push_back(prefix + std::to_string(i));
    return out;
}

// Edits its own copy and returns it, letting a table row describe its change inline. The plain
// function pointer means the lambdas cannot capture anything.
Settings with(Settings s, void (*edit)(Settings&)) {
    edit(s);
    return s;
}

TEST(TinyauthSettings, ValidateTable) {
    // Lengths are checked before syntax, so 129 spaces give the length error. The limit is 128
    // bytes: "x-" plus 126 letters passes, "remote-" plus 122 is 129 and fails. Request names are
    // lowered before they are judged and reported, so Remote-User appears as remote-user in the
    // message. Identity and forwarding names are refused in requests, yet x-api-key is allowed
    // there and refused in responses. When both URLs are bad, the verification URL is reported.
    const std::vector<Case> cases = {
        {"empty record", Settings{}, ""},
        {"disabled, connect 0", with({}, [](Settings& s) { s.connect_timeout_seconds = 0; }), kTimeouts},
        {"disabled, ftp url", with({}, [](Settings& s) { s.url = "ftp://x"; }), ""},
        {"connect 30 total 30", with({}, [](Settings& s) { s.connect_timeout_seconds = 30, s.timeout_seconds = 30; }),
         ""},
        {"connect 1 total 60", with({}, [](Settings& s) { s.connect_timeout_seconds = 1, s.timeout_seconds = 60; }),
         ""},
        {"connect 31", with({}, [](Settings& s) { s.connect_timeout_seconds = 31, s.timeout_seconds = 60; }),
         kTimeouts},
        {"total 61", with({}, [](Settings& s) { s.timeout_seconds = 61; }), kTimeouts},
        {"total 0", with({}, [](Settings& s) { s.connect_timeout_seconds = 0, s.timeout_seconds = 0; }), kTimeouts},
        {"connect above total", with({}, [](Settings& s) { s.connect_timeout_seconds = 20, s.timeout_seconds = 10; }),
         kTimeouts},
        {"32 request names", with({}, [](Settings& s) { s.request_headers = names(32, "x-h"); }), ""},
        {"33 request names", with({}, [](Settings& s) { s.request_headers = names(33, "x-h"); }), kCount},
        {"33 response names", with({}, [](Settings& s) { s.response_headers = names(33, "remote-"); }), kCount},
        {"counts before names",
         with({},
              [](Settings& s) {
                  // Both lists break a rule here. The count error wins, so the sizes of both lists
                  // are checked before the names in either.
                  s.request_headers = {"bad name"};
                  s.response_headers = names(33, "remote-");
              }),
         kCount},
        {"128-byte name", with({}, [](Settings& s) { s.request_headers = {"x-" + std::string(126, 'a')}; }), ""},
        {"129-byte name", with({}, [](Settings& s) { s.request_headers = {"x-" + std::string(127, 'a')}; }), kLength},
        {"129-byte response name",
         with({}, [](Settings& s) { s.response_headers = {"remote-" + std::string(122, 'a')}; }), kLength},
        {"length before syntax", with({}, [](Settings& s) { s.request_headers = {std::string(129, ' ')}; }), kLength},
        {"empty name", with({}, [](Settings& s) { s.request_headers = {""}; }), kInvalidName},
        {"name with space", with({}, [](Settings& s) { s.request_headers = {"x-a b"}; }), kInvalidName},
        {"name with colon", with({}, [](Settings& s) { s.response_headers = {"remote-user:"}; }), kInvalidName},
        {"Cookie", with({}, [](Settings& s) { s.request_headers = {"Cookie", "Accept-Language", "X-Api-Key"}; }), ""},
        {"x-forwarded-for request", with({}, [](Settings& s) { s.request_headers = {"cookie", "X-Forwarded-For"}; }),
         "unsafe Tinyauth request header: x-forwarded-for"},
        {"x-original request", with({}, [](Settings& s) { s.request_headers = {"x-original-url"}; }),
         "unsafe Tinyauth request header: x-original-url"},
        {"x-request-id request", with({}, [](Settings& s) { s.request_headers = {"x-request-id"}; }),
         "unsafe Tinyauth request header: x-request-id"},
        {"remote-user request", with({}, [](Settings& s) { s.request_headers = {"Remote-User"}; }),
         "unsafe Tinyauth request header: remote-user"},
        {"host request", with({}, [](Settings& s) { s.request_headers = {"host"}; }),
         "unsafe Tinyauth request header: host"},
        {"other x- request", with({}, [](Settings& s) { s.request_headers = {"x-tenant"}; }), ""},
        {"x-api-key response", with({}, [](Settings& s) { s.response_headers = {"x-api-key"}; }), kResponse},
        {"x-real-ip response", with({}, [](Settings& s) { s.response_headers = {"x-real-ip"}; }), kResponse},
        {"x-original response", with({}, [](Settings& s) { s.response_headers = {"x-original-user"}; }), kResponse},
        {"duplicate response", with({}, [](Settings& s) { s.response_headers = {"remote-user", "Remote-User"}; }),
         kResponse},
        {"identity responses",
         with({}, [](Settings& s) { s.response_headers = {"remote-groups", "X-Tenant", "remote-user"}; }), ""},
        {"enabled", enabled(), ""},
        {"enabled, empty url", enabled(""), "Tinyauth URL must contain 1..2048 bytes"},
        {"enabled, empty login url", enabled("https://a.example", ""), "Tinyauth URL must contain 1..2048 bytes"},
        {"verification query", enabled("https://a.example/check?x=1"),
         "Tinyauth verification URL cannot include a query"},
        {"verification empty query", enabled("https://a.example/check?"),
         "Tinyauth verification URL cannot include a query"},
        {"verification credentials", enabled("https://u:p@a.example/"),
         "Tinyauth URL cannot contain credentials or fragments"},
        {"verification url first", enabled("ftp://a.example", "http://10.0.0.1/"), "Tinyauth requires an HTTP(S) URL"},
        {"http verification url", enabled("http://tinyauth:3000"), ""},
        {"login https with query", enabled("https://a.example", "https://a.example/login?next=x"), ""},
        {"login localhost", enabled("https://a.example", "http://localhost/login"), ""},
        {"login localhost port", enabled("https://a.example", "http://LOCALHOST:8080/login"), ""},
        {"login 127.0.0.2", enabled("https://a.example", "http://127.0.0.2/"), ""},
        {"login ::1", enabled("https://a.example", "http://[::1]:3000/"), ""},
        {"login 10.0.0.1", enabled("https://a.example", "http://10.0.0.1/"), kHttps},
        {"login public name", enabled("https://a.example", "http://auth.example.com/"), kHttps},
        {"login localhost.example", enabled("https://a.example", "http://localhost.example/"), kHttps},
        {"login ::2", enabled("https://a.example", "http://[::2]/"), kHttps},
        {"login fragment", enabled("https://a.example", "https://a.example/#x"),
         "Tinyauth URL cannot contain credentials or fragments"},
    };
    for (const auto& c : cases) {
        auto result = c.settings.validate();
        if (c.error.empty()) {
            // The text after << is evaluated only when the expectation fails, so error() is not
            // called on a successful result.
            EXPECT_TRUE(result) << c.name << ": " << result.error().joined();
        } else {
            // A wrongly accepted row ends the whole test here, since there would be no error to
            // read in the next statement.
            ASSERT_FALSE(result) << c.name;
            EXPECT_EQ(result.error().message(), c.error) << c.name;
        }
        // compile validates first: same outcome.
        EXPECT_EQ(c.settings.compile().has_value(), c.error.empty()) << c.name;
    }
}

TEST(TinyauthSettings, CompileAppliesTheDefaultPathToAnOrigin) {
    struct Case {
        std::string url;
        std::string verify;
    };
    // The default path is added when the URL has no path or just a slash. A port is kept, and a
    // path given by the user is left alone.
    const std::vector<Case> cases = {
        {"https://auth.example.com", "https://auth.example.com/api/auth/nginx"},
        {"https://auth.example.com/", "https://auth.example.com/api/auth/nginx"},
        {"http://tinyauth:3000", "http://tinyauth:3000/api/auth/nginx"},
        {"https://auth.example.com/custom/check", "https://auth.example.com/custom/check"},
    };
    for (const auto& c : cases) {
        auto compiled = enabled(c.url).compile();
        ASSERT_TRUE(compiled) << c.url << ": " << compiled.error().joined();
        // The optional has to be confirmed as filled before the arrow below reaches into the gate.
        ASSERT_TRUE(compiled->has_value());
        EXPECT_EQ((*compiled)->verify_uri.text(), c.verify) << c.url;
    }
}

TEST(TinyauthSettings, CompiledGate) {
    // The verification URL carries a port and the login URL a query, two parts that could be lost
    // in compiling. A query is allowed on the login URL but not on the verification URL.
    auto s = enabled("https://auth.example.com:8443", "https://login.example.com/?next=1");
    // Mixed case is valid input; the gate holds the names in lower case and in the order given.
    s.request_headers = {"Cookie", "X-Tenant"};
    s.response_headers = {"Remote-User", "X-Groups"};
    // The connect timeout stays at its default of 5, so a total of 42 satisfies the rule that
    // connect must not exceed it.
    s.timeout_seconds = 42;
    s.redirect_forbidden = false;
    auto compiled = s.compile();
    ASSERT_TRUE(compiled);
    ASSERT_TRUE(compiled->has_value());
    // The first dereference opens the result and the second the optional; the two assertions above
    // make both valid.
    const auto& gate = **compiled;
    // The origin keeps the explicit port 8443 and leaves out the path that compiling added.
    EXPECT_EQ(gate.verify_uri.origin(), "https://auth.example.com:8443");
    EXPECT_EQ(gate.login_url.text(), "https://login.example.com/?next=1");
    EXPECT_EQ(gate.request_headers, (std::vector<std::string>{"cookie", "x-tenant"}));
    EXPECT_EQ(gate.response_headers, (std::vector<std::string>{"remote-user", "x-groups"}));
    EXPECT_EQ(gate.timeout, std::chrono::seconds(42));
    EXPECT_FALSE(gate.redirect_forbidden);
}

}  // namespace
