// The three output forms: escaping, separators and layout, member order, left-out members.

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>

#include "json/value.h"
#include "json/write.h"
#include "sample_records.h"

namespace {

// The appended text includes the surrounding quotes, so the expected strings below do too.
std::string escaped(std::string_view text) {
    std::string out;
    json::append_string(out, text);
    return out;
}

TEST(Escaping, OnlyQuoteBackslashAndControlCharacters) {
    EXPECT_EQ(escaped("q\"b\\n\nt\tc\x01/ \xC3\xA9"), R"("q\"b\\n\nt\tc\u0001/ é")");
    // The length is given because the literal starts with a NUL, which would otherwise end the
    // string at once. DEL is expected as a raw byte, so it sits in an ordinary literal next to the
    // raw one.
    EXPECT_EQ(escaped(std::string("\0\x07\x08\x0B\x0C\x0D\x1F\x7F", 8)), R"("\u0000\u0007\b\u000b\f\r\u001f)"
                                                                         "\x7F\"");
    EXPECT_EQ(escaped(""), R"("")");
    EXPECT_EQ(escaped("plain text"), R"("plain text")");
}

// The bytes EF BF BD are the UTF-8 form of U+FFFD. Output stays valid UTF-8 whatever the input
// holds, and good characters around a bad byte are kept.
TEST(Escaping, MalformedUtf8BecomesReplacementCharacters) {
    EXPECT_EQ(escaped("a\xFFz"), "\"a\xEF\xBF\xBDz\"");
    EXPECT_EQ(escaped("\xC3"), "\"\xEF\xBF\xBD\"") << "a sequence cut short at the end";
    EXPECT_EQ(escaped("\xED\xA0\x80"), "\"\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\"") << "a surrogate, byte by byte";
    EXPECT_EQ(escaped("\xF0\x9F\x98\x80"), "\"\xF0\x9F\x98\x80\"");
}

TEST(Escaping, KeysAreEscapedLikeValues) {
    std::map<std::string, std::string> map{{"a\"b", "\n"}};
    EXPECT_EQ(json::to_compact(map), R"({"a\"b":"\n"})");
}

// Sets only the id, so the expected texts below spell out the defaults; a changed initialiser in
// Item has to be changed there too.
sample::Item small_item() {
    sample::Item item;
    item.id = "a";
    return item;
}

TEST(Compact, NoBlanksAndEveryMemberInDeclarationOrder) {
    EXPECT_EQ(json::to_compact(small_item()),
              R"({"id":"a","small":1,"weight":1,"limit":0,"big":0,"size":4,"offset":0,"enabled":true,)"
              R"("timeout":10,"labels":{},"pages":{},"color":"red","inner":{"port":80,"tls":false},)"
              R"("inners":[],"name":"","listen":null})");
    // Empty optionals without an omit option are written as null.
    EXPECT_EQ(json::to_compact(sample::Doc{}), R"({"items":[],"pair":null,"later":null,"mode":"on","range":null})");
    EXPECT_EQ(json::to_compact(std::vector<std::string>{}), "[]");
}

TEST(Compact, LeftOutMembersAndAliases) {
    sample::Item item = small_item();
    item.note = "n";
    item.tags = {"t"};
    item.name = "nm";
    item.timeout.reset();
    const std::string text = json::to_compact(item);
    // The search text spans three neighbours, so it checks their order as well as their values.
    EXPECT_NE(text.find(R"("note":"n","timeout":null,"tags":["t"])"), std::string::npos) << text;
    EXPECT_NE(text.find(R"("name":"nm")"), std::string::npos);
    // The alias is for reading only and must not appear in output.
    EXPECT_EQ(text.find("title"), std::string::npos);
}

TEST(Compact, NumbersAndMapKeys) {
    sample::Item item = small_item();
    item.big = std::numeric_limits<std::uint64_t>::max();
    item.offset = std::numeric_limits<std::int64_t>::min();
    // Given out of order on purpose. Sorting by number yields 9, 10, 404, whereas sorting the keys
    // as text would yield 10, 404, 9.
    item.pages = {{10, "ten"}, {9, "nine"}, {404, "x"}};
    const std::string text = json::to_compact(item);
    EXPECT_NE(text.find(R"("big":18446744073709551615)"), std::string::npos);
    EXPECT_NE(text.find(R"("offset":-9223372036854775808)"), std::string::npos);
    EXPECT_NE(text.find(R"("pages":{"9":"nine","10":"ten","404":"x"})"), std::string::npos) << text;
}

// Whole numbers keep a fraction, so 1.0 does not turn into the integer 1. JSON has no NaN or
// infinity, so both become null.
TEST(Compact, FloatingPointIsShortestAndNeverNanOrInfinite) {
    const std::vector<double> values{
        1.0, 0.5, -2.25, 1e100, 1e-7, std::nan(""), std::numeric_limits<double>::infinity()};
    EXPECT_EQ(json::to_compact(values), "[1.0,0.5,-2.25,1e100,1e-7,null,null]");
}

