/*
 * Checks header rules from their raw form to their effect on a set of headers. Compilation is
 * tested first: which names and values it refuses, which error wins when several apply, what the
 * compiled rule stores and how long a list may be. The later tests compile lists through a local
 * helper and apply them in turn to one `http::Headers`, then compare the fields in order. Raw
 * rules are built without any checks, so invalid ones reach the compiler unchanged.
 */
#include "model/headers/rules.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "http/headers.h"

namespace {

using headers::Operation;
using headers::Rule;

Rule set(std::string name, std::string value) { return {Operation::set, std::move(name), std::move(value)}; }
Rule append(std::string name, std::string value) { return {Operation::append, std::move(name), std::move(value)}; }
// Leaves the value absent, not empty: compilation refuses a `remove` rule whose value is "".
Rule remove(std::string name) { return {Operation::remove, std::move(name), std::nullopt}; }

struct CompileCase {
    const char* label;
    Rule rule;
    // The full error chain, outermost message first. A bad name gives "invalid header name"
    // followed by its cause, "invalid HTTP header name".
    std::vector<std::string> error;  // empty: compiles
};

// Length is checked before protection: "x-forwarded-" plus 120 letters makes 132 bytes, and the
// row expects the length error although the prefix is protected. Protected names match in any
// letter case and are reported in lower case. The two protected prefixes include their final
// hyphen, so plain `x-forwarded` and `sec-websocket` may be changed. The NUL row passes a length
// of 3 because a string built from the bare literal would stop at the NUL.
TEST(HeaderRuleCompile, ChecksEachRuleInOrder) {
    // 2 + 126 = 128 bytes, the longest name accepted; one more letter in the table makes 129 and
    // is refused.
    const std::string name128 = "x-" + std::string(126, 'a');
    // Exactly at the value limit. The table adds one byte to get the refused 8193.
    const std::string value8192(8192, 'v');
    const std::vector<CompileCase> cases = {
        {"plain set", set("X-Custom", "1"), {}},
        {"name of 128 bytes", set(name128, "1"), {}},
        {"name of 129 bytes", set(name128 + "a", "1"), {"header name is too long"}},
        {"long protected name is too long first",
         set("x-forwarded-" + std::string(120, 'a'), "1"),
         {"header name is too long"}},
        {"empty name", set("", "1"), {"invalid header name", "invalid HTTP header name"}},
        {"name with space", set("x a", "1"), {"invalid header name", "invalid HTTP header name"}},
        {"name with colon", set("x:a", "1"), {"invalid header name", "invalid HTTP header name"}},
        {"host", set("Host", "x"), {"transport/identity header cannot be changed: host"}},
        {"x-forwarded-for",
         set("X-Forwarded-For", "x"),
         {"transport/identity header cannot be changed: x-forwarded-for"}},
        {"x-forwarded- prefix",
         remove("x-forwarded-anything"),
         {"transport/identity header cannot be changed: x-forwarded-anything"}},
        {"sec-websocket- prefix",
         append("Sec-WebSocket-Protocol", "chat"),
         {"transport/identity header cannot be changed: sec-websocket-protocol"}},
        {"x-forwarded without hyphen", set("x-forwarded", "1"), {}},
        {"sec-websocket without hyphen", set("sec-websocket", "1"), {}},
        {"content-length", remove("Content-Length"), {"transport/identity header cannot be changed: content-length"}},
        {"te", remove("TE"), {"transport/identity header cannot be changed: te"}},
        {"proxy-authorization",
         remove("proxy-authorization"),
         {"transport/identity header cannot be changed: proxy-authorization"}},
        {"x-request-id", set("X-Request-Id", "1"), {"transport/identity header cannot be changed: x-request-id"}},
        {"diagnostic",
         set("x-zelgate-backend-time", "1"),
         {"transport/identity header cannot be changed: x-zelgate-backend-time"}},
        {"set-cookie may be changed", remove("Set-Cookie"), {}},
        {"server may be changed", set("server", "x"), {}},
        {"remove without value", remove("x-a"), {}},
        {"remove with empty value", {Operation::remove, "x-a", ""}, {"remove header rule cannot include a value"}},
        {"set without value", {Operation::set, "x-a", std::nullopt}, {"set/append header rule requires a value"}},
        {"append without value", {Operation::append, "x-a", std::nullopt}, {"set/append header rule requires a value"}},
        {"empty value", set("x-a", ""), {}},
        {"value of 8192 bytes", set("x-a", value8192), {}},
        {"value of 8193 bytes", set("x-a", value8192 + "v"), {"header value too long"}},
        {"value with tab", set("x-a", "a\tb"), {}},
        {"value with UTF-8", set("x-a", "caf\xc3\xa9"), {}},
        {"value with line feed", set("x-a", "a\nb"), {"invalid header value", "failed to parse header value"}},
        {"value with NUL",
         set("x-a", std::string("a\0b", 3)),
         {"invalid header value", "failed to parse header value"}},
        {"value with DEL", set("x-a", "a\x7f"), {"invalid header value", "failed to parse header value"}},
    };
    for (const auto& c : cases) {
        const auto compiled = headers::compile_rule(c.rule);
        if (c.error.empty()) {
            // The streamed text is evaluated only when the check fails, so `error()` is not called
            // on a rule that compiled.
            EXPECT_TRUE(compiled.has_value()) << c.label << ": " << compiled.error().joined();
        } else {
            // Must be an assertion that ends the test, since the next line reads the error and a
            // compiled rule has none.
            ASSERT_FALSE(compiled.has_value()) << c.label;
            EXPECT_EQ(compiled.error().chain(), c.error) << c.label;
        }
    }
}

// Later matching relies on what is stored here: a lower-case name and, for a name known to
// `http::Token`, its token. A custom name gets `none` and is still a valid rule.
TEST(HeaderRuleCompile, StoresTheLowerCasedName) {
    const auto compiled = headers::compile_rule(set("X-Custom-Thing", "v"));
    ASSERT_TRUE(compiled);
    EXPECT_EQ(compiled->name, "x-custom-thing");
    EXPECT_EQ(compiled->value, "v");
    EXPECT_EQ(compiled->op, Operation::set);
    EXPECT_EQ(compiled->token, http::Token::none);

    const auto known = headers::compile_rule(remove("Cache-Control"));
    ASSERT_TRUE(known);
    EXPECT_EQ(known->token, http::Token::cache_control);
    EXPECT_FALSE(known->value);
}

TEST(HeaderRuleCompile, ListLimitIsPerDirection) {
    // All 32 rules are identical, so the test also shows that repeated names are accepted and that
    // the limit counts rules, not distinct headers.
    std::vector<Rule> rules32(32, set("x-a", "1"));
    EXPECT_TRUE(headers::compile_rules(rules32));
    std::vector<Rule> rules33(33, set("x-a", "1"));
    const auto refused = headers::compile_rules(rules33);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message(), "at most 32 header rules per direction and scope");

