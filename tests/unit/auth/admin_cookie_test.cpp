// The administration cookie filters.

#include "auth/admin_cookie.h"

#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

namespace {

using Fields = std::vector<std::pair<std::string, std::string>>;

// Repeated names stay separate fields in the order given, which the cases with several cookie
// fields rely on.
http::Headers make(const Fields& fields) {
    http::Headers out;
    for (const auto& [name, value] : fields) out.append_unchecked(http::lookup_token(name), name, value);
    return out;
}

Fields fields_of(const http::Headers& headers) {
    Fields out;
    for (const auto& field : headers) out.emplace_back(field.name, field.value);
    return out;
}

// Cookie fields are cut at semicolons, trimmed and joined again with "; " into one. A piece
// without an equals sign, such as flag, is dropped, and so is a whole field holding the byte 0x80.
// The name must match exactly: a space before the equals sign or capitals make it another cookie,
// which stays. When no piece is left, the field itself goes.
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
        EXPECT_EQ(auth::strip_admin_cookie(headers), c.removed) << testing::PrintToString(c.in);
        EXPECT_EQ(fields_of(headers), c.out) << testing::PrintToString(c.in);
    }
}

TEST(AdminCookie, RestoreAppendsToTheTextualValues) {
    auto headers = make({{"cookie", "a=1"}, {"cookie", "b=2"}, {"cookie", "c=\x80"}});
    auth::restore_admin_cookie(headers, {"zelgate_session=abc"});
    EXPECT_EQ(fields_of(headers), (Fields{{"cookie", "a=1; b=2; zelgate_session=abc"}}));

    // With nothing to restore, the two fields are not even joined.
    auto untouched = make({{"cookie", "a=1"}, {"cookie", "b=2"}});
    auth::restore_admin_cookie(untouched, {});
    EXPECT_EQ(fields_of(untouched), (Fields{{"cookie", "a=1"}, {"cookie", "b=2"}}));

    auto none = make({{"host", "h"}});
    auth::restore_admin_cookie(none, {"zelgate_session=abc"});
    EXPECT_EQ(fields_of(none), (Fields{{"host", "h"}, {"cookie", "zelgate_session=abc"}}));
}

// Here the name is trimmed before it is compared, so " zelgate_session =y" goes, unlike on the
// request side. A value with no equals sign goes too, while capitals still make a different
// cookie.
TEST(AdminSetCookie, OnlyHarmlessValuesSurvive) {
    http::Headers headers;
    headers.append("set-cookie", "zelgate_session=x; Path=/");
    headers.append("set-cookie", " zelgate_session =y");
    headers.append("content-type", "text/html");
    headers.append("set-cookie", "theme");
    headers.append("set-cookie", "id=7; Path=/", true);
    headers.append("set-cookie", "ZELGATE_SESSION=z");
    auth::strip_admin_set_cookie(headers);
    EXPECT_EQ(
        fields_of(headers),
        (Fields{{"content-type", "text/html"}, {"set-cookie", "id=7; Path=/"}, {"set-cookie", "ZELGATE_SESSION=z"}}));
    // Index 1 is the id=7 value, which was appended as sensitive and moved up when the earlier
    // values were removed.
    EXPECT_TRUE(headers[1].sensitive) << "a surviving value keeps its sensitivity";
}

}  // namespace
