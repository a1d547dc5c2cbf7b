/*
 * Checks how a request path is turned into the path used for routing, or refused with an exact
 * message. routing_path() takes the percent-encoded form, decodes it and collapses runs of
 * slashes; validate_decoded_routing_path() judges a path that is already decoded. The tables also
 * pin the order of the checks, because a path with several faults must report a particular one:
 * form comes before escapes, and both escapes and UTF-8 come before dot segments.
 */
#include "model/acl/routing_path.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace {

// A row with two strings is an accepted path, because ok defaults to true; refused rows are built
// with fails(), which sets it to false.
struct Case {
    std::string raw;
    std::string expected;  // the routing path, or the error message when `ok` is false
    bool ok = true;
};

Case fails(std::string raw, std::string message) { return {std::move(raw), std::move(message), false}; }

// The ASSERTs protect the reads of the path or error that follow them. A failing one leaves this
// function, so the rest of that table is not run, whereas a wrong text is reported and the loop
// goes on.
void run(const std::vector<Case>& cases) {
    for (const auto& c : cases) {
        auto result = acl::routing_path(c.raw);
        if (c.ok) {
            ASSERT_TRUE(result) << "'" << c.raw << "': " << result.error().joined();
            EXPECT_EQ(*result, c.expected) << c.raw;
        } else {
            // The message reads *result, which is fine because it is built only when the assertion
            // fails, that is, when there is a path to show.
            ASSERT_FALSE(result) << "'" << c.raw << "' gave '" << *result << "'";
            EXPECT_EQ(result.error().message(), c.expected) << c.raw;
        }
    }
}

TEST(RoutingPath, SlashesCollapseAndTrailingSlashStays) {
    run({
        {"/", "/"},
        {"//", "/"},
        {"//a///b/", "/a/b/"},
        {"/a/b", "/a/b"},
        {"/a/b/", "/a/b/"},
        {"/.../.b/a.", "/.../.b/a."},
    });
}

// The leading slash counts towards the limit: 1 + 8191 = 8192 bytes pass and 8193 do not. An
// encoded slash cannot serve as the leading one, and "%2F" is refused for its form before the
// escape is looked at.
TEST(RoutingPath, Form) {
    run({
        fails("", "invalid path length or form"),
        fails("a/b", "invalid path length or form"),
        fails("%2F", "invalid path length or form"),
        {"/" + std::string(8191, 'a'), "/" + std::string(8191, 'a')},
        fails("/" + std::string(8192, 'a'), "invalid path length or form"),
    });
}

// Hex digits may be in either case, and an escaped letter gives the same result as its raw UTF-8
// bytes.
TEST(RoutingPath, EscapesAreDecoded) {
    run({
        {"/a%20b", "/a b"},
        {"/x%41", "/xA"},
        {"/x%6a%6A", "/xjj"},
        {"/caf%C3%A9", "/caf\xc3\xa9"},
        {"/caf\xc3\xa9", "/caf\xc3\xa9"},
        {"/%7E", "/~"},
        {"/a%2Bb", "/a+b"},
    });
}

// These characters are refused even when escaped, because decoding would lose a distinction:
// "/a%2fb" would become "/a/b", the same as a path with a real separator.
TEST(RoutingPath, AmbiguousEncodedCharacters) {
    const std::vector<std::string> escapes = {"%2f", "%2F", "%00", "%1f", "%1F", "%7f", "%7F", "%23", "%25",
                                              "%3b", "%3B", "%3f", "%3F", "%5c", "%5C", "%0a", "%0D", "%09"};
    std::vector<Case> cases;
    for (const auto& e : escapes) cases.push_back(fails("/a" + e + "b", "ambiguous encoded path character"));
    run(cases);
}

// A raw space is refused although "%20" is accepted. The NUL row passes its length, 4, explicitly;
// built from the bare literal, the string would end at "/a" and be a valid path.
TEST(RoutingPath, InvalidRawCharacters) {
    run({
        fails("/a b", "invalid path character"),
        fails("/a;b", "invalid path character"),
        fails("/a\\b", "invalid path character"),
        fails("/a#b", "invalid path character"),
        fails("/a?b", "invalid path character"),
        fails("/a\tb", "invalid path character"),
        fails(std::string("/a\0b", 4), "invalid path character"),
        fails("/a\x7f", "invalid path character"),
        fails("/a\x1f", "invalid path character"),
    });
}

