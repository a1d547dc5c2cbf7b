/*
 * Checks how lists of header rules are read from JSON, refused and written back. Accepted and
 * refused texts go through the shared `json_flavours` helpers, which compare the result or the
 * exact message for more than one way of reading. The written forms are compared byte for byte,
 * and the round trips join both directions. Rules are not compiled here, so a rule that
 * compilation would refuse can still be read and written. The tests share no state and can run in
 * any order.
 */
#include <gtest/gtest.h>

#include "model/headers/rules.h"
#include "support/json_flavours.h"

namespace {

using headers::HeaderRules;
using headers::Operation;
using headers::Rule;
using json_flavours::check_all;
using json_flavours::expect_reads;
using json_flavours::expect_round_trip;
using json_flavours::kReads;

// Either list may be left out and then reads as empty, and the record itself may be an object or
// an array. In the array form the first element is the request list and the second the response
// list, so `[]` leaves both empty.
TEST(HeaderRulesJson, Reads) {
    expect_reads("{}", HeaderRules{});
    expect_reads("[]", HeaderRules{});
    expect_reads(R"({"request":[],"response":[]})", HeaderRules{});
    // With `request` left out, the expected record still needs an empty first list, because the
    // braces fill request before response.
    expect_reads(R"({"response":[{"op":"set","name":"X-A","value":"1"}]})",
                 HeaderRules{{}, {Rule{Operation::set, "X-A", "1"}}});
    // No value: the key left out, null, or the two-element array form.
    expect_reads(R"({"request":[{"op":"remove","name":"a"},{"op":"remove","name":"b","value":null},["remove","c"]]})",
                 HeaderRules{{Rule{Operation::remove, "a", std::nullopt}, Rule{Operation::remove, "b", std::nullopt},
                              Rule{Operation::remove, "c", std::nullopt}},
                             {}});
    // The operation as a one-key object, keys in any order, both records in array form.
    expect_reads(R"([[{"value":"","name":"x","op":{"append":null}}],[["set","y","2"]]])",
                 HeaderRules{{Rule{Operation::append, "x", ""}}, {Rule{Operation::set, "y", "2"}}});
    // Reading checks the form only: a remove rule may carry a value until it is compiled.
    expect_reads(R"({"request":[{"op":"remove","name":"Host","value":"kept"}]})",
                 HeaderRules{{Rule{Operation::remove, "Host", "kept"}}, {}});
}

// Columns in the messages tell where reading stopped. A missing field is noticed at the closing
// brace, so `{"request":[{}]}` fails at column 14, while an unknown or repeated key fails at the
// closing quote of that key. Thus `{"name":"a","header":1}` is refused for `header` at column 32,
// before the absent `op` can be reported. A null `value` counts as an occurrence of the key, so a
// second `value` after it is a duplicate at column 55.
TEST(HeaderRulesJson, Refuses) {
    // Shared by the three message columns of one row, which differ in the path before it and the
    // position after it.
    const std::string unknown_rule = "unknown field `header`, expected one of `op`, `name`, `value`";
    // Operation names are case-sensitive: `Set` is refused although `set` is a valid name.
    const std::string variant = "unknown variant `Set`, expected one of `set`, `append`, `remove`";
    // Each row gives the text, an empty slot, the message with its position, the same message with
    // the path in front where there is one, and the message for the value flavour, which has no
    // position. A repeated key has `kReads` in the last column in place of a message. An operation
    // written as an object needs exactly one key holding null: `{}` and a second key are both
    // refused as "expected value", and `{"remove":1}` fails because 1 is not a unit.
    check_all<HeaderRules>({
        {"null",
         {},
         "invalid type: null, expected struct HeaderRules at line 1 column 4",
         "invalid type: null, expected struct HeaderRules at line 1 column 4",
         "invalid type: null, expected struct HeaderRules"},
        {R"({"x":1})",
         {},
         "unknown field `x`, expected `request` or `response` at line 1 column 4",
         "x: unknown field `x`, expected `request` or `response` at line 1 column 4",
         "unknown field `x`, expected `request` or `response`"},
        {R"({"request":[],"request":[]})",
         {},
         "duplicate field `request` at line 1 column 23",
         "duplicate field `request` at line 1 column 23",
         kReads},
        {"[[],[],[]]",
         {},
         "trailing characters at line 1 column 8",
         "trailing characters at line 1 column 8",
         "invalid length 3, expected fewer elements in array"},
        {R"({"request":null})",
         {},
         "invalid type: null, expected a sequence at line 1 column 15",
         "request: invalid type: null, expected a sequence at line 1 column 15",
         "invalid type: null, expected a sequence"},
        {R"({"request":[5]})",
         {},
         "invalid type: integer `5`, expected struct Rule at line 1 column 13",
         "request[0]: invalid type: integer `5`, expected struct Rule at line 1 column 13",
         "invalid type: integer `5`, expected struct Rule"},
        {R"({"request":[{}]})",
         {},
         "missing field `op` at line 1 column 14",
         "request[0]: missing field `op` at line 1 column 14",
         "missing field `op`"},
        {R"({"request":[{"op":"set"}]})",
         {},
         "missing field `name` at line 1 column 24",
         "request[0]: missing field `name` at line 1 column 24",
         "missing field `name`"},
        {R"({"request":[[]]})",
         {},
         "invalid length 0, expected struct Rule with 3 elements at line 1 column 14",
         "request[0]: invalid length 0, expected struct Rule with 3 elements at line 1 column 14",
         "invalid length 0, expected struct Rule with 3 elements"},
        {R"({"response":[["set"]]})",
         {},
         "invalid length 1, expected struct Rule with 3 elements at line 1 column 20",
         "response[0]: invalid length 1, expected struct Rule with 3 elements at line 1 column 20",
         "invalid length 1, expected struct Rule with 3 elements"},
        {R"({"request":[["set","a","b","c"]]})",
         {},
         "trailing characters at line 1 column 28",
         "request[0]: trailing characters at line 1 column 28",
         "invalid length 4, expected fewer elements in array"},
        {R"({"request":[{"name":"a","header":1}]})",
         {},
         unknown_rule + " at line 1 column 32",
         "request[0].header: " + unknown_rule + " at line 1 column 32",
         unknown_rule},
        {R"({"request":[{"op":"set","name":"a","value":null,"value":"x"}]})",
         {},
         "duplicate field `value` at line 1 column 55",
         "request[0]: duplicate field `value` at line 1 column 55",
         kReads},
        {R"({"request":[{"op":"Set","name":"a"}]})",
         {},
         variant + " at line 1 column 23",
         "request[0].op: " + variant + " at line 1 column 23",
         variant},
        {R"({"request":[{"op":"delete","name":"a"}]})",
         {},
         "unknown variant `delete`, expected one of `set`, `append`, `remove` at line 1 column 26",
         "request[0].op: unknown variant `delete`, expected one of `set`, `append`, `remove` at line 1 column 26",
         "unknown variant `delete`, expected one of `set`, `append`, `remove`"},
        {R"({"request":[{"op":{},"name":"a"}]})",
         {},
         "expected value at line 1 column 20",
         "request[0].op: expected value at line 1 column 20",
         "invalid value: map, expected map with a single key"},
        {R"({"request":[{"op":null,"name":"a"}]})",
         {},
         "expected value at line 1 column 19",
         "request[0].op: expected value at line 1 column 19",
         "invalid type: null, expected string or map"},
        {R"({"request":[{"op":{"remove":1},"name":"a"}]})",
         {},
         "invalid type: integer `1`, expected unit at line 1 column 29",
         "request[0].op.remove: invalid type: integer `1`, expected unit at line 1 column 29",
         "invalid type: integer `1`, expected unit"},
        {R"({"request":[{"op":{"remove":null,"x":null},"name":"a"}]})",
         {},
         "expected value at line 1 column 32",
         "request[0].op: expected value at line 1 column 32",
         "invalid value: map, expected map with a single key"},
        {R"({"request":[{"op":"set","name":5}]})",
         {},
         "invalid type: integer `5`, expected a string at line 1 column 32",
         "request[0].name: invalid type: integer `5`, expected a string at line 1 column 32",
         "invalid type: integer `5`, expected a string"},
    });
}

// An absent value and an empty one must stay apart in the output: `std::nullopt` drops the `value`
// key, whereas "" is written as `"value":""`.
TEST(HeaderRulesJson, WrittenForms) {
    EXPECT_EQ(json::to_compact(HeaderRules{}), R"({"request":[],"response":[]})");
    // The last rule pairs `remove` with a value. Writing does not judge it, so "kept" has to
    // appear in the output.
    const HeaderRules rules{{Rule{Operation::set, "X-A", "1"}, Rule{Operation::remove, "x-b", std::nullopt}},
                            {Rule{Operation::append, "vary", ""}, Rule{Operation::remove, "server", "kept"}}};
    EXPECT_EQ(
        json::to_compact(rules),
        R"({"request":[{"op":"set","name":"X-A","value":"1"},{"op":"remove","name":"x-b"}],)"
        R"("response":[{"op":"append","name":"vary","value":""},{"op":"remove","name":"server","value":"kept"}]})");
    // An empty list stays on one line as `[]` in the pretty form, while a filled one puts each
    // rule and each key on its own line.
    EXPECT_EQ(json::to_pretty(HeaderRules{{Rule{Operation::remove, "a", std::nullopt}}, {}}),
              "{\n  \"request\": [\n    {\n      \"op\": \"remove\",\n      \"name\": \"a\"\n    }\n  ],\n"
              "  \"response\": []\n}");
    // Going through `json::to_value` changes the key order within a rule to name, op, value, where
    // direct writing gives op, name, value. Text from the two routes therefore can't be compared
    // byte for byte.
    EXPECT_EQ(json::to_compact(json::to_value(HeaderRules{{Rule{Operation::set, "a", "b"}}, {}})),
              R"({"request":[{"name":"a","op":"set","value":"b"}],"response":[]})");
}

TEST(HeaderRulesJson, RoundTrips) {
    expect_round_trip(HeaderRules{});
    // The first value holds a two-byte UTF-8 character, quotes, a backslash and a tab, so it
    // exercises escaping in both directions. The other rules cover an absent value, an empty value
    // and a `remove` that carries one, three states that must not collapse into each other.
    expect_round_trip(HeaderRules{
        {Rule{Operation::set, "X-A", "caf\xc3\xa9 \"q\" \\ \t"}, Rule{Operation::remove, "x", std::nullopt}},
        {Rule{Operation::append, "a", ""}, Rule{Operation::remove, "b", "v"}}});
}

}  // namespace
