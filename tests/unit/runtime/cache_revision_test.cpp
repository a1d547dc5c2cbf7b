/*
 * Checks how a cache revision is derived from a configuration: which sections count, how they are
 * joined into one text and how its hash becomes a number. A helper recomputes that number from
 * literal text, so the code under test is not compared with itself. The tests go from views built
 * by hand, through views cut from JSON text, to views taken from real documents. The last one
 * decides from two revisions whether the cache must be dropped.
 */
#include <gtest/gtest.h>

#include <array>

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <openssl/sha.h>

#include "model/config/document.h"
#include "runtime/cache_revision.h"

namespace {

// The view as a caller builds it: each covered section written compactly, vhosts one by one.
runtime::CacheView view_of(const std::string& document) {
    // Parsing and writing again removes the spacing of the source text. A document that lacks one
    // of the four sections throws here, since `at` does not tolerate a missing key.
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
    // The first digest byte ends up highest: each step shifts the earlier bytes up by eight bits
    // and adds the next, so bytes ba 78 16 ... become 0xba7816... on any machine.
    for (int i = 0; i < 8; ++i) out = out << 8 | digest[i];
    return out;
}

// The last three sections lie outside the view, so edits to them must not count. The cases below
// search this text literally, so its spacing has to match theirs.
const std::string kBase = R"({
  "cache": {"enabled": true, "max_bytes": 1024},
  "headers": {"request": [], "response": [{"name": "x-a", "value": "1"}]},
  "forwarding": {"trusted_proxies": [], "trust_forwarded_proto": false},
  "vhosts": [{"id": "a", "hosts": ["a.test"]}, {"id": "b", "hosts": ["b.test"]}],
  "logging": {"level": "info"},
  "transform": {"html": false},
  "tls": {"policy": "modern"}
})";

// Takes the document by value, so `kBase` stays intact, and replaces the first match only. If
// `from` is missing, the expectation names it and `replace` then throws, so a mistyped case cannot
// pass as an unchanged document.
std::string with(std::string document, const std::string& from, const std::string& to) {
    const auto at = document.find(from);
    EXPECT_NE(at, std::string::npos) << from;
    return document.replace(at, from.size(), to);
}

TEST(CacheRevision, IsTheBigEndianPrefixOfSha256OverTheView) {
    // The hashed text is one array: cache, headers, forwarding, then the array of vhosts.
    // Different keys in each part make a swapped order show, and no vhosts still write "[]".
    runtime::CacheView view{R"({"c":1})", R"({"h":[]})", R"({"f":false})", {}};
    EXPECT_EQ(runtime::cache_revision(view), expected_revision(R"([{"c":1},{"h":[]},{"f":false},[]])"));
    // The vhosts are joined by a comma in the order given, inside their own brackets.
    view.vhosts = {R"({"id":"a"})", R"({"id":"b"})"};
    EXPECT_EQ(runtime::cache_revision(view),
              expected_revision(R"([{"c":1},{"h":[]},{"f":false},[{"id":"a"},{"id":"b"}]])"));
    // Fixed value: the same document gives the same revision in every process and build.
    EXPECT_EQ(runtime::cache_revision({"{}", "{}", "{}", {}}), expected_revision("[{},{},{},[]]"));
    // Tests the helper itself against the well-known SHA-256 digest of "abc"; otherwise a mistake
    // in it could go unnoticed.
    EXPECT_EQ(expected_revision("abc"), 0xba7816bf8f01cfeaULL);
}

TEST(CacheRevision, CoveredSectionsChangeItOthersDoNot) {
    // Every case is compared with this one revision, and each edit starts from the unmodified
    // text.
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
        // Works in both directions: a covered section has to change the number, any other has to
        // leave it equal.
        EXPECT_EQ(runtime::cache_revision(view_of(c.document)) != base, c.changes);
    }
}

