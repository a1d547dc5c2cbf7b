/*
 * Follows a SecurityHeaders record through its two stages. compile() checks the limits and yields
 * a list of ready headers plus a separate HSTS value, or an error; apply() then edits a set of
 * response headers, given whether the connection uses TLS. HSTS is kept out of the list because it
 * depends on that flag, whereas the other headers are set either way. The tests cover the limits
 * first, then the compiled form, then the effect on headers that are already present.
 */
#include "model/security/security_headers.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "http/headers.h"

namespace {

using security::FrameOptions;
using security::SecurityHeaders;

// The fields are filled by position, in the order enabled, max age, subdomains, preload; the last
// two flags are easy to swap in a call.
SecurityHeaders with_hsts(bool enabled, std::uint64_t max_age, bool subdomains, bool preload) {
    SecurityHeaders s;
    s.hsts = {enabled, max_age, subdomains, preload};
    return s;
}

// The referrer policy stands in for the string headers when their length and byte rules are
// tested.
SecurityHeaders with_referrer(std::string value) {
    SecurityHeaders s;
    s.referrer_policy = std::move(value);
    return s;
}

struct CompileCase {
    const char* label;
    SecurityHeaders record;
    const char* error;  // nullptr: compiles
};

// The max age limit of 63072000 is 2 * 365 * 86400, two years in seconds, and it holds even while
// HSTS is disabled. Preload needs three things at once: enabled, subdomains and at least 31536000
// seconds. One row breaks each of them in turn, and 31535999 is one second short.
TEST(SecurityHeadersCompile, Limits) {
    const std::vector<CompileCase> cases = {
        {"default", SecurityHeaders{}, nullptr},
        {"max age 0", with_hsts(true, 0, false, false), nullptr},
        {"max age at limit", with_hsts(true, 63072000, false, false), nullptr},
        {"max age over limit", with_hsts(true, 63072001, false, false), "HSTS max_age_seconds must be 0..63072000"},
        {"max age over limit while disabled", with_hsts(false, 63072001, false, false),
         "HSTS max_age_seconds must be 0..63072000"},
        {"preload at one year", with_hsts(true, 31536000, true, true), nullptr},
        {"preload below one year", with_hsts(true, 31535999, true, true),
         "HSTS preload requires enabled, include_subdomains and at least one year"},
        {"preload without subdomains", with_hsts(true, 31536000, false, true),
         "HSTS preload requires enabled, include_subdomains and at least one year"},
        {"preload while disabled", with_hsts(false, 31536000, true, true),
         "HSTS preload requires enabled, include_subdomains and at least one year"},
        {"subdomains while disabled", with_hsts(false, 31536000, true, false), nullptr},
        {"empty referrer policy", with_referrer(""), "security header must contain 1..8192 bytes"},
        {"referrer policy of 8192 bytes", with_referrer(std::string(8192, 'a')), nullptr},
        {"referrer policy of 8193 bytes", with_referrer(std::string(8193, 'a')),
         "security header must contain 1..8192 bytes"},
        {"tab and UTF-8", with_referrer("a\tb caf\xc3\xa9"), nullptr},
        {"line break", with_referrer("a\nb"), "failed to parse header value"},
        {"DEL", with_referrer("a\x7f"), "failed to parse header value"},
    };
    for (const auto& c : cases) {
        const auto compiled = c.record.compile();
        if (!c.error) {
            // The error is only read when the check fails, since the macro evaluates the streamed
            // text on failure alone. Reading it from a successful result would be wrong.
            EXPECT_TRUE(compiled.has_value()) << c.label << ": " << compiled.error().joined();
        } else {
            ASSERT_FALSE(compiled.has_value()) << c.label;
            // Comparing the whole chain with a single entry also shows that no outer context is
            // wrapped around the message.
            EXPECT_EQ(compiled.error().chain(), std::vector<std::string>{c.error}) << c.label;
        }
    }
}

// Two strings are bad in different ways, so the message tells which was met first. The carriage
// return in the content security policy wins over the empty permissions policy; checking in
// another order would report the length error instead.
TEST(SecurityHeadersCompile, FirstBadStringDecides) {
    SecurityHeaders s;
    s.referrer_policy = "ok";
    s.content_security_policy = "a\rb";
    s.permissions_policy = "";
    const auto compiled = s.compile();
    ASSERT_FALSE(compiled);
    EXPECT_EQ(compiled.error().message(), "failed to parse header value");
}

TEST(SecurityHeadersCompile, BuildsHeadersInOrder) {
    SecurityHeaders s;
    s.hsts = {true, 31536000, true, true};
    s.nosniff = true;
    s.frame_options = FrameOptions::sameorigin;
    s.referrer_policy = "no-referrer";
    s.content_security_policy = "default-src 'self'";
    s.permissions_policy = "camera=()";
    const auto compiled = s.compile();
    ASSERT_TRUE(compiled);
    // Directives are joined with "; " in a fixed order, and the text is compared exactly.
    EXPECT_EQ(compiled->hsts, "max-age=31536000; includeSubDomains; preload");
    // The expected list has no HSTS entry, as that value is held apart. Vector equality makes the
    // order of the headers part of the test.
    const std::vector<security::CompiledHeader> expected = {
        {http::Token::x_content_type_options, "nosniff"}, {http::Token::x_frame_options, "SAMEORIGIN"},
        {http::Token::referrer_policy, "no-referrer"},    {http::Token::content_security_policy, "default-src 'self'"},
        {http::Token::permissions_policy, "camera=()"},
    };
    EXPECT_EQ(compiled->headers, expected);

    // A default record compiles to nothing to set, which is different from having no effect: the
    // apply table shows it still removes HSTS over cleartext.
    const auto defaults = SecurityHeaders{}.compile();
    ASSERT_TRUE(defaults);
    EXPECT_TRUE(defaults->headers.empty());
    EXPECT_FALSE(defaults->hsts);

    const auto only_enabled = with_hsts(true, 31536000, false, false).compile();
    ASSERT_TRUE(only_enabled);
    EXPECT_EQ(only_enabled->hsts, "max-age=31536000");
    // Zero must not be taken for "unset": max-age=0 is a real instruction that makes a browser
    // forget the host's HSTS entry.
    const auto zero = with_hsts(true, 0, false, false).compile();
    ASSERT_TRUE(zero);
    EXPECT_EQ(zero->hsts, "max-age=0");
    // The subdomains flag is allowed while HSTS is off, but without enabled no value is produced.
    const auto disabled = with_hsts(false, 31536000, true, false).compile();
    ASSERT_TRUE(disabled);
    EXPECT_FALSE(disabled->hsts);
}

using Fields = std::vector<std::pair<std::string, std::string>>;

// Copies the headers into owned pairs in iteration order, so one comparison covers names, values,
// order and repeats.
Fields fields(const http::Headers& h) {
    Fields out;
    for (const auto f : h) out.emplace_back(std::string(f.name), std::string(f.value));
    return out;
}

struct ApplyCase {
    const char* label;
    SecurityHeaders record;
    bool tls;
    Fields before;
    Fields after;
};

// The default record shows what happens with nothing configured: over TLS the existing HSTS header
// passes through, over cleartext it is dropped. A configured header replaces what was there, so
// two x-frame-options entries end up as a single DENY.
TEST(SecurityHeadersApply, Table) {
    SecurityHeaders deny;
    deny.frame_options = FrameOptions::deny;
    // Over TLS this gives "max-age=600; includeSubDomains". Over cleartext the same record adds
    // nothing and the existing header is still removed.
    SecurityHeaders hsts = with_hsts(true, 600, true, false);
    SecurityHeaders nosniff;
    nosniff.nosniff = true;

    const std::vector<ApplyCase> cases = {
        {"default keeps headers over TLS",
         {},
         true,
         {{"x-frame-options", "ALLOWALL"}, {"strict-transport-security", "max-age=5"}},
         {{"x-frame-options", "ALLOWALL"}, {"strict-transport-security", "max-age=5"}}},
        {"default drops HSTS over cleartext",
         {},
         false,
         {{"a", "1"}, {"strict-transport-security", "max-age=5"}},
         {{"a", "1"}}},
        {"preserve leaves frame options",
         {},
         false,
         {{"x-frame-options", "ALLOWALL"}},
         {{"x-frame-options", "ALLOWALL"}}},
        {"deny replaces every frame option",
         deny,
         false,
         {{"x-frame-options", "ALLOWALL"}, {"x-frame-options", "SAMEORIGIN"}},
         {{"x-frame-options", "DENY"}}},
        {"deny adds a missing frame option", deny, true, {}, {{"x-frame-options", "DENY"}}},
        {"HSTS over TLS replaces the backend's",
         hsts,
         true,
         {{"strict-transport-security", "max-age=5"}},
         {{"strict-transport-security", "max-age=600; includeSubDomains"}}},
        {"HSTS over TLS is added", hsts, true, {}, {{"strict-transport-security", "max-age=600; includeSubDomains"}}},
        {"HSTS never over cleartext", hsts, false, {{"strict-transport-security", "max-age=5"}}, {}},
        {"nosniff set once",
         nosniff,
         false,
         {{"x-content-type-options", "sniff"}, {"x-content-type-options", "x"}},
         {{"x-content-type-options", "nosniff"}}},
    };
    for (const auto& c : cases) {
        const auto compiled = c.record.compile();
        ASSERT_TRUE(compiled) << c.label;
        http::Headers h;
        // Appending keeps repeated names as separate entries, which the rows with two equal names
        // rely on. Each append is asserted so that a rejected header cannot quietly weaken a case.
        for (const auto& [name, value] : c.before) ASSERT_TRUE(h.append(std::string_view(name), value));
        // The TLS flag is passed here and not to compile(), so one compiled result can serve both
        // kinds of connection.
        compiled->apply(h, c.tls);
        EXPECT_EQ(fields(h), c.after) << c.label;
    }
}

}  // namespace
