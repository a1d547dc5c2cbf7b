/*
 * Checks how SecurityHeaders and its nested Hsts are read from JSON and written back. Inputs go
 * through shared helpers that try several ways of reading, and a refused input lists the message
 * expected from each. Reading looks only at shape and type; limits on values belong to
 * compilation, so records that could not compile still have to read and round-trip here. The
 * written forms are compared as exact text, which fixes key order as well as content.
 */
#include <gtest/gtest.h>

#include "model/security/security_headers.h"
#include "support/json_flavours.h"

namespace {

using json_flavours::check_all;
using json_flavours::expect_reads;
using json_flavours::expect_round_trip;
using json_flavours::kReads;
using security::FrameOptions;
using security::Hsts;
using security::SecurityHeaders;

// Objects are read by key and arrays by position, and in both forms whatever is left out takes its
// default. That is why an empty object, an empty array and an empty hsts all give the default
// record.
TEST(SecurityHeadersJson, Reads) {
    expect_reads("{}", SecurityHeaders{});
    expect_reads("[]", SecurityHeaders{});
    expect_reads(R"({"hsts":{}})", SecurityHeaders{});

    SecurityHeaders full;
    full.hsts = Hsts{true, 63072000, true, true};
    full.nosniff = true;
    full.frame_options = FrameOptions::sameorigin;
    full.referrer_policy = "no-referrer";
    full.content_security_policy = "default-src 'self'";
    // An empty string is a present value, distinct from null or a missing key. It reads without
    // complaint even though compilation refuses an empty header.
    full.permissions_policy = "";
    expect_reads(R"({"hsts":{"enabled":true,"max_age_seconds":63072000,"include_subdomains":true,"preload":true},)"
                 R"("nosniff":true,"frame_options":"sameorigin","referrer_policy":"no-referrer",)"
                 R"("content_security_policy":"default-src 'self'","permissions_policy":""})",
                 full);
    // In array form the position decides the field, so reordering the members of either struct
    // would change what such input means. The frame option also shows its second spelling, a map
    // with the variant as key and null as value.
    expect_reads(R"([[true,63072000,true,true],true,{"sameorigin":null},"no-referrer","default-src 'self'",""])", full);

    SecurityHeaders deny;
    deny.frame_options = FrameOptions::deny;
    // The input's [true] is a short array: it sets enabled, and the other three HSTS fields keep
    // their defaults. A null policy reads the same as an absent one.
    deny.hsts.enabled = true;
    expect_reads(R"({"frame_options":"deny","hsts":[true],"referrer_policy":null})", deny);
    // Reading tests no limit: an out-of-range max age reads and fails only at compilation.
    SecurityHeaders long_age;
    // This is 2^64 - 1, the largest value the field can hold, so a reader that went through a
    // signed or floating type would fail here.
    long_age.hsts.max_age_seconds = 18446744073709551615ull;
    expect_reads(R"({"hsts":{"max_age_seconds":18446744073709551615}})", long_age);
}

TEST(SecurityHeadersJson, Refuses) {
    // The names appear in declaration order, so adding or moving a field changes this text.
    const std::string keys =
        "expected one of `hsts`, `nosniff`, `frame_options`, `referrer_policy`, `content_security_policy`, "
        "`permissions_policy`";
    const std::string hsts_keys = "expected one of `enabled`, `max_age_seconds`, `include_subdomains`, `preload`";
    // Variant names are matched by case: "deny" reads, "DENY" does not.
    const std::string variant = "unknown variant `DENY`, expected one of `preserve`, `deny`, `sameorigin`";
    // Each row holds three messages: with a position, with a field path before it, and with
    // neither. Columns count from 1 up to the last byte read: in {"hsts":null} eight bytes come
    // before null, so its end is column 12. For surplus array elements the positioned messages
    // point at the extra element, while the last form gives the whole length. The repeated key is
    // refused by the first two but accepted by the third, hence kReads.
    check_all<SecurityHeaders>({
        {"null",
         {},
         "invalid type: null, expected struct SecurityHeaders at line 1 column 4",
         "invalid type: null, expected struct SecurityHeaders at line 1 column 4",
         "invalid type: null, expected struct SecurityHeaders"},
        {R"({"hsts":null})",
         {},
         "invalid type: null, expected struct Hsts at line 1 column 12",
         "hsts: invalid type: null, expected struct Hsts at line 1 column 12",
         "invalid type: null, expected struct Hsts"},
        {R"({"x":1})",
         {},
         "unknown field `x`, " + keys + " at line 1 column 4",
         "x: unknown field `x`, " + keys + " at line 1 column 4",
         "unknown field `x`, " + keys},
        {R"({"hsts":{"foo":1}})",
         {},
         "unknown field `foo`, " + hsts_keys + " at line 1 column 14",
         "hsts.foo: unknown field `foo`, " + hsts_keys + " at line 1 column 14",
         "unknown field `foo`, " + hsts_keys},
        {R"({"hsts":{"enabled":true,"enabled":true}})",
         {},
         "duplicate field `enabled` at line 1 column 33",
         "hsts: duplicate field `enabled` at line 1 column 33",
         kReads},
        {R"({"frame_options":"DENY"})",
         {},
         variant + " at line 1 column 23",
         "frame_options: " + variant + " at line 1 column 23",
         variant},
        {R"({"frame_options":null})",
         {},
         "expected value at line 1 column 18",
         "frame_options: expected value at line 1 column 18",
         "invalid type: null, expected string or map"},
        {R"({"frame_options":{"deny":true}})",
         {},
         "invalid type: boolean `true`, expected unit at line 1 column 29",
         "frame_options.deny: invalid type: boolean `true`, expected unit at line 1 column 29",
         "invalid type: boolean `true`, expected unit"},
        {R"({"nosniff":null})",
         {},
         "invalid type: null, expected a boolean at line 1 column 15",
         "nosniff: invalid type: null, expected a boolean at line 1 column 15",
         "invalid type: null, expected a boolean"},
        {R"({"referrer_policy":1})",
         {},
         "invalid type: integer `1`, expected a string at line 1 column 20",
         "referrer_policy: invalid type: integer `1`, expected a string at line 1 column 20",
         "invalid type: integer `1`, expected a string"},
        {R"({"hsts":{"max_age_seconds":-1}})",
         {},
         "invalid value: integer `-1`, expected u64 at line 1 column 29",
         "hsts.max_age_seconds: invalid value: integer `-1`, expected u64 at line 1 column 29",
         "invalid value: integer `-1`, expected u64"},
        {R"({"hsts":[true,1,true,true,5]})",
         {},
         "trailing characters at line 1 column 27",
         "hsts: trailing characters at line 1 column 27",
         "invalid length 5, expected fewer elements in array"},
        {R"([{},false,"preserve",null,null,null,1])",
         {},
         "trailing characters at line 1 column 37",
         "trailing characters at line 1 column 37",
         "invalid length 7, expected fewer elements in array"},
    });
}

TEST(SecurityHeadersJson, WrittenForms) {
    // Writing the record directly keeps declaration order, and unset options are written as null
    // instead of being left out.
    EXPECT_EQ(json::to_compact(SecurityHeaders{}),
              R"({"hsts":{"enabled":false,"max_age_seconds":31536000,"include_subdomains":false,"preload":false},)"
              R"("nosniff":false,"frame_options":"preserve","referrer_policy":null,"content_security_policy":null,)"
              R"("permissions_policy":null})");
    SecurityHeaders s;
    s.frame_options = FrameOptions::deny;
    s.permissions_policy = "camera=()";
    // Going through a JSON value sorts the keys alphabetically, inside hsts too. The last literal
    // needs the x delimiter because camera=()" contains the two characters that would end a plain
    // raw string.
    EXPECT_EQ(json::to_compact(json::to_value(s)),
              R"({"content_security_policy":null,"frame_options":"deny",)"
              R"("hsts":{"enabled":false,"include_subdomains":false,"max_age_seconds":31536000,"preload":false},)"
              R"x("nosniff":false,"permissions_policy":"camera=()","referrer_policy":null})x");
}

TEST(SecurityHeadersJson, RoundTrips) {
    expect_round_trip(SecurityHeaders{});
    SecurityHeaders s;
    // Compilation would refuse this combination, as preload needs include_subdomains and a year of
    // max age. It still has to survive writing and reading unchanged.
    s.hsts = Hsts{true, 0, false, true};
    s.nosniff = true;
    s.frame_options = FrameOptions::sameorigin;
    // Guards against an empty string coming back as null.
    s.referrer_policy = "";
    // A line break has to be escaped in the JSON text and restored on reading, while the next
    // value carries a two-byte UTF-8 character.
    s.content_security_policy = "a\nb";
    s.permissions_policy = "caf\xc3\xa9";
    expect_round_trip(s);
}

}  // namespace
