/*
 * Checks the reading and writing of four proxy timeouts, each of which is either a number of
 * seconds or unset. The point running through the tests is that an absent key gives the default
 * while null gives unset, and that writing keeps this distinction so a record can be read back
 * unchanged. Reading enforces only the type and the u64 width, so large numbers pass. Repeated
 * keys and arrays that are too long are tested separately, because text and value readings answer
 * them differently.
 */
#include "model/vhost/proxy_timeouts.h"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <boost/json/serialize.hpp>
#include <gtest/gtest.h>

#include "support/json_flavours.h"

namespace {

using json_flavours::expect_reads;
using json_flavours::expect_refused;
using json_flavours::expect_round_trip;
using json_flavours::read_all;
using vhost::ProxyTimeouts;

// Gives nullopt a name, so that a row such as ProxyTimeouts{10, 120, unset, 60} shows at a glance
// which timeout is off its default. It is not the same as 0, which is an ordinary number here.
constexpr std::optional<std::uint64_t> unset = std::nullopt;

// Declaration order, which is also the order of the array form and of the positional
// ProxyTimeouts{...} values in the rows below.
const std::string kKeys =
    "`connect_timeout_seconds`, `response_header_timeout_seconds`, `read_timeout_seconds`, `send_timeout_seconds`";

// The parentheses around the braced value are needed: without them the preprocessor would split
// the macro argument at its commas.
TEST(ProxyTimeouts, DefaultIsAllSet) { EXPECT_EQ(ProxyTimeouts{}, (ProxyTimeouts{10, 120, 60, 60})); }

// Absent, null and a number are three different inputs.
TEST(ProxyTimeouts, ReadTable) {
    // A row with an empty message expects want to be read; any other row expects exactly that
    // message and path, and leaves want at nullopt.
    struct Case {
        std::string json;
        std::optional<ProxyTimeouts> want;
        std::string message;
        std::string path;
    };
    // Shows the three inputs side by side: [5,null] sets the first timeout to 5, unsets the second
    // and leaves the last two at 60. A number written with a fraction or an exponent is refused
    // even if it is whole, so 1e1 fails as floating point `10.0`. The largest u64 is read, and one
    // more turns into a floating point and is refused.
    const std::vector<Case> cases = {
        {"{}", ProxyTimeouts{10, 120, 60, 60}, "", ""},
        {"[]", ProxyTimeouts{10, 120, 60, 60}, "", ""},
        {R"({"read_timeout_seconds":null})", ProxyTimeouts{10, 120, unset, 60}, "", ""},
        {R"({"connect_timeout_seconds":null,"response_header_timeout_seconds":null,)"
         R"("read_timeout_seconds":null,"send_timeout_seconds":null})",
         ProxyTimeouts{unset, unset, unset, unset}, "", ""},
        {R"({"send_timeout_seconds":1,"connect_timeout_seconds":0})", ProxyTimeouts{0, 120, 60, 1}, "", ""},
        {"[5,null]", ProxyTimeouts{5, unset, 60, 60}, "", ""},
        {"[null,null,null,null]", ProxyTimeouts{unset, unset, unset, unset}, "", ""},
        {"[1,2,3,4]", ProxyTimeouts{1, 2, 3, 4}, "", ""},
        {R"({"connect_timeout_seconds":18446744073709551615})", ProxyTimeouts{18446744073709551615u, 120, 60, 60}, "",
         ""},
        // Out of range for validation, not for reading.
        {R"({"connect_timeout_seconds":301,"send_timeout_seconds":86401})", ProxyTimeouts{301, 120, 60, 86401}, "", ""},

        {"null", std::nullopt, "invalid type: null, expected struct ProxyTimeouts", ""},
        {"10", std::nullopt, "invalid type: integer `10`, expected struct ProxyTimeouts", ""},
        {R"({"connect_timeout_seconds":-1})", std::nullopt, "invalid value: integer `-1`, expected u64",
         "connect_timeout_seconds"},
        {R"({"connect_timeout_seconds":2.5})", std::nullopt, "invalid type: floating point `2.5`, expected u64",
         "connect_timeout_seconds"},
        {R"({"connect_timeout_seconds":10.5})", std::nullopt, "invalid type: floating point `10.5`, expected u64",
         "connect_timeout_seconds"},
        {R"({"connect_timeout_seconds":1e1})", std::nullopt, "invalid type: floating point `10.0`, expected u64",
         "connect_timeout_seconds"},
        {R"({"connect_timeout_seconds":"10"})", std::nullopt, R"(invalid type: string "10", expected u64)",
         "connect_timeout_seconds"},
        {R"({"read_timeout_seconds":true})", std::nullopt, "invalid type: boolean `true`, expected u64",
         "read_timeout_seconds"},
        {R"({"send_timeout_seconds":[]})", std::nullopt, "invalid type: sequence, expected u64",
         "send_timeout_seconds"},
        {R"({"connect_timeout_seconds":18446744073709551616})", std::nullopt,
         "invalid type: floating point `1.8446744073709552e19`, expected u64", "connect_timeout_seconds"},
        {R"({"Connect_timeout_seconds":1})", std::nullopt,
         "unknown field `Connect_timeout_seconds`, expected one of " + kKeys, "Connect_timeout_seconds"},
        {R"({"connect_timeout":1})", std::nullopt, "unknown field `connect_timeout`, expected one of " + kKeys,
         "connect_timeout"},
        {"[1,-2]", std::nullopt, "invalid value: integer `-2`, expected u64", "[1]"},
    };
    for (const Case& c : cases) {
        // Both branches need the row's message to be right: it picks the check and, for a refusal,
        // is also the text compared.
        if (c.message.empty())
            expect_reads(c.json, c.want.value());
        else
            expect_refused<ProxyTimeouts>(c.json, c.message, c.path);
    }
}

TEST(ProxyTimeouts, FlavourDifferences) {
    // Both occurrences carry the same number, so the refusal by the text readings is about the
    // repeated key and not about conflicting values.
    const std::string repeated = R"({"connect_timeout_seconds":5,"connect_timeout_seconds":5})";
    EXPECT_EQ(read_all<ProxyTimeouts>(repeated).tracked.error.message, "duplicate field `connect_timeout_seconds`");
    EXPECT_EQ(read_all<ProxyTimeouts>(repeated).plain.error.message, "duplicate field `connect_timeout_seconds`");
    // The value reading accepts the document with 5 for the repeated key, and the three absent
    // keys take their defaults.
    EXPECT_EQ(read_all<ProxyTimeouts>(repeated).value.record, (ProxyTimeouts{5, 120, 60, 60}));

    // Four elements fill the record, so the fifth is what text readings call trailing characters;
    // the value reading reports the total length of 5.
    EXPECT_EQ(read_all<ProxyTimeouts>("[1,2,3,4,5]").tracked.error.message, "trailing characters");
    EXPECT_EQ(read_all<ProxyTimeouts>("[1,2,3,4,5]").plain.error.message, "trailing characters");
    EXPECT_EQ(read_all<ProxyTimeouts>("[1,2,3,4,5]").value.error.message,
              "invalid length 5, expected fewer elements in array");
}

// The three states through every writer: always all four keys; unset as null.
TEST(ProxyTimeouts, Written) {
    // Holds one record with its two expected texts, which carry the same keys and numbers but
    // differ in order.
    struct Case {
        ProxyTimeouts timeouts;
        std::string compact;
        std::string value;  // key order
    };
    // In key order read_timeout_seconds moves ahead of response_header_timeout_seconds, so the two
    // texts differ even for the defaults. The last row puts 0, the largest u64 and unset together,
    // to show that 0 is written as a number and not as null.
    const std::vector<Case> cases = {
        {ProxyTimeouts{},
         R"({"connect_timeout_seconds":10,"response_header_timeout_seconds":120,"read_timeout_seconds":60,)"
         R"("send_timeout_seconds":60})",
         R"({"connect_timeout_seconds":10,"read_timeout_seconds":60,"response_header_timeout_seconds":120,)"
         R"("send_timeout_seconds":60})"},
        {ProxyTimeouts{10, 120, unset, 60},
         R"({"connect_timeout_seconds":10,"response_header_timeout_seconds":120,"read_timeout_seconds":null,)"
         R"("send_timeout_seconds":60})",
         R"({"connect_timeout_seconds":10,"read_timeout_seconds":null,"response_header_timeout_seconds":120,)"
         R"("send_timeout_seconds":60})"},
        {ProxyTimeouts{unset, 0, 18446744073709551615u, unset},
         R"({"connect_timeout_seconds":null,"response_header_timeout_seconds":0,)"
         R"("read_timeout_seconds":18446744073709551615,"send_timeout_seconds":null})",
         R"({"connect_timeout_seconds":null,"read_timeout_seconds":18446744073709551615,)"
         R"("response_header_timeout_seconds":0,"send_timeout_seconds":null})"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(json::to_compact(c.timeouts), c.compact);
        EXPECT_EQ(boost::json::serialize(json::to_value(c.timeouts)), c.value);
        // Reading back catches what the text checks cannot: a null that returned as the default 60
        // instead of unset.
        expect_round_trip(c.timeouts);
    }
    // Pretty output keeps declaration order, indents by two spaces and ends without a newline.
    EXPECT_EQ(json::to_pretty(ProxyTimeouts{10, 120, unset, 60}),
              "{\n  \"connect_timeout_seconds\": 10,\n  \"response_header_timeout_seconds\": 120,\n"
              "  \"read_timeout_seconds\": null,\n  \"send_timeout_seconds\": 60\n}");
}

}  // namespace
