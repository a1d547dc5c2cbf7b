/*
 * Checks how a pool member is read from JSON, refused, written back and turned into an identity
 * text. Documents pass through the json_flavours helpers, whose read_all gives a tracked, a plain
 * and a value reading of the same input. Inputs on which the text and value readings part are kept
 * in a test of their own, apart from the main table. A small builder supplies the wanted records,
 * so its fixed id and url must stay in step with the JSON in the rows. The two identity tests
 * settle which settings make a member count as a different one and which can change freely.
 */
#include "model/vhost/pool_member.h"

#include <optional>
#include <string>
#include <vector>

#include <boost/json/serialize.hpp>
#include <gtest/gtest.h>

#include "support/json_flavours.h"

namespace {

using json_flavours::expect_reads;
using json_flavours::expect_refused;
using json_flavours::expect_round_trip;
using json_flavours::read_all;
using vhost::PoolMember;
using vhost::UpstreamProtocol;

// The 17 keys in declaration order, as the unknown-field messages list them. The array form and
// the compact text follow the same order, so a new member needs its key at the matching place
// here, and the messages that say `17 elements` need the new count.
const std::string kMemberKeys =
    "`id`, `url`, `weight`, `enabled`, `pool_eligible`, `backup`, `drain`, `allow_private`, "
    "`accept_local_listener_risk`, `preserve_host`, `protocol`, `address_allowlist`, `tls_ca_pem`, "
    "`tls_server_name`, `tls_verify`, `max_concurrent_requests`, `queue_timeout_ms`";

PoolMember member(auto&&... change) {
    PoolMember m;
    m.id = "a";
    m.url = "http://b";
    (change(m), ...);
    return m;
}

TEST(PoolMember, DefaultsOfAMemberWithOnlyIdAndUrl) {
    // Takes the record of the value reading and dereferences it directly, so this document has to
    // be one that is accepted. Both keys without a default are given, which leaves the other 15
    // members to show theirs.
    const PoolMember m = *read_all<PoolMember>(R"({"id":"web","url":"https://x"})").value.record;
    EXPECT_EQ(m.id, "web");
    EXPECT_EQ(m.url, "https://x");
    EXPECT_EQ(m.weight, 1);
    EXPECT_TRUE(m.enabled);
    EXPECT_TRUE(m.pool_eligible);
    EXPECT_FALSE(m.backup);
    EXPECT_FALSE(m.drain);
    EXPECT_FALSE(m.allow_private);
    EXPECT_FALSE(m.accept_local_listener_risk);
    EXPECT_TRUE(m.preserve_host);
    EXPECT_EQ(m.protocol, UpstreamProtocol::http1);
    EXPECT_TRUE(m.address_allowlist.empty());
    // Not given is nullopt, which is kept apart from an empty string: in the read table
    // "tls_server_name":"" yields a name that is present and empty, while "tls_ca_pem":null yields
    // nullopt.
    EXPECT_EQ(m.tls_ca_pem, std::nullopt);
    EXPECT_EQ(m.tls_server_name, std::nullopt);
    EXPECT_TRUE(m.tls_verify);  // an https backend is authenticated unless the document opts out
    EXPECT_EQ(m.max_concurrent_requests, 0u);
    EXPECT_EQ(m.queue_timeout_ms, 0u);
}

TEST(PoolMember, ReadTable) {
    // One row is a document with its outcome. Either want is filled and message is empty, or want
    // is nullopt and message holds the complete error text.
    struct Case {
        std::string json;
        std::optional<PoolMember> want;
        std::string message;
        // Where the fault lies, such as weight or address_allowlist[1]. It stays empty when the
        // record as a whole is at fault, as with a missing key, a wrong type at the top or an
        // array that is too short.
        std::string path;
    };
    // Integer limits are tested on both sides: weight takes 65535 and refuses 65536,
    // max_concurrent_requests takes 4294967295 and refuses 4294967296. One past the u64 limit,
    // 18446744073709551616, is no longer read as an integer, so its message speaks of a floating
    // point. An array may stop once id and url are there, and the members after its end keep their
    // defaults; ["a"] ends one too early and is refused with length 1.
    const std::vector<Case> cases = {
        // Accepted, with the widths at their edges; ranges are validation's.
        {R"({"id":"a","url":"http://b"})", member(), "", ""},
        {R"({"url":"http://b","id":"a"})", member(), "", ""},
        {R"(["a","http://b"])", member(), "", ""},
        {R"(["a","http://b",5])", member([](PoolMember& m) { m.weight = 5; }), "", ""},
        {R"({"id":"a","url":"http://b","weight":0})", member([](PoolMember& m) { m.weight = 0; }), "", ""},
        {R"({"id":"a","url":"http://b","weight":300})", member([](PoolMember& m) { m.weight = 300; }), "", ""},
        {R"({"id":"a","url":"http://b","weight":65535})", member([](PoolMember& m) { m.weight = 65535; }), "", ""},
        {R"({"id":"a","url":"http://b","max_concurrent_requests":4294967295})",
         member([](PoolMember& m) { m.max_concurrent_requests = 4294967295u; }), "", ""},
        {R"({"id":"a","url":"http://b","queue_timeout_ms":18446744073709551615})",
         member([](PoolMember& m) { m.queue_timeout_ms = 18446744073709551615u; }), "", ""},
        {R"({"id":"a","url":"http://b","queue_timeout_ms":100000,"max_concurrent_requests":2000000})",
         member([](PoolMember& m) {
             m.queue_timeout_ms = 100000;
             m.max_concurrent_requests = 2000000;
         }),
         "", ""},
        {R"({"id":"a","url":"http://b","protocol":{"auto":null}})",
         member([](PoolMember& m) { m.protocol = UpstreamProtocol::automatic; }), "", ""},
        {R"({"id":"a","url":"http://b","protocol":"http2"})",
         member([](PoolMember& m) { m.protocol = UpstreamProtocol::http2; }), "", ""},
        {R"({"id":"a","url":"http://b","tls_ca_pem":null,"tls_server_name":""})",
         member([](PoolMember& m) { m.tls_server_name = ""; }), "", ""},
        {R"({"id":"a","url":"http://b","tls_verify":false})", member([](PoolMember& m) { m.tls_verify = false; }), "",
         ""},
        {R"({"id":"a","url":"http://b","address_allowlist":["10.0.0.0/8","10.0.0.0/8"]})",
         member([](PoolMember& m) { m.address_allowlist = {"10.0.0.0/8", "10.0.0.0/8"}; }), "", ""},
        {R"(["a","http://b",2,false,false,true,true,true,true,false,"http2",["::1/128"],"CA","name",false,7,9])",
         PoolMember{"a",
                    "http://b",
                    2,
                    false,
                    false,
                    true,
                    true,
                    true,
                    true,
                    false,
                    UpstreamProtocol::http2,
                    {"::1/128"},
                    "CA",
                    "name",
                    false,
                    7,
                    9},
         "", ""},
        {R"(["a","http://b",1,true,true,false,false,false,false,true,"http1",[],null,null])", member(), "", ""},

        // Refused.
        {R"("http://b")", std::nullopt, R"(invalid type: string "http://b", expected struct PoolMember)", ""},
        {"5", std::nullopt, "invalid type: integer `5`, expected struct PoolMember", ""},
        {"null", std::nullopt, "invalid type: null, expected struct PoolMember", ""},
        {"[]", std::nullopt, "invalid length 0, expected struct PoolMember with 17 elements", ""},
        {R"(["a"])", std::nullopt, "invalid length 1, expected struct PoolMember with 17 elements", ""},
        {"{}", std::nullopt, "missing field `id`", ""},
        {R"({"url":"http://b"})", std::nullopt, "missing field `id`", ""},
        {R"({"id":"a"})", std::nullopt, "missing field `url`", ""},
        {R"({"id":"a","Url":"http://b"})", std::nullopt, "unknown field `Url`, expected one of " + kMemberKeys, "Url"},
        {R"({"aaa":1})", std::nullopt, "unknown field `aaa`, expected one of " + kMemberKeys, "aaa"},
        {R"({"id":7,"url":"http://b"})", std::nullopt, "invalid type: integer `7`, expected a string", "id"},
        {R"({"id":"a","url":"http://b","weight":65536})", std::nullopt, "invalid value: integer `65536`, expected u16",
         "weight"},
        {R"({"id":"a","url":"http://b","weight":70000})", std::nullopt, "invalid value: integer `70000`, expected u16",
         "weight"},
        {R"({"id":"a","url":"http://b","weight":-1})", std::nullopt, "invalid value: integer `-1`, expected u16",
         "weight"},
        {R"({"id":"a","url":"http://b","weight":1.5})", std::nullopt,
         "invalid type: floating point `1.5`, expected u16", "weight"},
        {R"({"id":"a","url":"http://b","weight":null})", std::nullopt, "invalid type: null, expected u16", "weight"},
        {R"({"id":"a","url":"http://b","max_concurrent_requests":4294967296})", std::nullopt,
         "invalid value: integer `4294967296`, expected u32", "max_concurrent_requests"},
        {R"({"id":"a","url":"http://b","max_concurrent_requests":5000000000})", std::nullopt,
         "invalid value: integer `5000000000`, expected u32", "max_concurrent_requests"},
        {R"({"id":"a","url":"http://b","queue_timeout_ms":-1})", std::nullopt,
         "invalid value: integer `-1`, expected u64", "queue_timeout_ms"},
        {R"({"id":"a","url":"http://b","queue_timeout_ms":18446744073709551616})", std::nullopt,
         "invalid type: floating point `1.8446744073709552e19`, expected u64", "queue_timeout_ms"},
        {R"({"id":"a","url":"http://b","enabled":1})", std::nullopt, "invalid type: integer `1`, expected a boolean",
         "enabled"},
        {R"({"id":"a","url":"http://b","enabled":"true"})", std::nullopt,
         R"(invalid type: string "true", expected a boolean)", "enabled"},
        {R"({"id":"a","url":"http://b","tls_verify":null})", std::nullopt, "invalid type: null, expected a boolean",
         "tls_verify"},
        {R"({"id":"a","url":"http://b","preserve_host":null})", std::nullopt, "invalid type: null, expected a boolean",
         "preserve_host"},
        {R"({"id":"a","url":"http://b","protocol":"HTTP2"})", std::nullopt,
         "unknown variant `HTTP2`, expected one of `http1`, `http2`, `auto`", "protocol"},
        {R"({"id":"a","url":"http://b","protocol":"h2"})", std::nullopt,
         "unknown variant `h2`, expected one of `http1`, `http2`, `auto`", "protocol"},
        {R"({"id":"a","url":"http://b","address_allowlist":"10.0.0.0/8"})", std::nullopt,
         R"(invalid type: string "10.0.0.0/8", expected a sequence)", "address_allowlist"},
        {R"({"id":"a","url":"http://b","address_allowlist":["10.0.0.0/8",1]})", std::nullopt,
         "invalid type: integer `1`, expected a string", "address_allowlist[1]"},
        {R"({"id":"a","url":"http://b","tls_server_name":5})", std::nullopt,
         "invalid type: integer `5`, expected a string", "tls_server_name"},
        // A fault in the object is reported before the missing key.
        {R"({"weight":"x"})", std::nullopt, R"(invalid type: string "x", expected u16)", "weight"},
    };
    // The message alone decides which way a row is checked, so an accepted row must leave it
    // empty.
    for (const Case& c : cases) {
        // A refused row that lacks its message would come here with want at nullopt, and value()
        // would throw. The test then fails instead of passing the row by.
        if (c.message.empty())
            expect_reads(c.json, c.want.value());
        else
            expect_refused<PoolMember>(c.json, c.message, c.path);
    }
}

// Where the flavours differ: malformed protocol values, repeated keys, too long arrays and the
// order in which faults are met.
TEST(PoolMember, FlavourDifferences) {
    // Each row holds one document and two messages, because the tracked and plain readings must
    // agree with each other while the value reading may differ or even succeed.
    struct Case {
        std::string json;
        std::string text_message;   // both text flavours ("" : read)
        std::string value_message;  // the value flavour ("" : read)
    };
    // Holds both required keys but no braces, so a row can append one more key and close the
    // object. The appended part is then the only thing that can go wrong.
    const std::string base = R"("id":"a","url":"http://b")";
    // The text readings take a document in the order it is written, the value reading in key
    // order. In {"weight":"x","aaa":1} the text readings therefore stop at weight, while the value
    // reading meets aaa first and reports the unknown field. An array of 18 elements leaves one
    // over after the 17 members: for text that is trailing characters, whereas the value reading
    // can state the full length.
    const std::vector<Case> cases = {
        {"{" + base + R"(,"protocol":null})", "expected value", "invalid type: null, expected string or map"},
        {"{" + base + R"(,"protocol":2})", "expected value", "invalid type: integer `2`, expected string or map"},
        {"{" + base + R"(,"protocol":{}})", "expected value", "invalid value: map, expected map with a single key"},
        {"{" + base + R"(,"protocol":{"http1":null,"http2":null}})", "expected value",
         "invalid value: map, expected map with a single key"},
        {"{" + base + R"(,"protocol":{"auto":1}})", "invalid type: integer `1`, expected unit",
         "invalid type: integer `1`, expected unit"},
        {"{" + base + R"(,"weight":2,"weight":3})", "duplicate field `weight`", ""},
        {"{" + base + R"(,"tls_ca_pem":null,"tls_ca_pem":null})", "duplicate field `tls_ca_pem`", ""},
        {R"(["a","b",1,true,true,false,false,false,false,true,"http1",[],null,null,true,0,0,0])", "trailing characters",
         "invalid length 18, expected fewer elements in array"},
        {R"({"weight":"x","aaa":1})", R"(invalid type: string "x", expected u16)",
         "unknown field `aaa`, expected one of " + kMemberKeys},
    };
    for (const Case& c : cases) {
        // Adds the document to every failure of this row, as the messages being compared do not
        // tell which input produced them.
        SCOPED_TRACE(c.json);
        const auto read = read_all<PoolMember>(c.json);
        // Rows marked as read compare against an empty string, so a successful reading has to
        // leave its error message empty.
        EXPECT_EQ(read.tracked.error.message, c.text_message);
        EXPECT_EQ(read.plain.error.message, c.text_message);
        EXPECT_EQ(read.value.error.message, c.value_message);
    }
    // The value keeps the last of a repeated key.
    EXPECT_EQ(read_all<PoolMember>("{" + base + R"(,"weight":2,"weight":3})").value.record->weight, 3);
}

// One bad element refuses the whole list, and the path begins with that element's index.
TEST(PoolMember, ListIsAllOrNothing) {
    using List = std::vector<PoolMember>;
    expect_reads("[]", List{});
    // Object and array forms may be mixed within one list, and both elements come out as the same
    // record. Two members with the same id are accepted at this stage.
    expect_reads(R"([{"id":"a","url":"http://b"},["a","http://b"]])", List{member(), member()});
    // The first two elements are valid, so the index in [2].weight shows that reading went on to
    // the third one before the list was refused.
    expect_refused<List>(R"([{"id":"a","url":"http://b"},{"id":"c","url":"u"},{"id":"d","url":"u","weight":-2}])",
                         "invalid value: integer `-2`, expected u16", "[2].weight");
    expect_refused<List>(R"({"id":"a"})", "invalid type: map, expected a sequence");
    expect_refused<List>("null", "invalid type: null, expected a sequence");
    expect_refused<List>(R"(["http://b"])", R"(invalid type: string "http://b", expected struct PoolMember)", "[0]");
}

TEST(PoolMember, WrittenWithEveryKeyInDeclarationOrder) {
    // Parsed from a document with two keys, so the other 15 keys in the expected text come from
    // defaults. Writing does not leave out a member for being at its default, and nullopt appears
    // as null.
    const PoolMember m = *json::parse<PoolMember>(R"({"id":"a","url":"http://b"})");
    EXPECT_EQ(json::to_compact(m),
              R"({"id":"a","url":"http://b","weight":1,"enabled":true,"pool_eligible":true,"backup":false,)"
              R"("drain":false,"allow_private":false,"accept_local_listener_risk":false,"preserve_host":true,)"
              R"("protocol":"http1","address_allowlist":[],"tls_ca_pem":null,"tls_server_name":null,)"
              R"("tls_verify":true,"max_concurrent_requests":0,"queue_timeout_ms":0})");
    // A value keeps its members in key order.
    EXPECT_EQ(boost::json::serialize(json::to_value(m)),
              R"({"accept_local_listener_risk":false,"address_allowlist":[],"allow_private":false,"backup":false,)"
              R"("drain":false,"enabled":true,"id":"a","max_concurrent_requests":0,"pool_eligible":true,)"
              R"("preserve_host":true,"protocol":"http1","queue_timeout_ms":0,"tls_ca_pem":null,)"
              R"("tls_server_name":null,"tls_verify":true,"url":"http://b","weight":1})");
    // The one-key object form of the protocol is written back as the bare name.
    const PoolMember automatic = *json::parse<PoolMember>(R"({"id":"a","url":"u","protocol":{"auto":null}})");
    // Looks for the protocol fragment only, since the full text is already pinned above. The input
    // gave {"auto":null}, so finding the bare name proves that the form of the input is not
    // remembered.
    EXPECT_NE(json::to_compact(automatic).find(R"("protocol":"auto")"), std::string::npos);
}

// The default record and one with all 17 members changed must each survive being written and read
// again.
TEST(PoolMember, RoundTrips) {
    expect_round_trip(member());
    // A member that got lost on the way would come back as its default and show up as a
    // difference, because no value here equals one. The url holds a quote, a backslash and a
    // newline, which JSON must escape, and the empty tls_server_name must not return as nullopt.
    // Values are positional, so they follow declaration order.
    expect_round_trip(PoolMember{"m-1",
                                 "https://h\"x\\y\n",
                                 256,
                                 false,
                                 false,
                                 true,
                                 true,
                                 true,
                                 true,
                                 false,
                                 UpstreamProtocol::automatic,
                                 {"10.0.0.0/8", "::1/128"},
                                 "-----BEGIN CERTIFICATE-----\n",
                                 "",
                                 false,
                                 1000000,
                                 60000});
}

// The identity text drops the allowlist when it is empty and the two TLS strings when they are
// nullopt. The compact text, in contrast, writes [] and null for them.
TEST(PoolMemberIdentity, LeavesOutWhatWasNeverGiven) {
    const PoolMember m = *json::parse<PoolMember>(R"({"id":"a","url":"http://b"})");
    // Plain settings such as allow_private are written even at their defaults. The key order is
    // the identity's own, with protocol first and id after the TLS settings, and since the text is
    // compared as a whole, moving a key would change the identity of every member.
    EXPECT_EQ(vhost::identity_text(m),
              R"({"protocol":"http1","tls_verify":true,"id":"a","url":"http://b","allow_private":false,)"
              R"("accept_local_listener_risk":false,"preserve_host":true})");

    // Copies the parsed member and fills the three settings that were left out, so the second text
    // differs from the first only by those keys and the protocol.
    PoolMember full = m;
    full.address_allowlist = {"10.0.0.0/8"};
    full.tls_server_name = "backend.internal";
    full.tls_ca_pem = "PEM";
    full.protocol = UpstreamProtocol::automatic;
    // The three keys appear between protocol and tls_verify, in fixed places that do not depend on
    // the order of the assignments above.
    EXPECT_EQ(vhost::identity_text(full),
              R"({"protocol":"auto","address_allowlist":["10.0.0.0/8"],"tls_ca_pem":"PEM",)"
              R"("tls_server_name":"backend.internal","tls_verify":true,"id":"a","url":"http://b",)"
              R"("allow_private":false,"accept_local_listener_risk":false,"preserve_host":true})");
}

// Splits the 17 members in two: seven that must leave the identity alone and ten that must change
// it. A new member belongs in one of the two lists, or nothing here notices which side it falls
// on.
TEST(PoolMemberIdentity, ChangesWithConnectionSettingsOnly) {
    const PoolMember base = member();
    const std::string identity = vhost::identity_text(base);
    using Change = void (*)(PoolMember&);
    // The lambdas capture nothing, so they convert to the plain function pointer type. Each sets a
    // value other than the one in base; setting the same value again would prove nothing.
    const std::vector<Change> kept = {
        [](PoolMember& m) { m.weight = 9; },
        [](PoolMember& m) { m.enabled = false; },
        [](PoolMember& m) { m.pool_eligible = false; },
        [](PoolMember& m) { m.backup = true; },
        [](PoolMember& m) { m.drain = true; },
        [](PoolMember& m) { m.max_concurrent_requests = 4; },
        [](PoolMember& m) { m.queue_timeout_ms = 5; },
    };
    for (std::size_t i = 0; i < kept.size(); ++i) {
        // A fresh copy for each change keeps the steps independent, so a failure points at one
        // member.
        PoolMember changed = base;
        kept[i](changed);
        // Prints the position in the list, because the lambdas have no name to show.
        EXPECT_EQ(vhost::identity_text(changed), identity) << i;
    }
    // Setting tls_ca_pem to an empty string counts as a change, since a present but empty value is
    // not the same as one never given.
    const std::vector<Change> changing = {
        [](PoolMember& m) { m.id = "z"; },
        [](PoolMember& m) { m.url = "http://c"; },
        [](PoolMember& m) { m.protocol = UpstreamProtocol::http2; },
        [](PoolMember& m) { m.preserve_host = false; },
        [](PoolMember& m) { m.allow_private = true; },
        [](PoolMember& m) { m.accept_local_listener_risk = true; },
        [](PoolMember& m) { m.tls_verify = false; },
        [](PoolMember& m) { m.tls_ca_pem = ""; },
        [](PoolMember& m) { m.tls_server_name = "n"; },
        [](PoolMember& m) { m.address_allowlist = {"::/0"}; },
    };
    for (std::size_t i = 0; i < changing.size(); ++i) {
        // The fresh copy matters even more here. If changes piled up, the first one would already
        // make the texts differ, and a later member missing from the identity would go unseen.
        PoolMember changed = base;
        changing[i](changed);
        EXPECT_NE(vhost::identity_text(changed), identity) << i;
    }
}

}  // namespace
