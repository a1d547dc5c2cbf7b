// Hop-by-hop stripping, look-alikes of the proxy's fields, trailer filtering, the upgrade test and
// the administration cookie filters.

#include "proxy_headers/headers.h"

#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

namespace {

using Fields = std::vector<std::pair<std::string, std::string>>;

// Uses the unchecked append so that values with bytes such as \x80 reach the code under test as
// they stand. Order and repeated names are kept.
http::Headers make(const Fields& fields) {
    http::Headers out;
    for (const auto& [name, value] : fields) out.append_unchecked(http::lookup_token(name), name, value);
    return out;
}

// Copies the fields in order, so one comparison covers names, values, duplicates and position.
Fields fields_of(const http::Headers& headers) {
    Fields out;
    for (const auto& field : headers) out.emplace_back(field.name, field.value);
    return out;
}

// "X-Custom" in the Connection value removes both x-custom fields, although the case differs and
// another field stands between them. The empty item and "bad token" are passed over without
// stopping the rest. The two survivors keep their order.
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
    proxy::headers::strip_hop_by_hop(headers);
    EXPECT_EQ(fields_of(headers), (Fields{{"host", "a.example"}, {"accept", "*/*"}}));
}

// One name at a time, so a fixed name that was missed cannot hide behind a Connection value that
// nominates it.
TEST(HopByHop, EachFixedNameGoesAlsoWithoutAConnectionField) {
    for (const char* name : {"connection", "keep-alive", "proxy-connection", "transfer-encoding", "upgrade", "trailer",
                             "te", "proxy-authenticate", "proxy-authorization"}) {
        auto headers = make({{"host", "a.example"}, {name, "x"}});
        proxy::headers::strip_hop_by_hop(headers);
        EXPECT_EQ(fields_of(headers), (Fields{{"host", "a.example"}})) << name;
    }
    auto untouched = make({{"host", "a.example"}, {"x-custom", "1"}});
    proxy::headers::strip_hop_by_hop(untouched);
    EXPECT_EQ(fields_of(untouched), (Fields{{"host", "a.example"}, {"x-custom", "1"}}));
}

// One byte that is not text voids the whole Connection value. x-a stays although it was named
// before that byte, while the Connection field itself still goes.
TEST(HopByHop, NonTextualConnectionNominatesNothing) {
    auto headers = make({{"connection", "x-a, \x80"}, {"x-a", "1"}});
    proxy::headers::strip_hop_by_hop(headers);
    EXPECT_EQ(fields_of(headers), (Fields{{"x-a", "1"}}));
}

// An underscore is no reason for removal by itself: x_custom and my_header stay.
// x_forwarded_anything goes, so the x_forwarded_ family is matched by its beginning and not by a
// list of full names. The hyphenated x-forwarded-for stays, as this filter deals with look-alikes
// alone.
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
    proxy::headers::strip_underscore_aliases(headers);
    EXPECT_EQ(fields_of(headers), (Fields{{"x_custom", "kept"},
                                          {"accept_language", "kept"},
                                          {"x-forwarded-for", "kept"},
                                          {"my_header", "kept"}}));
}

// Unlike the alias filter, this one removes the hyphenated x-forwarded- fields too, since a
// trailer arrives after the proxy has dealt with the head. Framing, credentials, cookies and
// caching fields go as well; unknown names such as x-checksum pass.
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
    proxy::headers::strip_trailer_fields(trailers);
    EXPECT_EQ(fields_of(trailers), (Fields{{"x-checksum", "abc"}, {"server-timing", "db;dur=5"}, {"my_field", "kept"}}));
}

// An Upgrade field is enough by itself, whatever its value. In Connection the word must be a whole
// list item in any case, so "upgrades" does not count, and a value that is not text counts as
// absent.
TEST(RequestsUpgrade, Table) {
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
        EXPECT_EQ(proxy::headers::requests_upgrade(make(c.fields)), c.upgrade) << testing::PrintToString(c.fields);
    }
}

