// The JSON form of the `forwarding` section.

#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "json/read.h"
#include "json/value.h"
#include "json/write.h"
#include "model/forwarding/settings.h"
#include "support/json_flavours.h"

namespace {

using forwarding::Settings;

// Whether `expected` is engaged decides which check a row gets, and the strings after it are used
// for refusals alone. In the table a bare `{}` in that column means no value, so the empty object
// row has to spell out `Settings{}` to say that the text reads as defaults.
struct Case {
    const char* name;
    std::string text;
    std::optional<Settings> expected;
    std::string message;   // refusal: message
    std::string position;  // refusal: "line L column C"
    // Names the element that failed, such as `trusted_proxies[0]` for a number inside the list. It
    // stays empty when the section itself is refused or a key is repeated.
    std::string path;      // refusal: path of the tracked flavour
    // The extra array element shows the difference: the text is refused with "trailing characters"
    // at column 22, where the third element starts, while the value flavour reports the array
    // length, 3.
    std::string value_message;  // when the value flavour differs, or json_flavours::kReads
};

// Entries of `trusted_proxies` are read as plain strings, so " junk" is accepted with its leading
// space. Null is refused for the flag and for the whole section; leaving a key out gives the
// default instead.
TEST(ForwardingJson, ReadTable) {
    const std::vector<Case> cases = {
        {"empty object", "{}", Settings{}, "", "", "", {}},
        {"both keys",
         R"({"trusted_proxies":["10.0.0.0/8"," junk"],"trust_forwarded_proto":true})",
         Settings{{"10.0.0.0/8", " junk"}, true},
         "",
         "",
         "",
         {}},
        {"any key order", R"({"trust_forwarded_proto":true,"trusted_proxies":[]})", Settings{{}, true}, "", "", "", {}},
        {"array form", R"([["::1/128"]])", Settings{{"::1/128"}, false}, "", "", "", {}},
        {"full array form", R"([[],true])", Settings{{}, true}, "", "", "", {}},
        {"unknown key",
         R"({"x":1})",
         {},
         "unknown field `x`, expected `trusted_proxies` or `trust_forwarded_proto`",
         "line 1 column 4",
         "x",
         {}},
        {"repeated key",
         R"({"trust_forwarded_proto":true,"trust_forwarded_proto":false})",
         {},
         "duplicate field `trust_forwarded_proto`",
         "line 1 column 53",
         "",
         json_flavours::kReads},
        {"third element",
         R"([["10.0.0.0/8"],true,1])",
         {},
         "trailing characters",
         "line 1 column 22",
         "",
         "invalid length 3, expected fewer elements in array"},
        {"list as string",
         R"({"trusted_proxies":"10.0.0.0/8"})",
         {},
         "invalid type: string \"10.0.0.0/8\", expected a sequence",
         "line 1 column 31",
         "trusted_proxies",
         {}},
        {"number in list",
         R"({"trusted_proxies":[1]})",
         {},
         "invalid type: integer `1`, expected a string",
         "line 1 column 21",
         "trusted_proxies[0]",
         {}},
        {"flag as number",
         R"({"trust_forwarded_proto":1})",
         {},
         "invalid type: integer `1`, expected a boolean",
         "line 1 column 26",
         "trust_forwarded_proto",
         {}},
        {"null flag",
         R"({"trust_forwarded_proto":null})",
         {},
         "invalid type: null, expected a boolean",
         "line 1 column 29",
         "trust_forwarded_proto",
         {}},
        {"null section", "null", {}, "invalid type: null, expected struct Settings", "line 1 column 4", "", {}},
    };
    for (const auto& c : cases) {
        // The checks run inside shared helpers, so the row name has to be attached here for a
        // failure to show which text caused it.
        SCOPED_TRACE(c.name);
        if (c.expected) {
            json_flavours::expect_reads(c.text, *c.expected);
        } else {
            // The four strings are matched by position and share one type, so swapping two of them
            // would still compile and would check the wrong part.
            json_flavours::expect_refused<Settings>(c.text, {c.message, c.position, c.path, c.value_message});
        }
    }
}

// Both keys are written even when they hold defaults, with the list first and the flag second.
TEST(ForwardingJson, WrittenForms) {
    EXPECT_EQ(json::to_compact(Settings{}), R"({"trusted_proxies":[],"trust_forwarded_proto":false})");
    const Settings s{{"10.0.0.0/8", "2001:db8::/32"}, true};
    EXPECT_EQ(json::to_compact(s),
              R"({"trusted_proxies":["10.0.0.0/8","2001:db8::/32"],"trust_forwarded_proto":true})");
    EXPECT_EQ(json::to_pretty(s),
              "{\n  \"trusted_proxies\": [\n    \"10.0.0.0/8\",\n    \"2001:db8::/32\"\n  ],\n"
              "  \"trust_forwarded_proto\": true\n}");
    // Only the flag differs: the bytes differ too (the section feeds the cache revision).
    EXPECT_NE(json::to_compact(Settings{{}, true}), json::to_compact(Settings{}));
}

// The second value repeats an address and has an entry with a leading space and quotes, so merging
// duplicates, trimming or faulty escaping would each break the comparison.
TEST(ForwardingJson, RoundTripEveryForm) {
    json_flavours::expect_round_trip(Settings{});
    json_flavours::expect_round_trip(Settings{{"10.0.0.0/8", "10.0.0.0/8", " odd \"text\""}, true});
}

}  // namespace
