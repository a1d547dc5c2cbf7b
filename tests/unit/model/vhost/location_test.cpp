/*
 * Tests the JSON forms of a location's parts: the path rewrite, the optional fixed response and
 * the match and mode enumerations. Missing fields of the two records fall back to their defaults,
 * so an empty object or array is complete input. Reading checks types, names and integer width,
 * while questions such as whether a status makes sense are left to validation. The enumeration
 * table keeps separate messages for text and value readers because they word the same mistake
 * differently.
 */
#include "model/vhost/location.h"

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
using vhost::LocationResponse;
using vhost::PathMatch;
using vhost::PathRewrite;
using vhost::RewriteMode;

// Both lists follow the wording of the unknown-variant message, so a new enumerator has to be
// added here in the position where the reader names it.
const std::string kModes = "`preserve`, `strip_prefix`, `replace_prefix`, `regex`";
const std::string kMatches = "`prefix`, `prefix_priority`, `exact`, `regex`, `regex_insensitive`";

TEST(Location, Defaults) {
    EXPECT_EQ(vhost::root(), "/");
    EXPECT_EQ(vhost::response_content_type(), "text/plain; charset=utf-8");
    // These literals are what the read tables below mean by a default record, so a changed default
    // shows up here first.
    EXPECT_EQ(LocationResponse{}, (LocationResponse{200, "text/plain; charset=utf-8", ""}));
    EXPECT_EQ(PathRewrite{}, (PathRewrite{RewriteMode::preserve, ""}));
}

TEST(PathRewrite, ReadTable) {
    // The want field is empty for input that must be refused; message and path then say how and
    // where.
    struct Case {
        std::string json;
        std::optional<PathRewrite> want;
        std::string message;
        std::string path;
    };
    // A mode needs no value to be read, so regex alone gives an empty value. The value is kept
    // exactly as given, including the spaces in " x ". A mode may also be written as a map with
    // one key and null, and its name must match in case and underscores.
    const std::vector<Case> cases = {
        {"{}", PathRewrite{}, "", ""},
        {"[]", PathRewrite{}, "", ""},
        {R"({"mode":"regex"})", PathRewrite{RewriteMode::regex, ""}, "", ""},
        {R"({"mode":"replace_prefix"})", PathRewrite{RewriteMode::replace_prefix, ""}, "", ""},
        {R"({"value":"/v2","mode":"strip_prefix"})", PathRewrite{RewriteMode::strip_prefix, "/v2"}, "", ""},
        {R"({"mode":{"replace_prefix":null},"value":" x "})", PathRewrite{RewriteMode::replace_prefix, " x "}, "", ""},
        {R"(["regex","$1"])", PathRewrite{RewriteMode::regex, "$1"}, "", ""},
        {R"(["strip_prefix"])", PathRewrite{RewriteMode::strip_prefix, ""}, "", ""},

        {"null", std::nullopt, "invalid type: null, expected struct PathRewrite", ""},
        {R"("preserve")", std::nullopt, R"(invalid type: string "preserve", expected struct PathRewrite)", ""},
        {R"({"path":"/"})", std::nullopt, "unknown field `path`, expected `mode` or `value`", "path"},
        {R"({"mode":"strip-prefix"})", std::nullopt, "unknown variant `strip-prefix`, expected one of " + kModes,
         "mode"},
        {R"({"mode":"Strip_Prefix"})", std::nullopt, "unknown variant `Strip_Prefix`, expected one of " + kModes,
         "mode"},
        {R"({"value":5})", std::nullopt, "invalid type: integer `5`, expected a string", "value"},
        {R"({"value":null})", std::nullopt, "invalid type: null, expected a string", "value"},
    };
    for (const Case& c : cases) {
        // An empty message marks a row that must read. A row with neither message nor record makes
        // value() throw.
        if (c.message.empty())
            expect_reads(c.json, c.want.value());
        else
            expect_refused<PathRewrite>(c.json, c.message, c.path);
    }
}

