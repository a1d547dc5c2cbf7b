// The pure decisions of the transform step: directives, kinds, codings, lengths, the entity tag
// and the Vary rewrite.
#include <gtest/gtest.h>

#include <initializer_list>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "transform/rules.h"

namespace {

using transform::ContentKind;

// Fields are appended in the order given and a repeated name stays a separate field line, which
// the cases with two cache-control, content-type or vary lines depend on.
http::Headers headers(std::initializer_list<std::pair<const char*, const char*>> fields) {
    http::Headers h;
    for (const auto& [name, value] : fields) h.append(name, value);
    return h;
}

// The directive is compared as a whole comma-separated token, ignoring case, across every
// cache-control line.
TEST(TransformRules, NoTransform) {
    EXPECT_TRUE(transform::no_transform(headers({{"cache-control", "public, No-Transform"}})));
    // The second line carries the directive, with a leading space and an argument. It still
    // counts, so a match on the first line alone, or on the untrimmed token, would fail here.
    EXPECT_TRUE(
        transform::no_transform(headers({{"cache-control", "max-age=1"}, {"cache-control", " no-transform = x"}})));
    // A token that merely starts with the directive must not match, so a prefix comparison is not
    // enough.
    EXPECT_FALSE(transform::no_transform(headers({{"cache-control", "no-transformx, private"}})));
    EXPECT_FALSE(transform::no_transform(headers({{"cache-control", "no-transform\x80"}})));
    EXPECT_FALSE(transform::no_transform(headers({{"pragma", "no-transform"}})));
}

TEST(TransformRules, ContentTypeKind) {
    // Case, surrounding spaces and anything after the semicolon are ignored. The +json suffix is
    // enough even with nothing before it, while a bare "json" has no plus sign and gives no kind.
    // An empty value and one with a byte outside ASCII give no kind either.
    const std::pair<const char*, std::optional<ContentKind>> cases[] = {
        {"text/javascript", ContentKind::JavaScript},
        {"Application/ECMAScript; charset=utf-8", ContentKind::JavaScript},
        {" text/css ", ContentKind::Css},
        {"text/html;charset=utf-8", ContentKind::Html},
        {"application/xhtml+xml", ContentKind::Html},
        {"image/svg+xml", ContentKind::Svg},
        {"application/json; charset=utf-8", ContentKind::Json},
        {"application/ld+json", ContentKind::Json},
        {"+json", ContentKind::Json},
        {"json", std::nullopt},
        {"text/plain", std::nullopt},
        {"", std::nullopt},
        {"text/css\x80", std::nullopt},
    };
    for (const auto& [value, kind] : cases) {
        SCOPED_TRACE(value);
        EXPECT_EQ(transform::content_type_kind(headers({{"content-type", value}})), kind);
    }
    // A text/css line further down does not make up for the text/plain line before it.
    EXPECT_EQ(transform::content_type_kind(headers({{"content-type", "text/plain"}, {"content-type", "text/css"}})),
              std::nullopt);
}

TEST(TransformRules, ExtensionKind) {
    transform::Settings settings;
    // The extension is what follows the last dot of the last path segment, once the query is cut
    // off. "/a.min.js?x=1.css" therefore yields js, and "/dir.js/file" yields nothing because its
    // dot belongs to a directory.
    const std::pair<const char*, std::optional<ContentKind>> cases[] = {
        {"/static/app.JS", ContentKind::JavaScript},
        {"/a.min.js?x=1.css", ContentKind::JavaScript},
        {"/m.mjs", ContentKind::JavaScript},
        {"/s.css", ContentKind::Css},
        {"/index.HTM", ContentKind::Html},
        {"/i.svg", ContentKind::Svg},
        {"/d.json", ContentKind::Json},
        {"/dir.js/file", std::nullopt},
        {"/file.", std::nullopt},
        {"/file", std::nullopt},
        {"/", std::nullopt},
        {"/x.xml", std::nullopt},
    };
    for (const auto& [path, kind] : cases) {
        SCOPED_TRACE(path);
        EXPECT_EQ(transform::extension_kind(path, settings), kind);
    }
    // The configured list narrows the known extensions and cannot add to them: js is now absent
    // and stops matching, css matches in either case, and XML has no kind to map to although it is
    // listed.
    settings.extensions = {"css", "XML"};
    EXPECT_EQ(transform::extension_kind("/app.js", settings), std::nullopt);
    EXPECT_EQ(transform::extension_kind("/s.CSS", settings), ContentKind::Css);
    EXPECT_EQ(transform::extension_kind("/x.xml", settings), std::nullopt);
}

TEST(TransformRules, SupportedEncoding) {
    using compression::Coding;
    // A missing header means identity, whereas a header that is present but empty is unsupported,
    // as the last case below shows.
    EXPECT_EQ(transform::supported_encoding(headers({})), Coding::identity);
    // One coding is accepted, trimmed and in either case. A list such as "gzip, br" is refused as
    // a whole, not reduced to its first or last member.
    const std::pair<const char*, std::optional<Coding>> cases[] = {
        {" GZIP ", Coding::gzip},
        {"deflate", Coding::deflate},
        {"br", Coding::br},
        {"zstd", Coding::zstd},
        {"Identity", Coding::identity},
        {"gzip, br", std::nullopt},
        {"compress", std::nullopt},
        {"", std::nullopt},
    };
    for (const auto& [value, coding] : cases) {
        SCOPED_TRACE(value);
        EXPECT_EQ(transform::supported_encoding(headers({{"content-encoding", value}})), coding);
    }
}

TEST(TransformRules, ContentLength) {
    EXPECT_EQ(transform::parse_content_length("0"), 0u);
    EXPECT_EQ(transform::parse_content_length("+42"), 42u);
    // This is 2^64 - 1, the largest value that fits. The rejected list below holds the next number
    // up, which must fail instead of wrapping to 0.
    EXPECT_EQ(transform::parse_content_length("18446744073709551615"), UINT64_MAX);
    // One leading plus is allowed, but it needs digits after it. Spaces are not trimmed here,
    // unlike in the header values above.
    for (const char* bad : {"", "+", " 1", "1 ", "-1", "1.0", "18446744073709551616", "0x10"}) {
        SCOPED_TRACE(bad);
        EXPECT_EQ(transform::parse_content_length(bad), std::nullopt);
    }
}

TEST(TransformRules, DecodeMessages) {
    // Four bytes against a limit of three: the limit holds for identity too, where nothing is
    // decompressed.
    const auto over = transform::decode("abcd", compression::Coding::identity, 3);
    ASSERT_FALSE(over.has_value());
    EXPECT_EQ(over.error().message(), "transform body exceeds configured limit");
    // The limit of 100 is far above the input size, so the failure comes from the decoder. The
    // message spells out brotli, not the header token br.
    const auto broken = transform::decode("xxxx", compression::Coding::br, 100);
    ASSERT_FALSE(broken.has_value());
    EXPECT_EQ(broken.error().message(), "decode brotli");
    const auto gzip = transform::decode("xxxx", compression::Coding::gzip, 100);
    ASSERT_FALSE(gzip.has_value());
    EXPECT_EQ(gzip.error().message(), "decode gzip");
}

TEST(TransformRules, TransformedEtag) {
    // The tag is a fixed prefix and the SHA-256 of the body in lowercase hex. The double quotes
    // are part of the value, as HTTP requires of an entity tag.
    EXPECT_EQ(transform::transformed_etag(""),
              "\"zelgate-e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855\"");
    EXPECT_EQ(transform::transformed_etag("abc"),
              "\"zelgate-ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad\"");
}

TEST(TransformRules, DropVaryAcceptEncoding) {
    struct Case {
        const char* name;
        std::vector<const char*> before;
        std::vector<const char*> after;
    };
    // In the first case Accept-Encoding is dropped, Origin is kept as first spelled, and the later
    // origin is skipped as a duplicate. What remains is joined into one line. A star or a
    // non-textual value leaves all lines as they were.
    const Case cases[] = {
        {"two lines", {"Accept-Encoding, Origin", "origin"}, {"Origin"}},
        {"star keeps all", {"accept-encoding", "*"}, {"accept-encoding", "*"}},
        {"only accept-encoding", {"ACCEPT-ENCODING"}, {}},
        {"empty tokens", {" , a,,b ,", "accept-encoding"}, {"a, b"}},
        {"non-textual keeps all", {"accept-encoding", "x\x80"}, {"accept-encoding", "x\x80"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        http::Headers h;
        for (const char* v : c.before) h.append("vary", v);
        // An unrelated field, checked at the end to show that the rewrite touches vary alone.
        h.append("etag", "\"x\"");
        transform::drop_vary_accept_encoding(h);
        const auto values = h.get_all("vary");
        // Must stop the test on a mismatch, because the loop below indexes c.after by the position
        // in values.
        ASSERT_EQ(values.size(), c.after.size());
        for (std::size_t i = 0; i < values.size(); ++i) EXPECT_EQ(values[i], c.after[i]);
        EXPECT_EQ(h.get("etag"), "\"x\"");
    }
    // With no vary field to begin with, the rewrite must not add an empty one.
    http::Headers none;
    transform::drop_vary_accept_encoding(none);
    EXPECT_TRUE(none.empty());
}

}  // namespace
