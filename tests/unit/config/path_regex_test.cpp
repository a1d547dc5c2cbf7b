// Location expressions and how a route rewrites the request path.

#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "config/path_regex.h"
#include "config/snapshot.h"

namespace {

// Compiles a pattern that the test expects to be valid. The expectation is non-fatal and the
// result is dereferenced right after it, so callers must pass only patterns that compile; refused
// patterns go to compile() directly, as in the next test but one.
config::PathRegex regex(const char* pattern, bool insensitive = false) {
    auto compiled = config::PathRegex::compile(pattern, insensitive);
    EXPECT_TRUE(compiled) << pattern << ": " << (compiled ? "" : compiled.error().message());
    return *compiled;
}

// find() searches the whole path, so a bare pattern may match in the middle and anchors are what
// tie it to an end. In the last case "/x/y" does contain an x, but not as its final character.
TEST(PathRegex, FindsAnywhereUnlessAnchored) {
    EXPECT_TRUE(regex("api").find("/v1/api/x"));
    EXPECT_FALSE(regex("^api").find("/v1/api/x"));
    EXPECT_TRUE(regex("^/v1").find("/v1/api"));
    EXPECT_FALSE(regex("^/V1").find("/v1/api"));
    EXPECT_TRUE(regex("^/V1", true).find("/v1/api"));
    EXPECT_FALSE(regex("x$").find("/x/y"));
}

TEST(PathRegex, RefusesBadAndOversizedPatterns) {
    EXPECT_FALSE(config::PathRegex::compile("(", false));
    // Both spellings declare a named group, so the name n would be defined twice in one
    // expression.
    EXPECT_FALSE(config::PathRegex::compile("(?<n>a)(?P<n>b)", false));
    // Repetition of a large class blows the program budget.
    EXPECT_FALSE(config::PathRegex::compile("(?:[\\p{L}\\p{N}]{100}){100}", false));
    // Counted repetition is not refused as such: 64 copies of a small ASCII class fit the budget,
    // while the nested counts above ask for 100 * 100 = 10000 copies of a large Unicode class.
    EXPECT_TRUE(config::PathRegex::compile("^/[a-z]{1,64}/(\\d+)$", false));
}

// replace_first() swaps the matched part for the expanded replacement and keeps the rest of the
// path. In the first case the match is "/old/42", which becomes "/new/42", and the unmatched "/x"
// stays behind it. A reference to a group that is unknown or took no part in the match expands to
// nothing, whereas a dollar sign that starts no valid reference is kept as text.
TEST(PathRegex, ReplacementExpansion) {
    const struct {
        const char* pattern;
        const char* path;
        const char* replacement;
        // nullopt means that the pattern did not match, which a caller can tell apart from a
        // replacement that yields an empty or equal path.
        std::optional<std::string> expected;
    } cases[] = {
        {"^/old/(\\d+)", "/old/42/x", "/new/$1", "/new/42/x"},
        {"^/old/(?P<id>\\d+)", "/old/42", "/new/$id/", "/new/42/"},
        {"^/old/(?P<id>\\d+)", "/old/42", "/new/${id}x", "/new/42x"},
        {"^/old/(?P<id>\\d+)", "/old/42", "/new/$idx", "/new/"},  // the name runs on: "idx" is no group
        {"^/old/(\\d+)", "/old/42", "/new/${1}0", "/new/420"},
        {"^/old/(\\d+)", "/old/42", "/new/$10", "/new/"},  // group 10 does not exist
        {"^/old/(\\d+)", "/old/42", "/cost/$$1", "/cost/$1"},
        {"^/old/(\\d+)", "/old/42", "/a$/b", "/a$/b"},
        {"^/old/(\\d+)", "/old/42", "/a/${1", "/a/${1"},
        {"^/old/(\\d+)", "/old/42", "/a/$", "/a/$"},
        {"^/old/(\\d+)", "/old/42", "/all/$0", "/all//old/42"},
        {"^/old/(\\d+)(x)?", "/old/42", "/n/$2/$1", "/n//42"},
        {"^/old", "/old/42", "/new", "/new/42"},
        {"o", "/foo/bar", "0", "/f0o/bar"},  // only the first match
        {"^/old", "/other", "/new", std::nullopt},
        {"(?i)^/OLD", "/old/x", "/n", "/n/x"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(regex(c.pattern).replace_first(c.path, c.replacement), c.expected)
            << c.pattern << " " << c.path << " " << c.replacement;
    }
}

TEST(PathRegex, ManyGroups) {
    std::string pattern = "^";
    // Group n captures the nth letter of the path below, so group 1 holds "a" and group 20 holds
    // "t".
    for (int i = 0; i < 20; ++i) pattern += "/(\\w)";
    const auto compiled = regex(pattern.c_str());
    // The reference takes as many digits as follow: "$20" is group 20, giving "/ta". Read as group
    // 2 and a literal 0 it would give "/b0a".
    EXPECT_EQ(compiled.replace_first("/a/b/c/d/e/f/g/h/i/j/k/l/m/n/o/p/q/r/s/t", "/$20$1"), "/ta");
}

// Builds a compiled route by hand, without going through a snapshot. For the two regex match types
// the path doubles as the pattern, and the match type decides case sensitivity; for the others the
// regex member stays unset.
config::CompiledRoute route(std::string path, vhost::PathMatch match, vhost::RewriteMode mode, std::string value) {
    config::CompiledRoute out;
    out.path = std::move(path);
    out.match_type = match;
    out.rewrite = {mode, std::move(value)};
    if (match == vhost::PathMatch::regex || match == vhost::PathMatch::regex_insensitive) {
        out.regex = regex(out.path.c_str(), match == vhost::PathMatch::regex_insensitive);
    }
    return out;
}

// rewritten_path() has three outcomes: an error, a new path, or success with nullopt when the mode
// is preserve. A regex rewrite that does not match returns the request path itself ("/other"), not
// nullopt. The last two rows concern size: a result of 1 + 8190 + 1 = 8192 bytes is still
// accepted.
TEST(RewrittenPath, Table) {
    using M = vhost::PathMatch;
    using R = vhost::RewriteMode;
    const char* kInvalid = "invalid rewritten location path";
    const struct {
        config::CompiledRoute route;
        const char* path;
        // Compared only on success; rows that expect an error leave it at nullopt as a filler.
        std::optional<std::string> expected;
        // The empty default marks a row that must succeed.
        const char* error = "";
    } cases[] = {
        {route("/api", M::prefix, R::preserve, ""), "/api/x", std::nullopt},
        {route("/api", M::prefix, R::strip_prefix, ""), "/api", "/"},
        {route("/api", M::prefix, R::strip_prefix, ""), "/api/", "/"},
        {route("/api", M::prefix, R::strip_prefix, ""), "/api/x", "/x"},
        {route("/api", M::prefix_priority, R::strip_prefix, ""), "/api/x/y", "/x/y"},
        {route("/api/v1", M::exact, R::strip_prefix, ""), "/api/v1", "/"},
        // Under the root location nothing is stripped.
        {route("/", M::prefix, R::strip_prefix, ""), "/users/1", "/users/1"},
        {route("/", M::prefix, R::strip_prefix, ""), "/", "/"},
        {route("/", M::prefix, R::strip_prefix, ""), "*", "/"},  // not under the location: "/"
        {route("/", M::prefix, R::replace_prefix, "/next"), "*", "/next"},
        {route("/api", M::prefix, R::replace_prefix, "/next/"), "/api/users", "/next/users"},
        {route("/api", M::prefix, R::replace_prefix, "/next/"), "/api", "/next"},
        {route("/api", M::prefix, R::replace_prefix, "/"), "/api/users", "/users"},
        {route("/api", M::prefix, R::replace_prefix, "/"), "/api", "/"},
        {route("/api", M::prefix, R::replace_prefix, ""), "/api/x", "/x"},
        {route("/api", M::prefix, R::replace_prefix, ""), "/api", "/"},
        {route("/", M::prefix, R::replace_prefix, "/next"), "/users", "/next/users"},
        {route("/", M::prefix, R::replace_prefix, "/next"), "/", "/next"},
        {route("^/v1/(\\w+)", M::regex, R::regex, "/v2/$1"), "/v1/items/7", "/v2/items/7"},
        {route("^/V1/", M::regex_insensitive, R::regex, "/"), "/v1/items", "/items"},
        {route("^/v1/", M::regex, R::regex, "/"), "/other", "/other"},
        {route("^/v1/", M::regex, R::regex, "/../"), "/v1/x", std::nullopt, kInvalid},
        {route("^/v1/", M::regex, R::regex, "/a%2f"), "/v1/x", std::nullopt, kInvalid},
        {route("^/v1/", M::regex, R::regex, "/a?b"), "/v1/x", std::nullopt, kInvalid},
        {route("^/v1/", M::regex, R::regex, "x/"), "/v1/x", std::nullopt, kInvalid},
        {route("/api", M::prefix, R::replace_prefix, std::string(8192, 'a')), "/api/x", std::nullopt, kInvalid},
        {route("/api", M::prefix, R::replace_prefix, "/" + std::string(8190, 'a')), "/api/",
         "/" + std::string(8190, 'a') + "/"},
    };
    for (const auto& c : cases) {
        const auto result = c.route.rewritten_path(c.path);
        if (*c.error) {
            // A fatal assertion, because error() below may be read only when the call failed.
            ASSERT_FALSE(result) << c.route.path << " " << c.path;
            EXPECT_EQ(result.error().message(), c.error);
            // One entry is the message compared above and the other is the reason it wraps.
            EXPECT_EQ(result.error().chain().size(), 2u) << "the routing-path check is the cause";
            continue;
        }
        ASSERT_TRUE(result) << c.route.path << " " << c.path << ": " << result.error().joined();
        EXPECT_EQ(*result, c.expected) << c.route.path << " " << c.path;
    }
}

TEST(RewrittenPath, CloneSharesTheExpression) {
    const auto original = route("^/v1/(\\w+)", vhost::PathMatch::regex, vhost::RewriteMode::regex, "/$1");
    const auto copy = original.clone();
    ASSERT_TRUE(copy.regex);
    // Equal addresses, not merely equal text, show that the clone refers to the same compiled
    // expression instead of compiling or copying its own.
    EXPECT_EQ(&copy.regex->pattern(), &original.regex->pattern());
    EXPECT_EQ(copy.rewritten_path("/v1/x").value(), "/x");
}

}  // namespace
