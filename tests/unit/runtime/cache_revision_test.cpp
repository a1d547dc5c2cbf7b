#include <gtest/gtest.h>

#include <array>

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <openssl/sha.h>

#include "runtime/cache_revision.h"

namespace {

// The view as a caller builds it: each covered section written compactly, vhosts one by one.
runtime::CacheView view_of(const std::string& document) {
    const auto object = boost::json::parse(document).as_object();
    runtime::CacheView view;
    view.cache = boost::json::serialize(object.at("cache"));
    view.headers = boost::json::serialize(object.at("headers"));
    view.forwarding = boost::json::serialize(object.at("forwarding"));
    for (const auto& vhost : object.at("vhosts").as_array()) view.vhosts.push_back(boost::json::serialize(vhost));
    return view;
}

std::uint64_t expected_revision(const std::string& text) {
    std::array<unsigned char, SHA256_DIGEST_LENGTH> digest{};
    SHA256(reinterpret_cast<const unsigned char*>(text.data()), text.size(), digest.data());
    std::uint64_t out = 0;
    for (int i = 0; i < 8; ++i) out = out << 8 | digest[i];
    return out;
}

const std::string kBase = R"({
  "cache": {"enabled": true, "max_bytes": 1024},
  "headers": {"request": [], "response": [{"name": "x-a", "value": "1"}]},
  "forwarding": {"trusted_proxies": [], "trust_forwarded_proto": false},
  "vhosts": [{"id": "a", "hosts": ["a.test"]}, {"id": "b", "hosts": ["b.test"]}],
  "logging": {"level": "info"},
  "transform": {"html": false},
  "tls": {"policy": "modern"}
})";

std::string with(std::string document, const std::string& from, const std::string& to) {
    const auto at = document.find(from);
    EXPECT_NE(at, std::string::npos) << from;
    return document.replace(at, from.size(), to);
}

TEST(CacheRevision, IsTheBigEndianPrefixOfSha256OverTheView) {
    runtime::CacheView view{R"({"c":1})", R"({"h":[]})", R"({"f":false})", {}};
    EXPECT_EQ(runtime::cache_revision(view), expected_revision(R"([{"c":1},{"h":[]},{"f":false},[]])"));
    view.vhosts = {R"({"id":"a"})", R"({"id":"b"})"};
    EXPECT_EQ(runtime::cache_revision(view),
              expected_revision(R"([{"c":1},{"h":[]},{"f":false},[{"id":"a"},{"id":"b"}]])"));
    // Fixed value: the same document gives the same revision in every process and build.
    EXPECT_EQ(runtime::cache_revision({"{}", "{}", "{}", {}}), expected_revision("[{},{},{},[]]"));
    EXPECT_EQ(expected_revision("abc"), 0xba7816bf8f01cfeaULL);
}

TEST(CacheRevision, CoveredSectionsChangeItOthersDoNot) {
    const auto base = runtime::cache_revision(view_of(kBase));
    const struct {
        const char* name;
        std::string document;
        bool changes;
    } cases[] = {
        {"cache setting", with(kBase, "\"max_bytes\": 1024", "\"max_bytes\": 2048"), true},
        {"header rule", with(kBase, "\"value\": \"1\"", "\"value\": \"2\""), true},
        {"forwarding", with(kBase, "\"trust_forwarded_proto\": false", "\"trust_forwarded_proto\": true"), true},
        {"vhost host", with(kBase, "\"b.test\"", "\"c.test\""), true},
        {"vhost order",
         with(kBase, R"([{"id": "a", "hosts": ["a.test"]}, {"id": "b", "hosts": ["b.test"]}])",
              R"([{"id": "b", "hosts": ["b.test"]}, {"id": "a", "hosts": ["a.test"]}])"),
         true},
        {"no vhosts", with(kBase, R"([{"id": "a", "hosts": ["a.test"]}, {"id": "b", "hosts": ["b.test"]}])", "[]"),
         true},
        {"logging", with(kBase, "\"info\"", "\"debug\""), false},
        {"transform", with(kBase, "\"html\": false", "\"html\": true"), false},
        {"tls", with(kBase, "\"modern\"", "\"intermediate\""), false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(runtime::cache_revision(view_of(c.document)) != base, c.changes);
    }
}

TEST(CacheInvalidation, EqualRevisionsKeepTheCache) {
    EXPECT_FALSE(runtime::CacheInvalidation::compare(7, 7).changed);
    EXPECT_EQ(runtime::CacheInvalidation::compare(7, 9).changed, 9u);
}

}  // namespace
