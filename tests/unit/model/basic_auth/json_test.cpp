/*
 * Checks how the basic auth record is read from and written to JSON. The read table pairs input
 * texts with either an expected record or the exact error texts, and hands them to a shared
 * helper; the other tests pin the compact output and send records through a round trip. Reading
 * accepts objects and positional arrays, while writing produces objects.
 */
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "model/basic_auth/settings.h"
#include "support/json_flavours.h"

namespace {

using basic_auth::Settings;
using basic_auth::User;

TEST(BasicAuthJson, ReadTable) {
    // Two rows expect this same record: one mixes an object user with an array user, the other is
    // an array whose object user lists its keys in reverse order.
    Settings full{true, "Staff", false, true, {{"alice", "$argon2id$x"}, {"bob", "h"}}};
    // Columns count from 1 and point at the last character read. In the row with the one-element
    // user, the inner array closes at column 15; a missing field is likewise reported at the
    // closing brace.
    json_flavours::check_all<Settings>({
        {"{}", Settings{}},
        {"[]", Settings{}},
        {R"({"enabled":true,"realm":"Staff","require_tls":false,"forward_credentials":true,)"
         R"("users":[{"username":"alice","password_hash":"$argon2id$x"},["bob","h"]]})",
         full},
        {R"([true,"Staff",false,true,[["alice","$argon2id$x"],{"password_hash":"h","username":"bob"}]])", full},
        {"null", {}, "invalid type: null, expected struct Settings at line 1 column 4"},
        {R"({"realm":null})",
         {},
         "invalid type: null, expected a string at line 1 column 13",
         "realm: invalid type: null, expected a string at line 1 column 13"},
        {R"({"users":[{"username":"a"}]})",
         {},
         "missing field `password_hash` at line 1 column 26",
         "users[0]: missing field `password_hash` at line 1 column 26"},
        {R"({"users":[["a"]]})",
         {},
         "invalid length 1, expected struct User with 2 elements at line 1 column 15",
         "users[0]: invalid length 1, expected struct User with 2 elements at line 1 column 15"},
        {R"({"users":[{"username":"a","password_hash":"h","x":1}]})",
         {},
         "unknown field `x`, expected `username` or `password_hash` at line 1 column 49",
         "users[0].x: unknown field `x`, expected `username` or `password_hash` at line 1 column 49"},
        {R"({"user":[]})",
         {},
         "unknown field `user`, expected one of `enabled`, `realm`, `require_tls`, `forward_credentials`, `users` "
         "at line 1 column 7",
         "user: unknown field `user`, expected one of `enabled`, `realm`, `require_tls`, `forward_credentials`, "
         "`users` at line 1 column 7"},
        {R"([false,"R",true,false,[],1])",
         {},
         "trailing characters at line 1 column 26",
         "",
         "invalid length 6, expected fewer elements in array"},
    });
}

TEST(BasicAuthJson, WrittenForms) {
    const Settings s{true, "Staff", true, false, {{"alice", "$argon2id$v=19$m=19456,t=2,p=1$s$h"}}};
    EXPECT_EQ(json::to_compact(s),
              R"({"enabled":true,"realm":"Staff","require_tls":true,"forward_credentials":false,)"
              R"("users":[{"username":"alice","password_hash":"$argon2id$v=19$m=19456,t=2,p=1$s$h"}]})");
    // Defaults are written out in full, including the empty user list.
    EXPECT_EQ(json::to_compact(Settings{}),
              R"({"enabled":false,"realm":"Restricted","require_tls":true,"forward_credentials":false,"users":[]})");
}

TEST(BasicAuthJson, RoundTrips) {
    json_flavours::expect_round_trip(Settings{});
    // The realm holds quotes, one name holds a colon and one hash is empty. Compiling such a
    // record would fail, but JSON must carry it unchanged.
    json_flavours::expect_round_trip(Settings{
        true, "Staff \"area\"", false, true, {{"j\xc3\xb6rg", "$argon2id$v=19$m=19456,t=2,p=1$a$b"}, {"a:b", ""}}});
}

}  // namespace
