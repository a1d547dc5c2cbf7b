/*
 * Pins the JSON form of the Tinyauth settings: which inputs are read, how refusals are worded,
 * what is written and that both directions agree. The reader checks shape and types but not
 * meaning, so "u" passes as a URL and "PEM" as a certificate.
 */
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "model/tinyauth/settings.h"
#include "support/json_flavours.h"

namespace {

using tinyauth::Settings;

// Lists the keys in field order, the same order that the array form and the writer follow.
const std::string kKeys =
    "expected one of `enabled`, `url`, `login_url`, `allow_private`, `address_allowlist`, `tls_ca_pem`, "
    "`connect_timeout_seconds`, `timeout_seconds`, `request_headers`, `response_headers`, `redirect_forbidden`";

// Sets all eleven fields to something other than their default, so a field lost in reading or
// writing shows up as a difference.
Settings full() {
    Settings s;
    s.enabled = true;
    s.url = "https://auth.example.com";
    s.login_url = "https://auth.example.com/login";
    s.allow_private = true;
    s.address_allowlist = {"10.0.0.0/8"};
    s.tls_ca_pem = "-----BEGIN CERTIFICATE-----\n...\n-----END CERTIFICATE-----\n";
    s.connect_timeout_seconds = 3;
    s.timeout_seconds = 7;
    s.request_headers = {"cookie"};
    // An empty list that is given explicitly must stay empty and not fall back to the two default
    // names.
    s.response_headers = {};
    s.redirect_forbidden = false;
    return s;
}

TEST(TinyauthJson, ReadTable) {
    Settings with_ca;
    with_ca.tls_ca_pem = "PEM";
    Settings positional;
    positional.enabled = true;
    positional.url = "u";
    // Null is accepted for tls_ca_pem, where it means no certificate, but not for the record as a
    // whole. The last row has twelve elements for eleven fields, and the text error points at
    // column 45, where the twelfth begins.
    json_flavours::check_all<Settings>({
        {"{}", Settings{}},
        {"[]", Settings{}},
        {R"({"tls_ca_pem":null})", Settings{}},
        {R"({"tls_ca_pem":"PEM"})", with_ca},
        {R"([true,"u"])", positional},
        {R"({"enabled":true,"url":"https://auth.example.com","login_url":"https://auth.example.com/login",)"
         R"("allow_private":true,"address_allowlist":["10.0.0.0/8"],)"
         R"("tls_ca_pem":"-----BEGIN CERTIFICATE-----\n...\n-----END CERTIFICATE-----\n",)"
         R"("connect_timeout_seconds":3,"timeout_seconds":7,"request_headers":["cookie"],)"
         R"("response_headers":[],"redirect_forbidden":false})",
         full()},
        {"null", {}, "invalid type: null, expected struct Settings at line 1 column 4"},
        {R"({"redirect":true})",
         {},
         "unknown field `redirect`, " + kKeys + " at line 1 column 11",
         "redirect: unknown field `redirect`, " + kKeys + " at line 1 column 11"},
        {R"({"connect_timeout_seconds":-1})",
         {},
         "invalid value: integer `-1`, expected u64 at line 1 column 29",
         "connect_timeout_seconds: invalid value: integer `-1`, expected u64 at line 1 column 29"},
        {R"({"request_headers":"cookie"})",
         {},
         "invalid type: string \"cookie\", expected a sequence at line 1 column 27",
         "request_headers: invalid type: string \"cookie\", expected a sequence at line 1 column 27"},
        {R"([true,"u","l",false,[],null,1,2,[],[],false,1])",
         {},
         "trailing characters at line 1 column 45",
         "",
         "invalid length 12, expected fewer elements in array"},
    });
}

TEST(TinyauthJson, WrittenForms) {
    // An absent certificate is written as null instead of being left out, and the reader takes
    // that null back as absent.
    EXPECT_EQ(json::to_compact(Settings{}),
              R"({"enabled":false,"url":"","login_url":"","allow_private":false,"address_allowlist":[],)"
              R"("tls_ca_pem":null,"connect_timeout_seconds":5,"timeout_seconds":10,)"
              R"("request_headers":["cookie","authorization","x-api-key","user-agent","accept"],)"
              R"("response_headers":["remote-user","remote-email"],"redirect_forbidden":true})");
}

TEST(TinyauthJson, RoundTrips) {
    // The two records cover the certificate both absent and present, and the response list both
    // filled and empty.
    json_flavours::expect_round_trip(Settings{});
    json_flavours::expect_round_trip(full());
}

}  // namespace
