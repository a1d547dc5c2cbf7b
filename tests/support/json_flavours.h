#pragma once
// Table helpers for the JSON forms of records. One text is read in every flavour (plain text,
// plain bytes, path-tracked text, parsed value) and compared with the expected record or with
// each flavour's error, in one of two styles:
//   - `check_all`: tables of `Case`, each flavour's exact error text;
//   - `expect_refused`: one message for every flavour, with the path of the tracked flavour.
// `expect_reads` states that every flavour reads a record; `expect_round_trip` writes a record
// in every form and reads each back.

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/json/serialize.hpp>
#include <gtest/gtest.h>

#include "json/read.h"
#include "json/value.h"
#include "json/write.h"

namespace json_flavours {

// What the value flavour may be expected to make of a text, besides an error message.
inline constexpr char kReads[] = "(reads)";       // it reads the text (whatever record)
inline constexpr char kNoValue[] = "(no value)";  // the text is no JSON value
inline constexpr char kUnchecked[] = "-";         // not checked

// What one flavour made of a text: the record, or the error.
template <class T>
struct Outcome {
    std::optional<T> record;
    json::ReadError error;

    // kReads, or the error as an administrator sees it.
    std::string text() const { return record ? kReads : error.text(); }
};

template <class T>
struct Reads {
    Outcome<T> plain;    // "<message> at line L column C"
    Outcome<T> bytes;    // the plain flavour on byte input (strings checked as UTF-8)
    Outcome<T> tracked;  // "<path>: <message> at line L column C"
    Outcome<T> value;    // parsed into a value first: "<message>"; kNoValue when the text is no JSON value
};

template <class T>
Outcome<T> outcome_of(json::ReadResult<T> result) {
    if (result) return {std::move(*result), {}};
    return {std::nullopt, std::move(result.error())};
}

template <class T>
Reads<T> read_all(std::string_view text) {
    Reads<T> out{outcome_of(json::parse<T>(text)),
                 outcome_of(json::parse<T>(text, json::Input::bytes)),
                 outcome_of(json::parse_tracked<T>(text)),
                 {}};
    if (auto tree = json::parse_value(text)) {
        out.value = outcome_of(json::from_value<T>(*tree));
    } else {
        out.value.error.message = kNoValue;
    }
    return out;
}

// Every flavour reads `text` as `want`.
template <class T>
void expect_reads(std::string_view text, const T& want) {
    SCOPED_TRACE("input: " + std::string(text));
    const Reads<T> read = read_all<T>(text);
    const std::pair<const char*, const Outcome<T>*> flavours[] = {
        {"plain", &read.plain}, {"bytes", &read.bytes}, {"tracked", &read.tracked}, {"value", &read.value}};
    for (const auto& [name, outcome] : flavours) {
        ASSERT_TRUE(outcome->record) << name << ": " << outcome->error.text();
        EXPECT_TRUE(*outcome->record == want) << name << " read " << json::to_compact(*outcome->record);
    }
}

// One row of a table in the exact-text style.
template <class T>
struct Case {
    std::string json;
    // The record every flavour reads (when `plain` is empty).
    T want{};
    // The plain flavour's error: message and position. Empty: every flavour reads `want`.
    std::string plain{};
    // The path-tracked flavour's error: path, message and position. Empty: the same as `plain`.
    std::string tracked{};
    // The value flavour's error: the message alone, or kReads, kNoValue, kUnchecked. Empty:
    // `plain` without its position.
    std::string value{};
};

// Case builders: `using R = json_flavours::For<T>;` then R::ok(...) and R::bad(...).
template <class T>
struct For {
    // A case read as T{} changed by `edit`.
    static Case<T> ok(std::string json, void (*edit)(T&) = nullptr) {
        Case<T> c{std::move(json)};
        if (edit) edit(c.want);
        return c;
    }
    static Case<T> bad(std::string json, std::string plain, std::string tracked = "", std::string value = "") {
        return Case<T>{std::move(json), T{}, std::move(plain), std::move(tracked), std::move(value)};
    }
};

inline std::string without_position(const std::string& text) {
    const auto at = text.rfind(" at line ");
    return at == std::string::npos ? text : text.substr(0, at);
}

template <class T>
void check(const Case<T>& c) {
    if (c.plain.empty()) return expect_reads(c.json, c.want);
    SCOPED_TRACE("input: " + c.json);
    const Reads<T> read = read_all<T>(c.json);
    EXPECT_EQ(read.plain.text(), c.plain);
    EXPECT_EQ(read.bytes.text(), c.plain);
    EXPECT_EQ(read.tracked.text(), c.tracked.empty() ? c.plain : c.tracked);
    const std::string value = c.value.empty() ? without_position(c.plain) : c.value;
    if (value != kUnchecked) {
        EXPECT_EQ(read.value.text(), value);
    }
}

template <class T>
void check_all(const std::vector<Case<T>>& cases) {
    for (const Case<T>& c : cases) check(c);
}

// A text every flavour refuses with one message, in the one-message style.
struct Refusal {
    std::string message;
    // "line L column C" of the text flavours; empty: only that they have a position.
    std::string position{};
    // The path-tracked flavour's path ("" at the root).
    std::string path{};
    // The value flavour's message where it differs (it meets object members in key order and
    // keeps the last of repeated keys), or kReads. Empty: `message`.
    std::string value{};
};

template <class T>
void expect_refused(std::string_view text, const Refusal& refusal) {
    SCOPED_TRACE("input: " + std::string(text));
    const Reads<T> read = read_all<T>(text);
    for (const Outcome<T>* outcome : {&read.plain, &read.bytes, &read.tracked}) {
        ASSERT_FALSE(outcome->record);
        EXPECT_EQ(outcome->error.message, refusal.message);
        EXPECT_TRUE(outcome->error.position);
    }
    EXPECT_FALSE(read.plain.error.path);
    EXPECT_EQ(read.tracked.error.path_text(), refusal.path) << read.tracked.error.text();
    if (!refusal.position.empty()) {
        EXPECT_EQ(read.plain.error.text(), refusal.message + " at " + refusal.position);
        EXPECT_EQ(read.bytes.error.text(), refusal.message + " at " + refusal.position);
    }
    const std::string& value = refusal.value.empty() ? refusal.message : refusal.value;
    if (value == kReads) {
        EXPECT_TRUE(read.value.record) << read.value.error.text();
        return;
    }
    ASSERT_FALSE(read.value.record);
    EXPECT_EQ(read.value.error.message, value);
    EXPECT_FALSE(read.value.error.position);
}

template <class T>
void expect_refused(std::string_view text, std::string message, std::string path = {}, std::string value = {}) {
    expect_refused<T>(text, Refusal{std::move(message), {}, std::move(path), std::move(value)});
}

// Writes `record` compact, pretty and as a value; every written text (the value printed both
// ways) reads back as `record` in every flavour, the value reads back as `record`, and what was
// read writes the same text and the same value again.
template <class T>
void expect_round_trip(const T& record) {
    const std::string compact = json::to_compact(record);
    const boost::json::value tree = json::to_value(record);
    SCOPED_TRACE("compact: " + compact);
    for (const std::string& text :
         {compact, json::to_pretty(record), json::to_compact(tree), boost::json::serialize(tree)}) {
        expect_reads(text, record);
    }
    auto from_tree = json::from_value<T>(tree);
    ASSERT_TRUE(from_tree) << from_tree.error().text();
    EXPECT_TRUE(*from_tree == record);
    EXPECT_EQ(json::to_compact(*from_tree), compact);
    EXPECT_EQ(json::to_value(*from_tree), tree);
    auto from_compact = json::parse<T>(compact);
    ASSERT_TRUE(from_compact);
    EXPECT_EQ(json::to_compact(*from_compact), compact);
    auto parsed = json::parse_value(compact);
    ASSERT_TRUE(parsed);
    EXPECT_EQ(*parsed, tree);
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

}  // namespace json_flavours
