// Hop-by-hop stripping, look-alikes of the proxy's fields, trailer filtering, the upgrade test and
// Cookie values without one name.

#include "http/cookies.h"
#include "http/hop_by_hop.h"

#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

namespace {

using Fields = std::vector<std::pair<std::string, std::string>>;

// Goes around the checks of append, so odd names and values reach the code under test as written.
// The token is looked up from the name, which keeps the two consistent.
http::Headers make(const Fields& fields) {
    http::Headers out;
    for (const auto& [name, value] : fields) out.append_unchecked(http::lookup_token(name), name, value);
    return out;
}

// Copies names and values into strings, so a result can be compared with a literal list.
Fields fields_of(const http::Headers& headers) {
    Fields out;
    for (const auto& field : headers) out.emplace_back(field.name, field.value);
    return out;
}

// Connection names x-custom, so both of its fields go along with the fixed names. The empty
// element and "bad token" are passed over without ending the scan of the list.
TEST(HopByHop, NominatedAndFixedNamesGo) {
    auto headers = make({{"connection", "keep-alive, X-Custom, , bad token"},
                         {"x-custom", "1"},
                         {"keep-alive", "timeout=5"},
                         {"host", "a.example"},
                         {"x-custom", "2"},
                         {"te", "trailers"},
                         {"transfer-encoding", "chunked"},
                         {"upgrade", "websocket"},
                         {"proxy-authorization", "Basic x"},
                         {"proxy-connection", "close"},
                         {"trailer", "x-t"},
                         {"proxy-authenticate", "Basic"},
                         {"accept", "*/*"}});
    http::strip_hop_by_hop(headers);
    EXPECT_EQ(fields_of(headers), (Fields{{"host", "a.example"}, {"accept", "*/*"}}));
}

TEST(HopByHop, EachFixedNameGoesAlsoWithoutAConnectionField) {
    for (const char* name : {"connection", "keep-alive", "proxy-connection", "transfer-encoding", "upgrade", "trailer",
                             "te", "proxy-authenticate", "proxy-authorization"}) {
        // When the name is connection itself, its value "x" nominates a field that is not there,
        // which must do no harm.
        auto headers = make({{"host", "a.example"}, {name, "x"}});
        http::strip_hop_by_hop(headers);
        EXPECT_EQ(fields_of(headers), (Fields{{"host", "a.example"}})) << name;
    }
    // With nothing to strip, the fields and their order stay as they were.
    auto untouched = make({{"host", "a.example"}, {"x-custom", "1"}});
    http::strip_hop_by_hop(untouched);
    EXPECT_EQ(fields_of(untouched), (Fields{{"host", "a.example"}, {"x-custom", "1"}}));
}

TEST(HopByHop, NonTextualConnectionNominatesNothing) {
    // The single byte 0x80 makes the whole value non-textual, so even the well-formed x-a before
    // it is not nominated. The connection field itself still goes, as it is on the fixed list.
    auto headers = make({{"connection", "x-a, \x80"}, {"x-a", "1"}});
    http::strip_hop_by_hop(headers);
    EXPECT_EQ(fields_of(headers), (Fields{{"x-a", "1"}}));
}

// An underscore alone is no reason to drop a field: x_custom and my_header stay. Anything
// beginning with x_forwarded_ goes, even with an invented ending, and so do spellings of
// hop-by-hop names such as keep_alive. The real x-forwarded-for, with hyphens, is not touched by
// this function.
TEST(UnderscoreAliases, OnlySpellingsOfTheProxysFieldsGo) {
    auto headers = make({{"x_forwarded_for", "6.6.6.6"},
                         {"x_real_ip", "6.6.6.6"},
                         {"x_request_id", "1"},
                         {"x_forwarded_anything", "1"},
                         {"x_original_url", "/"},
                         {"keep_alive", "1"},
                         {"proxy_connection", "1"},
                         {"x_custom", "kept"},
                         {"accept_language", "kept"},
                         {"x-forwarded-for", "kept"},
                         {"my_header", "kept"}});
    http::strip_underscore_aliases(headers);
    EXPECT_EQ(
        fields_of(headers),
        (Fields{
            {"x_custom", "kept"}, {"accept_language", "kept"}, {"x-forwarded-for", "kept"}, {"my_header", "kept"}}));
}

// Fields for framing, routing, credentials and caching are dropped, together with the proxy's own
// names in both spellings. Unrelated fields stay in order, so my_field passes in spite of its
// underscore.
TEST(TrailerFields, NeverTrailersAndTheProxysFieldsGo) {
    auto trailers = make({{"host", "evil"},
                          {"content-length", "5"},
                          {"authorization", "Basic x"},
                          {"cookie", "zelgate_session=x"},
                          {"set-cookie", "zelgate_session=x"},
                          {"connection", "close"},
                          {"x-forwarded-for", "6.6.6.6"},
                          {"x-forwarded-client-cert", "x"},
                          {"x_real_ip", "6.6.6.6"},
                          {"x-request-id", "1"},
                          {"cache-control", "no-store"},
                          {"x-checksum", "abc"},
                          {"server-timing", "db;dur=5"},
                          {"my_field", "kept"}});
    http::strip_trailer_fields(trailers);
    EXPECT_EQ(fields_of(trailers),
              (Fields{{"x-checksum", "abc"}, {"server-timing", "db;dur=5"}, {"my_field", "kept"}}));
}

TEST(RequestsUpgrade, Table) {
    // An upgrade field is enough by itself, and so is the upgrade element in connection. That
    // element must match as a whole, and a non-textual connection value counts as having none.
    const struct {
        Fields fields;
        bool upgrade;
    } cases[] = {
        {{{"upgrade", "h2c"}}, true},
        {{{"connection", "keep-alive, UPGRADE"}}, true},
        {{{"connection", "keep-alive"}}, false},
        {{{"connection", "upgrades"}}, false},
        {{{"connection", "upgrade\x80"}}, false},
        {{}, false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(http::requests_upgrade(make(c.fields)), c.upgrade) << testing::PrintToString(c.fields);
    }
}

// Traced by value: the first loses its affinity cookie and leaves "a=1"; the second held nothing
// else and gives no output. The third contains no such cookie and keeps its final semicolon. In
// the fourth only the exact name goes, since web2 is a different cookie, and the last is passed on
// although it is not textual.
TEST(CookieValuesWithout, OneOutputPerValueEmptyOnesSkipped) {
    const auto headers = make({{"cookie", "ZG_AFFINITY_web=3; a=1"},
                               {"host", "h"},
                               {"cookie", "ZG_AFFINITY_web=3"},
                               {"cookie", "a=1;"},
                               {"cookie", "flag; ZG_AFFINITY_web=4 ; ZG_AFFINITY_web2=5"},
                               {"cookie", "x=\x80"}});
    auto values = http::cookie_values_without(headers, "ZG_AFFINITY_web");
    std::vector<std::string> out;
    while (auto value = values.next()) out.push_back(*value);
    EXPECT_EQ(out, (std::vector<std::string>{"a=1", "a=1;", "flag; ZG_AFFINITY_web2=5", "x=\x80"}));
    // Asking again after the end must give an empty result, not start over or repeat a value.
    EXPECT_FALSE(values.next()) << "the sequence stays at its end";
}

}  // namespace
