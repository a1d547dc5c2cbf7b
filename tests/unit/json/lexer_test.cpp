// Syntax errors of the text readers: every message, with its line and column, nesting and UTF-8.

#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include "json/read.h"
#include "json/value.h"
#include "sample_records.h"

namespace {

// Reduces a parse to one comparable string: "OK" for success, whatever the value, or the error's
// message with its position.
std::string parse_text(std::string_view text, json::Input input = json::Input::text) {
    auto value = json::parse_value(text, input);
    return value ? "OK" : value.error().text();
}

struct SyntaxCase {
    // A literal converts to a view that stops at its first zero byte, so an input containing one
    // would need an explicit length.
    std::string_view input;
    // Columns start at 1 for a byte that is wrong: in "[1,@]" the @ is at column 4. At the end of
    // input the column is the number of bytes read on that line, so "[1" gives 2 and an empty text
    // gives 0.
    std::string_view expected;
};

// Texts parsed into a JSON value (any kind accepted), so only syntax can fail.
const SyntaxCase kSyntax[] = {
    {"", "EOF while parsing a value at line 1 column 0"},
    {"  ", "EOF while parsing a value at line 1 column 2"},
    {"[1", "EOF while parsing a list at line 1 column 2"},
    {"[1,", "EOF while parsing a value at line 1 column 3"},
    {"{\"a\":1", "EOF while parsing an object at line 1 column 6"},
    {"{\"a\"", "EOF while parsing an object at line 1 column 4"},
    {"{\"a\":", "EOF while parsing a value at line 1 column 5"},
    {"\"ab", "EOF while parsing a string at line 1 column 3"},
    {"\"a\\", "EOF while parsing a string at line 1 column 3"},
    {"\"\\u12", "EOF while parsing a string at line 1 column 5"},
    {"{\"a\" 1}", "expected `:` at line 1 column 6"},
    {"[1 2]", "expected `,` or `]` at line 1 column 4"},
    {"{\"a\":1 \"b\":2}", "expected `,` or `}` at line 1 column 8"},
    {"nulx", "expected ident at line 1 column 4"},
    {"tru", "EOF while parsing a value at line 1 column 3"},
    {"fals3", "expected ident at line 1 column 5"},
    {"@", "expected value at line 1 column 1"},
    {"[1,@]", "expected value at line 1 column 4"},
    {"\"a\\qb\"", "invalid escape at line 1 column 4"},
    {"\"\\u12g4\"", "invalid escape at line 1 column 6"},
    {"01", "invalid number at line 1 column 2"},
    {"-", "EOF while parsing a value at line 1 column 1"},
    {"-a", "invalid number at line 1 column 2"},
    {"1.", "EOF while parsing a value at line 1 column 2"},
    {"1.x", "invalid number at line 1 column 3"},
    {"1e", "EOF while parsing a value at line 1 column 2"},
    {"1ex", "invalid number at line 1 column 3"},
    {"+1", "expected value at line 1 column 1"},
    {".5", "expected value at line 1 column 1"},
    {"1e400", "number out of range at line 1 column 5"},
    {"-1e400", "number out of range at line 1 column 6"},
    {"1e99999999999", "number out of range at line 1 column 12"},
    {"\"a\tb\"", "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 3"},
    {"{1:2}", "key must be a string at line 1 column 2"},
    {"{\"a\":1,}", "trailing comma at line 1 column 8"},
    {"[1,]", "trailing comma at line 1 column 4"},
    {"[1,\n ]", "trailing comma at line 2 column 2"},
    {"1 2", "trailing characters at line 1 column 3"},
    {"{} {}", "trailing characters at line 1 column 4"},
    {"\"\\uDC00\"", "lone leading surrogate in hex escape at line 1 column 7"},
    {"\"\\uD800\\u0041\"", "lone leading surrogate in hex escape at line 1 column 13"},
    {"\"\\uD800x\"", "unexpected end of hex escape at line 1 column 8"},
    {"\"\\uD800\"", "unexpected end of hex escape at line 1 column 8"},
    {"\"\\uD800\\n\"", "unexpected end of hex escape at line 1 column 9"},
    {"\"\\uD800", "EOF while parsing a string at line 1 column 7"},
    // Lines count line feeds only; columns count bytes from the line's start.
    {"{\n  \"a\": [1,\n    2 3]\n}", "expected `,` or `]` at line 3 column 7"},
    {"[\r\n1,\r\n@]", "expected value at line 3 column 1"},
    {"[\"é\x01\"]", "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 5"},
};

TEST(Syntax, EveryMessageWithItsPosition) {
    for (const SyntaxCase& c : kSyntax) {
        SCOPED_TRACE(std::string(c.input));
        EXPECT_EQ(parse_text(c.input), c.expected);
        // Both flavours must agree here, because the strings in the table are valid UTF-8. Even
        // the case with é fails on its control character, at column 5, since é takes two bytes.
        EXPECT_EQ(parse_text(c.input, json::Input::bytes), c.expected);
    }
}

// The two messages that only a map with integer keys can give.
TEST(Syntax, NumericKeyMessages) {
    // The digit 4 starts a valid key, but the space after it, at column 32, stands where the
    // closing quote must be.
    auto missing_quote = json::parse<sample::Doc>(R"({"items":[{"id":"a","pages":{"4 ":"x"}}]})");
    ASSERT_FALSE(missing_quote);
    EXPECT_EQ(missing_quote.error().text(), "expected `\"` at line 1 column 32");
    // Without a leading digit the key is refused as a whole, and the position is its opening quote
    // at column 30, not the x after it.
    auto not_a_number = json::parse<sample::Doc>(R"({"items":[{"id":"a","pages":{"x":"x"}}]})");
    ASSERT_FALSE(not_a_number);
    EXPECT_EQ(not_a_number.error().text(), "invalid value: expected key to be a number in quotes at line 1 column 30");
}

TEST(Syntax, ValuesAreDecoded) {
    auto value = json::parse_value(R"(["\/\b\f\n\r\t\"\\", "\u00e9\ud83d\ude00", -0, -9223372036854775808,
                                      18446744073709551615, 18446744073709551616, 1e-400, 2.5])");
    ASSERT_TRUE(value) << value.error().text();
    const auto& array = value->as_array();
    EXPECT_EQ(array[0].as_string(), "/\b\f\n\r\t\"\\");
    // The pair d83d de00 joins into one code point, 0x10000 + (0x3d << 10) + 0x200 = 0x1f600,
    // written as four UTF-8 bytes, not as two three-byte surrogates.
    EXPECT_EQ(array[1].as_string(), "\xC3\xA9\xF0\x9F\x98\x80");
    // Negative zero has no integer form, so it must be kept as a double or its sign would be lost.
    EXPECT_TRUE(array[2].is_double());
    EXPECT_TRUE(std::signbit(array[2].as_double()));
    EXPECT_EQ(array[3].as_int64(), INT64_MIN);
    EXPECT_EQ(array[4].as_uint64(), UINT64_MAX);
    // One more than the largest uint64 is no error: the number falls back to a double, here
    // exactly 2^64.
    EXPECT_DOUBLE_EQ(array[5].as_double(), 18446744073709551616.0);
    // A number too small for a double becomes zero, whereas 1e400 in the table above is refused as
    // out of range.
    EXPECT_EQ(array[6].as_double(), 0.0);
    EXPECT_EQ(array[7].as_double(), 2.5);
}

