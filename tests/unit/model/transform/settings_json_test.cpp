/*
 * Pins the JSON form of the transform settings and of their overrides: accepted inputs, exact
 * refusals and written text. The two structs share seven keys but treat null differently. In
 * `Settings` an absent key takes a default and null is refused, whereas in `Overrides` null means
 * unset for everything except `enabled`. Refusals are listed once per way of reading, since the
 * position, the path and sometimes the fault itself depend on it.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "json/read.h"
#include "json/value.h"
#include "json/write.h"
#include "model/transform/settings.h"
#include "support/json_flavours.h"

namespace {

using json_flavours::check_all;
using json_flavours::expect_reads;
using json_flavours::expect_round_trip;
using json_flavours::kReads;
using transform::Overrides;
using transform::Settings;

// The key list in an unknown-field message follows declaration order, so adding or moving a member
// changes this text. Overrides have no `max_body_bytes`, hence the second, shorter list.
constexpr const char* kSettingsKeys =
    "expected one of `enabled`, `javascript`, `css`, `html`, `svg`, `json`, `extensions`, `max_body_bytes`";
constexpr const char* kOverridesKeys =
    "expected one of `enabled`, `javascript`, `css`, `html`, `svg`, `json`, `extensions`";

struct SettingsCase {
    const char* input;
    Settings expected;
};

// Starts from the defaults and applies one change, so each case states only what differs from
// them. The parameter is a plain function pointer, which means that the lambdas passed in cannot
// capture anything.
Settings settings(void (*change)(Settings&)) {
    Settings s;
    change(s);
    return s;
}

TEST(TransformSettingsJson, Reads) {
    // A short array fills members from the front and leaves the rest at their defaults. `[true]`
    // and the array of six booleans therefore give the same result, because the other five repeat
    // the defaults. An empty `extensions` list replaces the default one, unlike an absent key. The
    // largest size is 2^64 - 1, which must arrive exactly, without a detour through a
    // floating-point number.
    const std::vector<SettingsCase> cases = {
        {"{}", Settings{}},
        {"[]", Settings{}},
        {R"({"extensions":[]})", settings([](Settings& s) { s.extensions.clear(); })},
        {"[true]", settings([](Settings& s) { s.enabled = true; })},
        {"[true, true, true, false, false, false]", settings([](Settings& s) { s.enabled = true; })},
        {R"({"max_body_bytes":0})", settings([](Settings& s) { s.max_body_bytes = 0; })},
        {R"({"max_body_bytes":18446744073709551615})",
         settings([](Settings& s) { s.max_body_bytes = 18446744073709551615ull; })},
        {R"({"html":true,"extensions":["JS","js","a.b"]})", settings([](Settings& s) {
             // Extensions are kept as written: no case folding, no removal of near duplicates, no
             // check of the dot.
             s.html = true;
             s.extensions = {"JS", "js", "a.b"};
         })},
        {R"([false,false,false,true,true,true,["x"],4096])", settings([](Settings& s) {
             // The array gives all eight members in order. Its first element repeats the default
             // of `enabled`, so there is no line for it here.
             s.javascript = false;
             s.css = false;
             s.html = true;
             s.svg = true;
             s.json = true;
             s.extensions = {"x"};
             s.max_body_bytes = 4096;
         })},
    };
    for (const auto& c : cases) expect_reads(c.input, c.expected);
}

TEST(TransformSettingsJson, Refuses) {
    const std::string unknown = std::string("unknown field `level`, ") + kSettingsKeys;
    // After the input come three outcomes: the message with its position, the same with the path
    // in front, and the message when read from a JSON value, which has no positions. Columns count
    // from 1 and point at the last byte read: in `{"level":1}` the key's closing quote is column
    // 8. A duplicate key gets no path, and a JSON value no longer holds the duplicate, hence
    // `kReads`. Surplus array elements are trailing characters in text, but a value knows its full
    // length, 9 here.
    check_all<Settings>({
        {"null",
         {},
         "invalid type: null, expected struct Settings at line 1 column 4",
         "invalid type: null, expected struct Settings at line 1 column 4",
         "invalid type: null, expected struct Settings"},
        {"5",
         {},
         "invalid type: integer `5`, expected struct Settings at line 1 column 1",
         "invalid type: integer `5`, expected struct Settings at line 1 column 1",
         "invalid type: integer `5`, expected struct Settings"},
        {R"({"level":1})", {}, unknown + " at line 1 column 8", "level: " + unknown + " at line 1 column 8", unknown},
        {R"({"enabled":true,"enabled":true})",
         {},
         "duplicate field `enabled` at line 1 column 25",
         "duplicate field `enabled` at line 1 column 25",
         kReads},
        {R"({"extensions":null})",
         {},
         "invalid type: null, expected a sequence at line 1 column 18",
         "extensions: invalid type: null, expected a sequence at line 1 column 18",
         "invalid type: null, expected a sequence"},
        {R"({"extensions":["js",5]})",
         {},
         "invalid type: integer `5`, expected a string at line 1 column 21",
         "extensions[1]: invalid type: integer `5`, expected a string at line 1 column 21",
         "invalid type: integer `5`, expected a string"},
        {R"({"enabled":null})",
         {},
         "invalid type: null, expected a boolean at line 1 column 15",
         "enabled: invalid type: null, expected a boolean at line 1 column 15",
         "invalid type: null, expected a boolean"},
        {R"({"css":"yes"})",
         {},
         "invalid type: string \"yes\", expected a boolean at line 1 column 12",
         "css: invalid type: string \"yes\", expected a boolean at line 1 column 12",
         "invalid type: string \"yes\", expected a boolean"},
        {R"({"max_body_bytes":-1})",
         {},
         "invalid value: integer `-1`, expected usize at line 1 column 20",
         "max_body_bytes: invalid value: integer `-1`, expected usize at line 1 column 20",
         "invalid value: integer `-1`, expected usize"},
        {R"({"max_body_bytes":1.5})",
         {},
         "invalid type: floating point `1.5`, expected usize at line 1 column 21",
         "max_body_bytes: invalid type: floating point `1.5`, expected usize at line 1 column 21",
         "invalid type: floating point `1.5`, expected usize"},
        {"[true,true,true,true,true,true,[],1024,1]",
         {},
         "trailing characters at line 1 column 40",
         "trailing characters at line 1 column 40",
         "invalid length 9, expected fewer elements in array"},
    });
}

TEST(TransformOverridesJson, Reads) {
    Overrides only_enabled;
    only_enabled.enabled = true;
    Overrides empty_list;
    // The vector is spelled out because assigning a bare `{}` would leave the optional empty. An
    // empty list is an override in its own right, while null is none.
    empty_list.extensions = std::vector<std::string>{};
    // The flags alternate so that two neighbouring members swapped in the reader would show up.
    Overrides full{true, false, true, false, true, false, std::vector<std::string>{"js"}};

    // Null and absent give the same result for the optional members. The last case starts with
    // false and not null, because `enabled` is a plain boolean.
    const std::vector<std::pair<const char*, Overrides>> cases = {
        {"{}", Overrides{}},
        {"[]", Overrides{}},
        {R"({"javascript":null,"extensions":null})", Overrides{}},
        {"[true]", only_enabled},
        {R"({"extensions":[]})", empty_list},
        {R"({"enabled":true,"javascript":false,"css":true,"html":false,"svg":true,"json":false,"extensions":["js"]})",
         full},
        {R"([true,false,true,false,true,false,["js"]])", full},
        {R"([false,null,null,null,null,null,null])", Overrides{}},
    };
    for (const auto& [input, expected] : cases) expect_reads(input, expected);
}

TEST(TransformOverridesJson, Refuses) {
    // The key is valid in `Settings` but unknown here, so the body limit cannot be overridden
    // through this struct.
    const std::string unknown = std::string("unknown field `max_body_bytes`, ") + kOverridesKeys;
    // The duplicate case starts with `null`, which shows that a key counts as seen even when its
    // value leaves the member unset. The columns follow the same counting as above: six booleans
    // and their commas end at column 31, `[]` and its comma at 34, so the surplus element starts
    // at 35.
    check_all<Overrides>({
        {"null",
         {},
         "invalid type: null, expected struct Overrides at line 1 column 4",
         "invalid type: null, expected struct Overrides at line 1 column 4",
         "invalid type: null, expected struct Overrides"},
        {R"({"max_body_bytes":1024})",
         {},
         unknown + " at line 1 column 17",
         "max_body_bytes: " + unknown + " at line 1 column 17",
         unknown},
        {R"({"enabled":null})",
         {},
         "invalid type: null, expected a boolean at line 1 column 15",
         "enabled: invalid type: null, expected a boolean at line 1 column 15",
         "invalid type: null, expected a boolean"},
        {R"({"javascript":null,"javascript":true})",
         {},
         "duplicate field `javascript` at line 1 column 31",
         "duplicate field `javascript` at line 1 column 31",
         kReads},
        {R"({"html":"true"})",
         {},
         "invalid type: string \"true\", expected a boolean at line 1 column 14",
         "html: invalid type: string \"true\", expected a boolean at line 1 column 14",
         "invalid type: string \"true\", expected a boolean"},
        {R"({"extensions":["js",1]})",
         {},
         "invalid type: integer `1`, expected a string at line 1 column 21",
         "extensions[1]: invalid type: integer `1`, expected a string at line 1 column 21",
         "invalid type: integer `1`, expected a string"},
        {"[true,true,true,true,true,true,[],true]",
         {},
         "trailing characters at line 1 column 35",
         "trailing characters at line 1 column 35",
         "invalid length 8, expected fewer elements in array"},
    });
}

TEST(TransformJson, WrittenForms) {
    // All members are written, defaults included, in declaration order. The default limit of
    // 2097152 is 2 * 1024 * 1024.
    EXPECT_EQ(json::to_compact(Settings{}),
              R"({"enabled":false,"javascript":true,"css":true,"html":false,"svg":false,"json":false,)"
              R"("extensions":["js","mjs","cjs","css","html","htm","svg","json"],"max_body_bytes":2097152})");
    Settings empty;
    empty.extensions.clear();
    // The pretty form indents by two spaces and keeps an empty list as `[]` on one line.
    EXPECT_EQ(json::to_pretty(empty),
              "{\n  \"enabled\": false,\n  \"javascript\": true,\n  \"css\": true,\n  \"html\": false,\n"
              "  \"svg\": false,\n  \"json\": false,\n  \"extensions\": [],\n  \"max_body_bytes\": 2097152\n}");
    // Passing through a JSON value sorts the members by name, so `css` comes first and `svg` last.
    EXPECT_EQ(json::to_compact(json::to_value(Settings{})),
              R"({"css":true,"enabled":false,"extensions":["js","mjs","cjs","css","html","htm","svg","json"],)"
              R"("html":false,"javascript":true,"json":false,"max_body_bytes":2097152,"svg":false})");

    // Unset overrides are written as null and their keys are kept, so the output always shows the
    // full set of members.
    EXPECT_EQ(json::to_compact(Overrides{}),
              R"({"enabled":false,"javascript":null,"css":null,"html":null,"svg":null,"json":null,"extensions":null})");
    // The empty list must come out as `[]` and not as null, otherwise reading it back would lose
    // the override.
    Overrides set{true, true, false, std::nullopt, std::nullopt, true, std::vector<std::string>{}};
    EXPECT_EQ(json::to_compact(set),
              R"({"enabled":true,"javascript":true,"css":false,"html":null,"svg":null,"json":true,"extensions":[]})");
}

TEST(TransformJson, RoundTrips) {
    expect_round_trip(Settings{});
    // The strings cover a quote that needs escaping, a two-byte UTF-8 character and an empty
    // entry.
    expect_round_trip(Settings{true, false, false, true, true, true, {"a\"b", "\xc3\xa9", ""}, 33554432});
    // Zero and the empty list must come back as they are and not turn into the defaults.
    expect_round_trip(Settings{false, true, true, false, false, false, {}, 0});
    expect_round_trip(Overrides{});
    expect_round_trip(Overrides{true, true, false, std::nullopt, std::nullopt, true, std::vector<std::string>{}});
    // Mixes unset, true and false so that a false override cannot be confused with an unset one.
    expect_round_trip(
        Overrides{false, std::nullopt, std::nullopt, true, false, std::nullopt, std::vector<std::string>{"js", "JS"}});
}

}  // namespace
