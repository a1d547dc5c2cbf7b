/*
 * Feeds strings to `tinyauth::http_url` and pins down what comes back: the serialised `text()` and
 * `origin()` for accepted input, the error message for refused input. Both tests walk a table and
 * stream the input into the assertions of the loop, so a failure names its case. The first table
 * shows how different spellings end in one normal form, the second which group of faults gets
 * which message.
 */
#include "model/tinyauth/url.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace {

TEST(TinyauthUrl, SerialisedForms) {
    struct Case {
        std::string input;
        std::string text;
        std::string origin;
    };
    // A port equal to the scheme's default (443 or 80) vanishes from both forms, while 3000 or
    // 8443 stays. An empty query keeps its `?`, but an empty user before `@` is dropped. The
    // literal ending in `\xbc` is split because the next letter, `c`, is a hex digit and would
    // otherwise extend the escape.
    const std::vector<Case> cases = {
        {"https://auth.example.com", "https://auth.example.com/", "https://auth.example.com"},
        {"https://auth.example.com/", "https://auth.example.com/", "https://auth.example.com"},
        {"HTTPS://Auth.Example.COM:443/x", "https://auth.example.com/x", "https://auth.example.com"},
        {"http://127.0.0.1:80", "http://127.0.0.1/", "http://127.0.0.1"},
        {"http://127.0.0.1:3000/api", "http://127.0.0.1:3000/api", "http://127.0.0.1:3000"},
        {"https://[::1]:8443/check", "https://[::1]:8443/check", "https://[::1]:8443"},
        {"https://[0:0:0:0:0:0:0:1]/", "https://[::1]/", "https://[::1]"},
        {"https://a.example/x/../y/./z", "https://a.example/y/z", "https://a.example"},
        {"https://a.example/login?next=1", "https://a.example/login?next=1", "https://a.example"},
        {"https://a.example/login?", "https://a.example/login?", "https://a.example"},
        {"https://@a.example/", "https://a.example/", "https://a.example"},
        {" https://b\xc3\xbc"
         "cher.example/a b",
         "https://xn--bcher-kva.example/a%20b", "https://xn--bcher-kva.example"},
        {"http://127.1:3000", "http://127.0.0.1:3000/", "http://127.0.0.1:3000"},
    };
    for (const auto& c : cases) {
        auto url = tinyauth::http_url(c.input);
        // GoogleTest evaluates the streamed operands only on failure, so `error()` is not called
        // on a successful result.
        ASSERT_TRUE(url) << c.input << ": " << url.error().joined();
        EXPECT_EQ(url->text(), c.text) << c.input;
        EXPECT_EQ(url->origin(), c.origin) << c.input;
    }
}

TEST(TinyauthUrl, Refusals) {
    struct Case {
        std::string input;
        std::string error;  // empty: the parser's own error
    };
    const std::string size = "Tinyauth URL must contain 1..2048 bytes";
    const std::string scheme = "Tinyauth requires an HTTP(S) URL";
    const std::string credentials = "Tinyauth URL cannot contain credentials or fragments";
    const std::vector<Case> cases = {
        {"", size},
        {"https://a.example/" + std::string(2031, 'a'), size},  // 2049 bytes
        {"ftp://a.example/", scheme},
        {"mailto:user@a.example", scheme},
        {"http:///path", scheme},
        {"https:auth.example/", scheme},
        {"https://user@a.example/", credentials},
        {"https://user:pw@a.example/", credentials},
        {"https://:pw@a.example/", credentials},
        {"https://a.example/#", credentials},
        {"https://a.example/#top", credentials},
        {"/relative", ""},
        {"https://a b/", ""},
        {"https://a.example:65536/", ""},
    };
    for (const auto& c : cases) {
        auto url = tinyauth::http_url(c.input);
        ASSERT_FALSE(url) << c.input;
        if (!c.error.empty()) {
            EXPECT_EQ(url.error().message(), c.error) << c.input;
        }
    }
    // 2048 bytes are accepted.
    EXPECT_TRUE(tinyauth::http_url("https://a.example/" + std::string(2030, 'a')));
}

}  // namespace
