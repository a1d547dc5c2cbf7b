#pragma once
// Test helpers for configuration records: read one JSON text in the three reader flavours
// (path-tracked text, plain text, parsed value), and write a record in the three forms and read
// each back.

#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include "json/read.h"
#include "json/value.h"
#include "json/write.h"

namespace test_json {

template <class T>
struct Flavours {
    json::ReadResult<T> tracked;
    json::ReadResult<T> plain;
    json::ReadResult<T> value;  // the text parsed into a value first, then read from it
};

template <class T>
Flavours<T> read_all(std::string_view text) {
    Flavours<T> out{json::parse_tracked<T>(text), json::parse<T>(text), std::unexpected(json::ReadError{})};
    auto tree = json::parse_value(text);
    if (tree) {
        out.value = json::from_value<T>(*tree);
    } else {
        out.value = std::unexpected(tree.error());
    }
    return out;
}

// Expects every flavour to read `text` as `expected`.
template <class T>
void expect_reads(std::string_view text, const T& expected) {
    auto read = read_all<T>(text);
    ASSERT_TRUE(read.tracked) << text << ": " << read.tracked.error().text();
    ASSERT_TRUE(read.plain) << text << ": " << read.plain.error().text();
    ASSERT_TRUE(read.value) << text << ": " << read.value.error().text();
    EXPECT_EQ(*read.tracked, expected) << text;
    EXPECT_EQ(*read.plain, expected) << text;
    EXPECT_EQ(*read.value, expected) << text;
}

// Expects every flavour to refuse `text` with `message`; the path-tracked one with `path` too.
// `value_message` is the value flavour's message where it differs (it meets keys sorted by name
// and never sees a repeated key); "" means the same message.
template <class T>
void expect_refused(std::string_view text, std::string_view message, std::string_view path = {},
                    std::string_view value_message = {}) {
    auto read = read_all<T>(text);
    ASSERT_FALSE(read.tracked) << text;
    ASSERT_FALSE(read.plain) << text;
    EXPECT_EQ(read.tracked.error().message, message) << text;
    EXPECT_EQ(read.tracked.error().path_text(), path) << text << " -> " << read.tracked.error().text();
    EXPECT_EQ(read.plain.error().message, message) << text;
    EXPECT_FALSE(read.plain.error().path) << text;
    const std::string_view wanted = value_message.empty() ? message : value_message;
    if (wanted == "-") {
        EXPECT_TRUE(read.value) << text;  // the value flavour keeps the last of repeated keys
        return;
    }
    ASSERT_FALSE(read.value) << text;
    EXPECT_EQ(read.value.error().message, wanted) << text;
    EXPECT_FALSE(read.value.error().position) << text;
}

// Writes `record` compact, pretty and as a value, and reads each back as an equal record.
template <class T>
void expect_round_trip(const T& record) {
    const std::string compact = json::to_compact(record);
    const std::string pretty = json::to_pretty(record);
    auto from_compact = json::parse<T>(compact);
    auto from_pretty = json::parse_tracked<T>(pretty);
    auto from_value = json::from_value<T>(json::to_value(record));
    ASSERT_TRUE(from_compact) << compact << ": " << from_compact.error().text();
    ASSERT_TRUE(from_pretty) << pretty << ": " << from_pretty.error().text();
    ASSERT_TRUE(from_value) << compact << ": " << from_value.error().text();
    EXPECT_EQ(*from_compact, record) << compact;
    EXPECT_EQ(*from_pretty, record) << pretty;
    EXPECT_EQ(*from_value, record) << compact;
    // The value form holds the same members as the text forms.
    EXPECT_EQ(json::parse_value(compact).value(), json::to_value(record)) << compact;
}

}  // namespace test_json
