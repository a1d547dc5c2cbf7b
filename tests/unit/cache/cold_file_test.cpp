// The cold metadata document: its exact text, its reader's rules, the header pairs and paths.

#include <gtest/gtest.h>

#include <functional>

#include "cache/cold_file.h"
#include "test_headers.h"

namespace {

using cache::ColdFile;
using cache::HeaderPair;

// Leaves format, proxy_revalidate, origin_last_modified, transformed and requires_revalidation at
// their defaults, which the expected text shows as 3, false, null, false and false.
ColdFile sample() {
    ColdFile f;
    f.key = std::string(64, 'a');
    f.base_key = std::string(64, 'b');
    f.vary = {"accept-encoding"};
    f.revision = 7;
    f.scope = "site";
    f.scheme = "https";
    f.authority = "example.com:8443";
    f.domain = "example.com";
    f.path = "/a";
    f.target = "/a?q=\"1\"";
    f.tags = {"t1", "t2"};
    f.created_at_ms = 1000;
    f.headers = {{"content-type", "text/plain"}, {"set-cookie", "a=1"}, {"set-cookie", "b=2"}};
    f.body_file = f.key + ".body";
    f.body_bytes = 5;
    f.body_sha256 = std::string(64, 'c');
    f.stored_at_ms = 2000;
    f.age_at_store_seconds = 3;
    f.resident_age_at_store_seconds = 2;
    f.ttl = 60;
    f.stale_while_revalidate = 5;
    f.stale_if_error = 6;
    f.must_revalidate = true;
    f.origin_etag = "\"e\"";
    f.last_access_ms = 2001;
    f.hits = 4;
    f.skip_compression = true;
    return f;
}

// Pins the member order, the two-space indent, the nesting of the header pairs and the absence of
// a final newline. Rendering and reading are each compared with the same literal instead of with
// each other, so matching mistakes on both sides cannot cancel out.
TEST(ColdFile, TheDocumentTextIsExact) {
    const std::string a(64, 'a'), b(64, 'b'), c(64, 'c');
    const std::string expected =
        "{\n"
        "  \"format\": 3,\n"
        "  \"key\": \"" +
        a +
        "\",\n"
        "  \"base_key\": \"" +
        b +
        "\",\n"
        "  \"vary\": [\n"
        "    \"accept-encoding\"\n"
        "  ],\n"
        "  \"revision\": 7,\n"
        "  \"scope\": \"site\",\n"
        "  \"scheme\": \"https\",\n"
        "  \"authority\": \"example.com:8443\",\n"
        "  \"domain\": \"example.com\",\n"
        "  \"path\": \"/a\",\n"
        "  \"target\": \"/a?q=\\\"1\\\"\",\n"
        "  \"tags\": [\n"
        "    \"t1\",\n"
        "    \"t2\"\n"
        "  ],\n"
        "  \"created_at_ms\": 1000,\n"
        "  \"headers\": [\n"
        "    [\n"
        "      \"content-type\",\n"
        "      \"text/plain\"\n"
        "    ],\n"
        "    [\n"
        "      \"set-cookie\",\n"
        "      \"a=1\"\n"
        "    ],\n"
        "    [\n"
        "      \"set-cookie\",\n"
        "      \"b=2\"\n"
        "    ]\n"
        "  ],\n"
        "  \"body_file\": \"" +
        a +
        ".body\",\n"
        "  \"body_bytes\": 5,\n"
        "  \"body_sha256\": \"" +
        c +
        "\",\n"
        "  \"stored_at_ms\": 2000,\n"
        "  \"age_at_store_seconds\": 3,\n"
        "  \"resident_age_at_store_seconds\": 2,\n"
        "  \"ttl\": 60,\n"
        "  \"stale_while_revalidate\": 5,\n"
        "  \"stale_if_error\": 6,\n"
        "  \"must_revalidate\": true,\n"
        "  \"proxy_revalidate\": false,\n"
        "  \"origin_etag\": \"\\\"e\\\"\",\n"
        "  \"origin_last_modified\": null,\n"
        "  \"last_access_ms\": 2001,\n"
        "  \"hits\": 4,\n"
        "  \"transformed\": false,\n"
        "  \"skip_compression\": true,\n"
        "  \"requires_revalidation\": false\n"
        "}";
    EXPECT_EQ(cache::render_cold_file(sample()), expected);
    auto back = cache::read_cold_file(expected);
    ASSERT_TRUE(back) << back.error().joined();
    EXPECT_EQ(*back, sample());

    // Empty lists have their own form, [] on the member's line, while filled ones put each element
    // on a line of its own. The last character must stay the brace: with_member cuts exactly the
    // newline and the brace off the end.
    ColdFile bare = sample();
    bare.vary.clear();
    bare.tags.clear();
    bare.headers.clear();
    const std::string text = cache::render_cold_file(bare);
    EXPECT_NE(text.find("  \"vary\": [],\n"), std::string::npos);
    EXPECT_NE(text.find("  \"tags\": [],\n"), std::string::npos);
    EXPECT_NE(text.find("  \"headers\": [],\n"), std::string::npos);
    EXPECT_EQ(text.back(), '}');
}

// The document with one member's text replaced (or removed when `value` is empty, or added).
std::string with_member(const std::string& key, const std::string& value) {
    std::string text = cache::render_cold_file(sample());
    // A raw newline and exactly two spaces match top-level members alone: nested text is indented
    // further, and a newline inside a string would be escaped.
    const std::string marker = "\n  \"" + key + "\": ";
    const auto at = text.find(marker);
    // An absent name is appended in front of the final newline and brace. Adding x with the value
    // 1 puts a comma after requires_revalidation, then a line with x, then the closing brace.
    if (at == std::string::npos) return text.substr(0, text.size() - 2) + ",\n  \"" + key + "\": " + value + "\n}";
    auto end = at + marker.size();
    // Finds where the value stops: at a comma or closing bracket outside any nesting. For tags the
    // comma between t1 and t2 is at depth 1 and is passed over; for the last member the document's
    // own brace at depth 0 ends the scan.
    int depth = 0;
    for (; end < text.size(); ++end) {
        const char ch = text[end];
        if (ch == '[' || ch == '{') ++depth;
        if (ch == ']' || ch == '}') {
            if (depth == 0) break;
            --depth;
        }
        if (ch == ',' && depth == 0) break;
        if (ch == '"') {
            // Strings are skipped whole, since they may hold commas or brackets. A backslash takes
            // the next character with it, so the escaped quotes in target do not end it; the loop
            // leaves end on the closing quote and the outer step moves past it.
            for (++end; text[end] != '"'; ++end) {
                if (text[end] == '\\') ++end;
            }
        }
    }
    if (value.empty()) {
        // Drop the member and its separator.
        const bool last = text[end] != ',';
        // The last member has no comma after it, so the one before it goes instead; otherwise its
        // neighbours keep a single comma between them.
        if (last) return text.substr(0, text.rfind(',', at)) + text.substr(end);
        return text.substr(0, at) + text.substr(end + 1);
    }
    return text.substr(0, at + marker.size()) + value + text.substr(end);
}

TEST(ColdFile, TheReaderTakesDefaultsSkipsUnknownsAndRefusesTheRest) {
    struct Case {
        const char* name;
        std::string text;
        bool readable;
        std::function<bool(const ColdFile&)> check = nullptr;
    };
    // Three kinds of member are told apart: one that may be missing (scheme becomes http, base_key
    // empty), one that may also be null (origin_etag), and one that must be there (hits). The
    // doubled hits is made by adding x and renaming it, because with_member would replace an
    // existing hits instead of adding a second.
    const Case cases[] = {
        {"no scheme reads http", with_member("scheme", ""), true, [](auto& f) { return f.scheme == "http"; }},
        {"null scheme", with_member("scheme", "null"), false},
        {"unknown member of any type", with_member("x-extra", "{\"a\": [1, null]}"), true,
         [](auto& f) { return f == sample(); }},
        {"hits twice", with_member("x", "1").replace(with_member("x", "1").find("\"x\""), 3, "\"hits\""), false},
        {"no hits", with_member("hits", ""), false},
        {"no skip_compression", with_member("skip_compression", ""), false},
        {"no requires_revalidation", with_member("requires_revalidation", ""), false},
        {"null etag", with_member("origin_etag", "null"), true, [](auto& f) { return !f.origin_etag; }},
        {"no etag", with_member("origin_etag", ""), true, [](auto& f) { return !f.origin_etag; }},
        {"no base key", with_member("base_key", ""), true, [](auto& f) { return f.base_key.empty(); }},
        {"pair of one", with_member("headers", "[[\"a\"]]"), false},
        {"pair of three", with_member("headers", "[[\"a\", \"b\", \"c\"]]"), false},
        {"pair as object", with_member("headers", "[{\"name\": \"a\", \"value\": \"b\"}]"), false},
        {"format 256", with_member("format", "256"), false},
        {"format 2", with_member("format", "2"), true, [](auto& f) { return f.format == 2; }},
        {"negative", with_member("ttl", "-1"), false},
        {"fraction", with_member("ttl", "1.5"), false},
        {"exponent", with_member("ttl", "1e3"), false},
        {"quoted number", with_member("ttl", "\"60\""), false},
        {"flag as number", with_member("transformed", "1"), false},
        {"null in a defaulted member", with_member("tags", "null"), false},
        {"trailing text", cache::render_cold_file(sample()) + " x", false},
        {"trailing blanks", cache::render_cold_file(sample()) + " \n", true},
        {"invalid UTF-8", with_member("path", "\"/\xff\""), false},
        {"not an object", "[]", false},
    };
    for (const auto& c : cases) {
        auto read = cache::read_cold_file(c.text);
        EXPECT_EQ(read.has_value(), c.readable) << c.name << "\n" << c.text;
        if (read && c.check) {
            EXPECT_TRUE(c.check(*read)) << c.name;
        }
    }
}

TEST(ColdFile, HeaderPairsGroupNamesAndRefuseNonTextualValues) {
    using cache_test::headers;
    // Names fold to lower case and values gather at the name's first place: the set-cookie that
    // comes third moves up behind the first, ahead of content-type. A tab inside a value is
    // allowed.
    auto pairs = cache::cold_header_pairs(
        headers({{"Set-Cookie", "a=1"}, {"content-type", "text/plain"}, {"set-cookie", "b=2"}, {"x-tab", "a\tb"}}));
    ASSERT_TRUE(pairs);
    EXPECT_EQ(*pairs,
              (std::vector<HeaderPair>{
                  {"set-cookie", "a=1"}, {"set-cookie", "b=2"}, {"content-type", "text/plain"}, {"x-tab", "a\tb"}}));
    // One non-ASCII or DEL byte refuses the whole list, while no headers at all gives an empty
    // list, not a refusal.
    EXPECT_FALSE(cache::cold_header_pairs(headers({{"x", "caf\xc3\xa9"}})));
    EXPECT_FALSE(cache::cold_header_pairs(headers({{"x", "a\x7f"}})));
    EXPECT_TRUE(cache::cold_header_pairs(http::Headers{}).value().empty());
}

TEST(ColdFile, PathsLieInTheKeysShard) {
    cache::Key key{};
    // The shard is the key's first byte as two lower-case hex digits, so 0x0a keeps its leading
    // zero. Temporaries lie in the same shard behind a dot, which keeps a rename to the final name
    // within one directory.
    key[0] = 0x0a;
    const auto paths = cache::cold_paths("/d/cold", key);
    const std::string hex = cache::key_hex(key);
    EXPECT_EQ(paths.body, "/d/cold/0a/" + hex + ".body");
    EXPECT_EQ(paths.json, "/d/cold/0a/" + hex + ".json");
    EXPECT_EQ(paths.body_tmp, "/d/cold/0a/." + hex + ".body.tmp");
    EXPECT_EQ(paths.json_tmp, "/d/cold/0a/." + hex + ".json.tmp");
}

}  // namespace
