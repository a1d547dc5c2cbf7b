/*
 * Pins the section that holds the named listeners: reading it, checking it, expanding it into
 * plain bindings, building it from startup addresses and writing it. Parsing fills in defaults and
 * reports the path of the faulty element, while limits and conflicts are left to validation.
 * Validation needs the administration address from outside the section, because no listener may
 * use that port. Expansion turns one named listener into one binding per address and does no
 * checking itself. Defaults differ between a listener that is parsed, one built in code and one
 * made at startup, and the expected texts here record those differences.
 */
#include "model/settings/listeners.h"

#include <string>

#include <gtest/gtest.h>

#include "support/json_flavours.h"

namespace {

using settings::Listeners;
using settings::ListenerScope;
using settings::NamedListener;
using R = json_flavours::For<Listeners>;

// The result is dereferenced unchecked, so the text has to be a valid socket address.
net::SocketAddress addr(std::string_view text) { return *net::parse_socket_address(text); }

// The names are in the order of the array form, where binding is the fifth element and
// additional_addresses the sixth.
const std::string kNamedKeys = "expected one of `id`, `name`, `scope`, `enabled`, `binding`, `additional_addresses`";

// Sets the id and the address and leaves the rest at the defaults of the types: empty name,
// internal scope, enabled, no TLS, HTTP/2 on, no HTTP/3 and no further addresses. Expected values
// build on this, so a changed default shows up in many tests.
NamedListener named(std::string id, std::string_view address) {
    NamedListener out;
    out.id = std::move(id);
    out.binding.address = addr(address);
    return out;
}

// A listener must have an id and a binding; the other fields may be left out. In the array form
// the reported length is the index of the first required element that is missing: [] stops at 0
// for the id, and ["a"] skips name, scope and enabled and stops at 4 for the binding. Paths
// combine indexes and keys, as in endpoints[0].additional_addresses[1].
TEST(ListenersSection, Reading) {
    // The smallest listener that can be read: an id and a binding with nothing but its address.
    const char* minimal = R"({"endpoints":[{"id":"web","binding":{"address":"0.0.0.0:80"}}]})";
    json_flavours::check_all<Listeners>({
        R::ok("{}"),
        R::ok("[]"),
        R::ok(R"({"endpoints":[]})"),
        R::ok("[[]]"),
        R::ok(minimal, [](Listeners& s) { s.endpoints = {named("web", "0.0.0.0:80")}; }),
        R::ok(R"({"endpoints":[{"binding":{"address":"0.0.0.0:443","tls":true},"scope":{"public":null},)"
              R"("enabled":false,"name":"Öffentlich","id":"pub",)"
              R"("additional_addresses":["192.0.2.10:443","[2001:db8::1]:443"]}]})",
              [](Listeners& s) {
                  NamedListener l = named("pub", "0.0.0.0:443");
                  l.name = "Öffentlich";
                  // The scope may be written as the string "public" or as an object with that
                  // single key and a null value. Both give the same value, and any other content
                  // under the key is an error.
                  l.scope = ListenerScope::public_;
                  l.enabled = false;
                  l.binding.tls = true;
                  // The input turns TLS on and does not mention http3, and the reader then
                  // supplies default HTTP/3 settings. A cleartext binding gets none, as the
                  // minimal listener above shows. Setting tls in code does not do this, so the
                  // expected value has to name the settings itself.
                  l.binding.http3 = http3::Settings{};
                  l.additional_addresses = {addr("192.0.2.10:443"), addr("[2001:db8::1]:443")};
                  s.endpoints = {l};
              }),
        R::ok(R"([[["a","A","public",true,["127.0.0.1:81"]]]])",
              [](Listeners& s) {
                  // Nested arrays, from the outside in: the section, its list of endpoints, one
                  // listener, and finally the binding, which is positional too. The sixth element
                  // is left out and gives an empty list; enabled is given as true, which is the
                  // default.
                  NamedListener l = named("a", "127.0.0.1:81");
                  l.name = "A";
                  l.scope = ListenerScope::public_;
                  s.endpoints = {l};
              }),
        R::ok(R"({"endpoints":[{"id":"a","scope":"internal","binding":["0.0.0.0:80"]},)"
              R"({"id":"A","binding":["0.0.0.0:81"]}]})",
              [](Listeners& s) { s.endpoints = {named("a", "0.0.0.0:80"), named("A", "0.0.0.0:81")}; }),
        R::bad("null", "invalid type: null, expected struct Listeners at line 1 column 4"),
        R::bad(R"({"endpoint":[]})", "unknown field `endpoint`, expected `endpoints` at line 1 column 11",
               "endpoint: unknown field `endpoint`, expected `endpoints` at line 1 column 11"),
        R::bad(R"({"endpoints":null})", "invalid type: null, expected a sequence at line 1 column 17",
               "endpoints: invalid type: null, expected a sequence at line 1 column 17"),
        R::bad("[[],[]]", "trailing characters at line 1 column 5", "",
               "invalid length 2, expected fewer elements in array"),
        R::bad(R"({"endpoints":[5]})", "invalid type: integer `5`, expected struct NamedListener at line 1 column 15",
               "endpoints[0]: invalid type: integer `5`, expected struct NamedListener at line 1 column 15"),
        R::bad(R"({"endpoints":[{}]})", "missing field `id` at line 1 column 16",
               "endpoints[0]: missing field `id` at line 1 column 16"),
        R::bad(R"({"endpoints":[{"id":"a"}]})", "missing field `binding` at line 1 column 24",
               "endpoints[0]: missing field `binding` at line 1 column 24"),
        R::bad(R"({"endpoints":[[]]})",
               "invalid length 0, expected struct NamedListener with 6 elements at line 1 column 16",
               "endpoints[0]: invalid length 0, expected struct NamedListener with 6 elements at line 1 column 16"),
        R::bad(R"({"endpoints":[["a"]]})",
               "invalid length 4, expected struct NamedListener with 6 elements at line 1 column 19",
               "endpoints[0]: invalid length 4, expected struct NamedListener with 6 elements at line 1 column 19"),
        R::bad(R"({"endpoints":[["a",{"address":"0.0.0.0:80"}]]})",
               "invalid type: map, expected a string at line 1 column 19",
               "endpoints[0][1]: invalid type: map, expected a string at line 1 column 19"),
        R::bad(R"({"endpoints":[{"id":"a","port":1}]})", "unknown field `port`, " + kNamedKeys + " at line 1 column 30",
               "endpoints[0].port: unknown field `port`, " + kNamedKeys + " at line 1 column 30"),
        R::bad(R"({"endpoints":[{"id":"a","scope":"Public"}]})",
               "unknown variant `Public`, expected `internal` or `public` at line 1 column 40",
               "endpoints[0].scope: unknown variant `Public`, expected `internal` or `public` at line 1 column 40"),
        R::bad(R"({"endpoints":[{"id":"a","scope":{"public":1}}]})",
               "invalid type: integer `1`, expected unit at line 1 column 43",
               "endpoints[0].scope.public: invalid type: integer `1`, expected unit at line 1 column 43", "-"),
        R::bad(R"({"endpoints":[{"id":"a","scope":{}}]})", "expected value at line 1 column 34",
               "endpoints[0].scope: expected value at line 1 column 34", "-"),
        R::bad(R"({"endpoints":[{"id":"a","scope":5}]})", "expected value at line 1 column 33",
               "endpoints[0].scope: expected value at line 1 column 33", "-"),
        R::bad(R"({"endpoints":[{"id":7}]})", "invalid type: integer `7`, expected a string at line 1 column 21",
               "endpoints[0].id: invalid type: integer `7`, expected a string at line 1 column 21"),
        R::bad(R"({"endpoints":[{"id":"a","enabled":"no"}]})",
               "invalid type: string \"no\", expected a boolean at line 1 column 38",
               "endpoints[0].enabled: invalid type: string \"no\", expected a boolean at line 1 column 38"),
        R::bad(R"({"endpoints":[{"id":"a","additional_addresses":null}]})",
               "invalid type: null, expected a sequence at line 1 column 51",
               "endpoints[0].additional_addresses: invalid type: null, expected a sequence at line 1 column 51"),
        R::bad(R"({"endpoints":[{"id":"a","additional_addresses":["1.2.3.4:5","localhost:80"]}]})",
               "invalid socket address syntax at line 1 column 74",
               "endpoints[0].additional_addresses[1]: invalid socket address syntax at line 1 column 74"),
        R::bad(R"({"endpoints":[{"id":"a","binding":{}}]})", "missing field `address` at line 1 column 36",
               "endpoints[0].binding: missing field `address` at line 1 column 36"),
        R::bad(R"({"endpoints":[{"id":"a","id":"b"}]})", "duplicate field `id` at line 1 column 28",
               "endpoints[0]: duplicate field `id` at line 1 column 28", "-"),
    });
}

// A named listener object with `count` additional addresses on 10.0.<i/250>.<i%250+1>:80.
std::string with_additional(std::size_t count) {
    // The address of the binding lies in 10.1.x.x while the generated ones start with 10.0, so the
    // two can never collide and set off the duplicate check.
    std::string out = R"({"id":"many","binding":{"address":"10.1.0.1:80"},"additional_addresses":[)";
    for (std::size_t i = 0; i < count; ++i) {
        if (i > 0) out += ',';
        out += "\"10.0." + std::to_string(i / 250) + "." + std::to_string(i % 250 + 1) + ":80\"";
    }
    return out + "]}";
}

// Takes the listener objects already joined by commas and adds only the surrounding list and
// object.
std::string section(const std::string& endpoints) { return R"({"endpoints":[)" + endpoints + "]}"; }

// The extra text goes after the binding, at the level of the listener, and must start with a
// comma. Id and address are pasted in without escaping, so they must not contain quotes or
// backslashes.
std::string endpoint(const std::string& id, const std::string& address, const std::string& extra = "") {
    return R"({"id":")" + id + R"(","binding":{"address":")" + address + R"("})" + extra + "}";
}

// The rows fix the limits and also the order in which they are reported: the number of listeners,
// then the id, then the name. Problems in a binding are reported before a clash with the
// administration port.
TEST(ListenersSection, Validation) {
    const net::SocketAddress admin = addr("127.0.0.1:9090");
    // One message serves two failures. The rows accept 1 to 64 ASCII letters, digits, underscores
    // and hyphens; an empty id, 65 characters, a dot or a space is refused. A repeated id is
    // refused as well, but "web" and "Web" are different ids.
    const std::string id_error = "invalid/duplicate listener id";
    const std::string name_error = "listener name must be at most 96 bytes without controls";
    // A wildcard is fine as the sole address of a listener. It is refused as soon as there is
    // another address, whether the wildcard stands in the binding or in the additional list.
    const std::string multi_error =
        "multi-address listeners require explicit IPs; do not combine 0.0.0.0/:: with selected addresses";

    // Both lists grow in one loop, so they are identical up to the last entry and differ only in
    // crossing the limit.
    std::string sixty_four, sixty_five;
    for (int i = 0; i < 65; ++i) {
        const std::string e = endpoint("l" + std::to_string(i), "10.0.0." + std::to_string(i + 1) + ":80");
        if (i < 64) sixty_four += (i ? "," : "") + e;
        sixty_five += (i ? "," : "") + e;
    }
    // The count is judged before any listener: the 65th also has a bad id.
    std::string sixty_five_bad = sixty_five + "," + endpoint("bad.id", "10.0.1.1:80");

    // An empty error stands for a section that must validate.
    struct Row {
        std::string json;
        std::string error;
    };
    const std::vector<Row> rows = {
        {"{}", ""},
        {section(sixty_four), ""},
        {section(sixty_five), "at most 64 named listeners"},
        {section(sixty_five_bad), "at most 64 named listeners"},
        {section(endpoint("Az09_-", "0.0.0.0:80")), ""},
        {section(endpoint(std::string(64, 'a'), "0.0.0.0:80")), ""},
        {section(endpoint(std::string(65, 'a'), "0.0.0.0:80")), id_error},
        {section(endpoint("", "0.0.0.0:80")), id_error},
        {section(endpoint("a.b", "0.0.0.0:80")), id_error},
        {section(endpoint("web", "0.0.0.0:80") + "," + endpoint("web", "0.0.0.0:81")), id_error},
        {section(endpoint("web", "0.0.0.0:80") + "," + endpoint("Web", "0.0.0.0:81")), ""},
        {section(endpoint("a", "0.0.0.0:80", R"(,"name":")" + std::string(96, 'n') + "\"")), ""},
        {section(endpoint("a", "0.0.0.0:80", R"(,"name":")" + std::string(97, 'n') + "\"")), name_error},
        // 48 two-byte characters are 96 bytes; one more ASCII byte is too many.
        {section(endpoint(
             "a", "0.0.0.0:80",
             R"(,"name":")" +
                 [] {
                     std::string s;
                     // The two bytes are spelled out so that the length in bytes does not depend
                     // on the encoding of the source.
                     for (int i = 0; i < 48; ++i) s += "\xc3\xa9";
                     return s;
                 }() +
                 "\"")),
         ""},
        {section(endpoint(
             "a", "0.0.0.0:80",
             R"(,"name":"x)" +
                 [] {
                     std::string s;
                     for (int i = 0; i < 48; ++i) s += "\xc3\xa9";
                     return s;
                 }() +
                 "\"")),
         name_error},
        {section(endpoint("a", "0.0.0.0:80", R"(,"name":"tab\there")")), name_error},
        {section(endpoint("a", "0.0.0.0:80", R"(,"name":"nel\u0085")")), name_error},
        {section(endpoint("a", "0.0.0.0:80", R"(,"name":"Ünïcode name")")), ""},
        // The id is reported before the name.
        {section(endpoint("a b", "0.0.0.0:80", R"(,"name":"tab\t")")), id_error},
        {section(with_additional(15)), ""},
        {section(with_additional(16)), "listener allows at most 16 bind addresses"},
        {section(endpoint("a", "10.0.0.1:80", R"(,"additional_addresses":["10.0.0.1:80"])")),
         "duplicate address in named listener"},
        {section(endpoint("a", "[fe80::1%1]:80", R"(,"additional_addresses":["[fe80::1%2]:80"])")), ""},
        {section(endpoint("a", "10.0.0.1:80") + "," + endpoint("b", "10.0.0.1:80")), ""},
        {section(endpoint("a", "0.0.0.0:80", R"(,"additional_addresses":["192.0.2.10:80"])")), multi_error},
        {section(endpoint("a", "192.0.2.10:80", R"(,"additional_addresses":["[::]:80"])")), multi_error},
        {section(endpoint("a", "0.0.0.0:80")), ""},
        {section(endpoint("a", "127.0.0.1:9090")), "listener cannot share administration port"},
        {section(endpoint("a", "192.0.2.1:9090")), "listener cannot share administration port"},
        {section(endpoint("a", "192.0.2.1:80", R"(,"additional_addresses":["192.0.2.2:9090"])")),
         "listener cannot share administration port"},
        // Binding rules come first, and reach disabled listeners too.
        {section(R"({"id":"a","binding":{"address":"0.0.0.0:9090","tls":true,"h2c":true}})"),
         "h2c is available only on cleartext listeners"},
        {section(R"({"id":"a","enabled":false,"binding":{"address":"0.0.0.0:0"}})"),
         "listener needs a unicast/wildcard IP and port 1..65535"},
        {section(R"({"id":"a","enabled":false,"binding":{"address":"[::ffff:192.0.2.1]:80"}})"),
         "use native IPv4 rather than a mapped IPv6 bind address"},
        {section(R"({"id":"a","binding":{"address":"0.0.0.0:80","http3":{}}})"), "HTTP/3 requires TLS on the frontend"},
        {section(R"({"id":"a","binding":{"address":"0.0.0.0:443","tls":true},)"
                 R"("additional_addresses":["255.255.255.255:443"]})"),
         "broadcast address cannot be a frontend"},
    };
    for (const Row& row : rows) {
        // The sections with 64 and more listeners run to thousands of characters, so only the
        // start is shown.
        SCOPED_TRACE(row.json.substr(0, 200));
        // The helper parses the text itself and is handed the check as a callable, because
        // validate needs the administration address, which the lambda captures by reference.
        EXPECT_EQ(json_flavours::validation_message<Listeners>(row.json,
                                                               [&](const Listeners& s) { return s.validate(admin); }),
                  row.error);
    }
}