// A document with every covered section away from its default, so each shows in the stored text.
config::Config covered_document() {
    auto document = config::Config::default_document();
    document.cache.max_bytes = 1024;
    document.headers.response.push_back({headers::Operation::set, "x-a", std::string("1")});
    document.forwarding.trusted_proxies = {"10.0.0.0/8"};
    for (const char* id : {"a", "b"}) {
        vhost::Vhost vhost;
        vhost.id = id;
        document.vhosts.push_back(std::move(vhost));
    }
    return document;
}

TEST(CacheRevision, DocumentViewIsWrittenAsTheStoredDocumentWritesIt) {
    const auto document = covered_document();
    const auto view = runtime::cache_view(document);
    const std::string stored = document.serialize();
    // Searching with the key in front ties the match to that section, so equal text elsewhere in
    // the document does not satisfy it.
    EXPECT_NE(stored.find("\"cache\":" + view.cache), std::string::npos) << view.cache;
    EXPECT_NE(stored.find("\"headers\":" + view.headers), std::string::npos) << view.headers;
    EXPECT_NE(stored.find("\"forwarding\":" + view.forwarding), std::string::npos) << view.forwarding;
    ASSERT_EQ(view.vhosts.size(), 2u);
    // Brackets and comma are part of the search, so the stored array must hold exactly these two,
    // in this order.
    EXPECT_NE(stored.find("\"vhosts\":[" + view.vhosts[0] + "," + view.vhosts[1] + "]"), std::string::npos);
    // Hashing a document directly has to agree with hashing the view made from it.
    EXPECT_EQ(runtime::cache_revision(document), runtime::cache_revision(view));

    // Empty header rules and no vhosts are left out of the stored text but not out of the view.
    const auto defaults = config::Config::default_document();
    const auto empty = runtime::cache_view(defaults);
    // The empty header rules are spelled out here, because the stored text cannot supply them;
    // cache and forwarding come from the view.
    EXPECT_EQ(runtime::cache_revision(defaults),
              expected_revision("[" + empty.cache + "," + R"({"request":[],"response":[]})" + "," + empty.forwarding +
                                ",[]]"));
}

TEST(CacheRevision, DocumentSectionsThatChangeIt) {
    const auto base = runtime::cache_revision(covered_document());
    // Lambdas that capture nothing convert to plain function pointers, so each row can carry its
    // own edit.
    const struct {
        const char* name;
        void (*edit)(config::Config&);
        bool changes;
    } cases[] = {
        {"cache setting", [](config::Config& d) { d.cache.max_bytes = 2048; }, true},
        {"header rule", [](config::Config& d) { d.headers.response[0].value = "2"; }, true},
        {"forwarding", [](config::Config& d) { d.forwarding.trust_forwarded_proto = true; }, true},
        {"vhost field", [](config::Config& d) { d.vhosts[1].force_ssl = true; }, true},
        {"vhost order", [](config::Config& d) { std::swap(d.vhosts[0], d.vhosts[1]); }, true},
        {"no vhosts", [](config::Config& d) { d.vhosts.clear(); }, true},
        {"logging", [](config::Config& d) { d.logging.file.enabled = !d.logging.file.enabled; }, false},
        {"transform", [](config::Config& d) { d.transform.html = !d.transform.html; }, false},
        {"tls", [](config::Config& d) { d.tls.default_certificate = "main"; }, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A new document per case keeps the edits from adding up.
        auto document = covered_document();
        c.edit(document);
        EXPECT_EQ(runtime::cache_revision(document) != base, c.changes);
    }
}

TEST(CacheInvalidation, EqualRevisionsKeepTheCache) {
    EXPECT_FALSE(runtime::CacheInvalidation::compare(7, 7).changed);
    // When the revisions differ, the result carries the second one, here 9, and not just the fact
    // of a change.
    EXPECT_EQ(runtime::CacheInvalidation::compare(7, 9).changed, 9u);
}

}  // namespace