// The cookie name is matched exactly: a space before the equals sign or capital letters make it
// another cookie. In the first case the pieces are a=1, the session, b=2 and flag; the session is
// returned, flag is dropped for lack of an equals sign, and the rest becomes "a=1; b=2". When
// nothing is left the field disappears. Empty pieces and the value with \x80 are lost in the
// joining.
TEST(AdminCookie, StrippedPiecesReturnedOthersJoinedIntoOne) {
    const struct {
        Fields in;
        Fields out;
        std::vector<std::string> removed;
    } cases[] = {
        {{{"cookie", "a=1; zelgate_session=abc"}, {"cookie", "b=2;flag"}},
         {{"cookie", "a=1; b=2"}},
         {"zelgate_session=abc"}},
        {{{"cookie", "zelgate_session =abc; ZELGATE_SESSION=x"}},
         {{"cookie", "zelgate_session =abc; ZELGATE_SESSION=x"}},
         {}},
        {{{"cookie", "zelgate_session=abc"}}, {}, {"zelgate_session=abc"}},
        {{{"cookie", "  a=1 ;  ;b=2  "}, {"cookie", "c=\x80"}}, {{"cookie", "a=1; b=2"}}, {}},
    };
    for (const auto& c : cases) {
        auto headers = make(c.in);
        // The call edits the headers as well as returning the removed pieces, so it has to come
        // before the comparison of the fields.
        EXPECT_EQ(proxy::headers::strip_admin_cookie(headers), c.removed) << testing::PrintToString(c.in);
        EXPECT_EQ(fields_of(headers), c.out) << testing::PrintToString(c.in);
    }
}

// Takes pieces in the form that strip_admin_cookie returns. All textual cookie values and the
// restored piece end up in one field, and the value with \x80 is dropped.
TEST(AdminCookie, RestoreAppendsToTheTextualValues) {
    auto headers = make({{"cookie", "a=1"}, {"cookie", "b=2"}, {"cookie", "c=\x80"}});
    proxy::headers::restore_admin_cookie(headers, {"zelgate_session=abc"});
    EXPECT_EQ(fields_of(headers), (Fields{{"cookie", "a=1; b=2; zelgate_session=abc"}}));

    // With nothing to restore the headers are not touched, so the two cookie fields are not even
    // merged.
    auto untouched = make({{"cookie", "a=1"}, {"cookie", "b=2"}});
    proxy::headers::restore_admin_cookie(untouched, {});
    EXPECT_EQ(fields_of(untouched), (Fields{{"cookie", "a=1"}, {"cookie", "b=2"}}));

    // Without a cookie field a new one is added at the end.
    auto none = make({{"host", "h"}});
    proxy::headers::restore_admin_cookie(none, {"zelgate_session=abc"});
    EXPECT_EQ(fields_of(none), (Fields{{"host", "h"}, {"cookie", "zelgate_session=abc"}}));
}

// Stricter than the request filter: blanks around the name are trimmed before the comparison, so "
// zelgate_session =y" goes too, and "theme" goes because it has no equals sign. Capital letters
// still make a different name.
TEST(AdminSetCookie, OnlyHarmlessValuesSurvive) {
    http::Headers headers;
    headers.append("set-cookie", "zelgate_session=x; Path=/");
    headers.append("set-cookie", " zelgate_session =y");
    headers.append("content-type", "text/html");
    headers.append("set-cookie", "theme");
    // The last argument marks the value as sensitive, for the check at the end.
    headers.append("set-cookie", "id=7; Path=/", true);
    headers.append("set-cookie", "ZELGATE_SESSION=z");
    proxy::headers::strip_admin_set_cookie(headers);
    EXPECT_EQ(fields_of(headers),
              (Fields{{"content-type", "text/html"}, {"set-cookie", "id=7; Path=/"}, {"set-cookie", "ZELGATE_SESSION=z"}}));
    // Three of the six fields are gone, so content-type is at index 0 and the id cookie at index
    // 1.
    EXPECT_TRUE(headers[1].sensitive) << "a surviving value keeps its sensitivity";
}

// The first value loses its affinity cookie and gives "a=1"; the second has nothing left and is
// skipped. "a=1;" keeps its semicolon, so a value without the cookie comes out as it was, and so
// does the one with \x80. The fourth keeps flag, and ZG_AFFINITY_web2 stays because the whole name
// is compared.
TEST(CookieValuesWithout, OneOutputPerValueEmptyOnesSkipped) {
    // The headers are const: this filter produces new values and leaves the fields alone, unlike
    // strip_admin_cookie.
    const auto headers = make({{"cookie", "ZG_AFFINITY_web=3; a=1"},
                               {"host", "h"},
                               {"cookie", "ZG_AFFINITY_web=3"},
                               {"cookie", "a=1;"},
                               {"cookie", "flag; ZG_AFFINITY_web=4 ; ZG_AFFINITY_web2=5"},
                               {"cookie", "x=\x80"}});
    auto values = proxy::headers::cookie_values_without(headers, "ZG_AFFINITY_web");
    std::vector<std::string> out;
    while (auto value = values.next()) out.push_back(*value);
    EXPECT_EQ(out, (std::vector<std::string>{"a=1", "a=1;", "flag; ZG_AFFINITY_web2=5", "x=\x80"}));
    // One more call after the end must again give nothing, not start over.
    EXPECT_FALSE(values.next()) << "the sequence stays at its end";
}

}  // namespace
