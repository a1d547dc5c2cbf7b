// Reading rules beyond the error table: defaults, absent/null/set, hooks, skipped keys, values.

#include <gtest/gtest.h>

#include <string>

#include "base/error.h"
#include "json/read.h"
#include "json/value.h"
#include "json/write.h"
#include "sample_records.h"

namespace {

// The members of Doc may all be absent, so an empty array is accepted as readily as an empty
// object. Item differs: its `id` is required, and `[]` is refused there.
TEST(Defaults, EmptyObjectAndEmptyArrayGiveTheDefaultRecord) {
    EXPECT_EQ(json::parse<sample::Doc>("{}").value(), sample::Doc{});
    EXPECT_EQ(json::parse<sample::Doc>(" [ ] ").value(), sample::Doc{});
    EXPECT_EQ(json::from_value<sample::Doc>(boost::json::object{}).value(), sample::Doc{});
    EXPECT_EQ(json::from_value<sample::Doc>(boost::json::array{}).value(), sample::Doc{});
}

// A nested object that is given in part starts from the defaults of its own type, so
// `{"tls":true}` changes one member of `inner` and leaves the other at its default.
TEST(Defaults, AbsentMembersTakeTheirOwnRecordsDefaults) {
    auto doc = json::parse<sample::Doc>(R"({"items":[{"id":"a","inner":{"tls":true}}]})");
    ASSERT_TRUE(doc);
    sample::Item expected;
    expected.id = "a";
    expected.inner.tls = true;
    EXPECT_EQ(doc->items.at(0), expected);
}

// A value read replaces the member's default entirely.
TEST(Defaults, ListsAndMapsAreReplacedNotMerged) {
    // The list starts filled on purpose: a reader that appended would leave three elements.
    std::vector<std::string> list{"x", "y"};
    json::ReadError error;
    ASSERT_TRUE(json::read_text(R"(["z"])", list, error));
    EXPECT_EQ(list, std::vector<std::string>{"z"});
}

// An optional member with a default: absent keeps it, null clears it, a value sets it.
TEST(Optionals, AbsentNullAndSetDiffer) {
    // Wraps one item, in object or array form, into a document and returns the `timeout` it was
    // read with.
    auto read = [](std::string_view item) {
        auto doc = json::parse<sample::Doc>(std::string(R"({"items":[)") + std::string(item) + "]}");
        EXPECT_TRUE(doc) << doc.error().text();
        return doc->items.at(0).timeout;
    };
    EXPECT_EQ(read(R"({"id":"a"})"), std::optional<std::uint64_t>(10));
    EXPECT_EQ(read(R"({"id":"a","timeout":null})"), std::nullopt);
    EXPECT_EQ(read(R"({"id":"a","timeout":7})"), std::optional<std::uint64_t>(7));
    // The array form fills members by position, and `timeout` is the tenth. A null there clears
    // it, while the one-element array below stops before it and keeps the default 10.
    EXPECT_EQ(read(R"(["a",1,1,0,0,4,0,true,null,null])"), std::nullopt);
    EXPECT_EQ(read(R"(["a"])"), std::optional<std::uint64_t>(10));
}

// A null optional still counts as given: a second occurrence is a duplicate.
TEST(Optionals, NullCountsAsPresentForDuplicates) {
    auto doc = json::parse<sample::Doc>(R"({"items":[{"id":"a","note":null,"note":"x"}]})");
    ASSERT_FALSE(doc);
    EXPECT_EQ(doc.error().text(), "duplicate field `note` at line 1 column 38");
}

// The hook fills `extra` from `tls` when the key is absent. It needs the other members read first,
// so both key orders must give the same result. An explicit null counts as given and stays null,
// and an array that ends before the third element counts as absent.
TEST(WhenAbsent, RunsOnlyWhenTheKeyIsMissing) {
    const sample::Inner tls_default{443, true};
    EXPECT_EQ(json::parse<sample::Binding>(R"({"address":"a","tls":true})")->extra, tls_default);
    EXPECT_EQ(json::parse<sample::Binding>(R"({"tls":true,"address":"a"})")->extra, tls_default);
    EXPECT_EQ(json::parse<sample::Binding>(R"(["a",true])")->extra, tls_default);
    EXPECT_EQ(json::parse<sample::Binding>(R"({"address":"a","tls":true,"extra":null})")->extra, std::nullopt);
    EXPECT_EQ(json::parse<sample::Binding>(R"({"address":"a"})")->extra, std::nullopt);
    EXPECT_EQ(json::parse<sample::Binding>(R"({"address":"a","extra":{}})")->extra, sample::Inner{});
    auto value = json::parse_value(R"({"address":"a","tls":true})");
    EXPECT_EQ(json::from_value<sample::Binding>(*value)->extra, tls_default);
}

// Messages use the name given in the record's schema, `Wire`, and not the C++ type name.
TEST(WhenAbsent, RecordNameIsTheDeclaredOne) {
    auto refused = json::parse<sample::Binding>("[]");
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().text(), "invalid length 0, expected struct Wire with 3 elements at line 1 column 2");
    auto typed = json::parse<sample::Binding>("1");
    EXPECT_EQ(typed.error().message, "invalid type: integer `1`, expected struct Wire");
}

