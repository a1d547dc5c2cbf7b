/*
 * Checks how an Acl is read from JSON and written back. The read table gives check_all a JSON text
 * with either the Acl it must yield or the messages it must be refused with; the other tests
 * compare written text character by character and send values out and back. None of them compiles
 * an Acl, so a network is just a string here, and text that is no network at all still reads and
 * writes.
 */
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "model/acl/acl.h"
#include "support/json_flavours.h"

namespace {

using acl::Acl;
using acl::Action;
using json_flavours::Case;

TEST(AclJson, ReadTable) {
    // An object and an array are both accepted; the array is positional, default first and rules
    // second, and whatever is left out keeps its default, so "[]" equals "{}". In refusal rows the
    // first message ends in a text position and the second puts the member path before it. Columns
    // count from 1: in {"default":"Allow"} the value fills columns 12 to 18, and the refusal names
    // 18, its closing quote.
    json_flavours::check_all<Acl>({
        {"{}", Acl{}},
        {"[]", Acl{}},
        {R"({"default":"allow"})", Acl{Action::allow, {}}},
        {R"({"default":{"allow":null}})", Acl{Action::allow, {}}},
        {R"(["allow",[["10.0.0.0/8","deny"]]])", Acl{Action::allow, {{"10.0.0.0/8", Action::deny}}}},
        // Networks are kept as written and checked only when compiled; no rule count limit here.
        {R"({"rules":[{"action":"allow","network":" 10.0.0.1"}]})", Acl{Action::deny, {{" 10.0.0.1", Action::allow}}}},
        {"null", {}, "invalid type: null, expected struct Acl at line 1 column 4"},
        {R"({"default":"Allow"})",
         {},
         "unknown variant `Allow`, expected `allow` or `deny` at line 1 column 18",
         "default: unknown variant `Allow`, expected `allow` or `deny` at line 1 column 18"},
        {R"({"default":null})",
         {},
         "expected value at line 1 column 12",
         "default: expected value at line 1 column 12",
         "invalid type: null, expected string or map"},
        {R"({"default":{"allow":1}})",
         {},
         "invalid type: integer `1`, expected unit at line 1 column 21",
         "default.allow: invalid type: integer `1`, expected unit at line 1 column 21"},
        {R"({"default":"allow","rule":[]})",
         {},
         "unknown field `rule`, expected `default` or `rules` at line 1 column 25",
         "rule: unknown field `rule`, expected `default` or `rules` at line 1 column 25"},
        // A parsed value keeps the last of repeated keys, so only the text flavours see this.
        {R"({"rules":[],"rules":[]})", {}, "duplicate field `rules` at line 1 column 19", "", "-"},
        {R"({"rules":{}})",
         {},
         "invalid type: map, expected a sequence at line 1 column 9",
         "rules: invalid type: map, expected a sequence at line 1 column 9"},
        {R"({"rules":[{"network":"10.0.0.0/8"}]})",
         {},
         "missing field `action` at line 1 column 34",
         "rules[0]: missing field `action` at line 1 column 34"},
        {R"({"rules":[{"action":"deny"}]})",
         {},
         "missing field `network` at line 1 column 27",
         "rules[0]: missing field `network` at line 1 column 27"},
        {R"({"rules":[[]]})",
         {},
         "invalid length 0, expected struct Rule with 2 elements at line 1 column 12",
         "rules[0]: invalid length 0, expected struct Rule with 2 elements at line 1 column 12"},
        {R"({"rules":[["10.0.0.0/8"]]})",
         {},
         "invalid length 1, expected struct Rule with 2 elements at line 1 column 24",
         "rules[0]: invalid length 1, expected struct Rule with 2 elements at line 1 column 24"},
        {R"({"rules":[["10.0.0.0/8","allow","x"]]})",
         {},
         "trailing characters at line 1 column 33",
         "rules[0]: trailing characters at line 1 column 33",
         "invalid length 3, expected fewer elements in array"},
        {R"(["allow",[],1])",
         {},
         "trailing characters at line 1 column 13",
         "",
         "invalid length 3, expected fewer elements in array"},
        {R"({"rules":[{"network":10,"action":"allow"}]})",
         {},
         "invalid type: integer `10`, expected a string at line 1 column 23",
         "rules[0].network: invalid type: integer `10`, expected a string at line 1 column 23"},
    });
}

TEST(AclJson, WrittenForms) {
    const Acl list{Action::allow, {{"10.1.2.3/8", Action::deny}, {"2001:db8::/32", Action::allow}}};
    EXPECT_EQ(json::to_compact(list), R"({"default":"allow","rules":[{"network":"10.1.2.3/8","action":"deny"},)"
                                      R"({"network":"2001:db8::/32","action":"allow"}]})");
    // Members that hold their default are written too, so the output spells out the deny default
    // and an empty rule list, which stays on one line even in the pretty form.
    EXPECT_EQ(json::to_pretty(Acl{}), "{\n  \"default\": \"deny\",\n  \"rules\": []\n}");
    EXPECT_EQ(json::to_pretty(Acl{Action::deny, {{"::/0", Action::allow}}}),
              "{\n  \"default\": \"deny\",\n  \"rules\": [\n    {\n      \"network\": \"::/0\",\n"
              "      \"action\": \"allow\"\n    }\n  ]\n}");
    // The value form orders members by key.
    EXPECT_EQ(json::to_compact(json::to_value(Acl{Action::deny, {{"::/0", Action::allow}}})),
              R"({"default":"deny","rules":[{"action":"allow","network":"::/0"}]})");
}

TEST(AclJson, RoundTrips) {
    json_flavours::expect_round_trip(Acl{});
    json_flavours::expect_round_trip(Acl{Action::allow, {}});
    // The second network would be refused by compile(), and the third is not a network at all. The
    // third also mixes a two-byte UTF-8 letter with a quote, a slash and a backslash, so it comes
    // back intact only if escaping and unescaping agree.
    json_flavours::expect_round_trip(
        Acl{Action::deny,
            {{"10.1.2.3/8", Action::allow}, {"::ffff:0:0/96", Action::deny}, {"caf\xc3\xa9 \"/\\", Action::allow}}});
}

}  // namespace
