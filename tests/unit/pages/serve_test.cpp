// Pages as responses: rendering by kind and status, serving by method, replacing error
// responses, and the direct-IP test.

#include "pages/serve.h"

#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "pages/builtin.h"

namespace {

using pages::Kind;
using pages::Page;

// Copies the buffered bytes out. A body with nothing buffered reads as an empty string, so a
// comparison with "" does not tell it from an empty buffer.
std::string body(const http::Response& response) { return std::string(response.body.buffered().value_or("")); }

// Keeps a missing header (nullopt) apart from one with an empty value, and returns a copy that
// does not depend on the response.
std::optional<std::string> header(const http::Response& response, http::HeaderName name) {
    const auto value = response.headers.get(name);
    return value ? std::optional<std::string>(*value) : std::nullopt;
}

// Lists field names in the order the response holds them, repeats included; the order checks below
// depend on both.
std::vector<std::string> names(const http::Response& response) {
    std::vector<std::string> out;
    for (const auto& field : response.headers) out.emplace_back(field.name);
    return out;
}

TEST(PageRender, KindsAndStatuses) {
    const std::string welcome(pages::welcome_document());
    const std::string t404(pages::error_template(404));
    const std::string t401(pages::error_template(401));
    // The length has its own flag because an empty body does not settle it: the empty page with
    // 200 still announces a length of 0, while with 204 it sends no length header at all.
    struct Case {
        Page page;
        // Takes effect when the page names no status or one outside 100 to 999; otherwise the
        // page's own status wins.
        std::uint16_t default_status;
        std::uint16_t status;
        std::string body;
        bool has_length;
        std::string content_type;
    };
    const std::string html = "text/html; charset=utf-8";
    const std::string plain = "text/plain; charset=utf-8";
    const std::vector<Case> cases = {
        {{Kind::welcome, std::nullopt, ""}, 200, 200, welcome, true, html},
        {{Kind::builtin, std::nullopt, ""}, 404, 404, t404, true, html},
        {{Kind::builtin, 401, ""}, 404, 401, t401, true, html},
        {{Kind::builtin, 500, ""}, 404, 500, pages::generated_page(500), true, html},
        {{Kind::builtin, 299, ""}, 404, 299, pages::generated_page(299), true, html},
        {{Kind::empty, 200, ""}, 404, 200, "", true, plain},
        {{Kind::html, std::nullopt, "<p>x</p>"}, 404, 404, "<p>x</p>", true, html},
        {{Kind::html, 503, "<p>x</p>"}, 200, 503, "<p>x</p>", true, html},
        // Statuses without a body: nothing sent, no length, the kind still decides the type.
        {{Kind::empty, 204, ""}, 200, 204, "", false, plain},
        {{Kind::empty, 205, ""}, 404, 205, "", false, plain},
        {{Kind::html, 304, "<p>x</p>"}, 200, 304, "", false, html},
        {{Kind::welcome, std::nullopt, ""}, 204, 204, "", false, html},
        // A status outside 100..999 gives way to the default.
        {{Kind::html, 1000, "<p>x</p>"}, 404, 404, "<p>x</p>", true, html},
        {{Kind::html, 99, "<p>x</p>"}, 200, 200, "<p>x</p>", true, html},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << "kind " << static_cast<int>(c.page.kind) << " status "
                                        << c.page.status.value_or(0) << " default " << c.default_status);
        // Called without its namespace: the compiler finds the function through the type of the
        // page argument.
        const http::Response r = render(c.page, c.default_status);
        EXPECT_EQ(r.status, c.status);
        EXPECT_EQ(body(r), c.body);
        EXPECT_EQ(header(r, http::Token::content_type), c.content_type);
        if (c.has_length) {
            // The expected length is worked out from the body in bytes, so "<p>x</p>" must give
            // "8".
            EXPECT_EQ(header(r, http::Token::content_length), std::to_string(c.body.size()));
        } else {
            EXPECT_FALSE(r.headers.contains(http::Token::content_length));
        }
        EXPECT_EQ(header(r, http::Token::cache_control), "no-store");
        const bool welcome_kind = c.page.kind == Kind::welcome;
        // The welcome page is the one kind that goes out without the nosniff header.
        EXPECT_EQ(r.headers.contains(http::Token::x_content_type_options), !welcome_kind);
        if (!welcome_kind) {
            EXPECT_EQ(header(r, http::Token::x_content_type_options), "nosniff");
        }
    }
}

TEST(PageRender, HeaderOrder) {
    // Compares the whole list, so an added, missing or moved header fails even if each value is
    // right.
    EXPECT_EQ(names(render(Page{Kind::builtin, 404, ""}, 404)),
              (std::vector<std::string>{"content-type", "content-length", "cache-control", "x-content-type-options"}));
    EXPECT_EQ(names(render(Page{Kind::welcome, std::nullopt, ""}, 200)),
              (std::vector<std::string>{"content-type", "content-length", "cache-control"}));
}