    // 64 rules in total still compile, because each direction is counted separately.
    headers::HeaderRules both{rules32, rules32};
    EXPECT_TRUE(both.compile());
    // The request list is empty and valid, so the error can only come from the response list.
    headers::HeaderRules response_too_long{{}, rules33};
    const auto error = response_too_long.compile();
    ASSERT_FALSE(error);
    EXPECT_EQ(error.error().message(), "at most 32 header rules per direction and scope");
}

// Both lists hold a bad rule, a protected name in the request and an empty name in the response.
// Expecting the `host` error fixes the order in which they are compiled.
TEST(HeaderRuleCompile, RequestErrorComesBeforeResponseError) {
    headers::HeaderRules rules{{set("host", "x")}, {set("", "1")}};
    const auto compiled = rules.compile();
    ASSERT_FALSE(compiled);
    EXPECT_EQ(compiled.error().message(), "transport/identity header cannot be changed: host");
}

TEST(HeaderRuleCompile, EmptyRecordCompilesToNothing) {
    const auto compiled = headers::HeaderRules{}.compile();
    ASSERT_TRUE(compiled);
    EXPECT_TRUE(compiled->request.empty());
    EXPECT_TRUE(compiled->response.empty());
}

// Copies the fields into owned strings in iteration order, keeping repeated names as separate
// entries, so a test can compare order and duplicates as well as values.
std::vector<std::pair<std::string, std::string>> fields(const http::Headers& h) {
    std::vector<std::pair<std::string, std::string>> out;
    for (const auto f : h) out.emplace_back(std::string(f.name), std::string(f.value));
    return out;
}

