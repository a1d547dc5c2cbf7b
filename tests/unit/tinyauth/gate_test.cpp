// Identity stripping and writing, the login target for refused visitors, and the refusal shape.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tinyauth/gate.h"

namespace {

// Compiles an enabled configuration around the given login URL and returns a copy of the result.
// Callers pass settings that compile, because the double dereference needs both a successful
// result and a value inside it. The default response header names serve tests that look only at
// redirects.
tinyauth::Compiled gate(std::string login_url,
                        std::vector<std::string> response_headers = {"remote-user", "remote-email"}) {
    tinyauth::Settings settings;
    settings.enabled = true;
    settings.url = "http://127.0.0.1:9091";
    settings.login_url = std::move(login_url);
    settings.response_headers = std::move(response_headers);
    auto compiled = settings.compile();
    EXPECT_TRUE(compiled) << compiled.error().joined();
    return **compiled;
}

// Lists field names in iteration order with repeats kept and spelling unchanged, so a comparison
// also checks which fields survived and in what order.
std::vector<std::string> names(const http::Headers& headers) {
    std::vector<std::string> out;
    for (const auto field : headers) out.emplace_back(field.name);
    return out;
}

// X-User goes because the configuration lists x-user, and matching ignores case. Names starting
// with remote- go even when unlisted, such as remote-groups, and so does x-auth-request-user. The
// survivors mark the edges: x-user-id shows that a configured name must match whole, and remote
// without its hyphen is outside the prefix.
TEST(Identity, StrippingRemovesEveryForgeableName) {
    const auto g = gate("https://login.test/", {"x-user", "remote-user"});
    http::Headers headers;
    for (const char* name : {"Remote-User", "remote-groups", "Remote-Anything", "x-auth-request-user", "X-User",
                             "x-user-id", "remote", "cookie", "x-forwarded-user", "remote-sub"}) {
        headers.append(name, "v");
    }
    tinyauth::strip_identity(g, headers);
    EXPECT_EQ(names(headers), (std::vector<std::string>{"x-user-id", "remote", "cookie", "x-forwarded-user"}));
}

// The client's own Remote-Email must go although its case differs from the identity's name. Both
// remote-user values must arrive, so old fields have to be removed before anything is appended:
// removing a name just before each append would drop ann when ann2 is added.
TEST(Identity, ApplyReplacesEveryNameItHolds) {
    tinyauth::Identity identity;
    identity.headers.append("remote-user", "ann");
    identity.headers.append("remote-email", "ann@a.test");
    identity.headers.append("remote-user", "ann2");
    http::Headers upstream;
    upstream.append("remote-user", "mallory");
    upstream.append("accept", "*/*");
    upstream.append("Remote-Email", "m@evil.test");
    identity.apply(upstream);
    std::vector<std::pair<std::string, std::string>> fields;
    for (const auto field : upstream) fields.emplace_back(field.name, field.value);
    EXPECT_EQ(fields,
              (std::vector<std::pair<std::string, std::string>>{
                  {"accept", "*/*"}, {"remote-user", "ann"}, {"remote-email", "ann@a.test"}, {"remote-user", "ann2"}}));

    // An identity without fields names nothing to replace, so the four fields from the first apply
    // stay.
    tinyauth::Identity empty;
    empty.apply(upstream);
    EXPECT_EQ(upstream.size(), 4u);
}

TEST(LoginTarget, Table) {
    const std::string requested = "https://app.test/a?x=1";
    // The requested URL as one form-encoded pair: the colon, slashes, question mark and equals
    // sign are escaped, so its own query cannot mix with the login URL's.
    const std::string built = "redirect_uri=https%3A%2F%2Fapp.test%2Fa%3Fx%3D1";
    // An absent location stands for no Location to judge, build permits falling back to a target
    // made from the login URL, and an absent target means no redirect.
    struct Case {
        std::string what;
        std::string login;
        std::optional<std::string> location;
        bool build;
        std::optional<std::string> target;
    };
    const std::vector<Case> cases = {
        {"built from a bare login URL", "https://auth.test/login", std::nullopt, true,
         "https://auth.test/login?" + built},
        {"old redirect_uri dropped, other pairs kept", "https://auth.test/login?app=shop&redirect_uri=old&x=a+b",
         std::nullopt, true, "https://auth.test/login?app=shop&x=a+b&" + built},
        {"pairs re-encoded", "https://auth.test/login?n=%C3%A9%7e&empty", std::nullopt, true,
         "https://auth.test/login?n=%C3%A9%7E&empty=&" + built},
        {"nothing without building", "https://auth.test/login", std::nullopt, false, std::nullopt},
        {"relative location", "https://auth.test:8443/login", "/login?next=1", true,
         "https://auth.test:8443/login?next=1"},
        {"lone slash", "https://auth.test/login", "/", false, "https://auth.test/"},
        {"relative location with dots", "https://auth.test/login", "/a/../b c", false, "https://auth.test/b%20c"},
        {"absolute same origin", "https://auth.test/login", "HTTPS://AUTH.TEST:443/x?y", false,
         "https://auth.test/x?y"},
        {"another host", "https://auth.test/login", "https://evil.test/login", true,
         "https://auth.test/login?" + built},
        {"another scheme", "https://auth.test/login", "http://auth.test/login", false, std::nullopt},
        {"another port", "https://auth.test/login", "https://auth.test:444/", false, std::nullopt},
        {"scheme-relative", "https://auth.test/login", "//evil.test/x", false, std::nullopt},
        {"scheme-relative to the same host", "https://auth.test/login", "//auth.test/x", false, std::nullopt},
        {"backslash form is scheme-relative", "https://auth.test/login", "/\\evil.test/x", false, std::nullopt},
        {"backslash form to the login host", "https://auth.test/login", "/\\auth.test/x", false, "https://auth.test/x"},
        {"credentials", "https://auth.test/login", "https://u:p@auth.test/x", false, std::nullopt},
        {"fragment", "https://auth.test/login", "/x#frag", false, std::nullopt},
        {"empty fragment", "https://auth.test/login", "/x#", false, std::nullopt},
        {"control byte", "https://auth.test/login", "/x\x01y", false, std::nullopt},
        {"not a URL", "https://auth.test/login", "login", true, "https://auth.test/login?" + built},
        {"over the limit", "https://auth.test/login", "/" + std::string(8192, 'a'), false, std::nullopt},
        {"at the limit", "https://auth.test/login", "/" + std::string(8191, 'a'), false,
         "https://auth.test/" + std::string(8191, 'a')},
    };
    for (const auto& c : cases) {
        const auto g = gate(c.login);
        // The view points into the string held by the case, which outlives the call.
        const auto target = tinyauth::redirect(
            g, c.location ? std::optional<std::string_view>(*c.location) : std::nullopt, requested, c.build);
        EXPECT_EQ(target, c.target) << c.what;
    }
}

// A control byte in a location makes it unusable, but in the requested URL it is escaped: tab
// becomes %09 and DEL becomes %7F.
TEST(LoginTarget, RequestedUrlIsAlwaysEncoded) {
    const auto g = gate("https://auth.test/login");
    // Encoded by the form serializer, so even a tab or DEL never reaches the header raw.
    EXPECT_EQ(tinyauth::redirect(g, std::nullopt, "https://app.test/\t\x7f", true),
              "https://auth.test/login?redirect_uri=https%3A%2F%2Fapp.test%2F%09%7F");
}

// Even a 302 comes without a Location here. The no-store directive matters because a cached
// refusal could outlast the visitor's later login.
TEST(Refusal, PlainText) {
    for (const std::uint16_t status : {302, 401, 403, 502, 503, 504}) {
        auto response = tinyauth::failure(status);
        EXPECT_EQ(response.status, status);
        EXPECT_EQ(response.headers.get(http::Token::cache_control), "private, no-store");
        EXPECT_EQ(response.headers.get(http::Token::content_type), "text/plain; charset=utf-8");
        EXPECT_FALSE(response.headers.contains(http::Token::location));
        EXPECT_EQ(response.body.buffered(), tinyauth::kRefusalBody);
    }
}

// Tab and bytes from 0x80 up are accepted; 0x1F, DEL and NUL are refused.
TEST(HeaderValues, ControlBytesOtherThanTab) {
    EXPECT_TRUE(tinyauth::usable_header_value("https://a.test/\tx \x80"));
    EXPECT_FALSE(tinyauth::usable_header_value("a\x7f"));
    EXPECT_FALSE(tinyauth::usable_header_value("a\x1f"));
    // The explicit length keeps the NUL in the string; built from the bare literal it would end
    // after the first letter and the test would check a harmless value.
    EXPECT_FALSE(tinyauth::usable_header_value(std::string("a\0", 2)));
}

}  // namespace
