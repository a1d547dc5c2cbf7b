/*
 * Checks how a response is judged for compression and how its headers are rewritten afterwards.
 * The separate rules come first: directives, content type, eligibility, negotiation of a coding
 * and minimum size. Then decide() is run on complete request and response pairs, and the kind of
 * Decision it returns is passed to apply_headers(), which edits the header list in place. Two
 * helpers convert between plain name and value lists and http::Headers, so expectations can
 * compare field order and repeated fields exactly.
 */
#include "model/compression/policy.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "http/extensions.h"
#include "http/headers.h"
#include "http/method.h"

namespace {

using compression::Coding;
using compression::Decision;
using compression::Settings;
using Fields = std::vector<std::pair<std::string, std::string>>;

// Appends instead of setting, so a name given twice stays two separate fields. A pair that
// append() refuses fails the test under its name, but the loop goes on and the remaining headers
// are still returned.
http::Headers make(const Fields& fields) {
    http::Headers h;
    for (const auto& [name, value] : fields) EXPECT_TRUE(h.append(std::string_view(name), value)) << name;
    return h;
}

// Copies names and values into owned strings in iteration order. Comparing the result therefore
// catches reordered, merged or duplicated fields, which a lookup by name would miss.
Fields fields(const http::Headers& h) {
    Fields out;
    for (const auto f : h) out.emplace_back(std::string(f.name), std::string(f.value));
    return out;
}

// Positional initialisers: gzip comes first, br second, and the last value is min_bytes.
// Reordering the members of Settings would silently change what these helpers switch on.
Settings all_on() { return {true, true, true, true, 1024}; }
Settings gzip_only() { return {true, false, false, false, 1024}; }

TEST(CompressionSettings, Validate) {
    struct Case {
        std::uint64_t min_bytes;
        bool valid;
    };
    // Tries both ends of 32..1048576 and the values just outside. Zero is rejected like any other
    // value below 32, so it cannot be used to mean that there is no minimum.
    for (const Case c : {Case{31, false}, Case{32, true}, Case{1024, true}, Case{1048576, true}, Case{1048577, false},
                         Case{0, false}}) {
        // All codings are off in this record, so the size range is enforced even when compression
        // is not in use.
        Settings s;
        s.min_bytes = c.min_bytes;
        const auto status = s.validate();
        EXPECT_EQ(status.has_value(), c.valid) << c.min_bytes;
        // If validate() wrongly succeeds, the expectation above has already failed; testing status
        // as well avoids reading an error that is not there.
        if (!c.valid && !status) {
            EXPECT_EQ(status.error().message(), "compression.min_bytes must be 32..1048576");
        }
    }
    const Settings defaults;
    EXPECT_FALSE(defaults.any_enabled());
    EXPECT_EQ(defaults.min_bytes, 1024u);
}

// Runs both predicates over the same headers to show where they part. Set-Cookie, private and
// no-store satisfy only the wider one, while a bare no-transform satisfies both.
TEST(CompressionDirectives, PrivateOrNoTransform) {
    struct Case {
        Fields headers;
        bool private_or_no_transform;
        bool no_transform;
    };
    // Directives match whole names in any letter case, so "no-transformx" counts for neither. An
    // argument makes a difference: "no-transform=1" still satisfies the wider predicate but not
    // no_transform(). Repeated fields are all searched, but a value with non-ASCII bytes is
    // ignored entirely, even where a valid directive stands next to them.
    const std::vector<Case> cases = {
        {{}, false, false},
        {{{"set-cookie", "a=b"}}, true, false},
        {{{"cache-control", "public, max-age=60"}}, false, false},
        {{{"cache-control", "Private"}}, true, false},
        {{{"cache-control", "private=\"set-cookie\""}}, true, false},
        {{{"cache-control", "max-age=1,  no-store "}}, true, false},
        {{{"cache-control", "NO-TRANSFORM"}}, true, true},
        {{{"cache-control", "public"}, {"cache-control", "no-transform"}}, true, true},
        {{{"cache-control", "no-transform=1"}}, true, false},
        {{{"cache-control", "no-transformx"}}, false, false},
        {{{"cache-control", "no-transform \xc3\xa9"}}, false, false},
        {{{"cache-control", "caf\xc3\xa9, no-transform"}}, false, false},  // unusable value: skipped whole
    };
    for (const auto& c : cases) {
        const auto h = make(c.headers);
        // The first row has no headers, and back() on an empty vector is undefined, hence the
        // condition in the failure text.
        EXPECT_EQ(compression::private_or_no_transform(h), c.private_or_no_transform)
            << (c.headers.empty() ? "" : c.headers.back().second);
        EXPECT_EQ(compression::no_transform(h), c.no_transform) << (c.headers.empty() ? "" : c.headers.back().second);
    }
}

TEST(CompressionContentType, Compressible) {
    // Types compare without regard to case, and parameters after the semicolon do not matter.
    // Event streams are refused although other text types pass. A blank before the semicolon is
    // enough to make "application/ld+json ;" miss, while "application/problem+json;" matches.
    const std::vector<std::pair<std::string, bool>> cases = {
        {"text/html", true},
        {"text/html; charset=utf-8", true},
        {"Text/Plain", true},
        {"text/event-stream", false},
        {"Text/Event-Stream", false},
        {"application/json", true},
        {"application/javascript", true},
        {"application/xml", true},
        {"application/wasm", true},
        {"image/svg+xml", true},
        {"image/svg+xml; charset=utf-8", true},
        {"application/problem+json; charset=utf-8", true},
        {"application/atom+xml", true},
        {"application/ld+json ; charset=utf-8", false},
        {"image/png", false},
        {"application/octet-stream", false},
        {"", false},
    };
    for (const auto& [type, expected] : cases)
        EXPECT_EQ(compression::compressible_content_type(type), expected) << type;
}

// The member defaults describe an exchange that is eligible, so a row names only what it changes
// and its label explains the outcome. Changing a default here alters the meaning of every row that
// leaves it out.
struct EligibleCase {
    const char* label;
    std::uint16_t status = 200;
    Fields response = {{"content-type", "text/html"}};
    Fields request = {{"accept-encoding", "gzip"}};
    http::Method method = http::MethodKind::get;
    Settings settings = gzip_only();
    bool skip = false;
    bool expected = true;
};

TEST(CompressionEligible, Table) {
    // Statuses 101, 199, 204 and 304 are refused, but an error page such as 404 is not. POST
    // responses qualify and HEAD ones do not. In the request, no-transform blocks compression
    // while no-store has no effect. A missing Accept-Encoding still leaves the response eligible,
    // because choosing a coding is the job of negotiate().
    const std::vector<EligibleCase> cases = {
        {.label = "plain html"},
        {.label = "no coding on", .settings = Settings{}, .expected = false},
        {.label = "marked skip", .skip = true, .expected = false},
        {.label = "HEAD", .method = http::MethodKind::head, .expected = false},
        {.label = "POST", .method = http::MethodKind::post},
        {.label = "101", .status = 101, .expected = false},
        {.label = "199", .status = 199, .expected = false},
        {.label = "204", .status = 204, .expected = false},
        {.label = "304", .status = 304, .expected = false},
        {.label = "404", .status = 404},
        {.label = "set-cookie", .response = {{"content-type", "text/html"}, {"set-cookie", "a=b"}}, .expected = false},
        {.label = "private",
         .response = {{"content-type", "text/html"}, {"cache-control", "private"}},
         .expected = false},
        {.label = "no-store",
         .response = {{"content-type", "text/html"}, {"cache-control", "no-store"}},
         .expected = false},
        {.label = "response no-transform",
         .response = {{"content-type", "text/html"}, {"cache-control", "no-transform"}},
         .expected = false},
        {.label = "already encoded",
         .response = {{"content-type", "text/html"}, {"content-encoding", "br"}},
         .expected = false},
        {.label = "content-range",
         .response = {{"content-type", "text/html"}, {"content-range", "bytes 0-1/2"}},
         .expected = false},
        {.label = "upgrade", .response = {{"content-type", "text/html"}, {"upgrade", "websocket"}}, .expected = false},
        {.label = "request range", .request = {{"accept-encoding", "gzip"}, {"range", "bytes=0-1"}}, .expected = false},
        {.label = "request authorization",
         .request = {{"accept-encoding", "gzip"}, {"authorization", "Basic x"}},
         .expected = false},
        {.label = "request cookie", .request = {{"accept-encoding", "gzip"}, {"cookie", "a=b"}}, .expected = false},
        {.label = "request no-transform",
         .request = {{"accept-encoding", "gzip"}, {"cache-control", "no-transform"}},
         .expected = false},
        {.label = "request no-store does not matter",
         .request = {{"accept-encoding", "gzip"}, {"cache-control", "no-store"}}},
        {.label = "no content type", .response = {}, .expected = false},
        {.label = "image", .response = {{"content-type", "image/png"}}, .expected = false},
        {.label = "non-ASCII content type", .response = {{"content-type", "text/html; x=\xc3\xa9"}}, .expected = false},
        {.label = "no accept-encoding still eligible", .request = {}},
    };
    for (const auto& c : cases) {
        const auto response = make(c.response);
        const auto request = make(c.request);
        // Created for each row, since a Skip marker left over from an earlier one would make later
        // rows ineligible.
        http::Extensions extensions;
        if (c.skip) extensions.insert(compression::Skip{});
        EXPECT_EQ(compression::eligible(c.status, response, extensions, c.method, request, c.settings), c.expected)
            << c.label;
    }
}

TEST(CompressionNegotiate, Table) {
    struct Case {
        const char* label;
        // Each element becomes its own Accept-Encoding field and may itself hold a comma-separated
        // list, so rows can cover choices spread over several fields.
        std::vector<std::string> accept_encoding;
        Settings settings;
        Coding expected;
    };
    const Settings gzip_br{true, true, false, false, 1024};
    const Settings br_off{true, false, false, false, 1024};
    // The highest q wins and a missing q counts as 1. Ties go by rank, with zstd ahead of br, br
    // ahead of gzip, and identity last. So "zstd;q=0.5, deflate;q=0.6" gives deflate, and
    // "identity, gzip;q=0.5" gives identity. An item with a malformed q or another parameter is
    // dropped, as is one with q=0, which does not cancel a later plain gzip. A star selects
    // nothing.
    const std::vector<Case> cases = {
        {"nothing", {}, all_on(), Coding::identity},
        {"star only", {"*"}, all_on(), Coding::identity},
        {"gzip, br", {"gzip, br"}, gzip_br, Coding::br},
        {"gzip;q=1, br;q=0.9", {"gzip;q=1, br;q=0.9"}, gzip_br, Coding::gzip},
        {"br alone, br off", {"br"}, br_off, Coding::identity},
        {"all four", {"gzip, deflate, br, zstd"}, all_on(), Coding::zstd},
        {"across fields", {"gzip", "zstd"}, all_on(), Coding::zstd},
        {"upper case", {"GZIP"}, gzip_only(), Coding::gzip},
        {"x-gzip", {"x-gzip"}, gzip_only(), Coding::gzip},
        {"x-gzip with gzip off", {"x-gzip"}, Settings{false, true, false, false, 1024}, Coding::identity},
        {"q=0 ignored", {"gzip;q=0"}, gzip_only(), Coding::identity},
        {"q=0 excludes nothing", {"gzip;q=0, gzip"}, gzip_only(), Coding::gzip},
        {"identity preferred by q", {"identity, gzip;q=0.5"}, gzip_only(), Coding::identity},
        {"identity ranks last", {"identity, gzip"}, gzip_only(), Coding::gzip},
        {"Q upper case", {"gzip;Q=0.5, identity;q=0.4"}, gzip_only(), Coding::gzip},
        {"q=1.000", {"identity;q=0.9, gzip;q=1.000"}, gzip_only(), Coding::gzip},
        {"q=1.5 invalid", {"gzip;q=1.5"}, gzip_only(), Coding::identity},
        {"q=.5 invalid", {"gzip;q=.5"}, gzip_only(), Coding::identity},
        {"q=0.0001 invalid", {"gzip;q=0.0001"}, gzip_only(), Coding::identity},
        {"q then parameter invalid", {"gzip;q=0.5;x=1"}, gzip_only(), Coding::identity},
        {"other parameter invalid", {"gzip;level=1"}, gzip_only(), Coding::identity},
        {"spaces around", {" gzip ; q=0.5 , deflate;q=0.6"}, all_on(), Coding::deflate},
        {"higher q beats rank", {"zstd;q=0.5, deflate;q=0.6"}, all_on(), Coding::deflate},
        {"equal q by rank", {"deflate;q=0.5, gzip;q=0.5, br;q=0.5"}, all_on(), Coding::br},
        {"unusable field skipped", {"zstd \xc3\xa9", "gzip"}, all_on(), Coding::gzip},
        {"empty items", {",,gzip,"}, gzip_only(), Coding::gzip},
    };
    for (const auto& c : cases) {
        http::Headers request;
        // A refused append ends the test, because negotiating over an incomplete request would
        // prove nothing about the row.
        for (const auto& v : c.accept_encoding) ASSERT_TRUE(request.append("accept-encoding", v));
        EXPECT_EQ(compression::negotiate(request, c.settings), c.expected) << c.label;
    }
}

TEST(CompressionWorth, Table) {
    struct Case {
        const char* label;
        Fields response;
        // The body length when it is known in advance; nullopt stands for a streamed body.
        std::optional<std::uint64_t> exact;
        bool expected;
    };
    // For min_bytes the content-length header takes precedence: 4096 with a body length of 100
    // passes. With neither a usable header nor a known length, the response passes. By type,
    // application/grpc is refused but grpc-web is not, and images are refused except SVG.
    const std::vector<Case> cases = {
        {"length equal to min_bytes", {{"content-type", "text/html"}, {"content-length", "1024"}}, std::nullopt, true},
        {"length one below", {{"content-type", "text/html"}, {"content-length", "1023"}}, std::nullopt, false},
        {"exact body length", {{"content-type", "text/html"}}, 2000, true},
        {"exact body too small", {{"content-type", "text/html"}}, 1000, false},
        {"streamed without length", {{"content-type", "text/html"}}, std::nullopt, true},
        {"content-length wins for min_bytes", {{"content-type", "text/html"}, {"content-length", "4096"}}, 100, true},
        {"plus sign", {{"content-type", "text/html"}, {"content-length", "+2048"}}, std::nullopt, true},
        {"unparsable length passes", {{"content-type", "text/html"}, {"content-length", "lots"}}, std::nullopt, true},
        {"already encoded", {{"content-type", "text/html"}, {"content-encoding", "gzip"}}, 2000, false},
        {"range", {{"content-type", "text/html"}, {"content-range", "bytes 0-1/2"}}, 2000, false},
        {"grpc", {{"content-type", "application/grpc"}}, 2000, false},
        {"grpc-web", {{"content-type", "application/grpc-web+json"}}, 2000, true},
        {"image", {{"content-type", "image/webp"}}, 2000, false},
        {"svg", {{"content-type", "image/svg+xml"}}, 2000, true},
        {"event stream", {{"content-type", "text/event-stream"}}, 2000, false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(compression::worth_compressing(make(c.response), c.exact, gzip_only()), c.expected) << c.label;
    }

    // The 32-byte floor applies below a smaller min_bytes: the exact length is used first.
    Settings small = gzip_only();
    // The lowest minimum that validate() accepts, which brings the configured limit down to the
    // fixed floor.
    small.min_bytes = 32;
    EXPECT_TRUE(compression::worth_compressing(make({{"content-type", "text/html"}}), 32, small));
    EXPECT_FALSE(compression::worth_compressing(make({{"content-type", "text/html"}}), 31, small));
    // With no exact length given, the header's 31 is what the size check has to work with.
    EXPECT_FALSE(compression::worth_compressing(make({{"content-type", "text/html"}, {"content-length", "31"}}),
                                                std::nullopt, small));
}

// Covers the three outcomes: leave the response alone, add only the vary value, or compress. A
// default-constructed Decision means leave alone.
TEST(CompressionDecide, WholeStep) {
    http::Extensions none;
    const http::Method get = http::MethodKind::get;
    // Carries no length header, so the 2000 or 100 passed to decide() is the size that gets
    // judged.
    const auto html = make({{"content-type", "text/html"}});

    // Default configuration: nothing, not even vary.
    EXPECT_EQ(compression::decide(200, html, none, 2000, get, make({{"accept-encoding", "gzip"}}), Settings{}),
              Decision{});
    // 2000 bytes of HTML with gzip on and accepted.
    EXPECT_EQ(compression::decide(200, html, none, 2000, get, make({{"accept-encoding", "gzip"}}), gzip_only()),
              (Decision{Decision::Action::compress, Coding::gzip}));
    // Compressible but nothing acceptable: only the vary value.
    EXPECT_EQ(compression::decide(200, html, none, 2000, get, make({{"accept-encoding", "br"}}), gzip_only()),
              (Decision{Decision::Action::vary_only, Coding::identity}));
    // A client that sends no Accept-Encoding gets the plain body, but another client could get
    // gzip for the same URL. Caches have to be told that the response varies, so the outcome is
    // not a plain default Decision.
    EXPECT_EQ(compression::decide(200, html, none, 2000, get, make({}), gzip_only()),
              (Decision{Decision::Action::vary_only, Coding::identity}));
    // Too small: left alone, no vary.
    EXPECT_EQ(compression::decide(200, html, none, 100, get, make({{"accept-encoding", "gzip"}}), gzip_only()),
              Decision{});
}

TEST(CompressionHeaders, VaryAndMarking) {
    // Content-length, accept-ranges and the three digest fields describe the uncompressed bytes
    // and would be wrong after encoding, so all five must be gone from the result.
    auto h = make({{"content-type", "text/html"},
                   {"content-length", "2000"},
                   {"accept-ranges", "bytes"},
                   {"etag", "\"abc\""},
                   {"content-md5", "x"},
                   {"digest", "sha-256=x"},
                   {"content-digest", "sha-256=:x:"},
                   {"vary", "origin"}});
    const auto applied = compression::apply_headers(h, {Decision::Action::compress, Coding::br});
    // Checked before the result is dereferenced in the next line.
    ASSERT_TRUE(applied);
    EXPECT_EQ(applied->coding, Coding::br);
    // The strong etag becomes weak because the encoded body is no longer byte-identical.
    // Accept-encoding is added as a second vary field, leaving the existing "origin" one as it
    // was, and content-encoding comes last.
    EXPECT_EQ(fields(h), (Fields{{"content-type", "text/html"},
                                 {"etag", "W/\"abc\""},
                                 {"vary", "origin"},
                                 {"vary", "accept-encoding"},
                                 {"content-encoding", "br"}}));

    // An etag that is already weak does not get a second W/ prefix, and the vary value lists
    // Accept-Encoding in another letter case, so no further vary field is added.
    auto weak = make({{"etag", "W/\"abc\""}, {"vary", "Accept-Encoding, Origin"}});
    compression::apply_headers(weak, {Decision::Action::compress, Coding::zstd});
    EXPECT_EQ(fields(weak),
              (Fields{{"etag", "W/\"abc\""}, {"vary", "Accept-Encoding, Origin"}, {"content-encoding", "zstd"}}));

    // An etag with non-ASCII bytes is left exactly as it is, not weakened and not removed, while
    // vary and content-encoding are still added.
    auto non_ascii = make({{"etag", "\"caf\xc3\xa9\""}});
    compression::apply_headers(non_ascii, {Decision::Action::compress, Coding::gzip});
    EXPECT_EQ(fields(non_ascii),
              (Fields{{"etag", "\"caf\xc3\xa9\""}, {"vary", "accept-encoding"}, {"content-encoding", "gzip"}}));

    // With vary_only the body is sent unchanged, so its length and strong etag remain correct and
    // must survive. The empty return tells the caller that no coding was applied.
    auto identity = make({{"content-length", "10"}, {"etag", "\"a\""}});
    EXPECT_FALSE(compression::apply_headers(identity, {Decision::Action::vary_only, Coding::identity}));
    EXPECT_EQ(fields(identity), (Fields{{"content-length", "10"}, {"etag", "\"a\""}, {"vary", "accept-encoding"}}));

    // A default Decision must not even add vary, which sets it apart from the vary_only case
    // above.
    auto untouched = make({{"content-length", "10"}});
    EXPECT_FALSE(compression::apply_headers(untouched, Decision{}));
    EXPECT_EQ(fields(untouched), (Fields{{"content-length", "10"}}));
}

TEST(CompressionAppliedEncoding, FromHeader) {
    // Surrounding blanks and letter case are ignored, but the value must be exactly one known
    // coding. A list such as "gzip, br" yields identity, and so does "x-gzip", although
    // negotiate() accepts that name from a client.
    const std::vector<std::pair<std::string, Coding>> cases = {
        {"gzip", Coding::gzip},       {" GZip ", Coding::gzip},       {"br", Coding::br},
        {"zstd", Coding::zstd},       {"Deflate", Coding::deflate},   {"", Coding::identity},
        {"x-gzip", Coding::identity}, {"identity", Coding::identity}, {"gzip, br", Coding::identity},
    };
    for (const auto& [value, coding] : cases) {
        EXPECT_EQ(compression::AppliedEncoding::from_header(value).coding, coding) << value;
    }
    // An unknown coding is reported as none, so the caller sees no applied encoding instead of an
    // error.
    EXPECT_TRUE(compression::AppliedEncoding::from_header("x").none());
}

// Shows which size is used: a readable content-length first, then the body length, and if neither
// is available the response passes.
TEST(CompressionMinimumSize, SizeSources) {
    const compression::MinimumSize rule{1024};
    EXPECT_TRUE(rule.passes(make({}), std::nullopt));
    EXPECT_TRUE(rule.passes(make({{"content-length", "1024"}}), std::nullopt));
    // The header's 1023 decides although the body length of 5000 would pass.
    EXPECT_FALSE(rule.passes(make({{"content-length", "1023"}}), 5000));
    // A header that is not a number is ignored, so the body length of 10 is used and falls short
    // of 1024.
    EXPECT_FALSE(rule.passes(make({{"content-length", "x"}}), 10));
    EXPECT_FALSE(rule.passes(make({{"content-length", "99999999999999999999"}}), 10));  // beyond 64 bits: body length
    // Read as a number, -5 would be below the minimum. It passes because the value is unusable and
    // there is no body length to fall back on.
    EXPECT_TRUE(rule.passes(make({{"content-length", "-5"}}), std::nullopt));
}

}  // namespace
