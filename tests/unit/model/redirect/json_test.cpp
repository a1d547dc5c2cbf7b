/*
 * Pins the JSON form of redirect hosts and their rules: what is read, what is refused and with
 * which message, and the exact text written. Short builders provide a minimal host both as a
 * record and as text, and the tests vary one part at a time. Reading is checked through the
 * `json_flavours` helpers, which cover direct reading from text and reading through a parsed
 * value, because the two differ for repeated keys and for some messages. Values are checked for
 * type and width here, not for meaning.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "json/value.h"
#include "json/write.h"
#include "model/redirect/host.h"
#include "support/json_flavours.h"

namespace {

using json_flavours::expect_reads;
using json_flavours::expect_refused;
using json_flavours::expect_round_trip;
using json_flavours::kReads;
using redirect::Host;
using redirect::Rule;

// A bare member without braces, to be spliced into larger objects. It must describe the same
// frontend as `minimal()`, otherwise the comparisons in HostReads fail.
const std::string kFrontend = R"("frontend":{"hosts":["shop.test"],"listener_ids":["http"]})";
// The names follow the order in which a rule is written, and positional arrays use that order too,
// so moving a field affects more than this message.
const std::string kRuleKeys =
    "`id`, `enabled`, `source_scheme`, `match_type`, `path_prefix`, `target_type`, `target`, `target_scheme`, "
    "`path_mode`, `query_mode`, `status_code`, `cache_seconds`";
const std::string kHostKeys =
    "`id`, `name`, `enabled`, `http2_enabled`, `http3_enabled`, `frontend`, `certificate_id`, `rules`";

// Sets just the two members a host cannot be read without, `id` and `frontend`; the rest stay at
// their defaults.
Host minimal() {
    Host host;
    host.id = "shop";
    host.frontend = {{"shop.test"}, {"http"}};
    return host;
}

// Puts the rule text at index 0 of `rules`, which is why the error paths below begin with
// "rules[0]". The text is inserted unchecked, so it can hold an array or an invalid rule.
std::string host_with_rule(const std::string& rule) {
    return R"({"id":"shop",)" + kFrontend + R"(,"rules":[)" + rule + "]}";
}

Host minimal_with(Rule rule) {
    Host host = minimal();
    host.rules = {std::move(rule)};
    return host;
}

TEST(RedirectJson, HostReads) {
    expect_reads(R"({"id":"shop",)" + kFrontend + "}", minimal());
    // Six elements are the shortest array form, because `frontend` is the sixth field. The two
    // after it, `certificate_id` and `rules`, may be left off the end.
    expect_reads(R"(["shop","",true,true,true,[["shop.test"],["http"]]])", minimal());
    Host full = minimal();
    full.name = " Shop ";
    full.enabled = false;
    full.http2_enabled = false;
    full.http3_enabled = false;
    // An empty certificate id differs from an absent one: the empty string is kept, while the null
    // read further down gives the same record as leaving the key out.
    full.certificate_id = "";
    full.rules = {Rule{}, Rule{}};
    // The keys come in reverse order to show that order does not matter in an object. An empty
    // object and an empty array both read as a default rule, and the spaces in the name are kept.
    expect_reads(R"({"rules":[{},[]],"certificate_id":"","http3_enabled":false,"http2_enabled":false,)"
                 R"("enabled":false,"name":" Shop ",)" +
                     kFrontend + R"(,"id":"shop"})",
                 full);
    expect_reads(R"({"id":"shop",)" + kFrontend + R"(,"certificate_id":null,"rules":[]})", minimal());
}

TEST(RedirectJson, RuleReads) {
    // A rule has no required key, unlike a host, so an empty object is enough.
    expect_reads(host_with_rule("{}"), minimal_with(Rule::defaults()));
    Rule rule;
    rule.id = "docs";
    rule.enabled = false;
    rule.source_scheme = redirect::SourceScheme::https;
    rule.match_type = redirect::MatchType::exact;
    rule.path_prefix = "/docs/";
    rule.target_type = redirect::TargetType::host;
    rule.target = "Docs.Test:8443";
    rule.target_scheme = redirect::TargetScheme::http;
    rule.path_mode = redirect::PathMode::strip_prefix;
    rule.query_mode = redirect::QueryMode::drop;
    // The largest 16-bit value is no real redirect status, but the reader checks the width alone;
    // 0 is accepted below for the same reason.
    rule.status_code = 65535;
    rule.cache_seconds = 4294967295u;
    // `query_mode` uses the map form of a variant, `{"drop":null}`, next to fields written as
    // plain strings, so both forms are covered in one rule.
    expect_reads(host_with_rule(R"({"id":"docs","enabled":false,"source_scheme":"https","match_type":"exact",)"
                                R"("path_prefix":"/docs/","target_type":"host","target":"Docs.Test:8443",)"
                                R"("target_scheme":"http","path_mode":"strip_prefix","query_mode":{"drop":null},)"
                                R"("status_code":65535,"cache_seconds":4294967295})"),
                 minimal_with(rule));
    Rule zero;
    zero.status_code = 0;
    expect_reads(host_with_rule(R"({"status_code":0})"), minimal_with(zero));
    Rule positional;
    positional.id = "p";
    positional.enabled = false;
    // Position decides the field: the first element is `id`, the second `enabled`, and the
    // remaining ones keep their defaults.
    expect_reads(host_with_rule(R"(["p",false])"), minimal_with(positional));
}

TEST(RedirectJson, Refusals) {
    expect_refused<Host>("{}", "missing field `id`");
    expect_refused<Host>(R"({"id":"shop"})", "missing field `frontend`");
    expect_refused<Host>(R"({"id":"shop",)" + kFrontend + R"(,"page":{}})",
                         "unknown field `page`, expected one of " + kHostKeys, "page");
    // Null stands for "absent" in `certificate_id` but not here: a list or a flag has to be left
    // out to get its default.
    expect_refused<Host>(R"({"id":"shop",)" + kFrontend + R"(,"rules":null})",
                         "invalid type: null, expected a sequence", "rules");
    expect_refused<Host>(R"({"id":"shop",)" + kFrontend + R"(,"enabled":null})",
                         "invalid type: null, expected a boolean", "enabled");
    expect_refused<Host>(R"({"id":"shop",)" + kFrontend + R"(,"enabled":1})",
                         "invalid type: integer `1`, expected a boolean", "enabled");
    // One element short of the minimum. The message still asks for 8 elements, the full field
    // count, although six are enough.
    expect_refused<Host>(R"(["shop","",true,true,true])", "invalid length 5, expected struct Host with 8 elements", "",
                         "invalid length 5, expected struct Host with 8 elements");
    expect_refused<Host>("[]", "invalid length 0, expected struct Host with 8 elements");
    expect_refused<Host>("null", "invalid type: null, expected struct Host");

    // Pairs a rule text with its message, without position or path. `preserve` is refused for
    // `path_mode` although `query_mode` and `target_scheme` have a variant of that name.
    const std::vector<std::pair<std::string, std::string>> rules = {
        {R"({"path_mode":"preserve"})",
         "unknown variant `preserve`, expected one of `append`, `strip_prefix`, `replace`"},
        {R"({"source_scheme":"HTTPS"})", "unknown variant `HTTPS`, expected one of `any`, `http`, `https`"},
        {R"({"source_scheme":"Any"})", "unknown variant `Any`, expected one of `any`, `http`, `https`"},
        {R"({"status_code":65536})", "invalid value: integer `65536`, expected u16"},
        {R"({"status_code":-1})", "invalid value: integer `-1`, expected u16"},
        {R"({"status_code":308.5})", "invalid type: floating point `308.5`, expected u16"},
        {R"({"status_code":"308"})", "invalid type: string \"308\", expected u16"},
        {R"({"cache_seconds":4294967296})", "invalid value: integer `4294967296`, expected u32"},
        {R"({"cache_seconds":-1})", "invalid value: integer `-1`, expected u32"},
        {R"({"Id":"x"})", "unknown field `Id`, expected one of " + kRuleKeys},
        {R"({"targetType":"url"})", "unknown field `targetType`, expected one of " + kRuleKeys},
    };
    // Each rule is read in three ways, and the bare message has to be the same in all of them. The
    // path is checked on the tracked read, and just as far as the rule's index, since the key
    // after it varies from row to row.
    for (const auto& [rule, message] : rules) {
        auto read = json_flavours::read_all<Host>(host_with_rule(rule));
        ASSERT_FALSE(read.tracked.record) << rule;
        EXPECT_EQ(read.tracked.error.message, message) << rule;
        EXPECT_TRUE(read.tracked.error.path_text().starts_with("rules[0].")) << read.tracked.error.text();
        ASSERT_FALSE(read.plain.record) << rule;
        EXPECT_EQ(read.plain.error.message, message) << rule;
        ASSERT_FALSE(read.value.record) << rule;
        EXPECT_EQ(read.value.error.message, message) << rule;
    }
    // Here the wordings part: the text readers report "expected value", while reading from a value
    // can name the null it found.
    expect_refused<Host>(host_with_rule(R"({"target_type":null})"), "expected value", "rules[0].target_type",
                         "invalid type: null, expected string or map");
    // Thirteen elements are one more than a rule has fields, but the first one already has the
    // wrong type, so that error is reported and the length is not reached.
    expect_refused<Host>(host_with_rule("[1,2,3,4,5,6,7,8,9,10,11,12,13]"),
                         "invalid type: integer `1`, expected a string", "rules[0][0]");
    // A repeated rule key: refused in text, the last value kept in a value.
    expect_refused<Host>(host_with_rule(R"({"status_code":301,"status_code":302})"), "duplicate field `status_code`",
                         "rules[0]", kReads);
    // Parsing to a value first has already folded the repeated key into one, so 302 is what
    // remains for the record.
    auto value =
        json::from_value<Host>(json::parse_value(host_with_rule(R"({"status_code":301,"status_code":302})")).value());
    ASSERT_TRUE(value);
    EXPECT_EQ(value->rules[0].status_code, 302);
}

TEST(RedirectJson, Writers) {
    // The unset `certificate_id` is left out altogether, whereas the empty name and the empty rule
    // list are written.
    EXPECT_EQ(json::to_compact(minimal()),
              R"({"id":"shop","name":"","enabled":true,"http2_enabled":true,"http3_enabled":true,)"
              R"("frontend":{"hosts":["shop.test"],"listener_ids":["http"]},"rules":[]})");
    Host host = minimal();
    // Set but empty, so the key now appears, between `frontend` and `rules`.
    host.certificate_id = "";
    host.rules = {Rule{}};
    host.rules[0].path_mode = redirect::PathMode::replace;
    EXPECT_EQ(json::to_compact(host),
              R"({"id":"shop","name":"","enabled":true,"http2_enabled":true,"http3_enabled":true,)"
              R"("frontend":{"hosts":["shop.test"],"listener_ids":["http"]},"certificate_id":"","rules":[)"
              R"({"id":"root","enabled":true,"source_scheme":"any","match_type":"prefix","path_prefix":"/",)"
              R"("target_type":"url","target":"https://example.com/","target_scheme":"preserve",)"
              R"("path_mode":"replace","query_mode":"preserve","status_code":308,"cache_seconds":0}]})");
}

TEST(RedirectJson, RoundTrips) {
    expect_round_trip(minimal());
    Host host = minimal();
    // A non-ASCII letter and embedded quotes, so the round trip depends on escaping and unescaping
    // being exact opposites.
    host.name = "Sh\u00f6p \"main\"";
    host.enabled = false;
    host.certificate_id = "cert";
    Rule a;
    a.id = "a";
    a.target_type = redirect::TargetType::path;
    a.target = "/new";
    a.status_code = 65535;
    a.cache_seconds = 4294967295u;
    Rule b;
    b.id = "b";
    b.source_scheme = redirect::SourceScheme::http;
    b.match_type = redirect::MatchType::exact;
    b.query_mode = redirect::QueryMode::drop;
    b.path_mode = redirect::PathMode::strip_prefix;
    b.target_scheme = redirect::TargetScheme::https;
    // `b` is placed before `a` so that a change in rule order would show up in the comparison.
    host.rules = {b, a};
    expect_round_trip(host);
    // Also covers an array at the top level, with one host that has a certificate id and one that
    // has none.
    expect_round_trip(std::vector<Host>{host, minimal()});
}

}  // namespace
