/*
 * Pins how the metrics settings are read from and written to JSON, in object and in array form.
 * Accepted inputs are compared with a Settings object changed from its defaults, and refused ones
 * with the full message of each reader, position and path included. The writer tests fix the exact
 * output, once written directly and once through an intermediate value. Reading stays apart from
 * validation, so settings that break a validation rule still have to load here and survive a round
 * trip.
 */
#include <gtest/gtest.h>

#include "model/prometheus/settings.h"
#include "support/json_flavours.h"

namespace {

using json_flavours::check_all;
using json_flavours::expect_reads;
using json_flavours::expect_round_trip;
using json_flavours::kReads;
using prometheus::Settings;

// The tail of the unknown field message. It lists the keys in the order the array form uses for
// its positions, so a new field changes this text as well as the array cases.
constexpr const char* kKeys =
    "expected one of `enabled`, `listen`, `path`, `allowed_cidrs`, `bearer_token_env`, "
    "`allow_trusted_network_without_token`, `include_system`, `include_vhosts`, `include_backends`, "
    "`include_docker_vhosts`, `include_cache_domains`, `include_streams`, `include_logging`";

// Meant for literals that parse: no assertion here names a bad text.
net::SocketAddress address(const char* text) { return net::parse_socket_address(text).value(); }

TEST(PrometheusSettingsJson, Reads) {
    // An empty object and an empty array both leave every field at its default.
    expect_reads("{}", Settings{});
    expect_reads("[]", Settings{});

    Settings enabled;
    enabled.enabled = true;
    expect_reads(R"({"enabled":true})", enabled);

    Settings any;
    any.enabled = true;
    // The wildcard address loads without a token or a bypass; validate is what objects to that
    // combination.
    any.listen = address("0.0.0.0:9191");
    expect_reads(R"([true,"0.0.0.0:9191"])", any);

    // Reading checks kinds and the address syntax only.
    Settings loose;
    // Each of these values breaks a rule of Settings::validate: port 0, a path without a leading
    // slash, an empty network list and a variable name in lower case.
    loose.listen = address("[::1]:0");
    loose.path = "no slash?";
    loose.allowed_cidrs = {};
    loose.bearer_token_env = "lower case";
    expect_reads(R"({"listen":"[::1]:0","path":"no slash?","allowed_cidrs":[],"bearer_token_env":"lower case"})",
                 loose);

    Settings switches;
    // A given list replaces the two default networks instead of adding to them, and its entries
    // are not parsed while reading.
    switches.allowed_cidrs = {"not a network"};
    switches.allow_trusted_network_without_token = true;
    switches.include_system = false;
    switches.include_logging = false;
    // All thirteen positions are filled. The sixth, true, is the trusted network switch; the false
    // values in seventh and thirteenth place are include_system and include_logging. Swapping two
    // fields of differing value would make the comparison fail.
    expect_reads(
        R"([false,"127.0.0.1:9191","/metrics",["not a network"],null,true,false,true,true,true,true,true,false])",
        switches);
    // An explicit null is the same as leaving the optional name out.
    expect_reads(R"({"bearer_token_env":null})", Settings{});
}

// Names are matched by exact case, so Enabled is unknown. A null is refused for path, a plain
// string, though the optional bearer_token_env accepts it. A repeated key is a fault even if its
// first value was null, but only for readers of text: the reader of a parsed value no longer sees
// the repetition and is expected to accept. An address without a port or with a host name is a
// syntax error, whereas a number is a type error.
TEST(PrometheusSettingsJson, Refuses) {
    const std::string keys = kKeys;
    // After the input, each row gives the message without a path, the one with a path, and the one
    // for an already parsed value, which has no line or column. Columns count from one and point
    // at the last character read: in {"listen":9191} the number fills columns 11 to 14, so 14 is
    // reported. The array in the last row has fourteen elements for thirteen fields; the text
    // readers stop at the extra one in column 79, and the value reader reports the length instead.
    check_all<Settings>({
        {"null",
         {},
         "invalid type: null, expected struct Settings at line 1 column 4",
         "invalid type: null, expected struct Settings at line 1 column 4",
         "invalid type: null, expected struct Settings"},
        {R"({"Enabled":true})",
         {},
         "unknown field `Enabled`, " + keys + " at line 1 column 10",
         "Enabled: unknown field `Enabled`, " + keys + " at line 1 column 10",
         "unknown field `Enabled`, " + keys},
        {R"({"token":"x"})",
         {},
         "unknown field `token`, " + keys + " at line 1 column 8",
         "token: unknown field `token`, " + keys + " at line 1 column 8",
         "unknown field `token`, " + keys},
        {R"({"enabled":true,"enabled":false})",
         {},
         "duplicate field `enabled` at line 1 column 25",
         "duplicate field `enabled` at line 1 column 25",
         kReads},
        {R"({"bearer_token_env":null,"bearer_token_env":"X"})",
         {},
         "duplicate field `bearer_token_env` at line 1 column 43",
         "duplicate field `bearer_token_env` at line 1 column 43",
         kReads},
        {R"({"listen":"localhost:9191"})",
         {},
         "invalid socket address syntax at line 1 column 26",
         "listen: invalid socket address syntax at line 1 column 26",
         "invalid socket address syntax"},
        {R"({"listen":"127.0.0.1"})",
         {},
         "invalid socket address syntax at line 1 column 21",
         "listen: invalid socket address syntax at line 1 column 21",
         "invalid socket address syntax"},
        {R"({"listen":9191})",
         {},
         "invalid type: integer `9191`, expected socket address at line 1 column 14",
         "listen: invalid type: integer `9191`, expected socket address at line 1 column 14",
         "invalid type: integer `9191`, expected socket address"},
        {R"({"include_vhosts":"yes"})",
         {},
         "invalid type: string \"yes\", expected a boolean at line 1 column 23",
         "include_vhosts: invalid type: string \"yes\", expected a boolean at line 1 column 23",
         "invalid type: string \"yes\", expected a boolean"},
        {R"({"allowed_cidrs":["a",1]})",
         {},
         "invalid type: integer `1`, expected a string at line 1 column 23",
         "allowed_cidrs[1]: invalid type: integer `1`, expected a string at line 1 column 23",
         "invalid type: integer `1`, expected a string"},
        {R"({"allowed_cidrs":"127.0.0.0/8"})",
         {},
         "invalid type: string \"127.0.0.0/8\", expected a sequence at line 1 column 30",
         "allowed_cidrs: invalid type: string \"127.0.0.0/8\", expected a sequence at line 1 column 30",
         "invalid type: string \"127.0.0.0/8\", expected a sequence"},
        {R"({"bearer_token_env":5})",
         {},
         "invalid type: integer `5`, expected a string at line 1 column 21",
         "bearer_token_env: invalid type: integer `5`, expected a string at line 1 column 21",
         "invalid type: integer `5`, expected a string"},
        {R"({"path":null})",
         {},
         "invalid type: null, expected a string at line 1 column 12",
         "path: invalid type: null, expected a string at line 1 column 12",
         "invalid type: null, expected a string"},
        {R"([false,"127.0.0.1:9191","/m",[],null,false,true,true,true,true,true,true,true,1])",
         {},
         "trailing characters at line 1 column 79",
         "trailing characters at line 1 column 79",
         "invalid length 14, expected fewer elements in array"},
    });
}

TEST(PrometheusSettingsJson, WrittenForms) {
    // Defaults are written out in full, with the missing token name as null, so the output shows
    // every setting.
    EXPECT_EQ(
        json::to_compact(Settings{}),
        R"({"enabled":false,"listen":"127.0.0.1:9191","path":"/metrics","allowed_cidrs":["127.0.0.0/8","::1/128"],)"
        R"("bearer_token_env":null,"allow_trusted_network_without_token":false,"include_system":true,)"
        R"("include_vhosts":true,"include_backends":true,"include_docker_vhosts":true,"include_cache_domains":true,)"
        R"("include_streams":true,"include_logging":true})");
    Settings s;
    // Eight groups go in and the short form [::1] comes out: the address is written from its
    // parsed form, not from the text given.
    s.listen = address("[0:0:0:0:0:0:0:1]:9000");
    s.bearer_token_env = "METRICS_TOKEN";
    // Through a value the keys are sorted by their bytes, which puts
    // allow_trusted_network_without_token before allowed_cidrs, because an underscore sorts ahead
    // of the letter e.
    EXPECT_EQ(
        json::to_compact(json::to_value(s)),
        R"({"allow_trusted_network_without_token":false,"allowed_cidrs":["127.0.0.0/8","::1/128"],)"
        R"("bearer_token_env":"METRICS_TOKEN","enabled":false,"include_backends":true,"include_cache_domains":true,)"
        R"("include_docker_vhosts":true,"include_logging":true,"include_streams":true,"include_system":true,)"
        R"("include_vhosts":true,"listen":"[::1]:9000","path":"/metrics"})");
}

TEST(PrometheusSettingsJson, RoundTrips) {
    expect_round_trip(Settings{});
    Settings s;
    s.enabled = true;
    // An IPv6 address needs its brackets to keep the port apart, and 65535 is the highest port.
    s.listen = address("[2001:db8::1]:65535");
    // The quote has to be escaped when written and restored when read.
    s.path = "/a\"b";
    s.allowed_cidrs = {};
    // An empty name must come back as an empty string and not turn into null, although validate
    // would refuse it.
    s.bearer_token_env = "";
    s.allow_trusted_network_without_token = true;
    s.include_system = false;
    s.include_docker_vhosts = false;
    s.include_streams = false;
    expect_round_trip(s);
}

}  // namespace
