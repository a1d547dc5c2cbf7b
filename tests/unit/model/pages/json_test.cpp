/*
 * Pins the JSON form of the page settings: which texts are accepted, the message and path given
 * for refused ones, the exact bytes written, and that a written value reads back equal. Expected
 * values come from the page helper or from filled GlobalPages and VhostPages objects, and the
 * json_flavours helpers compare them with what the readers return. A refusal may carry a separate
 * expectation for the reader that starts from an already parsed value, because that one can see
 * different faults than the readers working on text. The tests share no mutable state, so their
 * order does not matter.
 */
#include <gtest/gtest.h>

#include <string>

#include "json/value.h"
#include "json/write.h"
#include "model/pages/page.h"
#include "support/json_flavours.h"

namespace {

using json_flavours::expect_reads;
using json_flavours::expect_refused;
using json_flavours::expect_round_trip;
using json_flavours::kReads;
using pages::GlobalPages;
using pages::Kind;
using pages::Page;
using pages::VhostPages;

// The omitted arguments give what a default Page holds, no status and empty html, so a case names
// only what it changes.
Page page(Kind kind, std::optional<std::uint16_t> status = {}, std::string html = {}) {
    return Page{.kind = kind, .status = status, .html = std::move(html)};
}

TEST(PageJson, Reads) {
    expect_reads("{}", Page{});
    expect_reads(R"({"kind":"html","status":503,"html":"<p>x</p>"})", page(Kind::html, 503, "<p>x</p>"));
    expect_reads(R"({"status":null})", Page{});
    // Reading accepts the full u16 range, 0 to 65535. Whether a number is a usable status is
    // decided later by validate, which refuses 0.
    expect_reads(R"({"status":0})", page(Kind::welcome, 0));
    expect_reads(R"({"status":65535})", page(Kind::welcome, 65535));
    expect_reads(R"({"html":""})", Page{});
    // A kind may also be spelled as a map with one key and a null payload, not just as a plain
    // string.
    expect_reads(R"({"kind":{"empty":null}})", page(Kind::empty));
    // In array form the position picks the field: kind, status, html. Missing trailing elements
    // keep their defaults, so two elements leave html empty and an empty array gives the default
    // page.
    expect_reads(R"(["builtin",503])", page(Kind::builtin, 503));
    expect_reads("[]", Page{});
    expect_reads(R"({"html":"  keep  \n"})", page(Kind::welcome, {}, "  keep  \n"));
}

TEST(PageJson, Refusals) {
    // Variant names are matched by exact case, so HTML is as unknown as custom.
    expect_refused<Page>(R"({"kind":"HTML"})",
                         "unknown variant `HTML`, expected one of `welcome`, `empty`, `html`, `builtin`", "kind");
    expect_refused<Page>(R"({"kind":"custom"})",
                         "unknown variant `custom`, expected one of `welcome`, `empty`, `html`, `builtin`", "kind");
    // The fourth argument is the message for the value reader where it differs. It sees a null and
    // can name it, while the text readers report only that a value was expected.
    expect_refused<Page>(R"({"kind":null})", "expected value", "kind", "invalid type: null, expected string or map");
    expect_refused<Page>(R"({"status":"404"})", "invalid type: string \"404\", expected u16", "status");
    // The number is whole, but its decimal point makes it a floating point token, and that is
    // refused as a type error rather than rounded.
    expect_refused<Page>(R"({"status":404.0})", "invalid type: floating point `404.0`, expected u16", "status");
    // An integer outside 0..65535 has the right type but a wrong value, hence "invalid value" here
    // and for 70000.
    expect_refused<Page>(R"({"status":-1})", "invalid value: integer `-1`, expected u16", "status");
    expect_refused<Page>(R"({"status":70000})", "invalid value: integer `70000`, expected u16", "status");
    // Null clears the optional status but is no substitute for the html string. A page without
    // html leaves the key out or gives "".
    expect_refused<Page>(R"({"html":null})", "invalid type: null, expected a string", "html");
    expect_refused<Page>(R"({"title":"x"})", "unknown field `title`, expected one of `kind`, `status`, `html`",
                         "title");
    // Four elements for three fields: a text reader stops after the third and finds something left
    // over, while the value reader knows the array length and reports 4.
    expect_refused<Page>(R"(["builtin",503,"",1])", "trailing characters", "",
                         "invalid length 4, expected fewer elements in array");
    expect_refused<Page>("null", "invalid type: null, expected struct Page");
    // kReads means that the value reader is expected to accept this input: repeated keys are gone
    // once the text has become a value, so the duplicate is visible to the text readers alone.
    expect_refused<Page>(R"({"kind":"html","kind":"empty"})", "duplicate field `kind`", "", kReads);
}

TEST(PageSetsJson, Reads) {
    GlobalPages global;
    expect_reads("{}", global);
    global.errors[404] = page(Kind::builtin);
    global.errors[503] = page(Kind::html, {}, "<p>busy</p>");
    global.direct_ip = page(Kind::empty, 200);
    // Error codes are object keys and therefore quoted. The text lists 503 before 404 and still
    // equals the map filled in the other order.
    expect_reads(R"({"errors":{"503":{"kind":"html","html":"<p>busy</p>"},"404":{"kind":"builtin"}},)"
                 R"("direct_ip":{"kind":"empty","status":200},"unknown_host":null})",
                 global);
    // A one-element array fills errors and leaves both optional pages unset. The keys 0 and 65535
    // are the two ends of the code type.
    expect_reads(R"([{"0":{},"65535":{}}])",
                 GlobalPages{.errors = {{0, Page{}}, {65535, Page{}}}, .direct_ip = {}, .unknown_host = {}});

    VhostPages vhost;
    expect_reads("{}", vhost);
    vhost.fallback = page(Kind::builtin, 404);
    expect_reads(R"({"response":null,"fallback":{"kind":"builtin","status":404}})", vhost);
}

TEST(PageSetsJson, RepeatedCodeKeepsTheLaterPageInText) {
    // Map keys follow another rule than struct fields: a repeated code is not refused, and the
    // second page, builtin, replaces the first, empty.
    auto read = json::parse<GlobalPages>(R"({"errors":{"404":{"kind":"empty"},"404":{"kind":"builtin"}}})");
    ASSERT_TRUE(read) << read.error().text();
    EXPECT_EQ(read->errors.at(404).kind, Kind::builtin);
}

TEST(PageSetsJson, Refusals) {
    expect_refused<GlobalPages>(R"({"errors":null})", "invalid type: null, expected a map", "errors");
    expect_refused<GlobalPages>(R"({"errors":{"404":null}})", "invalid type: null, expected struct Page", "errors.404");
    // The key cannot be turned into a code, so the path shows a question mark in its place. The
    // key 70000 below is a number and can be named.
    expect_refused<GlobalPages>(R"({"errors":{"abc":{}}})", "invalid value: expected key to be a number in quotes",
                                "errors.?");
    expect_refused<GlobalPages>(R"({"errors":{"70000":{}}})", "invalid value: integer `70000`, expected u16",
                                "errors.70000");
    // A code key has one spelling: no leading zero, no surrounding space, no exponent. Only the
    // refusal by each of the three readers is checked, not the wording.
    for (const char* key : {"0404", " 404", "404 ", "4e2"}) {
        auto read = json_flavours::read_all<GlobalPages>(std::string(R"({"errors":{")") + key + R"(":{}}})");
        EXPECT_FALSE(read.tracked.record) << key;
        EXPECT_FALSE(read.plain.record) << key;
        EXPECT_FALSE(read.value.record) << key;
    }
    expect_refused<GlobalPages>(R"({"errors":{"404":{"kind":"nope"}}})",
                                "unknown variant `nope`, expected one of `welcome`, `empty`, `html`, `builtin`",
                                "errors.404.kind");
    expect_refused<GlobalPages>(R"({"response":{}})",
                                "unknown field `response`, expected one of `errors`, `direct_ip`, `unknown_host`",
                                "response");
    // Even two empty maps count as a duplicate, because the field name is what repeats.
    expect_refused<VhostPages>(R"({"errors":{},"errors":{}})", "duplicate field `errors`", "", kReads);
    expect_refused<VhostPages>(R"({"fallback":{"status":1.5}})", "invalid type: floating point `1.5`, expected u16",
                               "fallback.status");
    expect_refused<VhostPages>(R"([null,null,{},1])", "trailing characters", "",
                               "invalid length 4, expected fewer elements in array");
}

TEST(PagesJson, Writers) {
    // Unset pages are written as null rather than left out, and fields keep a fixed order.
    EXPECT_EQ(json::to_compact(GlobalPages{}), R"({"errors":{},"direct_ip":null,"unknown_host":null})");
    EXPECT_EQ(json::to_compact(VhostPages{}), R"({"response":null,"fallback":null,"errors":{}})");
    EXPECT_EQ(json::to_compact(Page{}), R"({"kind":"welcome","status":null,"html":""})");

    GlobalPages global;
    // 503 is inserted first but 404 is written first, since the codes come out in ascending order.
    global.errors[503] = page(Kind::builtin);
    global.errors[404] = page(Kind::html, 200, "<b>\"x\"</b>");
    EXPECT_EQ(json::to_compact(global),
              R"({"errors":{"404":{"kind":"html","status":200,"html":"<b>\"x\"</b>"},)"
              R"("503":{"kind":"builtin","status":null,"html":""}},"direct_ip":null,"unknown_host":null})");
    EXPECT_EQ(json::to_pretty(Page{}), "{\n  \"kind\": \"welcome\",\n  \"status\": null,\n  \"html\": \"\"\n}");
    // Going through a value sorts the keys by name, so errors moves ahead of fallback and
    // response, unlike the direct form checked above.
    EXPECT_EQ(json::to_compact(json::to_value(VhostPages{})), R"({"errors":{},"fallback":null,"response":null})");
}

TEST(PagesJson, RoundTrips) {
    expect_round_trip(Page{});
    // The html mixes a non-ASCII letter with a tab and a quote, two characters that JSON strings
    // must escape.
    expect_round_trip(page(Kind::html, 65535, "<p>\u00e9\t\"</p>"));
    GlobalPages global;
    global.errors = {{0, Page{}}, {404, page(Kind::builtin, 404)}, {65535, page(Kind::empty, 204)}};
    global.unknown_host = page(Kind::html, {}, "<h1>?</h1>");
    expect_round_trip(global);
    VhostPages vhost;
    vhost.response = page(Kind::welcome);
    vhost.errors[500] = page(Kind::builtin, 500);
    expect_round_trip(vhost);
}

}  // namespace
