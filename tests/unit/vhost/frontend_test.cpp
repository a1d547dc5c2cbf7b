#include "vhost/frontend.h"

#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "flavours.h"

namespace {

using vhost::Frontend;
using vhost_test::expect_all_flavours;
using vhost_test::read_plain;
using vhost_test::read_tracked;
using vhost_test::read_value;

TEST(Frontend, ReadTable) {
    struct Case {
        std::string json;
        std::optional<Frontend> want;
        std::string message;
        std::string path;
    };
    const std::vector<Case> cases = {
        {R"({"hosts":["Example.COM","*.a.b"],"listener_ids":["public"]})",
         Frontend{{"Example.COM", "*.a.b"}, {"public"}}, "", ""},
        {R"({"listener_ids":["p","p"],"hosts":["a"]})", Frontend{{"a"}, {"p", "p"}}, "", ""},
        {R"({"hosts":[],"listener_ids":[]})", Frontend{}, "", ""},  // validation refuses it
        {R"([["a"],["p"]])", Frontend{{"a"}, {"p"}}, "", ""},

        {R"({"hosts":["a"]})", std::nullopt, "missing field `listener_ids`", ""},
        {"{}", std::nullopt, "missing field `hosts`", ""},
        {R"({"listener_ids":["p"]})", std::nullopt, "missing field `hosts`", ""},
        {R"([["a"]])", std::nullopt, "invalid length 1, expected struct Frontend with 2 elements", ""},
        {"[]", std::nullopt, "invalid length 0, expected struct Frontend with 2 elements", ""},
        {R"("example.com")", std::nullopt, R"(invalid type: string "example.com", expected struct Frontend)", ""},
        {"null", std::nullopt, "invalid type: null, expected struct Frontend", ""},
        {R"({"host":["a"],"listener_ids":["p"]})", std::nullopt,
         "unknown field `host`, expected `hosts` or `listener_ids`", "host"},
        {R"({"Hosts":["a"],"listener_ids":["p"]})", std::nullopt,
         "unknown field `Hosts`, expected `hosts` or `listener_ids`", "Hosts"},
        {R"({"hosts":[1],"listener_ids":["p"]})", std::nullopt, "invalid type: integer `1`, expected a string",
         "hosts[0]"},
        {R"({"hosts":["a"],"listener_ids":["p",2]})", std::nullopt, "invalid type: integer `2`, expected a string",
         "listener_ids[1]"},
        {R"({"hosts":"a","listener_ids":["p"]})", std::nullopt, R"(invalid type: string "a", expected a sequence)",
         "hosts"},
        {R"({"hosts":null,"listener_ids":["p"]})", std::nullopt, "invalid type: null, expected a sequence", "hosts"},
    };
    for (const Case& c : cases) expect_all_flavours(c.json, c.want, c.message, c.path);
}

TEST(Frontend, FlavourDifferences) {
    const std::string repeated = R"({"hosts":["a"],"hosts":["b"],"listener_ids":["p"]})";
    EXPECT_EQ(read_tracked<Frontend>(repeated).message, "duplicate field `hosts`");
    EXPECT_EQ(read_plain<Frontend>(repeated).message, "duplicate field `hosts`");
    EXPECT_EQ(read_value<Frontend>(repeated).record, (Frontend{{"b"}, {"p"}}));

    const std::string three = R"([["a"],["p"],[]])";
    EXPECT_EQ(read_tracked<Frontend>(three).message, "trailing characters");
    EXPECT_EQ(read_value<Frontend>(three).message, "invalid length 3, expected fewer elements in array");
}

TEST(Frontend, WrittenAndReadBack) {
    const Frontend f{{"a.example", "*.b.example"}, {"public", "tls"}};
    EXPECT_EQ(json::to_compact(f), R"({"hosts":["a.example","*.b.example"],"listener_ids":["public","tls"]})");
    EXPECT_EQ(json::to_pretty(Frontend{{"a"}, {}}), "{\n  \"hosts\": [\n    \"a\"\n  ],\n  \"listener_ids\": []\n}");
    vhost_test::expect_round_trip(f);
    vhost_test::expect_round_trip(Frontend{});
}

}  // namespace
