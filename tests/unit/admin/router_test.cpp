// The route table, the open routes, the certificate-API credential reader, the response
// helpers and the body reader's answers.

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <utility>

#include <boost/json/parse.hpp>

#include "admin/body.h"
#include "admin/guard.h"
#include "admin/handlers.h"
#include "admin/responses.h"
#include "admin/router.h"
#include "json/read.h"

namespace {

// OpenAPI writes its method keys in lower case, so the router's names must be lowered before the
// two sets can be compared. The cast to unsigned char is needed because tolower is undefined for
// negative values.
std::string lower_method(http::MethodKind kind) {
    std::string name(http::Method(kind).name());
    for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return name;
}

// Selects the routes that the OpenAPI document must describe. Panel pages and assets fall outside
// it, so they can be mounted without an entry there.
bool api_path(std::string_view path) {
    return path.starts_with("/api/") || path == "/healthz" || path == "/metrics" || path == "/docs/openapi.json";
}

// Every API operation the router mounts is documented, and every documented one is mounted.
TEST(Routes, AgreeWithTheOpenApiDocument) {
    const auto document = boost::json::parse(admin::documentation::openapi_text()).as_object();
    std::set<std::pair<std::string, std::string>> documented;
    for (const auto& [path, item] : document.at("paths").as_object()) {
        // Every key under a path is taken as a method. A key shared by the whole path, such as
        // "parameters", would therefore make this test fail.
        for (const auto& [method, operation] : item.as_object()) {
            documented.emplace(method, path);
            EXPECT_TRUE(operation.as_object().contains("operationId")) << method << " " << path;
        }
    }
    std::set<std::pair<std::string, std::string>> mounted;
    for (const auto& route : admin::routes()) {
        if (api_path(route.path)) mounted.emplace(lower_method(route.method), std::string(route.path));
    }
    // Equality of the sets checks both directions at once: an undocumented route and a documented
    // but unmounted one both fail here.
    EXPECT_EQ(documented, mounted);
    EXPECT_EQ(document.at("openapi").as_string(), "3.0.3");
    // The version in the served document must equal the macro, so the two have to change together.
    EXPECT_EQ(document.at("info").at("version").as_string(), ZG_TEST_VERSION);
    const auto& schemes = document.at("components").at("securitySchemes").as_object();
    for (const char* name : {"AdminSession", "CsrfToken", "CertificateApiBearer", "CertificateApiKey"})
        EXPECT_TRUE(schemes.contains(name)) << name;
}

TEST(Routes, ServedKeysAreSortedAtEveryLevel) {
    const std::string& text = admin::documentation::openapi_text();
    // Parse with the order kept and check every object.
    std::function<void(const boost::json::value&)> check = [&](const boost::json::value& v) {
        if (v.is_array()) {
            // Arrays have no keys to compare, but their elements may be objects, so the walk goes
            // on through them.
            for (const auto& e : v.as_array()) check(e);
        } else if (v.is_object()) {
            // Declared anew for each object, so a nested object starts its own comparison and does
            // not disturb that of its parent.
            std::string previous;
            bool first = true;
            for (const auto& member : v.as_object()) {
                const std::string key(member.key());
                if (!first) {
                    // Boost.JSON keeps members in the order of the text, so this sees the order as
                    // served. The comparison goes by bytes, which puts capitals before small
                    // letters.
                    EXPECT_LT(previous, key);
                }
                previous = key;
                first = false;
                check(member.value());
            }
        }
    };
    check(boost::json::parse(text));
}

// The files under /assets/ are the panel's and the sign-in page's documented ones, each a script,
// style sheet or translation file of its own type; the panel core is one script, not its modules.
TEST(Routes, AssetFilesAreTheDocumentedOnes) {
    // A new asset route has to be added here too, since the final comparison asks for exactly this
    // set.
    const std::set<std::string> expected = {
        "/assets/login.js",        "/assets/login-langs.json", "/assets/langs.json",
        "/assets/style.css",       "/assets/app.js",           "/assets/management.js",
        "/assets/integrations.js", "/assets/cache-panel.js",   "/assets/transform-panel.js",
        "/assets/settings.js",     "/assets/acme.js",          "/assets/vhosts.js",
        "/assets/docker.js",       "/assets/streams.js",       "/assets/redirects.js",
        "/assets/host404.js"};
    std::set<std::string> mounted;
    for (const auto& route : admin::routes()) {
        if (!route.path.starts_with("/assets/")) continue;
        mounted.emplace(route.path);
        // This must stop the test, because the lines below read through the pointer.
        ASSERT_NE(route.file, nullptr) << route.path;
        EXPECT_FALSE(route.file->bytes.empty()) << route.path;
        // The type follows from the extension, and whatever is neither .js nor .css is expected to
        // be JSON. An asset of another kind would need its own branch.
        const std::string_view type = route.path.ends_with(".js")    ? "text/javascript; charset=utf-8"
                                      : route.path.ends_with(".css") ? "text/css; charset=utf-8"
                                                                     : "application/json; charset=utf-8";
        EXPECT_EQ(route.file->content_type, type) << route.path;
        if (route.path == "/assets/app.js") {
            // Joined into one classic script: no module syntax left for the browser to fetch.
            EXPECT_EQ(route.file->bytes.find("\nimport "), std::string_view::npos);
            EXPECT_NE(route.file->bytes.find("window.zelGatePreferences"), std::string_view::npos);
        }
    }
    EXPECT_EQ(mounted, expected);
}

TEST(Routes, PathPatternsMatchOneSegment) {
    struct Case {
        const char* pattern;
        const char* path;
        bool expected;
    };
    // A name in braces stands for exactly one segment, and not an empty one: "/api/cache/bans/7"
    // matches, while "/api/cache/bans/" and "/api/cache/bans/7/x" do not. A trailing slash is
    // significant in fixed paths too.
    const Case cases[] = {
        {"/api/status", "/api/status", true},
        {"/api/status", "/api/status/", false},
        {"/docs", "/docs/", false},
        {"/api/cache/bans/{id}", "/api/cache/bans/7", true},
        {"/api/cache/bans/{id}", "/api/cache/bans/", false},
        {"/api/cache/bans/{id}", "/api/cache/bans/7/x", false},
        {"/api/tunnels/{id}/kill", "/api/tunnels/ab/kill", true},
        {"/api/config/{section}", "/api/config", false},
    };
    for (const auto& c : cases) EXPECT_EQ(admin::path_matches(c.pattern, c.path), c.expected) << c.path;
}

TEST(Guard, OpenRoutes) {
    using K = http::MethodKind;
    struct Case {
        K method;
        const char* path;
        bool open;
    };
    // Method and path decide together. Signing in is open by POST but not by GET, and OPTIONS
    // stays closed even on "/healthz". The script of the sign-in page is open, while the panel's
    // own script is not.
    const Case cases[] = {
        {K::get, "/", true},
        {K::head, "/vhosts", true},
        {K::get, "/vhosts/", false},
        {K::post, "/", false},
        {K::get, "/assets/login.js", true},
        {K::get, "/assets/app.js", false},
        {K::get, "/healthz", true},
        {K::get, "/api/auth/status", true},
        {K::post, "/api/auth/login", true},
        {K::post, "/api/auth/setup", true},
        {K::get, "/api/auth/login", false},
        {K::options, "/healthz", false},
        {K::get, "/docs", false},
    };
    for (const auto& c : cases) EXPECT_EQ(admin::anonymous_allowed(c.method, c.path), c.open) << c.path;
    // Being open and being a panel page are separate questions: "/healthz" is open above but is
    // not a panel document.
    EXPECT_TRUE(admin::panel_document_path("/settings"));
    EXPECT_FALSE(admin::panel_document_path("/settings/"));
    EXPECT_FALSE(admin::panel_document_path("/healthz"));
}

TEST(Guard, CertificateCredentialReader) {
    using State = admin::CertificateCredential::State;
    // Forty characters lie within the accepted length, so the cases that use this token fail for
    // the other reason they name.
    const std::string token(40, 'A');
    struct Case {
        const char* name;
        std::vector<std::pair<std::string, std::string>> headers;
        State expected;
    };
    // Sending neither header counts as absent, but sending only one is malformed, not absent.
    // Tokens of 31 and 129 characters are refused, as are keys of 2 and 65. The other malformed
    // cases spoil one header and leave the other well formed, so each refusal has a single cause.
    // The scheme word is compared with its case, and the token may hold "-._~" but not "+".
    const Case cases[] = {
        {"neither", {}, State::absent},
        {"both", {{"authorization", "Bearer " + token}, {"x-zelgate-certificate-key", "key-1"}}, State::present},
        {"only authorization", {{"authorization", "Bearer " + token}}, State::malformed},
        {"basic scheme",
         {{"authorization", "Basic " + token}, {"x-zelgate-certificate-key", "key-1"}},
         State::malformed},
        {"lower-case bearer",
         {{"authorization", "bearer " + token}, {"x-zelgate-certificate-key", "key-1"}},
         State::malformed},
        {"31-character token",
         {{"authorization", "Bearer " + std::string(31, 'a')}, {"x-zelgate-certificate-key", "k12"}},
         State::malformed},
        {"129-character token",
         {{"authorization", "Bearer " + std::string(129, 'a')}, {"x-zelgate-certificate-key", "k12"}},
         State::malformed},
        {"plus sign",
         {{"authorization", "Bearer " + token + "+"}, {"x-zelgate-certificate-key", "k12"}},
         State::malformed},
        {"2-character key",
         {{"authorization", "Bearer " + token}, {"x-zelgate-certificate-key", "ab"}},
         State::malformed},
        {"65-character key",
         {{"authorization", "Bearer " + token}, {"x-zelgate-certificate-key", std::string(65, 'k')}},
         State::malformed},
        {"token characters",
         {{"authorization", "Bearer " + token + "-._~"}, {"x-zelgate-certificate-key", "k_1"}},
         State::present},
    };
    for (const auto& c : cases) {
        http::Headers headers;
        for (const auto& [name, value] : c.headers) headers.append(std::string_view(name), value);
        EXPECT_EQ(admin::certificate_api_credentials(headers).state, c.expected) << c.name;
    }
}

TEST(Guard, CsrfComparison) {
    db::Session session;
    session.csrf_token = std::string(64, 'c');
    http::Headers right;
    right.append("x-csrf-token", session.csrf_token);
    http::Headers short_by_one;
    short_by_one.append("x-csrf-token", session.csrf_token.substr(1));
    // Both copies hold the right value, yet the check fails, because a repeated header is not
    // accepted as a single one.
    http::Headers twice;
    twice.append("x-csrf-token", session.csrf_token);
    twice.append("x-csrf-token", session.csrf_token);
    EXPECT_TRUE(admin::csrf_matches(&session, right));
    EXPECT_FALSE(admin::csrf_matches(&session, short_by_one));
    EXPECT_FALSE(admin::csrf_matches(&session, twice));
    // Without a session there is nothing to compare with, so even a well-formed header must fail.
    EXPECT_FALSE(admin::csrf_matches(nullptr, right));
}

TEST(Responses, SecureHeadersReplaceAndRemove) {
    http::Response response;
    response.headers.append(http::Token::cache_control, "no-cache");
    response.headers.append(http::Token::server, "x");
    response.headers.append("x-powered-by", "y");
    // The earlier cache directive is kept but merged behind the new ones. Asking for all values
    // proves that one field remains, not an old field beside a new one.
    admin::secure(response);
    EXPECT_EQ(response.headers.get_all(http::Token::cache_control),
              std::vector<std::string_view>{"private, no-store, no-cache"});
    EXPECT_FALSE(response.headers.contains(http::Token::server));
    EXPECT_FALSE(response.headers.contains("x-powered-by"));
    EXPECT_EQ(response.headers.get("content-security-policy"), admin::kPanelPolicy);
    // These lengths pin the policy texts, so any edit that changes their size has to be matched
    // here.
    EXPECT_EQ(admin::kPanelPolicy.size(), 171u);
    EXPECT_EQ(admin::kDocumentationPolicy.size(), 210u);
}

TEST(Responses, UnauthorizedAndSingleHeader) {
    // Only GET and HEAD for the documentation page itself are redirected. A POST, or the page's
    // script, gets a plain 401, since a redirect would hand a script request a page in place of
    // code.
    EXPECT_EQ(admin::unauthorized(http::MethodKind::get, "/docs/").status, 303);
    EXPECT_EQ(admin::unauthorized(http::MethodKind::head, "/docs").status, 303);
    EXPECT_EQ(admin::unauthorized(http::MethodKind::post, "/docs").status, 401);
    EXPECT_EQ(admin::unauthorized(http::MethodKind::get, "/docs/init.js").status, 401);
    http::Headers headers;
    headers.append("a", "one");
    headers.append("b", "x");
    headers.append("b", "y");
    headers.append("c", "caf\xc3\xa9");
    // A missing header, a repeated one and one with bytes outside ASCII all give no value, so a
    // caller cannot tell these cases apart.
    EXPECT_EQ(admin::single_header(headers, "a"), "one");
    EXPECT_EQ(admin::single_header(headers, "b"), std::nullopt);
    EXPECT_EQ(admin::single_header(headers, "c"), std::nullopt);
    EXPECT_EQ(admin::single_header(headers, "d"), std::nullopt);
}

TEST(Body, ContentTypesAndRefusalAnswers) {
    auto typed = [](const char* value) {
        http::Headers h;
        h.append(http::Token::content_type, value);
        return admin::json_content_type(h);
    };
    // Case and parameters such as charset are ignored, and a "+json" suffix counts as JSON. The
    // subtype must match as a whole: "application/jsonx" only begins like it and is refused.
    EXPECT_TRUE(typed("application/json"));
    EXPECT_TRUE(typed("Application/JSON; charset=utf-8"));
    EXPECT_TRUE(typed("application/problem+json"));
    EXPECT_FALSE(typed("text/json"));
    EXPECT_FALSE(typed("application/jsonx"));
    EXPECT_FALSE(admin::json_content_type(http::Headers{}));

    using Kind = admin::BodyRefusal::Kind;
    struct Case {
        Kind kind;
        std::uint16_t auth_status;
        std::uint16_t plain_status;
    };
    // The two answers differ only for a body that is valid JSON of the wrong shape: 400 from the
    // authentication answer, 422 from the plain one.
    const Case cases[] = {{Kind::content_type, 415, 415},
                          {Kind::too_large, 413, 413},
                          {Kind::unreadable, 400, 400},
                          {Kind::syntax, 400, 400},
                          {Kind::shape, 400, 422}};
    for (const auto& c : cases) {
        const admin::BodyRefusal refusal{c.kind, "detail"};
        EXPECT_EQ(refusal.auth_answer().status, c.auth_status);
        EXPECT_EQ(refusal.plain_answer().status, c.plain_status);
    }
}

TEST(Body, SyntaxAndShapeErrorsAreTold) {
    struct Case {
        const char* body;
        json::ReadError::Kind kind;
    };
    // A cut-off body and text after the closing brace are syntax errors. A wrong or missing field
    // name and a wrong value type are data errors, since the JSON itself can be read. The
    // distinction matters because the two kinds of refusal can lead to different statuses.
    const Case cases[] = {
        {R"({"current_password":"a","new_password":)", json::ReadError::Kind::syntax},
        {R"({"current_password":"a","new_password":"b"} x)", json::ReadError::Kind::syntax},
        {R"({"current_password":"a","password":"b"})", json::ReadError::Kind::data},
        {R"({"current_password":"a","new_password":1})", json::ReadError::Kind::data},
        {R"({"current_password":"a"})", json::ReadError::Kind::data},
    };
    for (const auto& c : cases) {
        auto read = json::parse_tracked<admin::PasswordChange>(c.body);
        ASSERT_FALSE(read) << c.body;
        EXPECT_EQ(read.error().kind, c.kind) << c.body;
    }
    // An array is accepted as well, with its elements assigned to the fields by position, so
    // reordering the fields of PasswordChange would change what such a body means.
    auto array_form = json::parse_tracked<admin::PasswordChange>(R"(["a","b"])");
    ASSERT_TRUE(array_form);
    EXPECT_EQ(array_form->new_password.view(), "b");
}

TEST(Preferences, Validation) {
    struct Case {
        std::vector<std::string> columns;
        std::string theme;
        std::optional<std::string> error;
    };
    const auto all = admin::live_log_column_names();
    // Holds every column plus a second "time", so it is both too long and a duplicate. The
    // expected message shows that the length is checked before duplicates.
    auto fourteen = all;
    fourteen.push_back("time");
    // Columns are checked before the theme: "nope" with "blue" breaks both rules and reports the
    // column. An empty list and one that is too long share a message, and names must match in
    // case.
    const Case cases[] = {
        {all, "dark", std::nullopt},
        {{"status", "time"}, "light", std::nullopt},
        {{}, "dark", "at least one live-log column must be visible"},
        {fourteen, "dark", "at least one live-log column must be visible"},
        {{"time", "time"}, "dark", "invalid live-log column preference"},
        {{"Time"}, "dark", "invalid live-log column preference"},
        {{"time"}, "Light", "invalid administration theme preference"},
        {{"nope"}, "blue", "invalid live-log column preference"},
    };
    for (const auto& c : cases) {
        admin::AdminPreferences p;
        p.live_log_columns = c.columns;
        p.theme = c.theme;
        auto error = admin::validate_admin_preferences(p);
        // A passing check is turned into an empty optional, so one comparison covers both accepted
        // and refused preferences.
        EXPECT_EQ(error ? std::optional<std::string>(error->message) : std::nullopt, c.error);
        if (error) {
            EXPECT_EQ(error->status, 422);
        }
    }
}

}  // namespace
