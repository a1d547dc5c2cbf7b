/*
 * Checks how a Frontend is read from JSON, written back, and how its hostnames are normalised.
 * Reading is purely structural: empty lists, repeated listener ids and mixed-case hosts are all
 * accepted as they stand. Normalisation is a separate step that rewrites the host list in place
 * and enforces count and uniqueness. The reading helpers run the same JSON through several
 * readers, whose results differ for repeated keys and overlong arrays, so those inputs have their
 * own test.
 */
#include "model/vhost/frontend.h"

#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/json_flavours.h"

namespace {

using json_flavours::expect_reads;
using json_flavours::expect_refused;
using json_flavours::expect_round_trip;
using json_flavours::read_all;
using vhost::Frontend;

TEST(Frontend, ReadTable) {
    // A row either has a record in want and an empty message, or nullopt with the expected
    // message. The path names the offending element, such as hosts[0], and is empty when the fault
    // concerns the whole record.
    struct Case {
        std::string json;
        std::optional<Frontend> want;
        std::string message;
        std::string path;
    };
    // Objects may list their keys in either order, while the array form is positional: hosts
    // first, then listener_ids. Both fields are required, and with both absent hosts is the one
    // reported. Key names are case-sensitive, so Hosts is an unknown field.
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
    for (const Case& c : cases) {
        // The empty message selects the success branch. There value() throws if a row was given
        // neither a record nor a message, so a badly written row cannot pass silently.
        if (c.message.empty())
            expect_reads(c.json, c.want.value());
        else
            expect_refused<Frontend>(c.json, c.message, c.path);
    }
}

TEST(Frontend, FlavourDifferences) {
    // The text readers refuse the second hosts key, but reading through a JSON value keeps the
    // last one, giving b and not a.
    const std::string repeated = R"({"hosts":["a"],"hosts":["b"],"listener_ids":["p"]})";
    EXPECT_EQ(read_all<Frontend>(repeated).tracked.error.message, "duplicate field `hosts`");
    EXPECT_EQ(read_all<Frontend>(repeated).plain.error.message, "duplicate field `hosts`");
    EXPECT_EQ(read_all<Frontend>(repeated).value.record, (Frontend{{"b"}, {"p"}}));

    // One element too many is refused everywhere, but the wording differs: the text reader stops
    // at the leftover input, while the value reader knows the full length of 3.
    const std::string three = R"([["a"],["p"],[]])";
    EXPECT_EQ(read_all<Frontend>(three).tracked.error.message, "trailing characters");
    EXPECT_EQ(read_all<Frontend>(three).value.error.message, "invalid length 3, expected fewer elements in array");
}

TEST(Frontend, WrittenAndReadBack) {
    const Frontend f{{"a.example", "*.b.example"}, {"public", "tls"}};
    EXPECT_EQ(json::to_compact(f), R"({"hosts":["a.example","*.b.example"],"listener_ids":["public","tls"]})");
    // An empty list stays on one line as [] even in pretty output.
    EXPECT_EQ(json::to_pretty(Frontend{{"a"}, {}}), "{\n  \"hosts\": [\n    \"a\"\n  ],\n  \"listener_ids\": []\n}");
    expect_round_trip(f);
    // A default Frontend has two empty lists, which must survive the trip although validation
    // would refuse them.
    expect_round_trip(Frontend{});
}

TEST(Frontend, HostnamesAreNormalisedInPlace) {
    // The two literals are handed in as the messages to return, so the result tells which check
    // fired. An empty string means success, and the caller's vector is changed by the call.
    const auto message_of = [](std::vector<std::string>& hosts) {
        auto status = vhost::normalize_hostnames(hosts, "count", "duplicate");
        return status ? std::string() : status.error().message();
    };
    // Surrounding spaces and the trailing dot are removed and letters are lowered, so " Shop.TEST.
    // " becomes shop.test. The wildcard label is kept.
    std::vector<std::string> hosts = {" Shop.TEST. ", "*.A.b.example"};
    EXPECT_EQ(message_of(hosts), "");
    EXPECT_EQ(hosts, (std::vector<std::string>{"shop.test", "*.a.b.example"}));

    // An empty list fails with the same message as one that is too long, which makes the accepted
    // range 1..16.
    std::vector<std::string> none;
    EXPECT_EQ(message_of(none), "count");
    std::vector<std::string> sixteen(16), seventeen(17);
    // Fills both lists with distinct names, h0.example up to h16.example, so that the duplicate
    // check cannot interfere with the count check. The shorter list gets the first 16.
    for (std::size_t i = 0; i < seventeen.size(); ++i) {
        seventeen[i] = "h" + std::to_string(i) + ".example";
        if (i < 16) sixteen[i] = seventeen[i];
    }
    EXPECT_EQ(message_of(sixteen), "");
    EXPECT_EQ(message_of(seventeen), "count");
    // The first and last names differ as written and match only once case and trailing dot are
    // gone, so duplicates must be sought after normalisation.
    std::vector<std::string> repeated = {"a.example", "b.example", "A.EXAMPLE."};
    EXPECT_EQ(message_of(repeated), "duplicate");
    // The name check's own message comes back unchanged.
    std::vector<std::string> wildcard = {"*.test"};
    EXPECT_EQ(message_of(wildcard), "wildcard hostname requires a DNS suffix such as *.example.com");
}

}  // namespace