// A repeated key of a parsed value keeps its last value.
TEST(Syntax, ParsedValueKeepsTheLastRepeatedKey) {
    auto value = json::parse_value(R"({"a":1,"b":2,"a":3})");
    ASSERT_TRUE(value);
    // Two entries from three members: the second "a" replaces the first instead of adding to it.
    EXPECT_EQ(value->as_object().size(), 2u);
    EXPECT_EQ(value->as_object().at("a").as_uint64(), 3u);
}

// Builds arrays or similar pairs inside one another. The opening brackets come first, so bracket
// number n is at column n, which gives the expected error columns directly.
std::string nested(std::size_t levels, char open, char close) {
    std::string text(levels, open);
    for (std::size_t i = 0; i < levels; ++i) text += close;
    return text;
}

// Needs at least one level, because levels - 1 would wrap around for 0. The innermost object is
// empty; each outer one adds the five bytes {"a": before it.
std::string nested_objects(std::size_t levels) {
    std::string text;
    for (std::size_t i = 1; i < levels; ++i) text += "{\"a\":";
    text += "{}";
    text.append(levels - 1, '}');
    return text;
}

TEST(Depth, OneHundredTwentySevenLevelsAreRead) {
    EXPECT_EQ(parse_text(nested(127, '[', ']')), "OK");
    EXPECT_EQ(parse_text(nested(128, '[', ']')), "recursion limit exceeded at line 1 column 128");
    EXPECT_EQ(parse_text(nested_objects(127)), "OK");
    // The 128th opening brace comes after 127 prefixes of five bytes: 127 * 5 + 1 = 636.
    EXPECT_EQ(parse_text(nested_objects(128)), "recursion limit exceeded at line 1 column 636");
}

