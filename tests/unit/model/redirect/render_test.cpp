#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "model/redirect/compiled.h"

namespace {

using redirect::CompiledRule;
using redirect::CompiledTarget;
using redirect::HostTarget;
using redirect::MatchType;
using redirect::PathMode;
using redirect::PathTarget;
using redirect::QueryMode;
using redirect::SourceScheme;
using redirect::TargetScheme;
using redirect::UrlTarget;

CompiledRule make(std::string prefix, CompiledTarget target, PathMode path_mode, QueryMode query_mode) {
    CompiledRule rule;
    rule.id = "r";
    rule.path_prefix = std::move(prefix);
    rule.target = std::move(target);
    rule.path_mode = path_mode;
    rule.query_mode = query_mode;
    return rule;
}

UrlTarget url(std::string origin, std::string path, std::optional<std::string> query = {},
              std::optional<std::string> fragment = {}) {
    return UrlTarget{std::move(origin), std::move(path), std::move(query), std::move(fragment)};
}

struct Case {
    CompiledRule rule;
    bool tls;
    std::string host;
    std::string uri;
    std::string location;
};

TEST(RedirectLocation, WorkedRenderings) {
    const auto append = PathMode::append;
    const auto strip = PathMode::strip_prefix;
    const auto replace = PathMode::replace;
    const auto keep = QueryMode::preserve;
    const auto drop = QueryMode::drop;
    const auto docs = url("https://new.test", "/docs/", "v=2", "sec");
    const std::vector<Case> cases = {
        {make("/old", PathTarget{"/new"}, append, keep), true, "shop.test", "/old/x?a=1",
         "https://shop.test/new/old/x?a=1"},
        {make("/old", PathTarget{"/new"}, strip, keep), true, "shop.test", "/old/x?a=1", "https://shop.test/new/x?a=1"},
        {make("/old", PathTarget{"/new/"}, strip, keep), false, "shop.test:8080", "/old", "http://shop.test:8080/new/"},
        {make("/old", PathTarget{"/new/"}, strip, keep), false, "shop.test:8080", "/old/?a=1",
         "http://shop.test:8080/new/?a=1"},
        {make("/old", PathTarget{"/new"}, replace, drop), true, "shop.test", "/old/x?a=1", "https://shop.test/new"},
        {make("/old", docs, append, keep), false, "shop.test", "/old/page?q=1",
         "https://new.test/docs/old/page?v=2&q=1#sec"},
        {make("/old", docs, strip, drop), false, "shop.test", "/old/page?q=1", "https://new.test/docs/page?v=2#sec"},
        {make("/old", url("https://new.test", "/base"), strip, keep), false, "shop.test", "/old//x/",
         "https://new.test/base/x/"},
        {make("/", HostTarget{"new.shop.test:8443", TargetScheme::preserve}, append, keep), false, "shop.test",
         "/a/b?x=1", "http://new.shop.test:8443/a/b?x=1"},
        {make("/", HostTarget{"new.shop.test", TargetScheme::https}, append, keep), false, "shop.test", "/a/b?x=1",
         "https://new.shop.test/a/b?x=1"},
        {make("/", HostTarget{"Shop.TEST", TargetScheme::http}, replace, keep), true, "shop.test", "/a?z=1",
         "http://Shop.TEST/?z=1"},
        {make("/", url("https://new.test", "/"), append, keep), false, "shop.test", "/?q=1", "https://new.test/?q=1"},
        {make("/", url("https://new.test", "/", ""), append, keep), false, "shop.test", "/a?", "https://new.test/a"},
        // Further edges.
        {make("/old", PathTarget{"/new"}, strip, keep), false, "shop.test", "/old", "http://shop.test/new"},
        {make("/old", PathTarget{"/new"}, strip, keep), false, "shop.test", "//old/x", "http://shop.test/new"},
        {make("/", HostTarget{"new.test", TargetScheme::preserve}, append, keep), true, "shop.test", "/a",
         "https://new.test/a"},
        {make("/", url("https://new.test", "/x", {}, ""), append, drop), false, "shop.test", "/a?b",
         "https://new.test/x/a"},
        {make("/", PathTarget{"/"}, append, keep), false, "shop.test", "", "http://shop.test/"},
        {make("/", PathTarget{"/base"}, append, keep), false, "shop.test", "shop.test:443", "http://shop.test/base"},
        {make("/", PathTarget{"/base/"}, append, keep), false, "shop.test", "http://shop.test/a?q",
         "http://shop.test/base/a?q"},
        // Copied as received: no decoding or encoding.
        {make("/", PathTarget{"/n"}, append, keep), false, "shop.test", "/%7E/a%20b?x=%41",
         "http://shop.test/n/%7E/a%20b?x=%41"},
        {make("/", PathTarget{"/n"}, append, keep), false, "h\xc3\xa9.test", "/caf\xc3\xa9",
         "http://h\xc3\xa9.test/n/caf\xc3\xa9"},
    };
    for (const auto& c : cases) {
        auto location = c.rule.location(c.host, c.tls, c.uri);
        ASSERT_TRUE(location) << c.uri;
        EXPECT_EQ(*location, c.location) << c.uri;
    }
}

TEST(RedirectLocation, InvalidHeaderValueGivesNone) {
    const auto rule = make("/", PathTarget{"/n"}, PathMode::append, QueryMode::preserve);
    EXPECT_FALSE(rule.location("shop.test", false, std::string("/a\x01", 3)));
    EXPECT_FALSE(rule.location("shop.test", false, "/a\x7f"));
    EXPECT_FALSE(rule.location("shop.test", false, "/a?x\ny"));
    EXPECT_TRUE(rule.location("shop.test\t", false, "/a"));
}

TEST(RedirectLocation, CacheControl) {
    CompiledRule rule;
    EXPECT_EQ(rule.cache_control(), "no-store");
    rule.cache_seconds = 300;
    EXPECT_EQ(rule.cache_control(), "public, max-age=300");
    rule.cache_seconds = 31536000;
    EXPECT_EQ(rule.cache_control(), "public, max-age=31536000");
}

// The answer is the rule's status with exactly `location` then `cache-control` and no body,
// whatever the method; an unrenderable location gives no answer at all.
TEST(RedirectResponse, StatusLocationCacheControl) {
    auto rule = make("/old", PathTarget{"/new"}, PathMode::strip_prefix, QueryMode::preserve);
    for (const std::uint16_t status : {301, 302, 303, 307, 308}) {
        rule.status_code = status;
        rule.cache_seconds = status == 301 ? 300 : 0;
        const auto response = rule.response("shop.test:8080", false, "/old/x?a=1");
        ASSERT_TRUE(response) << status;
        EXPECT_EQ(response->status, status);
        ASSERT_EQ(response->headers.size(), 2u);
        EXPECT_EQ(response->headers.name_at(0), "location");
        EXPECT_EQ(response->headers.value_at(0), "http://shop.test:8080/new/x?a=1");
        EXPECT_EQ(response->headers.name_at(1), "cache-control");
        EXPECT_EQ(response->headers.value_at(1), status == 301 ? "public, max-age=300" : "no-store");
        EXPECT_TRUE(response->body.is_end_stream());
    }
    EXPECT_FALSE(rule.response("shop.test", true, "/old/"));
}

TEST(RedirectRuleMatch, SchemeAndPath) {
    struct Case {
        std::string prefix;
        MatchType match;
        SourceScheme scheme;
        std::string path;
        bool tls;
        bool matches;
    };
    const auto prefix = MatchType::prefix;
    const auto exact = MatchType::exact;
    const auto any = SourceScheme::any;
    const std::vector<Case> cases = {
        {"/", prefix, any, "/anything/at/all", false, true},
        {"/doc", prefix, any, "/doc", false, true},
        {"/doc", prefix, any, "/doc/a", true, true},
        {"/doc", prefix, any, "/docs", false, false},
        {"/doc", exact, any, "/doc", false, true},
        {"/doc", exact, any, "/doc/a", false, false},
        {"/", exact, any, "/a", false, false},
        {"/doc", prefix, SourceScheme::https, "/doc", false, false},
        {"/doc", prefix, SourceScheme::https, "/doc", true, true},
        {"/doc", prefix, SourceScheme::http, "/doc", true, false},
        {"/doc", prefix, SourceScheme::http, "/doc", false, true},
    };
    for (const auto& c : cases) {
        CompiledRule rule;
        rule.path_prefix = c.prefix;
        rule.match_type = c.match;
        rule.source_scheme = c.scheme;
        EXPECT_EQ(rule.matches(c.path, c.tls), c.matches) << c.prefix << " " << c.path;
    }
}

}  // namespace
