#pragma once
// Reading and writing a record in every JSON flavour, for the tables of this module's tests.

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

#include "json/read.h"
#include "json/value.h"
#include "json/write.h"

namespace json_forms {

// The error of each reading flavour for one input ("" when it reads).
struct Errors {
    std::string plain;    // text: "<message> at line L column C"
    std::string tracked;  // path-tracked text: "<path>: <message> at line L column C"
    std::string value;    // parsed into a value first, then read: the message only
};

template <class T>
Errors errors_of(std::string_view text) {
    Errors out;
    if (auto r = json::parse<T>(text); !r) out.plain = r.error().text();
    if (auto r = json::parse_tracked<T>(text); !r) out.tracked = r.error().text();
    if (auto v = json::parse_value(text); !v) {
        out.value = "(no value)";
    } else if (auto r = json::from_value<T>(*v); !r) {
        out.value = r.error().text();
    }
    return out;
}

struct ErrorCase {
    std::string input;
    std::string plain;
    std::string tracked;
    std::string value;
};

template <class T>
void expect_errors(const std::vector<ErrorCase>& cases) {
    for (const auto& c : cases) {
        const auto e = errors_of<T>(c.input);
        EXPECT_EQ(e.plain, c.plain) << c.input;
        EXPECT_EQ(e.tracked, c.tracked) << c.input;
        EXPECT_EQ(e.value, c.value) << c.input;
    }
}

// The input reads as `expected` in every flavour.
template <class T>
void expect_reads(std::string_view input, const T& expected) {
    auto plain = json::parse<T>(input);
    ASSERT_TRUE(plain) << input << ": " << plain.error().text();
    EXPECT_EQ(*plain, expected) << input;
    auto tracked = json::parse_tracked<T>(input);
    ASSERT_TRUE(tracked) << input << ": " << tracked.error().text();
    EXPECT_EQ(*tracked, expected) << input;
    auto parsed = json::parse_value(input);
    ASSERT_TRUE(parsed) << input;
    auto value = json::from_value<T>(*parsed);
    ASSERT_TRUE(value) << input << ": " << value.error().text();
    EXPECT_EQ(*value, expected) << input;
}

// Every written form reads back as the same record in every flavour.
template <class T>
void expect_round_trip(const T& record) {
    const std::string compact = json::to_compact(record);
    const std::string pretty = json::to_pretty(record);
    for (const std::string& text : {compact, pretty}) {
        for (json::Input input : {json::Input::text, json::Input::bytes}) {
            auto plain = json::parse<T>(text, input);
            ASSERT_TRUE(plain) << plain.error().text();
            EXPECT_EQ(*plain, record) << text;
        }
        auto tracked = json::parse_tracked<T>(text);
        ASSERT_TRUE(tracked) << tracked.error().text();
        EXPECT_EQ(*tracked, record) << text;
    }
    auto value = json::from_value<T>(json::to_value(record));
    ASSERT_TRUE(value) << value.error().text();
    EXPECT_EQ(*value, record);
    // The value form, written as text, reads back too.
    auto from_value_text = json::parse<T>(json::to_compact(json::to_value(record)));
    ASSERT_TRUE(from_value_text) << from_value_text.error().text();
    EXPECT_EQ(*from_value_text, record);
}

}  // namespace json_forms