TEST(Pretty, TwoSpacesPerLevelAndEmptyContainersOnOneLine) {
    sample::Doc doc;
    sample::Item item = small_item();
    // Inserted as b then a; std::map sorts them, which is why a comes first in the expected text.
    item.labels = {{"b", "2"}, {"a", "1"}};
    item.inners = {sample::Inner{}};
    doc.items = {item};
    doc.pair = sample::Pair{"x", "y"};
    EXPECT_EQ(json::to_pretty(doc), R"({
  "items": [
    {
      "id": "a",
      "small": 1,
      "weight": 1,
      "limit": 0,
      "big": 0,
      "size": 4,
      "offset": 0,
      "enabled": true,
      "timeout": 10,
      "labels": {
        "a": "1",
        "b": "2"
      },
      "pages": {},
      "color": "red",
      "inner": {
        "port": 80,
        "tls": false
      },
      "inners": [
        {
          "port": 80,
          "tls": false
        }
      ],
      "name": "",
      "listen": null
    }
  ],
  "pair": {
    "a": "x",
    "b": "y"
  },
  "later": null,
  "mode": "on",
  "range": null
})");
    // Being required matters only when reading: empty strings are still written.
    EXPECT_EQ(json::to_pretty(sample::Pair{}), "{\n  \"a\": \"\",\n  \"b\": \"\"\n}");
    EXPECT_EQ(json::to_pretty(std::vector<int>{}), "[]");
    EXPECT_EQ(json::to_pretty(std::vector<int>{1, 2}), "[\n  1,\n  2\n]");
}

// Pretty text differs from compact text only by blanks outside strings.
TEST(Pretty, SameTokensAsCompact) {
    sample::Item item = small_item();
    // Holds blanks, a colon, brackets and a comma, which the loop must keep because they are
    // inside a string.
    item.name = "a b: [1, 2]";
    std::string pretty = json::to_pretty(item);
    std::string squeezed;
    bool in_string = false;
    for (std::size_t i = 0; i < pretty.size(); ++i) {
        const char c = pretty[i];
        // A quote after a backslash belongs to the string and does not end it. Looking back one
        // character is enough as long as no string here ends in a backslash. The test for zero
        // keeps the index from wrapping around.
        if (c == '"' && (i == 0 || pretty[i - 1] != '\\')) in_string = !in_string;
        if (!in_string && (c == ' ' || c == '\n')) continue;
        squeezed += c;
    }
    EXPECT_EQ(squeezed, json::to_compact(item));
}

TEST(Value, ObjectsAreOrderedByKeyAtEveryDepth) {
    sample::Doc doc;
    doc.items = {small_item()};
    // Keys compare by byte, so the capital B sorts before a and z.
    doc.items[0].labels = {{"z", "1"}, {"B", "2"}, {"a", "3"}};
    doc.items[0].offset = -5;
    const boost::json::value value = json::to_value(doc);
    EXPECT_EQ(json::to_compact(value),
              R"({"items":[{"big":0,"color":"red","enabled":true,"id":"a","inner":{"port":80,"tls":false},)"
              R"("inners":[],"labels":{"B":"2","a":"3","z":"1"},"limit":0,"listen":null,"name":"","offset":-5,)"
              R"("pages":{},"size":4,"small":1,"timeout":10,"weight":1}],"later":null,"mode":"on","pair":null,)"
              R"("range":null})");
    // The tree itself holds the members in that order.
    std::vector<std::string> keys;
    // Walks the tree directly, because the writer sorts members itself and its text would not
    // prove the tree's own order.
    for (const auto& member : value.as_object()) keys.emplace_back(member.key());
    EXPECT_EQ(keys, (std::vector<std::string>{"items", "later", "mode", "pair", "range"}));
    // The tree keeps signedness: an unsigned member stays unsigned even for a small value such as
    // 1.
    EXPECT_TRUE(value.at("items").at(0).at("weight").is_uint64());
    EXPECT_TRUE(value.at("items").at(0).at("offset").is_int64());
}

// A value built elsewhere is written with its members in key order too.
TEST(Value, TextOfAnyValueListsMembersInKeyOrder) {
    // Boost keeps insertion order, b before a, so the sorted output must come from the writer.
    boost::json::object object;
    object["b"] = 1;
    object["a"] = boost::json::array{nullptr, true, "s\n", 2.5, -1};
    EXPECT_EQ(json::to_compact(boost::json::value(object)), R"({"a":[null,true,"s\n",2.5,-1],"b":1})");
    EXPECT_EQ(json::to_pretty(boost::json::value(object)),
              "{\n  \"a\": [\n    null,\n    true,\n    \"s\\n\",\n    2.5,\n    -1\n  ],\n  \"b\": 1\n}");
}

}  // namespace