// The result has the address of the binding first and then the additional ones in their given
// order, and each entry carries the other settings of the binding unchanged.
TEST(ListenersSection, Bindings) {
    NamedListener l = named("a", "192.0.2.1:443");
    // Being disabled does not empty the result, so a caller that must skip such listeners has to
    // look at enabled itself.
    l.enabled = false;
    l.binding.tls = true;
    l.binding.http2 = false;
    // Five different values make a swapped or dropped setting visible in the comparison.
    l.binding.http3 = http3::Settings{1, 2, 3, 4, 5};
    // The second address repeats the one in the binding and must still yield a third entry.
    // Expansion does not remove duplicates; refusing them is up to validate.
    l.additional_addresses = {addr("192.0.2.2:443"), addr("192.0.2.1:443")};
    const auto bindings = l.bindings();
    // An ASSERT, because the loop indexes the additional addresses by the size of the result and
    // would read past their end if there were more than three.
    ASSERT_EQ(bindings.size(), 3u);
    for (std::size_t i = 0; i < bindings.size(); ++i) {
        vhost::Listener want = l.binding;
        // Entry 0 keeps the address of the binding, and entry i takes additional address i - 1.
        if (i > 0) want.address = l.additional_addresses[i - 1];
        EXPECT_EQ(bindings[i], want) << i;
    }
    EXPECT_EQ(named("b", "0.0.0.0:80").bindings().size(), 1u);
}

