#include <gtest/gtest.h>

#include <string>
#include <thread>

#include "upstream/connector.h"

namespace {

TEST(SplitUri, SplitsAbsoluteUris) {
    struct Case {
        const char* uri;
        const char* scheme;
        const char* host;
        std::uint16_t port;
        const char* authority;
        const char* path;
    };
    const Case cases[] = {
        {"http://127.0.0.1:18080/", "http", "127.0.0.1", 18080, "127.0.0.1:18080", "/"},
        {"HTTPS://Example.test/a/b?q=1", "https", "Example.test", 443, "Example.test", "/a/b?q=1"},
        {"http://example.test", "http", "example.test", 80, "example.test", "/"},
        {"http://[::1]:8443/x", "http", "::1", 8443, "[::1]:8443", "/x"},
        {"http://[::1]/x", "http", "::1", 80, "[::1]", "/x"},
        {"http://user:secret@backend.test:81/p", "http", "backend.test", 81, "user:secret@backend.test:81", "/p"},
        {"http://h:82/p?q#frag", "http", "h", 82, "h:82", "/p?q"},
        // The first of "/", "?" and "#" ends the authority; later ones belong to the path.
        {"http://h:83/a?b/c#d?e", "http", "h", 83, "h:83", "/a?b/c"},
        {"http://h/a@b:1", "http", "h", 80, "h", "/a@b:1"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.uri);
        auto split = upstream::split_uri(c.uri);
        ASSERT_TRUE(split) << split.error().joined();
        EXPECT_EQ(split->target.scheme, c.scheme);
        EXPECT_EQ(split->target.host, c.host);
        EXPECT_EQ(split->target.port, c.port);
        EXPECT_EQ(split->authority, c.authority);
        EXPECT_EQ(split->path, c.path);
    }
}

TEST(SplitUri, RefusesWhatCannotBeSentInOriginForm) {
    struct Case {
        const char* uri;
        const char* message;
    };
    const Case cases[] = {
        {"", "request URI is not absolute"},
        {"/relative", "request URI is not absolute"},
        {"://h/", "request URI is not absolute"},
        {"mailto:someone", "request URI is not absolute"},
        {"http://h?q", "request URI has no path"},
        {"http://h#frag/x", "request URI has no path"},
        {"http:///p", "request URI has no host"},
        {"http://user@:80/p", "request URI has no host"},
        {"http://[::1/p", "request URI has a bad host"},
        {"http://[::1]x/p", "request URI has a bad host"},
        {"http://h:0/p", "request URI has a bad port"},
        {"http://h:65536/p", "request URI has a bad port"},
        {"http://h:8x/p", "request URI has a bad port"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.uri);
        auto split = upstream::split_uri(c.uri);
        ASSERT_FALSE(split);
        EXPECT_EQ(split.error().joined(), c.message);
    }
}

// What a split gives, as text, to compare splits made on different threads.
std::string describe(std::string_view uri) {
    auto split = upstream::split_uri(uri);
    if (!split) return "error: " + split.error().joined();
    return split->target.scheme + " " + split->target.host + " " + std::to_string(split->target.port) + " " +
           std::string(split->authority) + " " + std::string(split->path);
}

// A split on a thread of its own, which has split nothing before.
std::string describe_alone(std::string_view uri) {
    std::string out;
    std::thread([&] { out = describe(uri); }).join();
    return out;
}

TEST(SplitUri, AUriSplitsTheSameWhateverWasSplitBefore) {
    // Each URI right after one whose "scheme://authority" it starts with, or nearly does.
    const std::pair<const char*, const char*> cases[] = {
        {"http://h:82/a", "http://h:82/b?q#frag"},
        {"http://h:82/a", "http://h:82/"},
        {"http://h:82/a", "http://h:82?q"},
        {"http://h:82/a", "http://h:82#x/y"},
        {"http://h:82/a", "http://h:820/a"},
        {"http://h:82/a", "http://h:82@other/a"},
        {"http://h:82/a", "http://h:8"},
        {"HTTP://H:82/a", "HTTP://H:82/b"},
        {"http://user@h:82/a", "http://user@h:82/b"},
        {"http://[::1]:8/a", "http://[::1]:8/b"},
        {"http://h:82", "http://h:82/b"},
    };
    for (const auto& [before, uri] : cases) {
        SCOPED_TRACE(std::string(before) + " then " + uri);
        (void)describe(before);
        EXPECT_EQ(upstream::splits(uri), !describe_alone(uri).starts_with("error"));
        (void)describe(before);
        EXPECT_EQ(describe(uri), describe_alone(uri));
        EXPECT_EQ(describe(before), describe_alone(before));
    }
}

}  // namespace
