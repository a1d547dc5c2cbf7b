// The `host_policies` and `acl_profiles` sections: lists of host policies and ACL profiles.

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "model/config/acl_profile.h"
#include "model/config/host_policy.h"
#include "support/json_flavours.h"

namespace {

using config::AclProfile;
using config::HostPolicy;
using HostPolicies = std::vector<HostPolicy>;
using AclProfiles = std::vector<AclProfile>;

// Pins down how lists of host policies and ACL profiles are read from JSON and written back. Two
// tables hand rows of input text, expected value and expected messages to
// json_flavours::check_all; the later tests compare exact output text and send values through a
// round trip. The two types differ in strictness: a host policy needs both of its fields, while an
// ACL profile fills in the ones left out. The tests share no changing state, just the constant
// policy below, so they can run in any order.
const acl::Acl kAllow{acl::Action::allow, {}};

// A refusal row gives the message with its position, then the same message behind the path of the
// offending element, such as [0].hosts[0]. A third message stands where the value flavour reports
// something else, since it has no text positions: an extra array element is "trailing characters"
// in text but "invalid length 3" there. Errors at the top level have no path, so those rows carry
// a single message.
TEST(HostPoliciesJson, ReadTable) {
    // Expected from three spellings: an object with its keys in either order, and a plain array
    // that gives the fields by position. In the array form the inner ["allow"] stops after the
    // default action, and the rules it leaves out come back as an empty list.
    const HostPolicies one{{{"a.example"}, kAllow}};
    // Columns count from 1 and point at the last character read. In [{"hosts":["a"]}] the closing
    // brace of the object is character 16, and that is where the missing `acl` is noticed, because
    // until then the key could still follow.
    json_flavours::check_all<HostPolicies>({
        {"[]", HostPolicies{}},
        {R"([{"hosts":["a.example"],"acl":{"default":"allow"}}])", one},
        {R"([{"acl":{"default":"allow"},"hosts":["a.example"]}])", one},
        {R"([[["a.example"],["allow"]]])", one},
        // Names are kept as written; counts and forms belong to compilation.
        {R"([{"hosts":[],"acl":{}}])", HostPolicies{{{}, acl::Acl{}}}},
        {R"([{"hosts":[" A.Example ","a.example"],"acl":{}}])",
         HostPolicies{{{" A.Example ", "a.example"}, acl::Acl{}}}},
        {"null", {}, "invalid type: null, expected a sequence at line 1 column 4"},
        {"{}", {}, "invalid type: map, expected a sequence at line 1 column 0"},
        {"[null]",
         {},
         "invalid type: null, expected struct HostPolicy at line 1 column 5",
         "[0]: invalid type: null, expected struct HostPolicy at line 1 column 5"},
        {"[{}]", {}, "missing field `hosts` at line 1 column 3", "[0]: missing field `hosts` at line 1 column 3"},
        {R"([{"hosts":["a"]}])",
         {},
         "missing field `acl` at line 1 column 16",
         "[0]: missing field `acl` at line 1 column 16"},
        {R"([{"host":[]}])",
         {},
         "unknown field `host`, expected `hosts` or `acl` at line 1 column 8",
         "[0].host: unknown field `host`, expected `hosts` or `acl` at line 1 column 8"},
        {R"([{"hosts":"a","acl":{}}])",
         {},
         "invalid type: string \"a\", expected a sequence at line 1 column 13",
         "[0].hosts: invalid type: string \"a\", expected a sequence at line 1 column 13"},
        {R"([{"hosts":[1],"acl":{}}])",
         {},
         "invalid type: integer `1`, expected a string at line 1 column 12",
         "[0].hosts[0]: invalid type: integer `1`, expected a string at line 1 column 12"},
        {"[[]]",
         {},
         "invalid length 0, expected struct HostPolicy with 2 elements at line 1 column 3",
         "[0]: invalid length 0, expected struct HostPolicy with 2 elements at line 1 column 3"},
        {R"([[["a"]]])",
         {},
         "invalid length 1, expected struct HostPolicy with 2 elements at line 1 column 8",
         "[0]: invalid length 1, expected struct HostPolicy with 2 elements at line 1 column 8"},
        {R"([[["a"],{},1]])",
         {},
         "trailing characters at line 1 column 12",
         "[0]: trailing characters at line 1 column 12",
         "invalid length 3, expected fewer elements in array"},
        {R"([{"hosts":[],"acl":null}])",
         {},
         "invalid type: null, expected struct Acl at line 1 column 23",
         "[0].acl: invalid type: null, expected struct Acl at line 1 column 23"},
        {R"([{"hosts":[],"hosts":[],"acl":{}}])",
         {},
         "duplicate field `hosts` at line 1 column 20",
         "[0]: duplicate field `hosts` at line 1 column 20",
         "-"},
        // Text order decides in the text flavours; the value flavour meets `acl` first.
        {R"([{"hosts":1,"acl":{"x":1}}])",
         {},
         "invalid type: integer `1`, expected a sequence at line 1 column 11",
         "[0].hosts: invalid type: integer `1`, expected a sequence at line 1 column 11",
         "unknown field `x`, expected `default` or `rules`"},
    });
}

// Unlike a host policy, a profile may be {} or [] and then equals a default AclProfile. Null is
// accepted for `acl`, where it means no ACL, but refused for `id` and `country_access`, so leaving
// a field out and setting it to null are different things.
TEST(AclProfilesJson, ReadTable) {
    // Sets all four fields to something other than their defaults, so a field that is dropped or
    // swapped in the object form or the positional form makes the comparison fail.
    const AclProfile full{"p", "P", acl::Acl{acl::Action::allow, {}}, {rate_limit::CountryMode::block, {"FR"}}};
    json_flavours::check_all<AclProfiles>({
        {"[]", AclProfiles{}},
        {"[{}]", AclProfiles{AclProfile{}}},
        {"[[]]", AclProfiles{AclProfile{}}},
        {R"([{"id":"p","name":"P","acl":null}])", AclProfiles{{"p", "P", std::nullopt, {}}}},
        {R"([{"id":"p","name":"P","acl":{"default":"allow"},"country_access":{"mode":"block","countries":["FR"]}}])",
         AclProfiles{full}},
        {R"([["p","P",{"default":"allow"},["block",["FR"]]]])", AclProfiles{full}},
        {"{}", {}, "invalid type: map, expected a sequence at line 1 column 0"},
        {"[1]",
         {},
         "invalid type: integer `1`, expected struct AclProfile at line 1 column 2",
         "[0]: invalid type: integer `1`, expected struct AclProfile at line 1 column 2"},
        {R"([["p","P",null,{},1]])",
         {},
         "trailing characters at line 1 column 19",
         "[0]: trailing characters at line 1 column 19",
         "invalid length 5, expected fewer elements in array"},
        {R"([{"country_access":null}])",
         {},
         "invalid type: null, expected struct CountryAccess at line 1 column 23",
         "[0].country_access: invalid type: null, expected struct CountryAccess at line 1 column 23"},
        {R"([{"acl":null,"acl":null}])",
         {},
         "duplicate field `acl` at line 1 column 18",
         "[0]: duplicate field `acl` at line 1 column 18",
         "-"},
        {R"([{"extra":1}])",
         {},
         "unknown field `extra`, expected one of `id`, `name`, `acl`, `country_access` at line 1 column 9",
         "[0].extra: unknown field `extra`, expected one of `id`, `name`, `acl`, `country_access` at line 1 column 9"},
        {R"([{"id":null}])",
         {},
         "invalid type: null, expected a string at line 1 column 11",
         "[0].id: invalid type: null, expected a string at line 1 column 11"},
    });
}

// The output is compared as exact text, so a change in field order, in spacing or in whether
// defaults are written fails here. Defaults are written out: a missing ACL becomes null, and the
// empty country list and the mode "off" both appear.
TEST(AccessPoliciesJson, WrittenForms) {
    EXPECT_EQ(json::to_compact(AclProfile{"p", "Office", std::nullopt, {}}),
              R"({"id":"p","name":"Office","acl":null,"country_access":{"mode":"off","countries":[]}})");
    // A default Acl is written as "deny" with an empty rule list, so a policy that names no action
    // denies.
    EXPECT_EQ(json::to_compact(HostPolicy{{"*.b.c"}, acl::Acl{}}),
              R"({"hosts":["*.b.c"],"acl":{"default":"deny","rules":[]}})");
    // The pretty form indents by two spaces a level and keeps an empty list as [] on one line.
    EXPECT_EQ(json::to_pretty(HostPolicies{{{"a"}, kAllow}}),
              "[\n  {\n    \"hosts\": [\n      \"a\"\n    ],\n    \"acl\": {\n      \"default\": \"allow\",\n"
              "      \"rules\": []\n    }\n  }\n]");
    // Going through a value sorts the keys at both levels: `acl` comes before `id`, and
    // `countries` before `mode`. This is also why the value flavour in the read table reports the
    // bad `acl` ahead of the bad `hosts`.
    EXPECT_EQ(json::to_compact(json::to_value(AclProfile{"p", "Office", kAllow, {}})),
              R"({"acl":{"default":"allow","rules":[]},"country_access":{"countries":[],"mode":"off"},)"
              R"("id":"p","name":"Office"})");
}

// The values are picked for what a reader or writer might tidy up by mistake: empty lists, a
// policy without hosts, spaces around a name, an empty name and a lower-case country code.
TEST(AccessPoliciesJson, RoundTrips) {
    json_flavours::expect_round_trip(HostPolicies{});
    json_flavours::expect_round_trip(HostPolicies{
        {{"a.example", "*.b.example"}, {acl::Action::deny, {{"10.0.0.0/8", acl::Action::allow}}}}, {{}, acl::Acl{}}});
    json_flavours::expect_round_trip(AclProfiles{});
    // The first profile has no ACL and the second has one, which takes both states of the optional
    // through the trip.
    json_flavours::expect_round_trip(
        AclProfiles{{"p", " Office ", std::nullopt, {rate_limit::CountryMode::allow, {"de"}}}, {"q", "", kAllow, {}}});
}

}  // namespace
