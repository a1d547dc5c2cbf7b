// Written in any form and read back, a record is unchanged; written again, the text is identical.

#include <gtest/gtest.h>

#include "json/read.h"
#include "json/value.h"
#include "json/write.h"
#include "sample_records.h"

namespace {

// Fills the first item with values that differ from their defaults, so a member lost on the way
// shows up as a difference. The second item sets only its id and covers the defaults and left-out
// members.
sample::Doc full_doc() {
    sample::Doc doc;
    sample::Item item;
    item.id = "first \"one\"\n\\ é \x01";
    item.small = 255;
    item.weight = 65535;
    item.limit = 4294967295u;
    item.big = 18446744073709551615ull;
    item.size = 12;
    // Written as a subtraction because 9223372036854775808 does not fit a signed 64-bit integer,
    // so the minimum cannot be spelled as one negated literal.
    item.offset = -9223372036854775807 - 1;
    item.enabled = false;
    item.note = "note";
    // Cleared on purpose: the default is 10, so this comes back empty only if null is written and
    // read.
    item.timeout.reset();
    item.tags = {"a", "", "c"};
    item.labels = {{"k", "v"}, {"", "empty"}};
    item.pages = {{404, "gone"}, {0, "zero"}, {65535, "max"}};
    item.color = sample::Color::blue_sky;
    item.inner = sample::Inner{8443, true};
    item.inners = {sample::Inner{1, false}, sample::Inner{}};
    item.name = "named";
    // An IPv6 address with a scope, which has to survive the text form along with the port.
    item.listen = net::parse_socket_address("[fe80::1%3]:8080");
    doc.items.push_back(item);
    sample::Item second;
    second.id = "second";
    doc.items.push_back(second);
    doc.pair = sample::Pair{"x", "y"};
    doc.later = sample::Later{false, "z"};
    doc.mode = sample::Mode::off;
    // Must keep min at or below max, or reading would refuse the document.
    doc.range = sample::Range{1, 2};
    return doc;
}

TEST(RoundTrip, CompactText) {
    const sample::Doc doc = full_doc();
    const std::string text = json::to_compact(doc);
    auto read = json::parse<sample::Doc>(text, json::Input::bytes);
    // Stops here on failure, since the lines below dereference the result.
    ASSERT_TRUE(read) << read.error().text();
    EXPECT_EQ(*read, doc);
    EXPECT_EQ(json::to_compact(*read), text);
}

// Covers tracked parsing as well as the blanks and line breaks between tokens.
TEST(RoundTrip, PrettyText) {
    const sample::Doc doc = full_doc();
    const std::string text = json::to_pretty(doc);
    auto read = json::parse_tracked<sample::Doc>(text);
    ASSERT_TRUE(read) << read.error().text();
    EXPECT_EQ(*read, doc);
    EXPECT_EQ(json::to_pretty(*read), text);
}

// No text is involved, so a failure here points at the value tree conversions and not at parsing
// or escaping.
TEST(RoundTrip, Value) {
    const sample::Doc doc = full_doc();
    const boost::json::value value = json::to_value(doc);
    auto read = json::from_value<sample::Doc>(value);
    ASSERT_TRUE(read) << read.error().text();
    EXPECT_EQ(*read, doc);
    EXPECT_EQ(json::to_value(*read), value);
}

// The value's text (members in key order) reads back in every flavour.
TEST(RoundTrip, ValueText) {
    const sample::Doc doc = full_doc();
    // Sorted keys put "big" before "id", so reading must not rely on declaration order.
    const std::string text = json::to_compact(json::to_value(doc));
    EXPECT_EQ(json::parse<sample::Doc>(text).value(), doc);
    auto value = json::parse_value(text);
    ASSERT_TRUE(value);
    EXPECT_EQ(json::from_value<sample::Doc>(*value).value(), doc);
}

// A hand-written document comes back with absent keys at their defaults and left-out members left out.
TEST(RoundTrip, HandWrittenDocumentIsNormalised) {
    // A record may be given as an array, filled by position: "a" lands in id, the first field of
    // the schema. An enumerator may be given as an object with a null value, and is written back
    // as the plain string "off".
    auto read = json::parse<sample::Doc>(R"({ "items": [ ["a"] ], "mode": {"off": null} })");
    ASSERT_TRUE(read);
    EXPECT_EQ(json::to_compact(*read),
              R"({"items":[{"id":"a","small":1,"weight":1,"limit":0,"big":0,"size":4,"offset":0,"enabled":true,)"
              R"("timeout":10,"labels":{},"pages":{},"color":"red","inner":{"port":80,"tls":false},"inners":[],)"
              R"("name":"","listen":null}],"pair":null,"later":null,"mode":"off","range":null})");
}

}  // namespace
