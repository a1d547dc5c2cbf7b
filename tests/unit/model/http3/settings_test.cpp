/*
 * Checks the HTTP/3 settings as they are read from JSON, validated, written back and printed as
 * diagnostic text. Reading enforces types and integer widths, while the allowed ranges belong to
 * `validate`, so a value can be read and still be refused later. Defaults matter throughout,
 * because a key or array element left out keeps its default.
 */
#include "model/http3/settings.h"

#include <string>

#include <gtest/gtest.h>

#include "support/json_flavours.h"

namespace {

using http3::Settings;
using R = json_flavours::For<Settings>;

// An idle timeout of 86401 reads without error although validation refuses it. The connection
// count is a 32-bit field: 4294967295 is the largest value that fits, and 4294967296 fails at
// column 40, its last digit.
TEST(Http3Settings, Reading) {
    json_flavours::check_all<Settings>({
        R::ok("{}"),
        R::ok("[]"),
        R::ok(R"({"alt_svc_max_age":0,"max_idle_timeout":86401})",
              [](Settings& s) {
                  // The callback sets just the fields named in the text; the other three are
                  // expected to keep their defaults.
                  s.alt_svc_max_age = 0;
                  s.max_idle_timeout = 86401;
              }),
        R::ok("[7,8,9,10,11]", [](Settings& s) { s = {7, 8, 9, 10, 11}; }),
        R::ok("[7,8]",
              [](Settings& s) {
                  // A short array fills the fields from the front in their written order, so
                  // `[7,8]` reaches the first two and leaves the rest at their defaults.
                  s.alt_svc_max_age = 7;
                  s.max_concurrent_connections = 8;
              }),
        R::ok(R"({"max_concurrent_connections":4294967295})",
              [](Settings& s) { s.max_concurrent_connections = 4294967295u; }),
        R::bad(R"({"max_concurrent_connections":4294967296})",
               "invalid value: integer `4294967296`, expected u32 at line 1 column 40",
               "max_concurrent_connections: invalid value: integer `4294967296`, expected u32 at line 1 column 40"),
        R::bad(R"({"alt_svc_max_age":-1})", "invalid value: integer `-1`, expected u64 at line 1 column 21",
               "alt_svc_max_age: invalid value: integer `-1`, expected u64 at line 1 column 21"),
        R::bad(R"({"max_idle_timeout":1.5})", "invalid type: floating point `1.5`, expected u64 at line 1 column 23",
               "max_idle_timeout: invalid type: floating point `1.5`, expected u64 at line 1 column 23"),
        R::bad(R"({"alt_svc":1})",
               "unknown field `alt_svc`, expected one of `alt_svc_max_age`, `max_concurrent_connections`, "
               "`max_concurrent_bidistream`, `max_concurrent_unistream`, `max_idle_timeout` at line 1 column 10",
               "alt_svc: unknown field `alt_svc`, expected one of `alt_svc_max_age`, `max_concurrent_connections`, "
               "`max_concurrent_bidistream`, `max_concurrent_unistream`, `max_idle_timeout` at line 1 column 10"),
        R::bad(R"({"max_idle_timeout":1,"max_idle_timeout":1})",
               "duplicate field `max_idle_timeout` at line 1 column 40", "", "-"),
        R::bad("[1,2,3,4,5,6]", "trailing characters at line 1 column 12", "",
               "invalid length 6, expected fewer elements in array"),
        R::bad("null", "invalid type: null, expected struct Settings at line 1 column 4"),
    });
}

// The rows test both sides of each bound by changing one field at a time. Seven days are 7 * 86400
// = 604800 seconds, so 604801 is the first lifetime refused. Zero is accepted for the lifetime and
// the idle timeout but not for connections or bidirectional streams.
TEST(Http3Settings, Validation) {
    struct Row {
        Settings settings;
        // Empty when the settings are expected to be valid.
        std::string error;
    };
    const std::string age = "HTTP/3 Alt-Svc lifetime must be at most seven days";
    const std::string connections = "HTTP/3 connections per listener must be 1..4096";
    const std::string bidi = "HTTP/3 bidirectional streams must be 1..1024";
    // The lower bound is three because an HTTP/3 peer opens one control stream and two for QPACK,
    // its encoder and its decoder.
    const std::string uni =
        "HTTP/3 requires at least three peer unidirectional streams (control and QPACK), maximum 1024";
    const std::string idle = "HTTP/3 idle timeout must be 0..86400 seconds";
    const std::vector<Row> rows = {
        {{}, ""},
        {{604800, 512, 100, 100, 10}, ""},
        {{604801, 512, 100, 100, 10}, age},
        {{0, 512, 100, 100, 0}, ""},
        {{3600, 0, 100, 100, 10}, connections},
        {{3600, 1, 100, 100, 10}, ""},
        {{3600, 4096, 100, 100, 10}, ""},
        {{3600, 4097, 100, 100, 10}, connections},
        {{3600, 512, 0, 100, 10}, bidi},
        {{3600, 512, 1, 100, 10}, ""},
        {{3600, 512, 1024, 100, 10}, ""},
        {{3600, 512, 1025, 100, 10}, bidi},
        {{3600, 512, 100, 2, 10}, uni},
        {{3600, 512, 100, 3, 10}, ""},
        {{3600, 512, 100, 1024, 10}, ""},
        {{3600, 512, 100, 1025, 10}, uni},
        {{3600, 512, 100, 100, 86400}, ""},
        {{3600, 512, 100, 100, 86401}, idle},
        {{604801, 0, 0, 0, 86401}, age},  // only the first failure
    };
    for (const Row& row : rows) {
        // Rows have no names, so the printed settings identify the one that failed.
        SCOPED_TRACE(http3::describe(row.settings));
        const auto status = row.settings.validate();
        // Success is turned into an empty string so that one comparison serves both kinds of row;
        // `error()` is read only when validation failed. The last row breaks all five limits and
        // must report the lifetime, which is checked first.
        EXPECT_EQ(status ? std::string() : status.error().message(), row.error);
    }
}

TEST(Http3Settings, WritingAndRoundTrip) {
    EXPECT_EQ(json::to_compact(Settings{}),
              R"({"alt_svc_max_age":3600,"max_concurrent_connections":512,"max_concurrent_bidistream":100,)"
              R"("max_concurrent_unistream":100,"max_idle_timeout":10})");
    json_flavours::expect_round_trip(Settings{});
    // Uses the largest 32-bit and 64-bit values, which a detour through a signed or floating-point
    // number could damage. Both are far outside the valid ranges, which the JSON form does not
    // check.
    json_flavours::expect_round_trip(Settings{0, 4294967295u, 1, 3, 18446744073709551615ull});
}

// Pins the exact text, including the `None` printed when there are no settings.
TEST(Http3Settings, DiagnosticText) {
    EXPECT_EQ(http3::describe(std::nullopt), "None");
    EXPECT_EQ(http3::describe(Settings{}),
              "Settings { alt_svc_max_age: 3600, max_concurrent_connections: 512, max_concurrent_bidistream: 100, "
              "max_concurrent_unistream: 100, max_idle_timeout: 10 }");
}

}  // namespace
