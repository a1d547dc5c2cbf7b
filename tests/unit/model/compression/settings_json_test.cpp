/*
 * Pins how compression settings pass between JSON text and the Settings struct: accepted shapes,
 * exact refusal messages, written key order and round trips. Expected structs are built
 * positionally, so reordering the fields of Settings changes the meaning of both the initialisers
 * and the array texts.
 */
#include <gtest/gtest.h>

#include "model/compression/settings.h"
#include "support/json_flavours.h"

namespace {

using compression::Settings;
using json_flavours::check_all;
using json_flavours::expect_reads;
using json_flavours::expect_round_trip;
using json_flavours::kReads;

TEST(CompressionSettingsJson, Reads) {
    expect_reads("{}", Settings{});
    expect_reads("[]", Settings{});
    expect_reads(R"({"gzip":true})", Settings{true, false, false, false, 1024});
    expect_reads(R"({"min_bytes":31,"deflate":true})", Settings{false, false, false, true, 31});
    expect_reads("[true,true,true,true,32]", Settings{true, true, true, true, 32});
    // An array fills fields from the front and leaves the rest at their defaults: two entries set
    // gzip and br, and min_bytes remains 1024.
    expect_reads("[false,true]", Settings{false, true, false, false, 1024});
}

TEST(CompressionSettingsJson, Refuses) {
    // The keys stand in field order, so adding or renaming a field means editing this text too.
    const std::string unknown = "unknown field `level`, expected one of `gzip`, `br`, `zstd`, `deflate`, `min_bytes`";
    // A row's three messages cover the same text: one with a position, one with a key path as
    // well, one with neither. Columns run to the end of the offending token, so {"level":1} fails
    // at 8, the closing quote of the key. kReads marks the form that accepts the repeated key.
    check_all<Settings>({
        {"null",
         {},
         "invalid type: null, expected struct Settings at line 1 column 4",
         "invalid type: null, expected struct Settings at line 1 column 4",
         "invalid type: null, expected struct Settings"},
        {"\"gzip\"",
         {},
         "invalid type: string \"gzip\", expected struct Settings at line 1 column 6",
         "invalid type: string \"gzip\", expected struct Settings at line 1 column 6",
         "invalid type: string \"gzip\", expected struct Settings"},
        {R"({"level":1})", {}, unknown + " at line 1 column 8", "level: " + unknown + " at line 1 column 8", unknown},
        {R"({"br":true,"br":false})",
         {},
         "duplicate field `br` at line 1 column 15",
         "duplicate field `br` at line 1 column 15",
         kReads},
        {R"({"gzip":1})",
         {},
         "invalid type: integer `1`, expected a boolean at line 1 column 9",
         "gzip: invalid type: integer `1`, expected a boolean at line 1 column 9",
         "invalid type: integer `1`, expected a boolean"},
        {R"({"min_bytes":-1})",
         {},
         "invalid value: integer `-1`, expected u64 at line 1 column 15",
         "min_bytes: invalid value: integer `-1`, expected u64 at line 1 column 15",
         "invalid value: integer `-1`, expected u64"},
        {R"({"min_bytes":"1024"})",
         {},
         "invalid type: string \"1024\", expected u64 at line 1 column 19",
         "min_bytes: invalid type: string \"1024\", expected u64 at line 1 column 19",
         "invalid type: string \"1024\", expected u64"},
        {"[true,true,true,true,1024,1]",
         {},
         "trailing characters at line 1 column 27",
         "trailing characters at line 1 column 27",
         "invalid length 6, expected fewer elements in array"},
    });
}

TEST(CompressionSettingsJson, WrittenForms) {
    EXPECT_EQ(json::to_compact(Settings{}),
              R"({"gzip":false,"br":false,"zstd":false,"deflate":false,"min_bytes":1024})");
    EXPECT_EQ(
        json::to_pretty(Settings{true, false, true, false, 32}),
        "{\n  \"gzip\": true,\n  \"br\": false,\n  \"zstd\": true,\n  \"deflate\": false,\n  \"min_bytes\": 32\n}");
    // Converting to a value first yields keys sorted by name, whereas the direct writers above
    // keep field order.
    EXPECT_EQ(json::to_compact(json::to_value(Settings{})),
              R"({"br":false,"deflate":false,"gzip":false,"min_bytes":1024,"zstd":false})");
}

TEST(CompressionSettingsJson, RoundTrips) {
    expect_round_trip(Settings{});
    expect_round_trip(Settings{true, true, true, true, 1048576});
    // A zero must come back as zero, not as the default 1024.
    expect_round_trip(Settings{false, true, false, true, 0});
}

}  // namespace