std::vector<headers::CompiledRule> compile(const std::vector<Rule>& rules) {
    auto compiled = headers::compile_rules(rules);
    // `ASSERT_TRUE` can't be used in a function that returns a value. A failed compile is recorded
    // here and an empty list returned, so the result is not dereferenced without a value.
    EXPECT_TRUE(compiled);
    return compiled ? *compiled : std::vector<headers::CompiledRule>{};
}

struct ApplyCase {
    const char* label;
    std::vector<std::pair<std::string, std::string>> before;
    std::vector<std::vector<Rule>> scopes;  // global, vhost, location: each runs on the result
    std::vector<std::pair<std::string, std::string>> after;
};

// `set` puts its value where the first match stood and drops the other matches: x-a=1, y, x-a=2
// becomes x-a=3, y. `append` adds at the end and leaves earlier values alone. In the last row
// `remove` first clears `no-cache`, so the two appends leave just `max-age=1` and `public`, in
// that order.
TEST(HeaderRuleApply, ScopesRunInTurn) {
    const std::vector<ApplyCase> cases = {
        {"set replaces every value",
         {{"x-a", "1"}, {"y", "y"}, {"x-a", "2"}},
         {{set("X-A", "3")}},
         {{"x-a", "3"}, {"y", "y"}}},
        {"set adds a missing field", {{"y", "y"}}, {{set("x-a", "")}}, {{"y", "y"}, {"x-a", ""}}},
        {"append adds after existing",
         {{"x-a", "1"}, {"y", "y"}},
         {{append("x-a", "2")}},
         {{"x-a", "1"}, {"y", "y"}, {"x-a", "2"}}},
        {"remove deletes all", {{"x-a", "1"}, {"X-A", "2"}, {"y", "y"}}, {{remove("x-a")}}, {{"y", "y"}}},
        {"remove of a missing name", {{"y", "y"}}, {{remove("x-a")}}, {{"y", "y"}}},
        {"global set, vhost append", {}, {{set("x-a", "1")}, {append("x-a", "2")}}, {{"x-a", "1"}, {"x-a", "2"}}},
        {"global set, vhost append, location remove",
         {},
         {{set("x-a", "1")}, {append("x-a", "2")}, {remove("x-a")}},
         {}},
        {"later set wins", {}, {{set("x-a", "global")}, {set("x-a", "vhost")}}, {{"x-a", "vhost"}}},
        {"rules of one list in order",
         {{"cache-control", "no-cache"}},
         {{remove("cache-control"), append("Cache-Control", "max-age=1"), append("cache-control", "public")}},
         {{"cache-control", "max-age=1"}, {"cache-control", "public"}}},
    };
    for (const auto& c : cases) {
        http::Headers h;
        for (const auto& [name, value] : c.before) ASSERT_TRUE(h.append(std::string_view(name), value));
        // Each scope is compiled on its own but applied to the same headers, which is why a
        // location `remove` also deletes what the global and vhost scopes added.
        for (const auto& scope : c.scopes) headers::apply(h, compile(scope));
        EXPECT_EQ(fields(h), c.after) << c.label;
    }
}

}  // namespace