// The first address becomes the cleartext listener "http"; the second is optional and adds "https"
// after it. Startup turns HTTP/2 off for the cleartext one, unlike the default of a binding, and
// gives the TLS one HTTP/2 and HTTP/3.
TEST(ListenersSection, FromStartup) {
    // Without a second address there is a single endpoint, not a disabled second one.
    const Listeners plain = Listeners::from_startup(addr("127.0.0.1:8080"), std::nullopt);
    EXPECT_EQ(json::to_compact(plain),
              R"({"endpoints":[{"id":"http","name":"HTTP","scope":"internal","enabled":true,"binding":)"
              R"({"address":"127.0.0.1:8080","tls":false,"http2":false,"h2c":false,"http3":null}}]})");

    const Listeners both = Listeners::from_startup(addr("0.0.0.0:80"), addr("[::]:443"));
    EXPECT_EQ(json::to_compact(both),
              R"({"endpoints":[{"id":"http","name":"HTTP","scope":"internal","enabled":true,"binding":)"
              R"({"address":"0.0.0.0:80","tls":false,"http2":false,"h2c":false,"http3":null}},)"
              R"({"id":"https","name":"HTTPS","scope":"internal","enabled":true,"binding":)"
              R"({"address":"[::]:443","tls":true,"http2":true,"h2c":false,"http3":{"alt_svc_max_age":3600,)"
              R"("max_concurrent_connections":512,"max_concurrent_bidistream":100,"max_concurrent_unistream":100,)"
              R"("max_idle_timeout":10}}}]})");
    // What startup builds has to pass validation as it stands, given an administration port other
    // than 80 and 443.
    EXPECT_TRUE(both.validate(addr("127.0.0.1:9090")));
    json_flavours::expect_round_trip(plain);
    json_flavours::expect_round_trip(both);
}

