/*
 * Checks, row by row, how host names from configuration and from requests are turned into one
 * canonical lower-case form or refused with an exact message. Each table row is built by ok() or
 * err() and handed to run_table, which calls the function under test and compares either the value
 * or the error text. The three host tables build on each other: plain names, then patterns with a
 * leading star, then request authorities with ports and IPv6 brackets. The last tests cover
 * trimming and control-character detection on raw UTF-8 bytes.
 */
#include "model/config/host_names.h"

#include <string>

#include <gtest/gtest.h>

#include "model/config/text.h"

namespace {

// The length is judged on what remains after other parts are removed, so this message also answers
// ".", "*." and ":80", whose host part is empty.
constexpr const char* kLength = "hostname length must be 1..253";
// Covers bad characters and bad label shapes alike: an empty label, a label of 64 bytes, or a
// hyphen at either end of a label. A star given to normalize_host also lands here, because only
// the pattern function knows wildcards.
constexpr const char* kHostname = "invalid hostname: use an ASCII hostname without a port or wildcard";
// Expected for a star anywhere other than in one leading "*.", including "*example.com", where the
// dot is missing.
constexpr const char* kStar = "wildcard hostname allows only one leading *.";
// Expected when the star is well placed but the rest is a single label or an IPv4 address, as in
// "*.localhost" and "*.192.0.2.1".
constexpr const char* kSuffix = "wildcard hostname requires a DNS suffix such as *.example.com";

struct Case {
    // Kept as std::string, not as a C string, so rows can be assembled at run time from name_of()
    // and label().
    std::string input;
    std::string want;  // the result, or the error message when `fails`
    bool fails = false;
};

// The braces fill Case in declaration order, so reordering its fields would silently swap input
// and expectation, both being strings.
Case ok(std::string in, std::string out) { return {std::move(in), std::move(out), false}; }
Case err(std::string in, std::string message) { return {std::move(in), std::move(message), true}; }

// F can be any callable whose result offers has_value(), operator* and an error with message() and
// joined(). That lets one loop serve all three host functions.
template <typename F>
void run_table(F f, const std::vector<Case>& cases) {
    for (const Case& c : cases) {
        // The trace names the row in a failure report, since the line number alone would be the
        // same for the whole table.
        SCOPED_TRACE("input: \"" + c.input + "\"");
        const auto got = f(c.input);
        if (c.fails) {
            // The streamed value is evaluated only when the assertion fails, which is exactly when
            // a value exists to dereference. A failing ASSERT also returns from run_table, so the
            // remaining rows of that table are not run.
            ASSERT_FALSE(got.has_value()) << "got " << *got;
            EXPECT_EQ(got.error().message(), c.want);
        } else {
            // The error is read only on failure here too, and joined() is printed instead of
            // message() to give more than the headline text.
            ASSERT_TRUE(got.has_value()) << got.error().joined();
            EXPECT_EQ(*got, c.want);
        }
    }
}

// The parentheses matter: braces would choose the initializer-list constructor and give a
// two-character string instead of n copies of c.
std::string label(std::size_t n, char c = 'a') { return std::string(n, c); }

// A name of exactly `n` bytes made of 63-byte labels.
std::string name_of(std::size_t n) {
    // For 253 the loop writes three 63-byte labels, each followed by a dot, which is 192 bytes,
    // and then a last label of 61. For 254 the last label is 62, so both names have valid labels
    // and differ only in total length.
    std::string out;
    while (out.size() < n) {
        if (!out.empty()) out += '.';
        out += label(std::min<std::size_t>(63, n - out.size()));
    }
    // A label may end up a single byte after a dot: fine, it is a letter.
    return out;
}

TEST(NormalizeHost, Table) {
    const std::string n253 = name_of(253);
    const std::string n254 = name_of(254);
    // Checks the helper itself first, since the two boundary rows prove nothing unless the names
    // have exactly these sizes.
    ASSERT_EQ(n253.size(), 253u);
    ASSERT_EQ(n254.size(), 254u);
    // One trailing dot is dropped before the length is measured, so the 253-byte name plus a dot
    // passes at 254 bytes while a 254-byte name without one fails. Surrounding blanks are not
    // trimmed here, non-ASCII letters are refused and the punycode form is accepted. The literal
    // with \xbc is split before "cher" because c is a hex digit and would be read as part of the
    // escape.
    run_table(config::normalize_host, {
                                          ok("Example.COM.", "example.com"),
                                          err("example.com..", kHostname),
                                          err(".", kLength),
                                          err("", kLength),
                                          ok(n253 + ".", n253),
                                          err(n254, kLength),
                                          ok(label(63) + ".com", label(63) + ".com"),
                                          err(label(64) + ".com", kHostname),
                                          err("-a.com", kHostname),
                                          err("a-.com", kHostname),
                                          ok("a-b.com", "a-b.com"),
                                          err("a_b.com", kHostname),
                                          err("a b.com", kHostname),
                                          ok("xn--bcher-kva.example", "xn--bcher-kva.example"),
                                          ok("192.0.2.7", "192.0.2.7"),
                                          ok("localhost", "localhost"),
                                          err("a..b", kHostname),
                                          err(".a", kHostname),
                                          err("*.example.com", kHostname),
                                          err("example.com:80", kHostname),
                                          err("[::1]", kHostname),
                                          err("b\xc3\xbc"
                                              "cher.de",
                                              kHostname),
                                          err(" example.com ", kHostname),
                                      });
}

TEST(NormalizeHostPattern, Table) {
    // Unlike normalize_host this trims white space first, including U+2003 and U+00A0 in the
    // second row. The star is then taken off and the rest must pass as a host name, so "*.-a.com"
    // reports the label problem and not the star. The literal is split before "Example" because E
    // would extend the hex escape.
    run_table(config::normalize_host_pattern, {
                                                  ok("  *.Example.COM \t", "*.example.com"),
                                                  ok("\xe2\x80\x83"
                                                     "Example.com"
                                                     "\xc2\xa0",
                                                     "example.com"),
                                                  ok("*.a.b", "*.a.b"),
                                                  ok("*.example.com.", "*.example.com"),
                                                  err("*.192.0.2.1", kSuffix),
                                                  err("*.localhost", kSuffix),
                                                  err("*", kStar),
                                                  err("**.example.com", kStar),
                                                  err("*.*.example.com", kStar),
                                                  err("www.*.example.com", kStar),
                                                  err("*example.com", kStar),
                                                  err("*.", kLength),
                                                  err("*.-a.com", kHostname),
                                                  err("", kLength),
                                                  ok("API.example.com", "api.example.com"),
                                              });
}

// The port is parsed as a number from 1 to 65535, so 0080 and a long run of zeros before 443 pass,
// while 0, 65536 and 8a fail. An empty port after the colon is accepted.
TEST(RequestHost, Table) {
    run_table(config::request_host, {
                                        ok("Example.COM:8080", "example.com"),
                                        ok("example.com:", "example.com"),
                                        ok("example.com", "example.com"),
                                        ok("example.com.", "example.com"),
                                        err("example.com:0", "invalid Host port"),
                                        err("example.com:65536", "invalid Host port"),
                                        ok("example.com:65535", "example.com"),
                                        ok("example.com:1", "example.com"),
                                        err("example.com:http", "invalid Host port"),
                                        err("user@example.com", "invalid Host"),
                                        err("user:pw@example.com:80", "invalid Host"),
                                        ok("[0000:0000:0000:0000:0000:0000:0000:0001]:443", "::1"),
                                        ok("192.0.2.7", "192.0.2.7"),
                                        ok("192.0.2.7:80", "192.0.2.7"),
                                        ok("[::ffff:192.0.2.7]", "::ffff:192.0.2.7"),
                                        ok("[2001:DB8:0:0:1:0:0:1]", "2001:db8::1:0:0:1"),
                                        ok("[2001:db8:0:1:1:1:1:1]:8443", "2001:db8:0:1:1:1:1:1"),
                                        err("a:b:c", "invalid Host authority"),
                                        err("example.com:80:80", "invalid Host authority"),
                                        err("", "invalid Host authority"),
                                        err("example.com/path", "invalid Host authority"),
                                        err("example.com?q", "invalid Host authority"),
                                        err("example.com#f", "invalid Host authority"),
                                        err("exa%41mple.com", "invalid Host authority"),
                                        err("[::1", "invalid Host authority"),
                                        err("::1]", "invalid Host authority"),
                                        err("[[::1]]", "invalid Host authority"),
                                        err("[zzz]", "invalid Host authority"),
                                        err("[v1.x]", "invalid Host authority"),
                                        err("exa mple.com", "invalid Host authority"),
                                        err("exa\"mple.com", "invalid Host authority"),
                                        err(":80", kLength),
                                        err("exa$mple.com", kHostname),
                                        err("a_b.example", kHostname),
                                        ok("010.0.0.1", "010.0.0.1"),
                                        ok("256.1.1.1", "256.1.1.1"),
                                        ok("1.2.3.4.5", "1.2.3.4.5"),
                                        ok("10.0.0.1.Nip.io:80", "10.0.0.1.nip.io"),
                                        ok("[::1]:0080", "::1"),
                                        ok("[::]", "::"),
                                        ok("example.com:00000000000000000443", "example.com"),
                                        err("[192.0.2.1]", "invalid Host authority"),
                                        err("[fe80::1%25eth0]", "invalid Host authority"),
                                        err("[::1]x", "invalid Host authority"),
                                        err("x[::1]", "invalid Host authority"),
                                        err("[::1]:x", "invalid Host port"),
                                        err(":", kLength),
                                        ok("app.example.com:443", "app.example.com"),
                                        ok("a-b.example", "a-b.example"),
                                        err("-bad.example.com", kHostname),
                                        err("bad-.example.com:80", kHostname),
                                        ok("192.0.2.255:65535", "192.0.2.255"),
                                        err("192.0.2.7:65536", "invalid Host port"),
                                        err("example.com:8a", "invalid Host port"),
                                    });
}

TEST(RequestHost, AuthorityErrorCarriesCause) {
    const auto got = config::request_host("a:b:c");
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().message(), "invalid Host authority");
    // The headline message is the same for many inputs, so the specific parse failure must survive
    // as a cause.
    EXPECT_FALSE(got.error().causes().empty());
}