// Records and lists count like any array or object; the path names where the limit was hit.
TEST(Depth, RecordsAndListsCountEveryLevel) {
    // A list read straight into records has the same limit as a plain value: 127 levels pass and
    // the 128th is refused.
    EXPECT_TRUE(json::parse<sample::Node>(nested(127, '[', ']')));
    EXPECT_TRUE(json::parse<sample::Node>(nested(126, '[', ']')));
    auto too_deep = json::parse_tracked<sample::Node>(nested(128, '[', ']'));
    ASSERT_FALSE(too_deep);
    EXPECT_EQ(too_deep.error().message, "recursion limit exceeded");
    EXPECT_EQ(too_deep.error().position, (json::Position{1, 128}));
    std::string path;
    // The refused bracket is the first element of 127 lists around it, so the path holds one index
    // for each of them.
    for (int i = 0; i < 127; ++i) path += "[0]";
    EXPECT_EQ(too_deep.error().path_text(), path);
}

// The object form of an enumeration is a level of its own.
TEST(Depth, EnumerationObjectIsALevel) {
    std::string open;
    // Each round adds two levels, an object and its list, in 13 bytes.
    for (int i = 0; i < 63; ++i) open += "{\"children\":[";  // 126 levels
    std::string close;
    for (int i = 0; i < 63; ++i) close += "]}";
    // The record itself is level 127, the last one allowed; the plain string form of the mode adds
    // no level.
    EXPECT_TRUE(json::parse<sample::Node>(open + R"({"mode":"on"})" + close));
    auto refused = json::parse<sample::Node>(open + R"({"mode":{"on":null}})" + close);
    ASSERT_FALSE(refused);
    // The 63 rounds take 63 * 13 = 819 bytes and {"mode": another 8, so the brace that opens level
    // 128 is at column 828.
    EXPECT_EQ(refused.error().text(), "recursion limit exceeded at line 1 column 828");
}

struct Utf8Case {
    std::string_view input;  // bytes
    std::string_view bytes;  // result of the byte flavour
};

// In byte input every decoded string is checked after its closing quote; text input is trusted.
const Utf8Case kUtf8[] = {
    {"[\"\xFF\"]", "invalid unicode code point at line 1 column 4"},
    {"[\"ab\xC3\"]", "invalid unicode code point at line 1 column 6"},
    {"[\"\xC0\x80\"]", "invalid unicode code point at line 1 column 5"},
    {"[\"\xED\xA0\x80\"]", "invalid unicode code point at line 1 column 6"},
    {"[\"\xF4\x90\x80\x80\"]", "invalid unicode code point at line 1 column 7"},
    {"[\"\\n\xE2\x82\"]", "invalid unicode code point at line 1 column 7"},
    {"{\"\xFF\":1}", "invalid unicode code point at line 1 column 4"},
    {"[\"\xE2\x82\xAC \xF0\x9F\x98\x80 \xC3\xA9\"]", "OK"},
    {"[\xFF]", "expected value at line 1 column 2"},
};

TEST(Utf8, ByteInputChecksEveryString) {
    for (const Utf8Case& c : kUtf8) {
        // Prints the bytes in escaped form, since the raw input is not valid UTF-8 and would
        // garble the test output.
        SCOPED_TRACE(testing::PrintToString(std::string(c.input)));
        EXPECT_EQ(parse_text(c.input, json::Input::bytes), c.bytes);
        // Text input skips the check, so the same malformed strings are accepted there; whoever
        // passes text must make sure that it is valid UTF-8. The filter leaves out the valid case
        // and the stray byte outside a string, which is a syntax error and not an encoding one.
        if (c.bytes.starts_with("invalid unicode")) {
            EXPECT_EQ(parse_text(c.input, json::Input::text), "OK");
        }
    }
}

TEST(Utf8, RecordsReadFromBytesCheckKeysAndValues) {
    // The bad byte is at column 15, but the string is checked once it is complete, so the error is
    // at its closing quote, column 16.
    auto value = json::parse<sample::Pair>("{\"a\":\"x\",\"b\":\"\xFF\"}", json::Input::bytes);
    ASSERT_FALSE(value);
    EXPECT_EQ(value.error().text(), "invalid unicode code point at line 1 column 16");
    // The key is checked before it is matched with the record's fields, so the message is about
    // its encoding and not about an unknown name.
    auto key = json::parse_tracked<sample::Pair>("{\"\xFF\":\"x\"}", json::Input::bytes);
    ASSERT_FALSE(key);
    EXPECT_EQ(key.error().text(), "invalid unicode code point at line 1 column 4");
}

}  // namespace
