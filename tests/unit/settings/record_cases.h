#pragma once
// Table helpers for configuration records: one JSON input read in every flavour, compared with
// the expected record or the exact error of each flavour, and write-then-read round trips.

#include <optional>
#include <string>
#include <string_view>

#include <gtest/gtest.h>

#include "json/read.h"
#include "json/value.h"
#include "json/write.h"

namespace record_cases {

// A JSON input and what each flavour makes of it.
template <class T>
struct Case {
    std::string json;
    // The record read, as T{} changed by `edit` (when no error is expected).
    void (*edit)(T&) = nullptr;
    // Plain flavour: message and position. Empty: the read succeeds.
    std::string plain;
    // Path-tracked flavour: path, message and position. Empty: same text as `plain`.
    std::string tracked;
    // Value flavour: message alone. Empty: `plain` without its position. "-": not checked
    // (the input is no JSON value, or the flavour cannot see the fault).
    std::string value;
};

// Case builders: `using R = record_cases::For<T>;` then R::ok(...) and R::bad(...).
template <class T>
struct For {
    // A case that reads into T{} changed by `edit`.
    static Case<T> ok(std::string json, void (*edit)(T&) = nullptr) {
        Case<T> c;
        c.json = std::move(json);
        c.edit = edit;
        return c;
    }

    // A case that fails: `plain` with position; `tracked` with path ("" when the same as
    // plain); `value` the value flavour's message ("" when plain's message, "-" when not checked).
    static Case<T> bad(std::string json, std::string plain, std::string tracked = "", std::string value = "") {
        Case<T> c;
        c.json = std::move(json);
        c.plain = std::move(plain);
        c.tracked = std::move(tracked);
        c.value = std::move(value);
        return c;
    }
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
    std::optional<json::ReadResult<T>> from_value;
    if (tree) from_value = json::from_value<T>(*tree);

    if (c.plain.empty()) {
        T want{};
        if (c.edit) c.edit(want);
        ASSERT_TRUE(plain) << plain.error().text();
        EXPECT_TRUE(*plain == want) << json::to_compact(*plain);
        ASSERT_TRUE(tracked) << tracked.error().text();
        EXPECT_TRUE(*tracked == want);
        ASSERT_TRUE(from_value && *from_value) << (from_value ? from_value->error().text() : tree.error().text());
        EXPECT_TRUE(**from_value == want);
        return;
    }
    ASSERT_FALSE(plain) << json::to_compact(*plain);
    EXPECT_EQ(plain.error().text(), c.plain);
    ASSERT_FALSE(tracked);
    EXPECT_EQ(tracked.error().text(), c.tracked.empty() ? c.plain : c.tracked);
    if (c.value != "-") {
        ASSERT_TRUE(from_value) << "not a JSON value: " << tree.error().text();
        ASSERT_FALSE(*from_value);
        EXPECT_EQ(from_value->error().text(), c.value.empty() ? without_position(c.plain) : c.value);
    }
}

template <class T>
void check_all(const std::vector<Case<T>>& cases) {
    for (const Case<T>& c : cases) check(c);
}

// Writes `record` in the three forms and reads each back in every flavour.
template <class T>
void round_trip(const T& record) {
    const std::string compact = json::to_compact(record);
    const std::string pretty = json::to_pretty(record);
    SCOPED_TRACE("compact: " + compact);
    for (const std::string& text : {compact, pretty}) {
        auto plain = json::parse<T>(text);
        ASSERT_TRUE(plain) << plain.error().text();
        EXPECT_TRUE(*plain == record);
        auto tracked = json::parse_tracked<T>(text);
        ASSERT_TRUE(tracked) << tracked.error().text();
        EXPECT_TRUE(*tracked == record);
    }
    auto from_value = json::from_value<T>(json::to_value(record));
    ASSERT_TRUE(from_value) << from_value.error().text();
    EXPECT_TRUE(*from_value == record);
    // The compact text written again from what was read is the same text.
    EXPECT_EQ(json::to_compact(*json::parse<T>(compact)), compact);
}

// Reads `json` (plain flavour, which must succeed) and returns the message of `validate`
// ("" when valid).
template <class T, class Validate>
std::string validation_message(std::string_view json, Validate validate) {
    auto record = json::parse<T>(json);
    if (!record) {
        ADD_FAILURE() << "does not read: " << record.error().text();
        return "<unreadable>";
    }
    const auto status = validate(*record);
    return status ? std::string() : status.error().message();
}

}  // namespace record_cases
