/*
 * Checks how a path route and the records nested in it are read from JSON, refused and written
 * back. Two builders supply the wanted records: one leaves all but the id at defaults, the other
 * changes every member, and both reading and writing are checked against them. Optional parts need
 * care, since null, an empty object and a left-out key do not always mean the same. Faults inside
 * nested records are reported with a dotted path from the route down.
 */
#include "model/vhost/route.h"

#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/json_flavours.h"

namespace {

using json_flavours::expect_reads;
using json_flavours::expect_refused;
using json_flavours::expect_round_trip;
using json_flavours::read_all;
using vhost::LocationResponse;
using vhost::PathMatch;
using vhost::PathRewrite;
using vhost::PathRoute;
using vhost::RewriteMode;

// Ten keys in declaration order. backend_id comes before id, so in the array form the required id
// is the second element.
const std::string kRouteKeys =
    "`backend_id`, `id`, `path_prefix`, `match_type`, `enabled`, `cache`, `acl`, `headers`, `rewrite`, `response`";

// Gives a route with id "r" and defaults elsewhere, then applies the changes from left to right.
// The id matches the one used in the JSON rows, so a row needs to state only what it adds.
PathRoute route(auto&&... change) {
    PathRoute r;
    r.id = "r";
    (change(r), ...);
    return r;
}

// Every member away from its default.
PathRoute full_route() {
    PathRoute r;
    r.backend_id = "api";
    r.id = "r-1";
    r.path_prefix = "^/v[0-9]+/(.*)$";
    r.match_type = PathMatch::regex_insensitive;
    r.enabled = false;
    r.cache = false;
    // Allows by default with one rule that denies a network, so the default and the rule cannot be
    // mixed up without the comparison failing.
    r.acl = acl::Acl{acl::Action::allow, {{"10.0.0.0/8", acl::Action::deny}}};
    r.headers.request = {{headers::Operation::set, "X-A", "1"}};
    // A remove operation carries no value. It stays nullopt, and the written form leaves the value
    // key out instead of writing null.
    r.headers.response = {{headers::Operation::remove, "Server", std::nullopt}};
    r.rewrite = PathRewrite{RewriteMode::regex, "/$1"};
    r.response = LocationResponse{404, "text/html", "<p>gone</p>"};
    return r;
}

TEST(PathRoute, DefaultsOfARouteWithOnlyAnId) {
    // Only id lacks a default, so this is the smallest object that can be read.
    const PathRoute r = *read_all<PathRoute>(R"({"id":"r"})").value.record;
    EXPECT_EQ(r.backend_id, std::nullopt);
    EXPECT_EQ(r.path_prefix, "/");
    EXPECT_EQ(r.match_type, PathMatch::prefix);
    EXPECT_TRUE(r.enabled);
    // The cache setting has three states: not given, false and true. It must not come back as
    // false here, since a later row reads "cache":false as a different record.
    EXPECT_EQ(r.cache, std::nullopt);
    EXPECT_EQ(r.acl, std::nullopt);
    EXPECT_TRUE(r.headers.request.empty() && r.headers.response.empty());
    EXPECT_EQ(r.rewrite, (PathRewrite{RewriteMode::preserve, ""}));
    EXPECT_EQ(r.response, std::nullopt);
}

TEST(PathRoute, ReadTable) {
    // Filled like a result: want for a document that is accepted, message and path for one that is
    // refused. The path joins nested keys with dots, as in response.status.
    struct Case {
        std::string json;
        std::optional<PathRoute> want;
        std::string message;
        std::string path;
    };
    // For response and acl, null means none, while {} means a record made of defaults;
    // {"status":100} likewise keeps the default content type and an empty body. Because backend_id
    // may be absent, [] is reported with length 1 and not 0: the first element can be done
    // without, and id at index 1 is what is lacking. The long accepted row lists its keys in
    // reverse and gives rewrite as an array, so neither key order nor the form of a nested record
    // matters.
    const std::vector<Case> cases = {
        {R"({"id":"r"})", route(), "", ""},
        {R"({"id":"root"})", route([](PathRoute& r) { r.id = "root"; }), "", ""},
        {R"({"id":"r","backend_id":null,"cache":null,"acl":null,"response":null})", route(), "", ""},
        {R"({"id":"r","rewrite":{},"headers":{}})", route(), "", ""},
        {R"({"id":"r","response":{}})", route([](PathRoute& r) { r.response = LocationResponse{}; }), "", ""},
        {R"({"id":"r","match_type":{"regex":null}})", route([](PathRoute& r) { r.match_type = PathMatch::regex; }), "",
         ""},
        {R"({"id":"r","cache":false})", route([](PathRoute& r) { r.cache = false; }), "", ""},
        {R"({"id":"r","acl":{}})", route([](PathRoute& r) { r.acl = acl::Acl{}; }), "", ""},
        {R"({"id":"r","response":{"status":100}})",
         route([](PathRoute& r) { r.response = LocationResponse{100, "text/plain; charset=utf-8", ""}; }), "", ""},
        {R"(["b","r"])", route([](PathRoute& r) { r.backend_id = "b"; }), "", ""},
        {R"([null,"r","/x","exact"])", route([](PathRoute& r) {
             // The leading null in this row leaves backend_id unset but still takes its place, so
             // the id, path and match type land on the right members.
             r.path_prefix = "/x";
             r.match_type = PathMatch::exact;
         }),
         "", ""},
        {R"({"response":{"body":"<p>gone</p>","content_type":"text/html","status":404},"rewrite":["regex","/$1"],)"
         R"("headers":{"request":[{"op":"set","name":"X-A","value":"1"}],"response":[{"op":"remove","name":"Server"}]},)"
         R"("acl":{"default":"allow","rules":[{"network":"10.0.0.0/8","action":"deny"}]},"cache":false,"enabled":false,)"
         R"("match_type":"regex_insensitive","path_prefix":"^/v[0-9]+/(.*)$","id":"r-1","backend_id":"api"})",
         full_route(), "", ""},

        {"{}", std::nullopt, "missing field `id`", ""},
        {R"({"backend_id":"b"})", std::nullopt, "missing field `id`", ""},
        {"[]", std::nullopt, "invalid length 1, expected struct PathRoute with 10 elements", ""},
        {R"(["b"])", std::nullopt, "invalid length 1, expected struct PathRoute with 10 elements", ""},
        {R"("r")", std::nullopt, R"(invalid type: string "r", expected struct PathRoute)", ""},
        {"null", std::nullopt, "invalid type: null, expected struct PathRoute", ""},
        {R"({"foo":1,"id":"r"})", std::nullopt, "unknown field `foo`, expected one of " + kRouteKeys, "foo"},
        // Any other fault comes before the missing id.
        {R"({"foo":1})", std::nullopt, "unknown field `foo`, expected one of " + kRouteKeys, "foo"},
        {R"({"enabled":null})", std::nullopt, "invalid type: null, expected a boolean", "enabled"},
        {R"({"id":5})", std::nullopt, "invalid type: integer `5`, expected a string", "id"},
        {R"({"id":"r","enabled":"yes"})", std::nullopt, R"(invalid type: string "yes", expected a boolean)", "enabled"},
        {R"({"id":"r","cache":"yes"})", std::nullopt, R"(invalid type: string "yes", expected a boolean)", "cache"},
        {R"({"id":"r","path_prefix":null})", std::nullopt, "invalid type: null, expected a string", "path_prefix"},
        {R"({"id":"r","headers":null})", std::nullopt, "invalid type: null, expected struct HeaderRules", "headers"},
        {R"({"id":"r","rewrite":null})", std::nullopt, "invalid type: null, expected struct PathRewrite", "rewrite"},
        {R"({"id":"r","rewrite":"strip_prefix"})", std::nullopt,
         R"(invalid type: string "strip_prefix", expected struct PathRewrite)", "rewrite"},
        {R"({"id":"r","rewrite":{"mode":"strip-prefix"}})", std::nullopt,
         "unknown variant `strip-prefix`, expected one of `preserve`, `strip_prefix`, `replace_prefix`, `regex`",
         "rewrite.mode"},
        {R"({"id":"r","response":{"status":70000}})", std::nullopt, "invalid value: integer `70000`, expected u16",
         "response.status"},
        {R"({"id":"r","response":5})", std::nullopt, "invalid type: integer `5`, expected struct LocationResponse",
         "response"},
        {R"({"id":"r","match_type":"Prefix"})", std::nullopt,
         "unknown variant `Prefix`, expected one of `prefix`, `prefix_priority`, `exact`, `regex`, `regex_insensitive`",
         "match_type"},
        {R"({"id":"r","match_type":{"regex":1}})", std::nullopt, "invalid type: integer `1`, expected unit",
         "match_type.regex"},
    };
    for (const Case& c : cases) {
        // An empty message marks a row as accepted. Calling value() then insists on a wanted
        // record and throws if the row has none.
        if (c.message.empty())
            expect_reads(c.json, c.want.value());
        else
            expect_refused<PathRoute>(c.json, c.message, c.path);
    }
}

TEST(PathRoute, FlavourDifferences) {
    // An empty message stands for a document that is read, as with the repeated id, which only the
    // value reading accepts.
    struct Case {
        std::string json;
        std::string text_message;
        std::string value_message;
    };
    // In the last row rewrite is written before cache, so the text readings stop at the null
    // rewrite. The value reading goes in key order, where cache comes first, and reports that one.
    // The array row has ten valid elements and one more, which makes it length 11.
    const std::vector<Case> cases = {
        {R"({"id":"r","match_type":null})", "expected value", "invalid type: null, expected string or map"},
        {R"({"id":"r","match_type":3})", "expected value", "invalid type: integer `3`, expected string or map"},
        {R"({"id":"r","match_type":{}})", "expected value", "invalid value: map, expected map with a single key"},
        {R"({"id":"r","id":"s"})", "duplicate field `id`", ""},
        {R"([null,"r","/","prefix",true,null,null,{},{},null,1])", "trailing characters",
         "invalid length 11, expected fewer elements in array"},
        // Text order against key order.
        {R"({"id":"r","rewrite":null,"cache":"x"})", "invalid type: null, expected struct PathRewrite",
         R"(invalid type: string "x", expected a boolean)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.json);
        // All three results come from one call, so the checks below compare readings of the same
        // document.
        const auto read = read_all<PathRoute>(c.json);
        EXPECT_EQ(read.tracked.error.message, c.text_message);
        EXPECT_EQ(read.plain.error.message, c.text_message);
        EXPECT_EQ(read.value.error.message, c.value_message);
    }
    // The last of the repeated ids is the one kept.
    EXPECT_EQ(read_all<PathRoute>(R"({"id":"r","id":"s"})").value.record->id, "s");
}

TEST(PathRoute, List) {
    using List = std::vector<PathRoute>;
    // An empty list is a valid document, while null in its place is refused below.
    expect_reads("[]", List{});
    // Shared ids and matchers are validation's to refuse.
    expect_reads(R"([{"id":"r"},["b","r"]])", List{route(), route([](PathRoute& r) { r.backend_id = "b"; })});
    expect_refused<List>("null", "invalid type: null, expected a sequence");
    // The first route is valid, yet the list as a whole is refused, and the path names the second
    // element by its index 1.
    expect_refused<List>(R"([{"id":"r"},{"id":"s","enabled":1}])", "invalid type: integer `1`, expected a boolean",
                         "[1].enabled");
}

TEST(PathRoute, Written) {
    // Unset members are not all written alike: backend_id and response are left out completely,
    // while cache and acl appear as null. Nested records are written in full even when they hold
    // nothing but defaults.
    EXPECT_EQ(json::to_compact(route()),
              R"({"id":"r","path_prefix":"/","match_type":"prefix","enabled":true,"cache":null,"acl":null,)"
              R"("headers":{"request":[],"response":[]},"rewrite":{"mode":"preserve","value":""}})");
    // With every member set, all ten keys appear in declaration order, now with backend_id in
    // front and response at the end.
    EXPECT_EQ(json::to_compact(full_route()),
              R"({"backend_id":"api","id":"r-1","path_prefix":"^/v[0-9]+/(.*)$","match_type":"regex_insensitive",)"
              R"("enabled":false,"cache":false,"acl":{"default":"allow","rules":[{"network":"10.0.0.0/8",)"
              R"("action":"deny"}]},"headers":{"request":[{"op":"set","name":"X-A","value":"1"}],)"
              R"("response":[{"op":"remove","name":"Server"}]},"rewrite":{"mode":"regex","value":"/$1"},)"
              R"("response":{"status":404,"content_type":"text/html","body":"<p>gone</p>"}})");
    // Confirms that the keys left out for an unset backend_id and response are read back as unset.
    expect_round_trip(route());
    expect_round_trip(full_route());
    // The fifth match type, regex_insensitive, is missing from this loop because full_route()
    // already takes it through the round trip.
    for (PathMatch match : {PathMatch::prefix, PathMatch::prefix_priority, PathMatch::exact, PathMatch::regex}) {
        expect_round_trip(route([match](PathRoute& r) { r.match_type = match; }));
    }
}

}  // namespace