// An escape takes the two characters after the percent sign, whatever they are. In "/%%41" those
// are "%4", which is not hex, so the valid-looking "%41" is never reached.
TEST(RoutingPath, MalformedEscapes) {
    run({
        fails("/a%", "truncated path escape"),
        fails("/a%4", "truncated path escape"),
        fails("/a%g", "truncated path escape"),  // too short is tested before the digits
        fails("/%zz", "invalid path escape"),
        fails("/%4g", "invalid path escape"),
        fails("/%g4", "invalid path escape"),
        fails("/%%41", "invalid path escape"),
    });
}

// Bytes are examined from left to right, so swapping the raw space and the "%2f" swaps the
// message.
TEST(RoutingPath, FirstOffendingByteDecides) {
    run({
        fails("/a b%2f", "invalid path character"), fails("/%2f b", "ambiguous encoded path character"),
        fails("/%zz/../", "invalid path escape"),
        fails("/\xff/..", "invalid path UTF-8"),  // UTF-8 is checked before segments
    });
}

// Validity is judged on the decoded bytes, so "%FF" and a raw 0xff byte fail alike. The overlong
// slash is refused as bad UTF-8, not as an encoded slash.
TEST(RoutingPath, Utf8) {
    run({
        fails("/%C3", "invalid path UTF-8"),
        fails("/%FF", "invalid path UTF-8"),
        fails("/\xff", "invalid path UTF-8"),
        fails("/%C0%AF", "invalid path UTF-8"),            // overlong "/"
        fails("/%ED%A0%80", "invalid path UTF-8"),         // surrogate
        fails("/%F4%90%80%80", "invalid path UTF-8"),      // above U+10FFFF
        {"/%F0%9F%98%80", "/\xf0\x9f\x98\x80"},
        {"/%C2%85", "/\xc2\x85"},                          // U+0085 is a character, not a byte 0x85
    });
}

// Dot segments are refused, not resolved, and are looked for after decoding, so "/%2e%2E/x" counts
// as "/../x". Only a segment of exactly one or two dots is meant: three dots, or dots beside other
// characters, pass.
TEST(RoutingPath, DotSegments) {
    run({
        fails("/a/./b", "ambiguous path segments"),
        fails("/a/../b", "ambiguous path segments"),
        fails("/..", "ambiguous path segments"),
        fails("/.", "ambiguous path segments"),
        fails("/a/.", "ambiguous path segments"),
        fails("/a/..", "ambiguous path segments"),
        fails("/%2e%2E/x", "ambiguous path segments"),
        fails("/%2e", "ambiguous path segments"),
        fails("/a/.%2e/", "ambiguous path segments"),
        fails("//..//", "ambiguous path segments"),
        {"/.../x", "/.../x"},
        {"/.b", "/.b"},
        {"/a..b", "/a..b"},
        {"/%2e%2e%2e", "/..."},
    });
}

struct DecodedCase {
    std::string path;
    std::string error;  // empty: accepted
};

// Repeated slashes are accepted here, while routing_path() would collapse them. A percent sign is
// refused outright: routing_path() never leaves one in its result, since it refuses "%25", so one
// found here means the path was not decoded.
TEST(ValidateDecodedRoutingPath, Table) {
    const std::vector<DecodedCase> cases = {
        {"/", ""},
        {"/a b", ""},
        {"/a//b", ""},
        {"/caf\xc3\xa9", ""},
        {"/" + std::string(8191, 'a'), ""},
        {"/" + std::string(8192, 'a'), "invalid path length or form"},
        {"", "invalid path length or form"},
        {"a", "invalid path length or form"},
        {"/a%20", "invalid decoded path character"},
        {"/a#", "invalid decoded path character"},
        {"/a;", "invalid decoded path character"},
        {"/a?", "invalid decoded path character"},
        {"/a\\", "invalid decoded path character"},
        {"/a\x7f", "invalid decoded path character"},
        {"/a\n", "invalid decoded path character"},
        {"/a/../b", "ambiguous path segments"},
        {"/a/.", "ambiguous path segments"},
    };
    for (const auto& c : cases) {
        auto result = acl::validate_decoded_routing_path(c.path);
        if (c.error.empty()) {
            EXPECT_TRUE(result) << c.path << ": " << result.error().joined();
        } else {
            // Stops the test at a wrongly accepted path, because the next line needs an error to
            // read.
            ASSERT_FALSE(result) << c.path;
            EXPECT_EQ(result.error().message(), c.error) << c.path;
        }
    }
}

}  // namespace
