#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "url/url.h"

namespace {

struct Case {
    std::string input;
    std::string serialised;  // "" when parsing must fail
};

TEST(WebUrl, ParsesAndSerialisesLikeBrowsers) {
    const std::vector<Case> cases = {
        {"https://example.com", "https://example.com/"},
        {"HTTPS://NEW.TEST:443/x", "https://new.test/x"},
        {"http://shop.test:80/", "http://shop.test/"},
        {"http://shop.test:8080", "http://shop.test:8080/"},
        {"http://shop.test:/a", "http://shop.test/a"},
        {"https://new.test/docs/?v=2#sec", "https://new.test/docs/?v=2#sec"},
        {"https://new.test/?", "https://new.test/?"},
        {"https://new.test/#", "https://new.test/#"},
        {"  https://a.test/\t b \n", "https://a.test/%20b"},
        {"https://a.test/a/./b/../c", "https://a.test/a/c"},
        {"https://a.test/a/%2e%2E/b", "https://a.test/b"},
        {"https://a.test/a/..", "https://a.test/"},
        {"https://a.test/a/.", "https://a.test/a/"},
        {"https:\\\\a.test\\x\\y", "https://a.test/x/y"},
        {"http:a.test/p", "http://a.test/p"},
        {"https://a.test/{x}\"<>`", "https://a.test/%7Bx%7D%22%3C%3E%60"},
        {"https://a.test/?q='a b'", "https://a.test/?q=%27a%20b%27"},
        {"https://a.test/#f g", "https://a.test/#f%20g"},
        {"https://a.test/caf\xc3\xa9", "https://a.test/caf%C3%A9"},
        {"https://A%2Etest/", "https://a.test/"},
        {"https://b\xc3\xbc"
         "cher.test/",
         "https://xn--bcher-kva.test/"},
        {"http://0x7f.1/", "http://127.0.0.1/"},
        {"http://127.1/", "http://127.0.0.1/"},
        {"http://3232235521/", "http://192.168.0.1/"},
        {"http://[0:0:0:0:0:0:0:1]:8080/", "http://[::1]:8080/"},
        {"http://[2001:db8:0:0:1:0:0:1]/", "http://[2001:db8::1:0:0:1]/"},
        {"http://[::ffff:192.0.2.1]/", "http://[::ffff:c000:201]/"},
        {"https://user:pw@a.test/", "https://user:pw@a.test/"},
        {"", ""},
        {"/relative/path", ""},
        {"a.test/x", ""},
        {"https://", ""},
        {"https:///", ""},
        {"https://user@/", ""},
        {"http://a.test:65536/", ""},
        {"http://a.test:8o/", ""},
        {"http://a b/", ""},
        {"http://a<b/", ""},
        {"http://256.1.1.1/", ""},
        {"http://1.2.3.4.5/", ""},
        {"http://[::1/", ""},
        {"http://[1.2.3.4]/", ""},
        {"http://0x/", "http://0.0.0.0/"},
        {"http://1.2.3.4./", "http://1.2.3.4/"},
        {"http://999999999999999999999/", ""},
        {"http://0x100000000/", ""},
        {"http://1.2.3.256/", ""},
        {"http://1.2.256/", "http://1.2.1.0/"},
        {"http://09.1.1.1/", ""},
        {"http://%zz/", ""},
        {"http://a%2Fb/", ""},
        {"http://[", ""},
        {"http://[]/", ""},
        {"http://a:1:2/", ""},
        {"http://xn--a.test/", "http://xn--a.test/"},
    };
    for (const auto& c : cases) {
        auto parsed = url::parse(c.input);
        if (c.serialised.empty()) {
            EXPECT_FALSE(parsed) << c.input << " parsed as " << (parsed ? parsed->text() : "");
        } else {
            ASSERT_TRUE(parsed) << c.input << ": " << parsed.error().joined();
            EXPECT_EQ(parsed->text(), c.serialised) << c.input;
        }
    }
}

TEST(WebUrl, Components) {
    auto parsed = url::parse("HTTPS://Shop.Test:8443/a/b?x=1#top");
    ASSERT_TRUE(parsed);
    EXPECT_EQ(parsed->scheme, "https");
    EXPECT_EQ(parsed->origin(), "https://shop.test:8443");
    EXPECT_EQ(parsed->path, "/a/b");
    EXPECT_EQ(parsed->query, "x=1");
    EXPECT_EQ(parsed->fragment, "top");

    auto bare = url::parse("https://shop.test");
    ASSERT_TRUE(bare);
    EXPECT_EQ(bare->path, "/");
    EXPECT_FALSE(bare->query);
    EXPECT_FALSE(bare->fragment);
    EXPECT_FALSE(bare->port);

    auto empty_parts = url::parse("https://shop.test/?#");
    ASSERT_TRUE(empty_parts);
    EXPECT_EQ(empty_parts->query, "");
    EXPECT_EQ(empty_parts->fragment, "");
}

TEST(WebUrl, Credentials) {
    auto user = url::parse("https://u@a.test/");
    ASSERT_TRUE(user);
    EXPECT_EQ(user->username, "u");
    EXPECT_FALSE(user->password_given);

    auto password_only = url::parse("https://:secret@a.test/");
    ASSERT_TRUE(password_only);
    EXPECT_EQ(password_only->username, "");
    EXPECT_EQ(password_only->password, "secret");

    auto empty_password = url::parse("https://:@a.test/");
    ASSERT_TRUE(empty_password);
    EXPECT_TRUE(empty_password->password_given);
    EXPECT_EQ(empty_password->password, "");

    auto at_only = url::parse("https://@a.test/");
    ASSERT_TRUE(at_only);
    EXPECT_EQ(at_only->username, "");
    EXPECT_FALSE(at_only->password_given);
}

TEST(WebUrl, SaysWhenItRepairedTheSlashes) {
    struct Repair {
        std::string input;
        std::string serialised;
        bool repaired;
    };
    const std::vector<Repair> cases = {
        {"https://a.test/x", "https://a.test/x", false},    {" \thttps://a.test", "https://a.test/", false},
        {"https://a.test?//", "https://a.test/?//", false}, {"https:a.test/x", "https://a.test/x", true},
        {"https:/a.test/x", "https://a.test/x", true},      {"https:///a.test/x", "https://a.test/x", true},
        {"https:\\\\a.test\\x", "https://a.test/x", true},  {"https:/\\a.test", "https://a.test/", true},
        {"https://\\a.test", "https://a.test/", true},
    };
    for (const auto& c : cases) {
        auto parsed = url::parse(c.input);
        ASSERT_TRUE(parsed) << c.input << ": " << parsed.error().joined();
        EXPECT_EQ(parsed->text(), c.serialised) << c.input;
        EXPECT_EQ(parsed->slashes_repaired, c.repaired) << c.input;
    }
    EXPECT_FALSE(url::parse("mailto:someone@example.com")->slashes_repaired);
}

TEST(WebUrl, OtherSchemesAreRecognisedOnly) {
    for (std::string text : {"ftp://files.test/", "mailto:someone@example.com", "file:///etc/passwd", "foo:bar"}) {
        auto parsed = url::parse(text);
        ASSERT_TRUE(parsed) << text;
        EXPECT_NE(parsed->scheme, "http");
        EXPECT_NE(parsed->scheme, "https");
    }
    EXPECT_EQ(url::parse("FTP://x.test")->scheme, "ftp");
}

TEST(WebUrl, ResolvesAgainstABase) {
    const auto base = url::parse("https://user:pw@login.test:8443/a/b/c?x=1#frag");
    ASSERT_TRUE(base);
    const std::vector<Case> cases = {
        {"/", "https://user:pw@login.test:8443/"},
        {"/p/./q/../r?y=2#z", "https://user:pw@login.test:8443/p/r?y=2#z"},
        {"\\p", "https://user:pw@login.test:8443/p"},
        {"//other.test/x", "https://other.test/x"},
        {"/\\evil.test/x", "https://evil.test/x"},
        {"\\\\evil.test", "https://evil.test/"},
        {"///evil.test", "https://evil.test/"},
        {"?q=1", "https://user:pw@login.test:8443/a/b/c?q=1"},
        {"#top", "https://user:pw@login.test:8443/a/b/c?x=1#top"},
        {"", "https://user:pw@login.test:8443/a/b/c?x=1"},
        {"d", "https://user:pw@login.test:8443/a/b/d"},
        {"../d e", "https://user:pw@login.test:8443/a/d%20e"},
        {"../../../../d", "https://user:pw@login.test:8443/d"},
        {"https:/p", "https://user:pw@login.test:8443/p"},
        {"https://x.test", "https://x.test/"},
        {"http:/p", "http://p/"},
        {"HTTP://X.TEST/", "http://x.test/"},
        {" /p\t?a b ", "https://user:pw@login.test:8443/p?a%20b"},
        {"//", ""},
        {"//[::1", ""},
        {"//a.test:99999", ""},
    };
    for (const auto& c : cases) {
        auto parsed = url::parse(c.input, *base);
        if (c.serialised.empty()) {
            EXPECT_FALSE(parsed) << c.input << " gave " << parsed->text();
            continue;
        }
        ASSERT_TRUE(parsed) << c.input << ": " << parsed.error().joined();
        EXPECT_EQ(parsed->text(), c.serialised) << c.input;
    }
    const auto other = url::parse("mailto:x@y.test");
    ASSERT_TRUE(other);
    EXPECT_FALSE(url::parse("/p", *other));
    EXPECT_EQ(url::parse("https://a.test/", *other)->text(), "https://a.test/");
}

TEST(FormEncoding, ParsesPairs) {
    struct FormCase {
        std::string text;
        url::FormPairs pairs;
    };
    const std::vector<FormCase> cases = {
        {"", {}},
        {"a=1&b=2", {{"a", "1"}, {"b", "2"}}},
        {"&&a&=x&b=", {{"a", ""}, {"", "x"}, {"b", ""}}},
        {"a=1=2", {{"a", "1=2"}}},
        {"a+b=c+d%2B", {{"a b", "c d+"}}},
        {"x=%41%4a%zz%4", {{"x", "AJ%zz%4"}}},
        {"x=caf%C3%A9", {{"x", "caf\xc3\xa9"}}},
        {"x=%FF%C3", {{"x", "\xef\xbf\xbd\xef\xbf\xbd"}}},
        {"x=%E2%82A",
         {{"x",
           "\xef\xbf\xbd"
           "A"}}},
        {"x=%ED%A0%80", {{"x", "\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd"}}},
        {"redirect_uri=https%3A%2F%2Fa.test%2F%3Fq%3D1&r=2", {{"redirect_uri", "https://a.test/?q=1"}, {"r", "2"}}},
    };
    for (const auto& c : cases) EXPECT_EQ(url::parse_form(c.text), c.pairs) << c.text;
}

TEST(FormEncoding, SerialisesPairs) {
    struct FormCase {
        url::FormPairs pairs;
        std::string text;
    };
    const std::vector<FormCase> cases = {
        {{}, ""},
        {{{"a", ""}}, "a="},
        {{{"azAZ09*-._", "~!'()"}}, "azAZ09*-._=%7E%21%27%28%29"},
        {{{"a b", "c+d&e=f"}}, "a+b=c%2Bd%26e%3Df"},
        {{{"u", "https://a.test/p?x=1#f"}, {"n", "caf\xc3\xa9"}}, "u=https%3A%2F%2Fa.test%2Fp%3Fx%3D1%23f&n=caf%C3%A9"},
        {{{"c", std::string("\0\x7f", 2)}}, "c=%00%7F"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(url::serialize_form(c.pairs), c.text);
        EXPECT_EQ(url::parse_form(c.text), c.pairs) << c.text;
    }
}

}  // namespace