// An after-read refusal of the outermost record has nothing to take a position from.
TEST(AfterRead, OutermostRefusalHasNoPosition) {
    // The read is tracked, yet the text has neither path nor position, because the record is the
    // document itself. The same refusal inside a Doc carries both.
    auto refused = json::parse_tracked<sample::Range>(R"({"min":5,"max":1})");
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().text(), "min must not exceed max");
    EXPECT_TRUE(json::parse<sample::Range>(R"({"min":1,"max":1})"));
}

TEST(SkipUnknown, UnknownMembersAreSkippedWhateverTheyHold) {
    const std::string deep = std::string(200, '[') + std::string(200, ']');
    auto envelope = json::parse<sample::Envelope>(R"({"revision":3,"served_at":{"a":[1,"\uDC00",)" + deep +
                                                  R"(]},"pair":["x","y"]})");
    ASSERT_TRUE(envelope) << envelope.error().text();
    EXPECT_EQ(envelope->revision, 3u);
    EXPECT_EQ(envelope->pair, (sample::Pair{"x", "y"}));
    // Strings of skipped members are held to the syntax only.
    EXPECT_TRUE(
        json::parse<sample::Envelope>("{\"x\":\"\xFF\",\"revision\":1,\"pair\":[\"a\",\"b\"]}", json::Input::bytes));
}

// Skipped values go by their own syntax messages: `[1,]` says `expected value` at the closing
// bracket, where a list that is read says `trailing comma`. The path stops at the skipped key `x`,
// without an element index.
TEST(SkipUnknown, SkippedValuesMustStillBeJson) {
    auto comma = json::parse_tracked<sample::Envelope>(R"({"x":[1,],"revision":1})");
    ASSERT_FALSE(comma);
    EXPECT_EQ(comma.error().text(), "x: expected value at line 1 column 9");
    auto key = json::parse<sample::Envelope>(R"({"x":{"a":1,}})");
    EXPECT_EQ(key.error().text(), "key must be a string at line 1 column 13");
}

// Skipping applies to unknown keys alone. When both required fields are missing, the one declared
// first, `revision`, is reported.
TEST(SkipUnknown, KnownKeysKeepTheirRules) {
    EXPECT_EQ(json::parse<sample::Envelope>(R"({"revision":1,"revision":1})").error().message,
              "duplicate field `revision`");
    EXPECT_EQ(json::parse<sample::Envelope>(R"({"x":1})").error().message, "missing field `revision`");
    EXPECT_EQ(json::parse<sample::Envelope>(R"({"revision":1})").error().message, "missing field `pair`");
    EXPECT_EQ(json::parse<sample::Envelope>(R"([1])").error().message,
              "invalid length 1, expected struct Envelope with 2 elements");
    EXPECT_EQ(json::parse<sample::Envelope>(R"({"revision":-1})").error().message,
              "invalid value: integer `-1`, expected u64");
}

// Values meet members in ascending byte order of the key, whatever the order they hold.
TEST(ValueFlavour, MembersAreMetInKeyOrder) {
    boost::json::object item;
    item["zz"] = 1;
    item["weight"] = "x";
    item["id"] = "a";
    boost::json::object doc;
    doc["items"] = boost::json::array{item};
    // `zz` was inserted first, but `weight` sorts before it, so the wrong type is reported and not
    // the unknown field.
    EXPECT_EQ(json::from_value<sample::Doc>(doc).error().text(), "invalid type: string \"x\", expected u16");

    boost::json::object aliased;
    aliased["title"] = "t";
    aliased["name"] = 5;
    aliased["id"] = "a";
    doc["items"] = boost::json::array{aliased};
    // `name` sorts before `title`, so its wrong type is met before the second spelling could be
    // called a duplicate.
    EXPECT_EQ(json::from_value<sample::Doc>(doc).error().text(), "invalid type: integer `5`, expected a string");
}

// A tree can hold 300 as a signed number, and it must still fit an unsigned member. Range is
// checked on the value, not on how it is stored.
TEST(ValueFlavour, NonNegativeSignedNumbersAreUnsigned) {
    boost::json::object item;
    item["id"] = "a";
    item["weight"] = std::int64_t{300};
    item["offset"] = std::int64_t{-3};
    item["big"] = std::uint64_t{UINT64_MAX};
    boost::json::object doc;
    doc["items"] = boost::json::array{item};
    auto read = json::from_value<sample::Doc>(doc);
    ASSERT_TRUE(read) << read.error().text();
    EXPECT_EQ(read->items[0].weight, 300);
    EXPECT_EQ(read->items[0].offset, -3);
    EXPECT_EQ(read->items[0].big, UINT64_MAX);
    item["weight"] = std::int64_t{-300};
    // The array holds a copy of `item`, so the changed item has to be put into the document again.
    doc["items"] = boost::json::array{item};
    EXPECT_EQ(json::from_value<sample::Doc>(doc).error().text(), "invalid value: integer `-300`, expected u16");
}