TEST(LocationResponse, ReadTable) {
    using Response = std::optional<LocationResponse>;
    // The want field is an optional inside an optional. The outer one is empty when the input must
    // be refused, and the inner one is empty when the input is null and reads as no response at
    // all.
    struct Case {
        std::string json;
        std::optional<Response> want;
        std::string message;
        std::string path;
    };
    // The status is limited only by its 16 bits: 65535 reads, 65536 and -1 do not, and the string
    // "200" is not converted. null is accepted for the whole response but not for content_type or
    // body. In the array form, trailing elements may be left out, so [204,"a/b"] has an empty
    // body.
    const std::vector<Case> cases = {
        {"null", Response{}, "", ""},
        {"{}", LocationResponse{}, "", ""},
        {"[]", LocationResponse{}, "", ""},
        {R"({"status":100})", LocationResponse{100, "text/plain; charset=utf-8", ""}, "", ""},  // validation's
        {R"({"body":"gone","status":410,"content_type":"text/html"})", LocationResponse{410, "text/html", "gone"}, "",
         ""},
        {R"([204,"a/b"])", LocationResponse{204, "a/b", ""}, "", ""},
        {R"([65535,"a/b","c"])", LocationResponse{65535, "a/b", "c"}, "", ""},

        {R"({"status":70000})", std::nullopt, "invalid value: integer `70000`, expected u16", "status"},
        {R"({"status":65536})", std::nullopt, "invalid value: integer `65536`, expected u16", "status"},
        {R"({"status":-1})", std::nullopt, "invalid value: integer `-1`, expected u16", "status"},
        {R"({"status":"200"})", std::nullopt, R"(invalid type: string "200", expected u16)", "status"},
        {R"({"content_type":null})", std::nullopt, "invalid type: null, expected a string", "content_type"},
        {R"({"body":7})", std::nullopt, "invalid type: integer `7`, expected a string", "body"},
        {R"({"headers":{}})", std::nullopt, "unknown field `headers`, expected one of `status`, `content_type`, `body`",
         "headers"},
        {"true", std::nullopt, "invalid type: boolean `true`, expected struct LocationResponse", ""},
        {R"("ok")", std::nullopt, R"(invalid type: string "ok", expected struct LocationResponse)", ""},
    };
    for (const Case& c : cases) {
        if (c.message.empty())
            expect_reads(c.json, c.want.value());
        else
            expect_refused<Response>(c.json, c.message, c.path);
    }

    // Four elements for three fields. The value reader reports the length, while the plain text
    // reader meets unexpected input after the third element.
    EXPECT_EQ(read_all<Response>("[200,\"a\",\"b\",1]").value.error.message,
              "invalid length 4, expected fewer elements in array");
    EXPECT_EQ(read_all<Response>("[200,\"a\",\"b\",1]").plain.error.message, "trailing characters");
    EXPECT_EQ(read_all<Response>(R"({"status":1,"status":2})").tracked.error.message, "duplicate field `status`");
}

TEST(Enumerations, ReadTable) {
    // There are two messages per row because the readers part ways on {}, 3 and null: the text
    // readers say "expected value", and the value reader names what it found.
    struct Case {
        std::string json;
        std::optional<PathMatch> want;
        std::string text_message;
        std::string value_message;
    };
    // The map form needs exactly one key with null as its content. An empty map and a map with two
    // keys are both refused, and so is a number in place of the null.
    const std::vector<Case> cases = {
        {R"("prefix")", PathMatch::prefix, "", ""},
        {R"("prefix_priority")", PathMatch::prefix_priority, "", ""},
        {R"("exact")", PathMatch::exact, "", ""},
        {R"("regex")", PathMatch::regex, "", ""},
        {R"("regex_insensitive")", PathMatch::regex_insensitive, "", ""},
        {R"({"exact":null})", PathMatch::exact, "", ""},
        {R"({"regex":null})", PathMatch::regex, "", ""},
        {R"("Prefix")", std::nullopt, "unknown variant `Prefix`, expected one of " + kMatches,
         "unknown variant `Prefix`, expected one of " + kMatches},
        {R"({"regex":1})", std::nullopt, "invalid type: integer `1`, expected unit",
         "invalid type: integer `1`, expected unit"},
        {"{}", std::nullopt, "expected value", "invalid value: map, expected map with a single key"},
        {R"({"exact":null,"regex":null})", std::nullopt, "expected value",
         "invalid value: map, expected map with a single key"},
        {"3", std::nullopt, "expected value", "invalid type: integer `3`, expected string or map"},
        {"null", std::nullopt, "expected value", "invalid type: null, expected string or map"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.json);
        const auto read = read_all<PathMatch>(c.json);
        // For good rows the expected message is empty, so these three lines also prove that no
        // reader reported an error.
        EXPECT_EQ(read.tracked.error.message, c.text_message);
        EXPECT_EQ(read.plain.error.message, c.text_message);
        EXPECT_EQ(read.value.error.message, c.value_message);
        // The record is compared only for rows that must read, as a refused row has no expected
        // value.
        if (c.want) {
            EXPECT_EQ(read.value.record, c.want);
        }
    }
}

TEST(Location, WrittenAndReadBack) {
    EXPECT_EQ(json::to_compact(PathRewrite{}), R"({"mode":"preserve","value":""})");
    EXPECT_EQ(json::to_compact(LocationResponse{}),
              R"({"status":200,"content_type":"text/plain; charset=utf-8","body":""})");
    EXPECT_EQ(json::to_compact(PathMatch::regex_insensitive), R"("regex_insensitive")");
    // Runs through all four modes so that each name is written and recognised again; the $1 in the
    // value must pass through untouched.
    for (RewriteMode mode :
         {RewriteMode::preserve, RewriteMode::strip_prefix, RewriteMode::replace_prefix, RewriteMode::regex}) {
        expect_round_trip(PathRewrite{mode, "/x$1"});
    }
    // The body holds quotes, a newline and a backslash followed by u0001 as plain characters. The
    // writer must escape the backslash, otherwise reading back would yield a control character
    // instead.
    expect_round_trip(LocationResponse{503, "application/json", "{\"a\":\"\\u0001\"}\n"});
}

}  // namespace
