#pragma once
// Reads one JSON text in the three flavours (path-tracked text, plain text, parsed value) and
// checks that they agree with one expectation: the record, or the message (and, for the
// path-tracked flavour, the path).

#include <optional>
#include <string>
#include <string_view>

#include <gtest/gtest.h>

#include "json/read.h"
#include "json/value.h"
#include "json/write.h"

namespace vhost_test {

template <class T>
struct Outcome {
    std::optional<T> record;
    std::string message;  // empty when read
    std::string path;     // path-tracked flavour only
    bool has_position = false;
};

template <class T>
Outcome<T> outcome(const json::ReadResult<T>& result) {
    Outcome<T> out;
    if (result) {
        out.record = *result;
    } else {
        out.message = result.error().message;
        out.path = result.error().path ? result.error().path_text() : "";
        out.has_position = result.error().position.has_value();
    }
    return out;
}

template <class T>
Outcome<T> read_tracked(std::string_view text) {
    return outcome(json::parse_tracked<T>(text));
}

template <class T>
Outcome<T> read_plain(std::string_view text) {
    return outcome(json::parse<T>(text));
}

// Text parsed into a value first (the last of repeated keys kept), then read from the value.
template <class T>
Outcome<T> read_value(std::string_view text) {
    auto value = json::parse_value(text);
    if (!value) {
        ADD_FAILURE() << "not JSON: " << text;
        return {};
    }
    return outcome(json::from_value<T>(*value));
}

// One expectation for all three flavours: `want` when `message` is empty, else the failure.
template <class T>
void expect_all_flavours(std::string_view text, const std::optional<T>& want, std::string_view message,
                         std::string_view path = "") {
    SCOPED_TRACE(std::string(text));
    const Outcome<T> tracked = read_tracked<T>(text);
    const Outcome<T> plain = read_plain<T>(text);
    const Outcome<T> value = read_value<T>(text);
    if (message.empty()) {
        ASSERT_TRUE(want.has_value());
        EXPECT_EQ(tracked.message, "");
        EXPECT_EQ(plain.message, "");
        EXPECT_EQ(value.message, "");
        EXPECT_TRUE(tracked.record && *tracked.record == *want);
        EXPECT_TRUE(plain.record && *plain.record == *want);
        EXPECT_TRUE(value.record && *value.record == *want);
        return;
    }
    EXPECT_EQ(tracked.message, message);
    EXPECT_EQ(tracked.path, path);
    EXPECT_EQ(plain.message, message);
    EXPECT_EQ(plain.path, "");
    EXPECT_TRUE(plain.has_position);
    EXPECT_EQ(value.message, message);
    EXPECT_FALSE(value.has_position);
}

// Writes `record` in every form and reads each back in every flavour that takes it.
template <class T>
void expect_round_trip(const T& record) {
    const std::string compact = json::to_compact(record);
    const std::string pretty = json::to_pretty(record);
    const boost::json::value tree = json::to_value(record);
    SCOPED_TRACE(compact);
    for (const std::string& text : {compact, pretty}) {
        EXPECT_EQ(read_tracked<T>(text).record, record);
        EXPECT_EQ(read_plain<T>(text).record, record);
        EXPECT_EQ(read_value<T>(text).record, record);
    }
    auto from_tree = json::from_value<T>(tree);
    ASSERT_TRUE(from_tree) << from_tree.error().text();
    EXPECT_EQ(*from_tree, record);
    // Written again, a record read back gives the same text.
    EXPECT_EQ(json::to_compact(*json::parse<T>(compact)), compact);
}

}  // namespace vhost_test