// The whole key must be one integer without spaces. 65535 is the largest u16, so 65536 is a number
// out of range, whereas `4.0` is refused as floating point even though it is integral.
TEST(ValueFlavour, NumericKeysAreTheTextOfAnInteger) {
    const std::pair<std::string_view, std::string_view> cases[] = {
        {"404", "OK"},
        {"0", "OK"},
        {"65535", "OK"},
        {"65536", "invalid value: integer `65536`, expected u16"},
        {"-1", "invalid value: integer `-1`, expected u16"},
        {" 404", "invalid value: expected key to be a number in quotes"},
        {"404 ", "invalid value: expected key to be a number in quotes"},
        {"", "invalid value: expected key to be a number in quotes"},
        {"0404", "invalid number"},
        {"4e2", "invalid type: floating point `400.0`, expected u16"},
        {"4.0", "invalid type: floating point `4.0`, expected u16"},
    };
    for (const auto& [key, expected] : cases) {
        SCOPED_TRACE(std::string(key));
        boost::json::object pages;
        pages[key] = "page";
        boost::json::object item;
        item["id"] = "a";
        item["pages"] = pages;
        boost::json::object doc;
        doc["items"] = boost::json::array{item};
        auto read = json::from_value<sample::Doc>(doc);
        EXPECT_EQ(read ? "OK" : read.error().text(), expected);
    }
}

// A JSON value as a member: read from text with the same syntax rules and path.
struct SectionUpdate {
    std::string name;
    boost::json::value value;
};

}  // namespace

// A specialisation must stand in a namespace that encloses `json`, so the unnamed namespace is
// closed before it and reopened after. It also has to come before the first read of SectionUpdate.
template <>
inline constexpr auto json::schema<SectionUpdate> =
    json::record<SectionUpdate>("SectionUpdate", json::field<&SectionUpdate::name>("name"),
                                json::field<&SectionUpdate::value>("value", json::required));

namespace {

TEST(ValueMember, AnyValueIsTakenAsItIs) {
    auto read = json::parse_tracked<SectionUpdate>(R"({"name":"n","value":{"b":[1,-2,3.5],"a":null,"a":true}})");
    ASSERT_TRUE(read) << read.error().text();
    // Of the two `a` members the last one wins, and the output has its keys sorted.
    EXPECT_EQ(json::to_compact(read->value), R"({"a":true,"b":[1,-2,3.5]})");
    auto bad = json::parse_tracked<SectionUpdate>(R"({"value":{"b":[1,]}})");
    ASSERT_FALSE(bad);
    // Inside a value that is kept, the path goes on below the member, down to the element after
    // the comma.
    EXPECT_EQ(bad.error().text(), "value.b[1]: trailing comma at line 1 column 18");
    EXPECT_EQ(json::parse<SectionUpdate>(R"({"name":"n"})").error().message, "missing field `value`");
}

// On failure ZG_TRY returns from this function, turning the read error into a base::Error;
// otherwise it yields the envelope.
base::Result<std::uint64_t> revision_of(std::string_view text) {
    auto envelope = ZG_TRY(json::parse<sample::Envelope>(text));
    return envelope.revision;
}

TEST(Errors, ConvertToBaseErrorWithTheirText) {
    EXPECT_EQ(revision_of(R"({"revision":4,"pair":["a","b"]})").value(), 4u);
    auto failed = revision_of(R"({"revision":"4"})");
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().message(), "invalid type: string \"4\", expected u64 at line 1 column 15");
    const base::Error converted = json::ReadError{"m", json::Position{2, 3}, std::nullopt};
    EXPECT_EQ(converted.message(), "m at line 2 column 3");
}

// A lone `?` would tell the reader nothing, so it is dropped, but it stays once a named segment
// follows. Members and variants are joined with a dot, elements are not, and the first segment has
// no dot.
TEST(Errors, PathOfOnlyUnnamedSegmentsIsLeftOut) {
    json::ReadError error;
    error.message = "trailing comma";
    error.path = std::vector<json::PathSegment>{{json::PathSegment::Kind::unnamed, "", 0}};
    EXPECT_EQ(error.text(), "trailing comma");
    error.path->push_back({json::PathSegment::Kind::member, "a", 0});
    EXPECT_EQ(error.text(), "?.a: trailing comma");
    error.path = std::vector<json::PathSegment>{{json::PathSegment::Kind::element, "", 2},
                                                {json::PathSegment::Kind::member, "b", 0},
                                                {json::PathSegment::Kind::element, "", 0},
                                                {json::PathSegment::Kind::variant, "on", 0}};
    EXPECT_EQ(error.text(), "[2].b[0].on: trailing comma");
}

}  // namespace
