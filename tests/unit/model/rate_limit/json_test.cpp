/*
 * Pins the JSON text that is accepted, refused and written for the rate-limit records. Two tables
 * go through `json_flavours::check_all`, one for `Settings` and one for `CountryAccess`; a row
 * pairs an input text with either the expected record or the expected error wording. The other
 * tests compare written text with exact literals, then send records out and back through
 * `expect_round_trip`. Expected records start from default-constructed ones, so the defaults 120,
 * 60 and 30 are part of what the tables check.
 */
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "model/rate_limit/settings.h"
#include "support/json_flavours.h"

namespace {

using rate_limit::CountryAccess;
using rate_limit::CountryLimit;
using rate_limit::CountryMode;
using rate_limit::Settings;

// Tail of the unknown-key message. The names stand in the order in which the writer emits the
// fields, so a new or moved field changes this text as well as the literals in WrittenForms.
const std::string kSettingsKeys =
    "expected one of `enabled`, `requests`, `window_seconds`, `burst`, `country_access`, `country_limits`";
// The same tail for one element of `country_limits`, needed by the row with the key `code`. An
// element has its own key set, so `enabled` is not in this list.
const std::string kLimitKeys = "expected one of `country`, `requests`, `window_seconds`, `burst`";

// Builds an expected record by editing a default one, so a row names just the fields its text
// sets. The parameter is a plain function pointer: the lambdas in the table convert to it because
// they capture nothing, and one with a capture would not compile.
Settings with(void (*edit)(Settings&)) {
    Settings s;
    edit(s);
    return s;
}

// A record may be an object or an array, and an array fills the fields by position: `[true,10]`
// sets `enabled` and `requests`, and `["DE",5]` becomes {"DE", 5, 60, 30} with the defaults behind
// it. The field width is the limit for numbers, so 4294967295 fits `requests` and 4294967296 is
// refused. Country codes are taken as written: " de " keeps its spaces and may stand next to "DE".
TEST(RateLimitJson, SettingsReadTable) {
    // In a refused row the first message carries line and column, the next puts the path of the
    // failing field in front, and the last gives wording without a position. Columns count from 1:
    // in `{"requests":-1}` the error sits on the digit, column 14, and in `{"limit":1}` on the
    // key's closing quote, column 8.
    json_flavours::check_all<Settings>({
        {"{}", Settings{}},
        {"[]", Settings{}},
        {R"({"enabled":true})", with([](Settings& s) { s.enabled = true; })},
        {"[true,10]", with([](Settings& s) { s.enabled = true, s.requests = 10; })},
        // Ranges are validation's: the reader takes any value of the width.
        {R"({"requests":0,"window_seconds":86400})",
         with([](Settings& s) { s.requests = 0, s.window_seconds = 86400; })},
        {R"({"requests":4294967295,"burst":4294967295})",
         with([](Settings& s) { s.requests = 4294967295u, s.burst = 4294967295u; })},
        {R"({"window_seconds":18446744073709551615})",
         with([](Settings& s) { s.window_seconds = 18446744073709551615u; })},
        {R"({"country_limits":[{}]})", with([](Settings& s) { s.country_limits = {CountryLimit{}}; })},
        {R"({"country_limits":[["DE",5]]})", with([](Settings& s) { s.country_limits = {{"DE", 5, 60, 30}}; })},
        {R"({"country_limits":[{"country":" de "},{"country":"DE"}]})",
         with([](Settings& s) { s.country_limits = {{" de ", 120, 60, 30}, {"DE", 120, 60, 30}}; })},
        {R"({"country_access":{"mode":"block"}})",
         with([](Settings& s) { s.country_access.mode = CountryMode::block; })},
        {"null", {}, "invalid type: null, expected struct Settings at line 1 column 4"},
        {"[true,10,60,30,{},[],1]",
         {},
         "trailing characters at line 1 column 22",
         "",
         "invalid length 7, expected fewer elements in array"},
        {R"({"requests":4294967296})",
         {},
         "invalid value: integer `4294967296`, expected u32 at line 1 column 22",
         "requests: invalid value: integer `4294967296`, expected u32 at line 1 column 22"},
        {R"({"requests":-1})",
         {},
         "invalid value: integer `-1`, expected u32 at line 1 column 14",
         "requests: invalid value: integer `-1`, expected u32 at line 1 column 14"},
        {R"({"requests":1.5})",
         {},
         "invalid type: floating point `1.5`, expected u32 at line 1 column 15",
         "requests: invalid type: floating point `1.5`, expected u32 at line 1 column 15"},
        {R"({"requests":"5"})",
         {},
         "invalid type: string \"5\", expected u32 at line 1 column 15",
         "requests: invalid type: string \"5\", expected u32 at line 1 column 15"},
        {R"({"window_seconds":-1})",
         {},
         "invalid value: integer `-1`, expected u64 at line 1 column 20",
         "window_seconds: invalid value: integer `-1`, expected u64 at line 1 column 20"},
        {R"({"enabled":"true"})",
         {},
         "invalid type: string \"true\", expected a boolean at line 1 column 17",
         "enabled: invalid type: string \"true\", expected a boolean at line 1 column 17"},
        {R"({"enabled":null})",
         {},
         "invalid type: null, expected a boolean at line 1 column 15",
         "enabled: invalid type: null, expected a boolean at line 1 column 15"},
        {R"({"limit":1})",
         {},
         "unknown field `limit`, " + kSettingsKeys + " at line 1 column 8",
         "limit: unknown field `limit`, " + kSettingsKeys + " at line 1 column 8"},
        {R"({"Enabled":true})",
         {},
         "unknown field `Enabled`, " + kSettingsKeys + " at line 1 column 10",
         "Enabled: unknown field `Enabled`, " + kSettingsKeys + " at line 1 column 10"},
        // Keys are judged before their values.
        {R"({"window":1.5})",
         {},
         "unknown field `window`, " + kSettingsKeys + " at line 1 column 9",
         "window: unknown field `window`, " + kSettingsKeys + " at line 1 column 9"},
        {R"({"burst":1,"burst":1})", {}, "duplicate field `burst` at line 1 column 18", "", "-"},
        {R"({"country_access":null})",
         {},
         "invalid type: null, expected struct CountryAccess at line 1 column 22",
         "country_access: invalid type: null, expected struct CountryAccess at line 1 column 22"},
        {R"({"country_limits":null})",
         {},
         "invalid type: null, expected a sequence at line 1 column 22",
         "country_limits: invalid type: null, expected a sequence at line 1 column 22"},
        {R"({"country_limits":[1]})",
         {},
         "invalid type: integer `1`, expected struct CountryLimit at line 1 column 20",
         "country_limits[0]: invalid type: integer `1`, expected struct CountryLimit at line 1 column 20"},
        {R"({"country_limits":[{"code":"DE"}]})",
         {},
         "unknown field `code`, " + kLimitKeys + " at line 1 column 26",
         "country_limits[0].code: unknown field `code`, " + kLimitKeys + " at line 1 column 26"},
        {R"({"country_limits":[{"burst":-1}]})",
         {},
         "invalid value: integer `-1`, expected u32 at line 1 column 30",
         "country_limits[0].burst: invalid value: integer `-1`, expected u32 at line 1 column 30"},
        {R"({"country_limits":[[" de ",1,2,3,4]]})",
         {},
         "trailing characters at line 1 column 34",
         "country_limits[0]: trailing characters at line 1 column 34",
         "invalid length 5, expected fewer elements in array"},
    });
}

// The mode reads from a plain string or from a map with a single key and a null value, and its
// spelling is case-sensitive, so `Block` is refused. For `"mode":null` the text error points at
// column 9, where the null begins, and says less than the position-free wording, which names the
// type. With just two keys the unknown-key message says "`mode` or `countries`" without "one of".
TEST(RateLimitJson, CountryAccessReadTable) {
    json_flavours::check_all<CountryAccess>({
        {"{}", CountryAccess{}},
        {R"({"mode":"block"})", CountryAccess{CountryMode::block, {}}},
        {R"({"mode":{"allow":null}})", CountryAccess{CountryMode::allow, {}}},
        {R"(["allow",["DE","AT"]])", CountryAccess{CountryMode::allow, {"DE", "AT"}}},
        {R"({"countries":[" us","US",""]})", CountryAccess{CountryMode::off, {" us", "US", ""}}},
        {"null", {}, "invalid type: null, expected struct CountryAccess at line 1 column 4"},
        {R"({"mode":"Block"})",
         {},
         "unknown variant `Block`, expected one of `off`, `block`, `allow` at line 1 column 15",
         "mode: unknown variant `Block`, expected one of `off`, `block`, `allow` at line 1 column 15"},
        {R"({"mode":null})",
         {},
         "expected value at line 1 column 9",
         "mode: expected value at line 1 column 9",
         "invalid type: null, expected string or map"},
        {R"({"mode":{"allow":null,"x":null}})",
         {},
         "expected value at line 1 column 21",
         "mode: expected value at line 1 column 21",
         "invalid value: map, expected map with a single key"},
        {R"({"code":1})",
         {},
         "unknown field `code`, expected `mode` or `countries` at line 1 column 7",
         "code: unknown field `code`, expected `mode` or `countries` at line 1 column 7"},
        {R"({"countries":[1]})",
         {},
         "invalid type: integer `1`, expected a string at line 1 column 15",
         "countries[0]: invalid type: integer `1`, expected a string at line 1 column 15"},
        {R"({"countries":null})",
         {},
         "invalid type: null, expected a sequence at line 1 column 17",
         "countries: invalid type: null, expected a sequence at line 1 column 17"},
    });
}

TEST(RateLimitJson, WrittenForms) {
    Settings s;
    s.enabled = true;
    // The mode is written as the plain string "allow", although the map form `{"allow":null}` is
    // read as well.
    s.country_access = {CountryMode::allow, {"DE"}};
    s.country_limits = {{"FR", 5, 10, 0}};
    EXPECT_EQ(json::to_compact(s),
              R"({"enabled":true,"requests":120,"window_seconds":60,"burst":30,)"
              R"("country_access":{"mode":"allow","countries":["DE"]},)"
              R"("country_limits":[{"country":"FR","requests":5,"window_seconds":10,"burst":0}]})");
    // A default record is written in full: the empty lists and the mode `off` appear instead of
    // being left out.
    EXPECT_EQ(json::to_compact(Settings{}), R"({"enabled":false,"requests":120,"window_seconds":60,"burst":30,)"
                                            R"("country_access":{"mode":"off","countries":[]},"country_limits":[]})");
    // The pretty form indents by two spaces, keeps an empty list on one line and ends without a
    // newline.
    EXPECT_EQ(json::to_pretty(CountryAccess{}), "{\n  \"mode\": \"off\",\n  \"countries\": []\n}");
    // Going through a value puts the keys in alphabetical order, so `burst` comes first, while
    // writing the record directly starts with `country`.
    EXPECT_EQ(json::to_compact(json::to_value(CountryLimit{"FR", 5, 10, 0})),
              R"({"burst":0,"country":"FR","requests":5,"window_seconds":10})");
}

TEST(RateLimitJson, RoundTrips) {
    json_flavours::expect_round_trip(Settings{});
    Settings s;
    s.enabled = true;
    s.requests = 4294967295u;
    // The largest 64-bit value fits neither a signed 64-bit integer nor, exactly, a double, so a
    // conversion through either on the way would change it and fail the comparison.
    s.window_seconds = 18446744073709551615u;
    s.burst = 0;
    s.country_access = {CountryMode::block, {"DE", "at"}};
    // Spaces and an empty code must come back unchanged, because reading and writing do not
    // normalise; that is left to validation.
    s.country_limits = {{" fr ", 1, 2, 3}, {"", 120, 60, 30}};
    json_flavours::expect_round_trip(s);
    json_flavours::expect_round_trip(CountryAccess{CountryMode::allow, {"US"}});
}

}  // namespace
