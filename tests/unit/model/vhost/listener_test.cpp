/*
 * Covers the JSON form of a listener binding and the rules that validate_listener applies
 * afterwards. The delicate part is http3, where a missing key and an explicit null mean different
 * things once TLS is on: the first gives default HTTP/3 settings, the second switches it off.
 * Writing therefore has to emit the null, or a round trip would turn HTTP/3 on. Reading accepts
 * combinations that validation refuses, and the two are tested apart so that each reports its own
 * errors.
 */
#include "model/vhost/listener.h"

#include <string>

#include <gtest/gtest.h>

#include "net/json.h"
#include "support/json_flavours.h"

namespace {

using vhost::Listener;
using R = json_flavours::For<Listener>;

// The parse result is dereferenced unchecked, so pass only text that is a valid socket address
// with a port.
net::SocketAddress addr(std::string_view text) { return *net::parse_socket_address(text); }

// The tail of the unknown-field message. It lists the keys in the same order as the array form
// takes them.
const std::string kKeys = "expected one of `address`, `tls`, `http2`, `h2c`, `http3`";

TEST(ListenerBinding, Reading) {
    json_flavours::check_all<Listener>({
        R::ok(R"({"address":"0.0.0.0:80"})", [](Listener& l) { l.address = addr("0.0.0.0:80"); }),
        // TLS without an http3 key: the default HTTP/3 record.
        R::ok(R"({"address":"0.0.0.0:443","tls":true})",
              [](Listener& l) {
                  l.address = addr("0.0.0.0:443");
                  l.tls = true;
                  // The defaults are spelled out once here, in the order alt_svc_max_age,
                  // connections, bidirectional streams, unidirectional streams, idle timeout.
                  // Later rows rely on Settings{} being the same values.
                  l.http3 = http3::Settings{3600, 512, 100, 100, 10};
              }),
        // null switches it off, also with TLS.
        R::ok(R"({"address":"0.0.0.0:443","tls":true,"http3":null})",
              [](Listener& l) {
                  l.address = addr("0.0.0.0:443");
                  l.tls = true;
              }),
        // An object on a cleartext binding reads (validation refuses it).
        R::ok(R"({"address":"0.0.0.0:80","http3":{}})",
              [](Listener& l) {
                  l.address = addr("0.0.0.0:80");
                  // An empty object counts as present, so it yields a full default record even
                  // without TLS.
                  l.http3 = http3::Settings{};
              }),
        R::ok(R"({"http3":{"alt_svc_max_age":5},"tls":true,"address":"[::]:443","http2":false,"h2c":true})",
              [](Listener& l) {
                  // Keys come in reverse order on purpose: http3 is read before tls, and the
                  // result must not depend on that. The partial object replaces one setting and
                  // leaves the other four at their defaults.
                  l.address = addr("[::]:443");
                  l.tls = true;
                  l.http2 = false;
                  l.h2c = true;
                  l.http3 = http3::Settings{};
                  l.http3->alt_svc_max_age = 5;
              }),
        R::ok(R"(["192.0.2.1:80"])", [](Listener& l) { l.address = addr("192.0.2.1:80"); }),
        R::ok(R"(["192.0.2.1:443",true])",
              [](Listener& l) {
                  l.address = addr("192.0.2.1:443");
                  l.tls = true;
                  // The array stops after tls, so http3 counts as missing and TLS brings in the
                  // default record, just as in the object form.
                  l.http3 = http3::Settings{};
              }),
        R::ok(R"(["192.0.2.1:443",true,true,false,null])",
              [](Listener& l) {
                  // The fifth element is an explicit null, which leaves http3 unset despite TLS.
                  // The other values, true for http2 and false for h2c, equal the defaults.
                  l.address = addr("192.0.2.1:443");
                  l.tls = true;
              }),
        R::bad("[]", "invalid length 0, expected struct Wire with 5 elements at line 1 column 2"),
        R::bad(R"({"tls":true})", "missing field `address` at line 1 column 12"),
        R::bad(R"({"address":"0.0.0.0:80","port":80})", "unknown field `port`, " + kKeys + " at line 1 column 30",
               "port: unknown field `port`, " + kKeys + " at line 1 column 30"),
        R::bad(R"({"address":"0.0.0.0:80","TLS":true})", "unknown field `TLS`, " + kKeys + " at line 1 column 29",
               "TLS: unknown field `TLS`, " + kKeys + " at line 1 column 29"),
        R::bad(R"({"address":"localhost:80"})", "invalid socket address syntax at line 1 column 25",
               "address: invalid socket address syntax at line 1 column 25"),
        R::bad(R"({"address":80})", "invalid type: integer `80`, expected socket address at line 1 column 13",
               "address: invalid type: integer `80`, expected socket address at line 1 column 13"),
        R::bad(R"({"address":"0.0.0.0:80","tls":"yes"})",
               "invalid type: string \"yes\", expected a boolean at line 1 column 35",
               "tls: invalid type: string \"yes\", expected a boolean at line 1 column 35"),
        R::bad(R"({"address":"0.0.0.0:80","http3":true})",
               "invalid type: boolean `true`, expected struct Settings at line 1 column 36",
               "http3: invalid type: boolean `true`, expected struct Settings at line 1 column 36"),
        R::bad(R"({"address":"0.0.0.0:80","http3":{"x":1}})",
               "unknown field `x`, expected one of `alt_svc_max_age`, `max_concurrent_connections`, "
               "`max_concurrent_bidistream`, `max_concurrent_unistream`, `max_idle_timeout` at line 1 column 36",
               "http3.x: unknown field `x`, expected one of `alt_svc_max_age`, `max_concurrent_connections`, "
               "`max_concurrent_bidistream`, `max_concurrent_unistream`, `max_idle_timeout` at line 1 column 36"),
        R::bad(R"({"address":"0.0.0.0:80","tls":true,"tls":true})", "duplicate field `tls` at line 1 column 40", "",
               "-"),
        R::bad(R"(["0.0.0.0:80",false,true,false,null,1])", "trailing characters at line 1 column 37", "",
               "invalid length 6, expected fewer elements in array"),
        R::bad("\"0.0.0.0:80\"", "invalid type: string \"0.0.0.0:80\", expected struct Wire at line 1 column 12"),
    });
}

TEST(ListenerBinding, Writing) {
    Listener plain;
    plain.address = addr("0.0.0.0:80");
    // Defaults are written out too, and an unset http3 appears as null, so the output has all five
    // keys.
    EXPECT_EQ(json::to_compact(plain), R"({"address":"0.0.0.0:80","tls":false,"http2":true,"h2c":false,"http3":null})");

    Listener secure;
    // The scope id after the percent sign is part of the address and must appear unchanged in the
    // output.
    secure.address = addr("[2001:db8::1%3]:443");
    secure.tls = true;
    secure.http3 = http3::Settings{};
    EXPECT_EQ(json::to_compact(secure),
              R"({"address":"[2001:db8::1%3]:443","tls":true,"http2":true,"h2c":false,"http3":{"alt_svc_max_age":3600,)"
              R"("max_concurrent_connections":512,"max_concurrent_bidistream":100,"max_concurrent_unistream":100,)"
              R"("max_idle_timeout":10}})");

    // A TLS binding without HTTP/3 keeps an explicit null, so reading it back leaves HTTP/3 off.
    Listener off = secure;
    off.http3.reset();
    EXPECT_EQ(json::to_compact(off),
              R"({"address":"[2001:db8::1%3]:443","tls":true,"http2":true,"h2c":false,"http3":null})");

    // The third binding is the critical one: if the null were dropped in writing, it would come
    // back with default HTTP/3 settings and no longer compare equal.
    for (const Listener& l : {plain, secure, off}) json_flavours::expect_round_trip(l);
}

// Each row is read from JSON first and then validated, so the defaults filled in by reading are
// validated as well. An empty error means the binding is accepted.
TEST(ListenerBinding, Validation) {
    struct Row {
        const char* json;
        std::string error;
    };
    // Used for port 0 and for multicast addresses alike. The broadcast and mapped IPv6 rows expect
    // messages of their own.
    const std::string unicast = "listener needs a unicast/wildcard IP and port 1..65535";
    const std::vector<Row> rows = {
        {R"({"address":"0.0.0.0:80"})", ""},
        {R"({"address":"0.0.0.0:443","tls":true})", ""},
        {R"({"address":"[::]:443","tls":true,"h2c":false,"http2":false})", ""},
        {R"({"address":"0.0.0.0:80","h2c":true})", ""},
        {R"({"address":"0.0.0.0:443","tls":true,"h2c":true})", "h2c is available only on cleartext listeners"},
        {R"({"address":"0.0.0.0:80","http3":{}})", "HTTP/3 requires TLS on the frontend"},
        {R"({"address":"0.0.0.0:443","tls":true,"http3":{"max_concurrent_unistream":2}})",
         "HTTP/3 requires at least three peer unidirectional streams (control and QPACK), maximum 1024"},
        // Switches are judged before the address.
        {R"({"address":"0.0.0.0:0","tls":true,"h2c":true})", "h2c is available only on cleartext listeners"},
        {R"({"address":"0.0.0.0:0"})", unicast},
        {R"({"address":"0.0.0.0:1"})", ""},
        {R"({"address":"0.0.0.0:65535"})", ""},
        {R"({"address":"224.0.0.1:80"})", unicast},
        {R"({"address":"239.255.255.255:80"})", unicast},
        {R"({"address":"223.255.255.255:80"})", ""},
        {R"({"address":"[ff02::1]:80"})", unicast},
        {R"({"address":"[fe80::1%2]:80"})", ""},
        {R"({"address":"255.255.255.255:80"})", "broadcast address cannot be a frontend"},
        {R"({"address":"[::ffff:192.0.2.1]:80"})", "use native IPv4 rather than a mapped IPv6 bind address"},
        {R"({"address":"127.0.0.1:8080"})", ""},
        {R"({"address":"[::1]:8080"})", ""},
    };
    for (const Row& row : rows) {
        // Adds the row's JSON to a failure, since the comparison below would otherwise not show
        // which input was used.
        SCOPED_TRACE(row.json);
        EXPECT_EQ(json_flavours::validation_message<Listener>(row.json, vhost::validate_listener), row.error);
    }
}

}  // namespace
