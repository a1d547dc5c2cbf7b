#pragma once
// Table helpers for the access-control records: one JSON input read in the three flavours
// (plain text, path-tracked text, parsed value) and compared with the expected record or the
// exact error text of each flavour; and write-then-read round trips in every form.

#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "json/read.h"
#include "json/value.h"
#include "json/write.h"

namespace json_forms {

template <class T>
struct Case {
    std::string json;
    // The record read (when `plain` is empty).
    T want{};
    // Plain flavour: message and position. Empty: the read succeeds.
    std::string plain{};
    // Path-tracked flavour: "<path>: " + message + position. Empty: same as `plain`.
    std::string tracked{};
    // Value flavour: message alone. Empty: `plain` without its position. "-": not checked.
    std::string value{};
};

inline std::string without_position(const std::string& text) {
    const auto at = text.rfind(" at line ");
    return at == std::string::npos ? text : text.substr(0, at);
}

template <class T>
void check(const Case<T>& c) {
    SCOPED_TRACE("input: " + c.json);
    auto plain = json::parse<T>(c.json);
    auto tracked = json::parse_tracked<T>(c.json);
    auto tree = json::parse_value(c.json);
    if (c.plain.empty()) {
        ASSERT_TRUE(plain) << plain.error().text();
        EXPECT_TRUE(*plain == c.want) << json::to_compact(*plain);
        ASSERT_TRUE(tracked) << tracked.error().text();
        EXPECT_TRUE(*tracked == c.want);
        ASSERT_TRUE(tree) << tree.error().text();
        auto from_value = json::from_value<T>(*tree);
        ASSERT_TRUE(from_value) << from_value.error().text();
        EXPECT_TRUE(*from_value == c.want);
        return;
    }
    ASSERT_FALSE(plain) << json::to_compact(*plain);
    EXPECT_EQ(plain.error().text(), c.plain);
    ASSERT_FALSE(tracked);
    EXPECT_EQ(tracked.error().text(), c.tracked.empty() ? c.plain : c.tracked);
    if (c.value == "-") return;
    ASSERT_TRUE(tree) << "not a JSON value: " << tree.error().text();
    auto from_value = json::from_value<T>(*tree);
    ASSERT_FALSE(from_value);
    EXPECT_EQ(from_value.error().text(), c.value.empty() ? without_position(c.plain) : c.value);
}

template <class T>
void check_all(const std::vector<Case<T>>& cases) {
    for (const auto& c : cases) check(c);
}

// Writes `record` compact, pretty and as a value, and reads each back in every flavour.
template <class T>
void round_trip(const T& record) {
    const std::string compact = json::to_compact(record);
    const std::string pretty = json::to_pretty(record);
    const boost::json::value tree = json::to_value(record);
    SCOPED_TRACE("compact: " + compact);
    for (const std::string& text : {compact, pretty}) {
        auto plain = json::parse<T>(text);
        ASSERT_TRUE(plain) << plain.error().text();
        EXPECT_TRUE(*plain == record);
        auto tracked = json::parse_tracked<T>(text);
        ASSERT_TRUE(tracked) << tracked.error().text();
        EXPECT_TRUE(*tracked == record);
        auto parsed = json::parse_value(text);
        ASSERT_TRUE(parsed) << parsed.error().text();
        auto from_text_value = json::from_value<T>(*parsed);
        ASSERT_TRUE(from_text_value) << from_text_value.error().text();
        EXPECT_TRUE(*from_text_value == record);
    }
    auto from_tree = json::from_value<T>(tree);
    ASSERT_TRUE(from_tree) << from_tree.error().text();
    EXPECT_TRUE(*from_tree == record);
    // The value form prints its members in key order; compact text of it equals the tree's.
    EXPECT_EQ(json::to_compact(tree), json::to_compact(json::to_value(*from_tree)));
}

}  // namespace json_forms