TEST(ListenersSection, Writing) {
    Listeners s;
    EXPECT_EQ(json::to_compact(s), R"({"endpoints":[]})");
    EXPECT_EQ(json::to_pretty(s), "{\n  \"endpoints\": []\n}");

    NamedListener l = named("pub", "0.0.0.0:443");
    // The quotes inside the name test escaping: they must appear as \" in the output.
    l.name = "Public \"edge\"";
    l.scope = ListenerScope::public_;
    // TLS is set in code, so http3 stays unset and is written as null.
    l.binding.tls = true;
    // Given in long form and written back in the short form 2001:db8::1, since the output comes
    // from the parsed address and not from the original text.
    l.additional_addresses = {addr("[2001:db8:0:0:0:0:0:1]:443")};
    // The second listener has no additional addresses, and its key is then left out altogether.
    // This differs from the other fields, which are written even when they hold defaults.
    s.endpoints = {l, named("plain", "10.0.0.1:80")};
    EXPECT_EQ(json::to_compact(s),
              R"({"endpoints":[{"id":"pub","name":"Public \"edge\"","scope":"public","enabled":true,"binding":)"
              R"({"address":"0.0.0.0:443","tls":true,"http2":true,"h2c":false,"http3":null},)"
              R"("additional_addresses":["[2001:db8::1]:443"]},)"
              R"({"id":"plain","name":"","scope":"internal","enabled":true,"binding":)"
              R"({"address":"10.0.0.1:80","tls":false,"http2":true,"h2c":false,"http3":null}}]})");
    EXPECT_EQ(json::to_pretty(Listeners{{named("p", "10.0.0.1:80")}}),
              "{\n"
              "  \"endpoints\": [\n"
              "    {\n"
              "      \"id\": \"p\",\n"
              "      \"name\": \"\",\n"
              "      \"scope\": \"internal\",\n"
              "      \"enabled\": true,\n"
              "      \"binding\": {\n"
              "        \"address\": \"10.0.0.1:80\",\n"
              "        \"tls\": false,\n"
              "        \"http2\": true,\n"
              "        \"h2c\": false,\n"
              "        \"http3\": null\n"
              "      }\n"
              "    }\n"
              "  ]\n"
              "}");
    // In the value form the keys are sorted, also inside the binding, and the empty address list
    // is still left out.
    EXPECT_EQ(json::to_compact(json::to_value(Listeners{{named("p", "10.0.0.1:80")}})),
              R"({"endpoints":[{"binding":{"address":"10.0.0.1:80","h2c":false,"http2":true,"http3":null,)"
              R"("tls":false},"enabled":true,"id":"p","name":"","scope":"internal"}]})");
    // The TLS listener in this section has a null http3. It has to come back as null and not as
    // the settings that reading supplies when the key is absent.
    json_flavours::expect_round_trip(s);
}

}  // namespace