TEST(PageServe, GetAndHeadRenderOtherMethodsGet405) {
    // The page's own 410 must win over the default 404 passed below. The body has 11 bytes: 3 for
    // the opening tag, 4 for the word and 4 for the closing tag.
    const Page page{Kind::html, 410, "<p>gone</p>"};
    for (const http::Method& method : {http::Method(http::MethodKind::get), http::Method(http::MethodKind::head)}) {
        const auto r = pages::serve(page, method, 404);
        EXPECT_EQ(r.status, 410);
        // HEAD gets the same response as GET, body included, so a caller of serve must not expect
        // the body to be gone already.
        EXPECT_EQ(body(r), "<p>gone</p>");
        EXPECT_EQ(header(r, http::Token::content_length), "11");
    }
    for (const http::Method& method :
         {http::Method(http::MethodKind::post), http::Method(http::MethodKind::put),
          http::Method(http::MethodKind::delete_), http::Method(http::MethodKind::options)}) {
        // For a refused method neither the page's status nor its text is used. The answer carries
        // just two headers, without a content type or length.
        const auto r = pages::serve(page, method, 404);
        EXPECT_EQ(r.status, 405);
        EXPECT_EQ(body(r), "");
        EXPECT_EQ(names(r), (std::vector<std::string>{"allow", "cache-control"}));
        EXPECT_EQ(header(r, http::Token::allow), "GET, HEAD");
        EXPECT_EQ(header(r, http::Token::cache_control), "no-store");
    }
    // The welcome page refuses other methods the same way.
    const auto r = serve(Page{}, http::MethodKind::post, 200);
    EXPECT_EQ(r.status, 405);
    EXPECT_EQ(body(r), "");
}

// A marker type with no data, put into the response's extensions to show whether they outlive the
// replacement.
struct Backend {};

// Builds a response that mixes headers that outlive a replacement with ones that do not
// (set-cookie, location, etag). The kept ones are appended out of their final order, and the two
// www-authenticate fields stand apart, so the test can tell a fixed output order from a copied
// one.
http::Response backend_401() {
    http::Response r;
    r.status = 401;
    r.headers.append("set-cookie", "sid=1");
    r.headers.append(http::Token::www_authenticate, "Basic realm=\"a\"");
    r.headers.append(http::Token::location, "/login");
    r.headers.append(http::Token::retry_after, "5");
    r.headers.append(http::Token::www_authenticate, "Bearer");
    r.headers.append(http::Token::allow, "GET");
    r.headers.append(http::Token::proxy_authenticate, "Basic realm=\"p\"");
    r.headers.append(http::Token::etag, "\"v1\"");
    r.body = http::Body::from_static("denied");
    r.extensions.insert(Backend{});
    return r;
}

TEST(ReplaceError, PageTakesThePlaceKeepingChallenges) {
    struct Case {
        Page page;
        std::uint16_t status;
        std::string body;
    };
    // A page without a status leaves the 401 in place, and the built-in kind then picks the
    // template for that status. A page with its own status overrides it, even turning the error
    // into a 200.
    const std::vector<Case> cases = {
        {{Kind::html, std::nullopt, "<p>login</p>"}, 401, "<p>login</p>"},
        {{Kind::html, 200, "<p>ok</p>"}, 200, "<p>ok</p>"},
        {{Kind::builtin, std::nullopt, ""}, 401, std::string(pages::error_template(401))},
    };
    for (const auto& c : cases) {
        // Made anew for each row, because replace_error changes the response in place.
        http::Response r = backend_401();
        pages::replace_error(r, c.page);
        EXPECT_EQ(r.status, c.status);
        EXPECT_EQ(body(r), c.body);
        // The page's own four headers come first, then the kept ones in a fixed order: retry-after
        // was appended before allow but comes out after it.
        EXPECT_EQ(names(r), (std::vector<std::string>{"content-type", "content-length", "cache-control",
                                                      "x-content-type-options", "www-authenticate", "www-authenticate",
                                                      "proxy-authenticate", "allow", "retry-after"}));
        // Both challenges must survive as separate fields in their first order, since a client may
        // support only one of the schemes.
        EXPECT_EQ(r.headers.get_all(http::Token::www_authenticate),
                  (std::vector<std::string_view>{"Basic realm=\"a\"", "Bearer"}));
        EXPECT_EQ(header(r, http::Token::proxy_authenticate), "Basic realm=\"p\"");
        EXPECT_EQ(header(r, http::Token::allow), "GET");
        EXPECT_EQ(header(r, http::Token::retry_after), "5");
        // What was attached to the old response must not stay with the page that took its place.
        EXPECT_FALSE(r.extensions.contains<Backend>());
    }
}

TEST(LiteralIpAuthority, Table) {
    const std::vector<std::pair<std::string, bool>> cases = {
        {"127.0.0.1", true},
        {"127.0.0.1:8080", true},
        {"[::1]", true},
        {"[::1]:443", true},
        {"[2001:db8::1]:8443", true},
        {"0.0.0.0", true},
        {"localhost", false},
        {"localhost:8080", false},
        {"127.0.0.01", false},
        {"1.2.3", false},
        {"256.1.1.1", false},
        {"user@127.0.0.1", false},
        {"@127.0.0.1", false},
        {"127.0.0.1:x", false},
        {"::1", false},  // an unbracketed IPv6 address is no authority
        {"[::1", false},
        {"", false},
        {"example.com", false},
    };
    for (const auto& [authority, expected] : cases)
        EXPECT_EQ(pages::literal_ip_authority(authority), expected) << authority;
}

}  // namespace