TEST(Text, TrimUnicodeWhitespace) {
    // Only the two ends are trimmed; the blank between x and y stays.
    EXPECT_EQ(config::trim_unicode_whitespace(" \t\n x y \r"), "x y");
    EXPECT_EQ(config::trim_unicode_whitespace("\xe3\x80\x80x\xe2\x80\xa8"), "x");  // U+3000, U+2028
    EXPECT_EQ(config::trim_unicode_whitespace("\xc2\x85x\xc2\x85"), "x");  // U+0085
    EXPECT_EQ(config::trim_unicode_whitespace("\xe2\x80\x8bx"), "\xe2\x80\x8bx");  // U+200B is not white space
    EXPECT_EQ(config::trim_unicode_whitespace("   "), "");
    // The last byte of the two-byte letter must not be examined alone: trimming from the end has
    // to step over whole characters.
    EXPECT_EQ(config::trim_unicode_whitespace("x\xc3\xa9"), "x\xc3\xa9");
    // A lone 0xa0 is a stray continuation byte, not the no-break space, which is encoded as c2 a0.
    // Both ends therefore stop the trim, and the inner blanks are never reached.
    EXPECT_EQ(config::trim_unicode_whitespace("\xff x \xa0"), "\xff x \xa0");  // not UTF-8: kept
}

TEST(Text, ControlCharacters) {
    // Bytes of 0x80 and above are not controls in themselves, so the check has to look at decoded
    // characters.
    EXPECT_FALSE(config::has_control_character("plain text \xc3\xa9\xc2\xa0"));
    EXPECT_TRUE(config::has_control_character("tab\there"));
    EXPECT_TRUE(config::has_control_character("del\x7f"));
    EXPECT_TRUE(config::has_control_character("nel\xc2\x85"));
    // U+009F is the last C1 control; U+00A0, tested next, is the first character after that range
    // and must pass.
    EXPECT_TRUE(config::has_control_character("c1\xc2\x9f"));
    EXPECT_FALSE(config::has_control_character("\xc2\xa0"));
    // The explicit length is needed because a view built from the bare literal would stop at the
    // NUL and be empty.
    EXPECT_TRUE(config::has_control_character(std::string_view("\0", 1)));
}

}  // namespace
