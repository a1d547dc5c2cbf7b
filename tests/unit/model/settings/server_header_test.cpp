/*
 * Checks how two header settings records are read from JSON and written back and, for
 * ServerHeader, how they are validated. Expected results are built by editing a default record, so
 * a field missing from the input must keep its default. Reading and validation are separate steps:
 * the reader takes an empty value without complaint, and validate() later decides whether the
 * chosen mode permits it.
 */
#include "model/settings/server_header.h"

#include <string>

#include <gtest/gtest.h>

#include "support/json_flavours.h"

namespace {

using settings::DiagnosticHeaders;
using settings::ServerHeader;
using settings::ServerMode;

// The default text is spelled out here and again in the Writing test, so a changed default has to
// be updated in both.
TEST(ServerHeaderPolicy, Default) {
    EXPECT_EQ(settings::default_server_value(), "ZelGate/v0.23.3");
    EXPECT_EQ(ServerHeader{}.mode, ServerMode::preserve);
    EXPECT_EQ(ServerHeader{}.value, "ZelGate/v0.23.3");
}

TEST(ServerHeaderPolicy, Reading) {
    using R = json_flavours::For<ServerHeader>;
    const std::string modes = "expected one of `preserve`, `hide`, `custom`";
    // Columns count from 1. A refused value is reported at its last character, so the string in
    // {"mode":"Custom"} gives column 16, while a surplus array element is reported where it
    // starts, column 13 in ["hide","x",1].
    json_flavours::check_all<ServerHeader>({
        R::ok("{}"),
        R::ok("[]"),
        R::ok(R"({"mode":"custom"})", [](ServerHeader& s) { s.mode = ServerMode::custom; }),
        R::ok(R"({"mode":{"hide":null},"value":""})",
              [](ServerHeader& s) {
                  // A mode can also be written as an object with one key and a null payload; a
                  // payload of 1 is refused further down.
                  s.mode = ServerMode::hide;
                  s.value = "";
              }),
        R::ok(R"(["custom","Edge"])",
              [](ServerHeader& s) {
                  // In the array form, elements fill the fields by position, mode first and then
                  // value. Reordering the fields would therefore change what such input means.
                  s.mode = ServerMode::custom;
                  s.value = "Edge";
              }),
        R::ok(R"({"value":"x"})", [](ServerHeader& s) { s.value = "x"; }),
        R::bad(R"("custom")", "invalid type: string \"custom\", expected struct ServerHeader at line 1 column 8"),
        R::bad("null", "invalid type: null, expected struct ServerHeader at line 1 column 4"),
        R::bad(R"({"value":null})", "invalid type: null, expected a string at line 1 column 13",
               "value: invalid type: null, expected a string at line 1 column 13"),
        R::bad(R"({"mode":"Custom"})", "unknown variant `Custom`, " + modes + " at line 1 column 16",
               "mode: unknown variant `Custom`, " + modes + " at line 1 column 16"),
        R::bad(R"({"mode":{"custom":1}})", "invalid type: integer `1`, expected unit at line 1 column 19",
               "mode.custom: invalid type: integer `1`, expected unit at line 1 column 19", "-"),
        R::bad(R"({"name":"x"})", "unknown field `name`, expected `mode` or `value` at line 1 column 7",
               "name: unknown field `name`, expected `mode` or `value` at line 1 column 7"),
        R::bad(R"({"mode":"hide","mode":"hide"})", "duplicate field `mode` at line 1 column 21", "", "-"),
        R::bad(R"(["hide","x",1])", "trailing characters at line 1 column 13", "",
               "invalid length 3, expected fewer elements in array"),
    });
}

// In custom mode a value made up of whitespace counts as empty, including U+3000 (bytes e3 80 80).
// A tab inside the text and bytes from 0x80 up are accepted, even ff 80, which is not UTF-8;
// newline, carriage return, 0x01 and 0x7f are refused.
TEST(ServerHeaderPolicy, Validation) {
    struct Row {
        ServerHeader policy;
        std::string error;
    };
    // The limit is inclusive and holds in all three modes: 256 bytes pass and 257 fail.
    const std::string too_long = "Server header value exceeds 256 bytes";
    // In custom mode, 257 spaces give the length error and not the empty one, so length is checked
    // first. The emptiness and syntax rules depend on the mode: "bad\nvalue" passes under hide.
    const std::vector<Row> rows = {
        {{}, ""},
        {{ServerMode::preserve, std::string(256, 'a')}, ""},
        {{ServerMode::preserve, std::string(257, 'a')}, too_long},
        {{ServerMode::hide, std::string(257, 'a')}, too_long},
        {{ServerMode::custom, std::string(256, 'a')}, ""},
        {{ServerMode::custom, std::string(257, ' ')}, too_long},
        {{ServerMode::preserve, ""}, ""},
        {{ServerMode::hide, "bad\nvalue"}, ""},
        {{ServerMode::custom, ""}, "custom Server header cannot be empty"},
        {{ServerMode::custom, "   "}, "custom Server header cannot be empty"},
        {{ServerMode::custom, "\t\xe3\x80\x80 "}, "custom Server header cannot be empty"},
        {{ServerMode::custom, "a\nb"}, "failed to parse header value"},
        {{ServerMode::custom, "a\rb"}, "failed to parse header value"},
        {{ServerMode::custom, "a\x7f"}, "failed to parse header value"},
        {{ServerMode::custom, "a\x01"}, "failed to parse header value"},
        {{ServerMode::custom, " Edge\tProxy \xc3\xa9"}, ""},
        {{ServerMode::custom, "\xff\x80"}, ""},
    };
    for (const Row& row : rows) {
        // Rows carry no name, so the traced value is what identifies a failing one.
        SCOPED_TRACE(row.policy.value);
        const auto status = row.policy.validate();
        // An empty error column means the row must validate; error() is read only after a failure.
        EXPECT_EQ(status ? std::string() : status.error().message(), row.error);
    }
}

TEST(ServerHeaderPolicy, Writing) {
    EXPECT_EQ(json::to_compact(ServerHeader{}), R"({"mode":"preserve","value":"ZelGate/v0.23.3"})");
    EXPECT_EQ(json::to_compact(ServerHeader{ServerMode::hide, ""}), R"({"mode":"hide","value":""})");
    EXPECT_EQ(json::to_pretty(ServerHeader{ServerMode::custom, "a\"b"}),
              "{\n  \"mode\": \"custom\",\n  \"value\": \"a\\\"b\"\n}");
    // The last policy holds a control byte, which validation refuses in custom mode, yet it must
    // survive writing and reading unchanged.
    for (const auto& policy :
         {ServerHeader{}, ServerHeader{ServerMode::hide, ""}, ServerHeader{ServerMode::custom, "Edge/\x01\xc3\xa9"}}) {
        json_flavours::expect_round_trip(policy);
    }
}

TEST(DiagnosticHeadersRecord, ReadingAndWriting) {
    using R = json_flavours::For<DiagnosticHeaders>;
    // With a single field, [true] is a complete array and a second element is one too many.
    // Numbers are not converted to booleans, so 1 is refused.
    json_flavours::check_all<DiagnosticHeaders>({
        R::ok("{}"),
        R::ok("[]"),
        R::ok(R"({"request_id":true})", [](DiagnosticHeaders& d) { d.request_id = true; }),
        R::ok("[true]", [](DiagnosticHeaders& d) { d.request_id = true; }),
        R::bad("[true,false]", "trailing characters at line 1 column 7", "",
               "invalid length 2, expected fewer elements in array"),
        R::bad(R"({"request_id":1})", "invalid type: integer `1`, expected a boolean at line 1 column 15",
               "request_id: invalid type: integer `1`, expected a boolean at line 1 column 15"),
        R::bad(R"({"id":true})", "unknown field `id`, expected `request_id` at line 1 column 5",
               "id: unknown field `id`, expected `request_id` at line 1 column 5"),
        R::bad("false", "invalid type: boolean `false`, expected struct DiagnosticHeaders at line 1 column 5"),
    });
    EXPECT_EQ(json::to_compact(DiagnosticHeaders{}), R"({"request_id":false})");
    EXPECT_EQ(json::to_compact(DiagnosticHeaders{true}), R"({"request_id":true})");
    json_flavours::expect_round_trip(DiagnosticHeaders{});
    json_flavours::expect_round_trip(DiagnosticHeaders{true});
}

}  // namespace
