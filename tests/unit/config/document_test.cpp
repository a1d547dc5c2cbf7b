// The configuration document: reading in every flavour, the default document, the envelopes,
// the writer's omission rules and round trips of a document that uses every section.

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "json/value.h"
#include "json/write.h"
#include "model/config/document.h"
#include "model/config/envelope.h"
#include "support/json_flavours.h"
#include "unit/config/records.h"

namespace {

using config::Config;

// Tests how the configuration document, `Update` and `Envelope` are read from JSON and how the
// document is written back. `kEverySection` fills each root section, and `every_section` turns it
// into the `Config` that the clone, key order and round trip tests start from. The `json_flavours`
// tables put one text through several readers, while the writer tests compare serialized text,
// partly through `root_keys`. `kKeys` is the root key list as error messages print it, so adding,
// renaming or moving a section changes the expected text in the document, update and envelope
// tests alike.
const std::string kKeys =
    "`administration`, `logging`, `prometheus`, `listeners`, `docker_agents`, `streams`, `redirects`, "
    "`not_found_hosts`, `cache`, `transform`, `pages`, `compression`, `server_header`, `diagnostic_headers`, "
    "`forwarding`, `tls`, `vhosts`, `host_policies`, `acl_profiles`, `headers`";

// Every section away from its default.
constexpr const char* kEverySection = R"({
  "administration": {"listen": "127.0.0.1:9443", "tls": true, "certificate_id": "site",
                     "allowed_hosts": ["admin.example.test"], "session_days": 7},
  "logging": {"file": {"enabled": true, "path": "/tmp/zg/access.jsonl", "per_vhost": false, "directory": "/tmp/zg"},
              "logstash": {"enabled": false, "address": "127.0.0.1:5044"},
              "loki": {"enabled": false, "url": "http://127.0.0.1:3100/loki/api/v1/push",
                       "bearer_token_env": "LOKI_TOKEN", "labels": {"site": "a", "job": "zelgate"}},
              "format": {"fields": {}, "static_fields": {"env": "test"}}},
  "prometheus": {"enabled": true, "listen": "127.0.0.1:9292", "path": "/metrics"},
  "listeners": {"endpoints": [
    {"id": "web", "name": "Web", "scope": "public", "binding": {"address": "127.0.0.1:8081", "h2c": true},
     "additional_addresses": ["127.0.0.2:8081"]},
    {"id": "secure", "name": "Secure", "binding": {"address": "127.0.0.1:8444", "tls": true, "http3": null}},
    {"id": "quic", "enabled": false, "binding": {"address": "[::1]:8445", "tls": true}}]},
  "docker_agents": {"agents": [{"id": "dock", "endpoint": "http://127.0.0.1:7000", "token": "secret",
                                "base_domain": "docker.example.test", "listener_ids": ["web"],
                                "assignments": [{"service_key": "app", "hostname": "app", "scheme": "https"}]}]},
  "streams": [{"id": "db", "protocol": "udp", "listen": "127.0.0.1:15432", "upstream": "127.0.0.1:5432"}],
  "redirects": [{"id": "old", "frontend": {"hosts": ["old.example.test"], "listener_ids": ["web"]},
                 "rules": [{"target": "https://new.example.test"}]}],
  "not_found_hosts": [{"id": "gone", "frontend": {"hosts": ["gone.example.test"], "listener_ids": ["web"]}}],
  "cache": {"max_entries": 100, "bypass_prefixes": ["/private"]},
  "transform": {"enabled": true, "extensions": ["js"]},
  "pages": {"errors": {"502": {"kind": "html", "html": "<p>down</p>"}}, "direct_ip": {"kind": "empty"}},
  "compression": {"gzip": true, "min_bytes": 64},
  "server_header": {"mode": "custom", "value": "edge"},
  "diagnostic_headers": {"request_id": true},
  "forwarding": {"trusted_proxies": ["10.0.0.0/8"], "trust_forwarded_proto": true},
  "tls": {"certificates": [{"id": "site", "hosts": ["app.example.test"], "cert_file": "site.pem",
                            "key_file": "site.key"}]},
  "vhosts": [{"id": "app", "frontend": {"hosts": ["App.Example.Test"], "listener_ids": ["web", "secure"]},
              "backends": [{"id": "a", "url": "http://127.0.0.1:3000", "weight": 3}],
              "routes": [{"id": "api", "path_prefix": "/api/", "rewrite": {"mode": "strip_prefix", "value": ""}},
                         {"id": "hello", "match_type": "exact", "path_prefix": "/hello",
                          "response": {"status": 200, "body": "hi\n"}}],
              "proxy_timeouts": {"connect_timeout_seconds": null}}],
  "host_policies": [{"hosts": ["app.example.test"],
                     "acl": {"default": "allow", "rules": [{"network": "192.0.2.0/24", "action": "deny"}]}}],
  "acl_profiles": [{"id": "office", "name": "Office", "country_access": {"mode": "allow", "countries": ["DE"]}}],
  "headers": {"request": [], "response": [{"op": "set", "name": "x-edge", "value": "1"}]}
})";

// A reading failure is recorded but does not stop the test, since the fatal ASSERT macros cannot
// be used in a function that returns a value. The caller then goes on with a default document, so
// later mismatches in the same test may only be a consequence of this first failure.
Config every_section() {
    auto document = Config::deserialize(kEverySection);
    EXPECT_TRUE(document) << document.error().text();
    return document ? *document : Config{};
}

TEST(Document, EmptyFormsAreTheDefaultDocument) {
    const Config defaults = Config::default_document();
    EXPECT_EQ(defaults, Config{});
    EXPECT_TRUE(defaults.vhosts.empty());
    // `[]` is the positional form with no elements, so each section falls back to its default.
    // Blanks and a newline around the text do not matter, and a list section given as empty equals
    // one that is absent.
    for (const char* text : {"{}", "[]", "{}\n", " [ ] ", R"({"vhosts":[]})", R"({"streams":[],"acl_profiles":[]})"}) {
        json_flavours::expect_reads<Config>(text, defaults);
    }
}

TEST(Document, KeysInAnyOrderAndThePositionalForm) {
    const Config document = every_section();
    // The same sections, last key first.
    auto reordered = Config::deserialize(R"({"headers":{"response":[{"op":"set","name":"x-edge","value":"1"}]},
        "administration":{"session_days":7}})");
    ASSERT_TRUE(reordered) << reordered.error().text();
    // The short text leaves out `request`, while the full document gives it as an empty list; both
    // must end up as the same value.
    EXPECT_EQ(reordered->headers, document.headers);
    EXPECT_EQ(reordered->administration.session_days, 7);

    // Three elements: administration, logging, prometheus; the rest at their defaults.
    Config three;
    three.administration.session_days = 9;
    three.logging.file.enabled = true;
    three.prometheus.enabled = true;
    json_flavours::expect_reads<Config>(R"([{"session_days":9},{"file":{"enabled":true}},{"enabled":true}])", three);
}

TEST(Document, ReadingErrors) {
    // The weight must fit a u16, whose largest value is 65535, so 70000 is refused instead of
    // wrapping around. The last digit of the number is column 109, the position expected in the
    // table below.
    const std::string vhost_weight =
        R"({"vhosts":[{"id":"a","frontend":{"hosts":[],"listener_ids":[]},"backends":[{"id":"b","url":"u","weight":70000}]}]})";
    using R = json_flavours::For<Config>;
    // Each row holds the text and the errors of three readers: the plain one with a position, the
    // tracked one with the member path in front, and the one working on a parsed value, which
    // knows no position. `(no value)` stands where the text is not valid JSON and no value can be
    // built. In the row of 21 elements, the 20 sections end at column 60 and the comma is column
    // 61, so the text readers object to the extra element at column 62, while the value reader
    // counts the whole array.
    json_flavours::check_all<Config>({
        R::bad("", "EOF while parsing a value at line 1 column 0", "EOF while parsing a value at line 1 column 0",
               "(no value)"),
        R::bad("{}x", "trailing characters at line 1 column 3", "trailing characters at line 1 column 3", "(no value)"),
        R::bad("\xEF\xBB\xBF{}", "expected value at line 1 column 1", "expected value at line 1 column 1",
               "(no value)"),
        R::bad("null", "invalid type: null, expected struct Config at line 1 column 4",
               "invalid type: null, expected struct Config at line 1 column 4",
               "invalid type: null, expected struct Config"),
        R::bad("\"conf\"", "invalid type: string \"conf\", expected struct Config at line 1 column 6",
               "invalid type: string \"conf\", expected struct Config at line 1 column 6",
               "invalid type: string \"conf\", expected struct Config"),
        R::bad("5", "invalid type: integer `5`, expected struct Config at line 1 column 1",
               "invalid type: integer `5`, expected struct Config at line 1 column 1",
               "invalid type: integer `5`, expected struct Config"),
        R::bad(R"({"vhosts":null})", "invalid type: null, expected a sequence at line 1 column 14",
               "vhosts: invalid type: null, expected a sequence at line 1 column 14",
               "invalid type: null, expected a sequence"),
        R::bad(R"({"logging":null})", "invalid type: null, expected struct Settings at line 1 column 15",
               "logging: invalid type: null, expected struct Settings at line 1 column 15",
               "invalid type: null, expected struct Settings"),
        // Keys are exact: no case folding, no singular.
        R::bad(R"({"Vhosts":[]})", "unknown field `Vhosts`, expected one of " + kKeys + " at line 1 column 9",
               "Vhosts: unknown field `Vhosts`, expected one of " + kKeys + " at line 1 column 9",
               "unknown field `Vhosts`, expected one of " + kKeys),
        R::bad(R"({"cache":{},"vhost":[]})", "unknown field `vhost`, expected one of " + kKeys + " at line 1 column 19",
               "vhost: unknown field `vhost`, expected one of " + kKeys + " at line 1 column 19",
               "unknown field `vhost`, expected one of " + kKeys),
        // A repeated section fails even with equal values; the value flavour keeps the last one.
        R::bad(R"({"tls":{},"tls":{}})", "duplicate field `tls` at line 1 column 15",
               "duplicate field `tls` at line 1 column 15", json_flavours::kReads),
        R::bad("[{},{},{},{},{},[],[],[],{},{},{},{},{},{},{},{},[],[],[],{},{}]",
               "trailing characters at line 1 column 62", "trailing characters at line 1 column 62",
               "invalid length 21, expected fewer elements in array"),
        // The reader had entered the second element when it met the bracket.
        R::bad("[{},]", "trailing comma at line 1 column 5", "[1]: trailing comma at line 1 column 5", "(no value)"),
        R::bad(R"(["x"])", "invalid type: string \"x\", expected struct Administration at line 1 column 4",
               "[0]: invalid type: string \"x\", expected struct Administration at line 1 column 4",
               "invalid type: string \"x\", expected struct Administration"),
        R::bad(vhost_weight, "invalid value: integer `70000`, expected u16 at line 1 column 109",
               "vhosts[0].backends[0].weight: invalid value: integer `70000`, expected u16 at line 1 column 109",
               "invalid value: integer `70000`, expected u16"),
    });
}

TEST(Document, TextAndBytesReadTheSameAndOnlyBytesCheckUtf8) {
    const std::string text = kEverySection;
    auto from_text = Config::deserialize(text);
    auto from_bytes = Config::deserialize_bytes(text);
    ASSERT_TRUE(from_text && from_bytes);
    EXPECT_EQ(*from_text, *from_bytes);

    // The byte 0xFF cannot occur in valid UTF-8, so this text separates the two entry points:
    // `deserialize` takes the string as it is, `deserialize_bytes` has to refuse it.
    const std::string bad = "{\"pages\":{\"direct_ip\":{\"kind\":\"html\",\"html\":\"\xff\"}}}";
    EXPECT_TRUE(Config::deserialize(bad));
    auto refused = Config::deserialize_bytes(bad);
    ASSERT_FALSE(refused);
    // `message` holds the bare reason; the line and column are added by `text()`, which other
    // tests here compare.
    EXPECT_EQ(refused.error().message, "invalid unicode code point");
}

TEST(Document, CloneSharesNothing) {
    const Config original = every_section();
    Config copy = original.clone();
    EXPECT_EQ(copy, original);
    // The three changes reach different depths: a list inside a vhost, the list of listeners
    // itself and a list inside a certificate. Had the copy shared storage at one of these places,
    // the original would change with it.
    copy.vhosts.front().frontend.hosts.push_back("b.example.test");
    copy.listeners.endpoints.clear();
    copy.tls.certificates.front().hosts.clear();
    // The host keeps the capitals of the source text, so reading alone does not fold host names to
    // lower case.
    EXPECT_EQ(original.vhosts.front().frontend.hosts, std::vector<std::string>{"App.Example.Test"});
    EXPECT_EQ(original.listeners.endpoints.size(), 3u);
    EXPECT_EQ(original.tls.certificates.front().hosts.size(), 1u);
}

// The root members of a compact text, in order.
std::vector<std::string> root_keys(const std::string& compact) {
    std::vector<std::string> keys;
    // The parse only confirms that the text is valid JSON. The scan below relies on that, as it
    // does not check that brackets match or that strings are closed.
    auto value = json::parse_value(compact);
    EXPECT_TRUE(value);
    // Key order of the text itself: scan the depth-1 keys.
    int depth = 0;
    bool in_string = false;
    std::string current;
    bool collecting = false;
    for (std::size_t i = 0; i < compact.size(); ++i) {
        const char c = compact[i];
        // Inside a string, brackets are plain text and must not change the depth, so this branch
        // handles the character completely and ends with `continue`.
        if (in_string) {
            if (c == '\\') {
                // The character after a backslash is skipped together with it; otherwise an
                // escaped quote would end the string early and the rest of the scan would take
                // text for structure.
                ++i;
                continue;
            }
            if (c == '"') {
                in_string = false;
                // A string directly inside the root object can be a key or a value, and only a key
                // is followed by a colon. The colon must come right after the quote, as it does in
                // the compact form.
                if (collecting && i + 1 < compact.size() && compact[i + 1] == ':') keys.push_back(current);
                collecting = false;
            } else if (collecting) {
                current += c;
            }
            continue;
        }
        if (c == '"') {
            in_string = true;
            // Depth 1 is the inside of the root object. In `{"tls":{"policy":...}}` the first
            // brace makes the depth 1, so `tls` is collected; the second makes it 2, so `policy`
            // is passed over.
            collecting = depth == 1;
            current.clear();
        } else if (c == '{' || c == '[') {
            ++depth;
        } else if (c == '}' || c == ']') {
            --depth;
        }
    }
    return keys;
}

// Of the 20 sections, 12 are written even at their defaults. The other 8 are left out: `streams`,
// `redirects`, `not_found_hosts`, `tls`, `vhosts`, `host_policies`, `acl_profiles` and `headers`.
TEST(DocumentWriter, DefaultDocumentHasTwelveMembers) {
    const std::string compact = Config::default_document().serialize();
    EXPECT_EQ(root_keys(compact),
              (std::vector<std::string>{"administration", "logging", "prometheus", "listeners", "docker_agents",
                                        "cache", "transform", "pages", "compression", "server_header",
                                        "diagnostic_headers", "forwarding"}));
    // `listeners` and `docker_agents` are objects around a list, so they stay in the text with an
    // empty list inside, unlike the sections that are lists themselves.
    EXPECT_NE(compact.find(R"("listeners":{"endpoints":[]})"), std::string::npos);
    EXPECT_NE(compact.find(R"("docker_agents":{"agents":[]})"), std::string::npos);
    // An unset address is written as an explicit null and not left out.
    EXPECT_NE(compact.find(R"("administration":{"listen":null,)"), std::string::npos);
    EXPECT_NE(compact.find(R"("listen":"127.0.0.1:9191")"), std::string::npos);
    EXPECT_EQ(compact.find('\n'), std::string::npos);
    EXPECT_EQ(compact.back(), '}');
}

TEST(DocumentWriter, ListSectionsAppearOnlyWhenNotEmpty) {
    Config document;
    document.redirects.push_back(test_records::redirect_on("r", test_records::frontend({"a.test"}, {"web"})));
    auto keys = root_keys(document.serialize());
    // The 12 fixed members plus `redirects` make 13. The new key takes index 5, between
    // `docker_agents` and `cache`, so an optional section appears at its own place in the order
    // and is not appended at the end.
    ASSERT_EQ(keys.size(), 13u);
    EXPECT_EQ(keys[4], "docker_agents");
    EXPECT_EQ(keys[5], "redirects");
    EXPECT_EQ(keys[6], "cache");

    // Starting from a fresh document drops the redirect, so the count of 13 below is again the 12
    // fixed members and one list.
    document = Config{};
    document.vhosts.push_back(test_records::vhost_on("v", {}));
    keys = root_keys(document.serialize());
    ASSERT_EQ(keys.size(), 13u);
    EXPECT_EQ(keys.back(), "vhosts");

    document = Config{};
    // Default-constructed elements are enough, because a list section is written as soon as it has
    // an element, whatever that element holds. The result has 12 + 4 = 16 members, with two of the
    // lists before `cache` and two after `forwarding`.
    document.streams.emplace_back();
    document.not_found_hosts.emplace_back();
    document.host_policies.emplace_back();
    document.acl_profiles.emplace_back();
    keys = root_keys(document.serialize());
    EXPECT_EQ(keys, (std::vector<std::string>{"administration", "logging", "prometheus", "listeners", "docker_agents",
                                              "streams", "not_found_hosts", "cache", "transform", "pages",
                                              "compression", "server_header", "diagnostic_headers", "forwarding",
                                              "host_policies", "acl_profiles"}));
}

TEST(DocumentWriter, TlsSectionWrittenWhenAnyPartDiffers) {
    // Writes a document with the given section and checks three things: the section comes after
    // `forwarding` if present, its presence agrees with `tls_at_default`, and reading the text
    // back gives the same section. The last check is what shows that leaving the section out loses
    // nothing.
    const auto writes_tls = [](const tls::Settings& section) {
        Config document;
        document.tls = section;
        const std::string compact = document.serialize();
        // Searching for the brace and the quote after the key tells the section apart from the
        // boolean `tls` members of `administration` and of listener bindings, which have the same
        // name.
        const bool written = compact.find("\"tls\":{\"") != std::string::npos &&
                             compact.find("\"forwarding\":") < compact.find("\"tls\":{\"");
        EXPECT_EQ(written, !config::tls_at_default(section));
        auto back = Config::deserialize(compact);
        EXPECT_TRUE(back && back->tls == section);
        return written;
    };
    EXPECT_FALSE(writes_tls(tls::Settings{}));
    // From here on each case changes a single part of the section. If `tls_at_default` overlooked
    // one of them, the section would be left out and that setting lost on the next read.
    tls::Settings with_default;
    with_default.default_certificate = "site";
    EXPECT_TRUE(writes_tls(with_default));
    tls::Settings no13;
    no13.policy.tls13 = false;
    EXPECT_TRUE(writes_tls(no13));
    tls::Settings no12;
    no12.policy.tls12 = false;
    EXPECT_TRUE(writes_tls(no12));
    tls::Settings suites;
    suites.policy.cipher_suites = {"TLS13_AES_128_GCM_SHA256"};
    EXPECT_TRUE(writes_tls(suites));
    tls::Settings certificates;
    // One certificate in the list is enough to have the section written, with the default
    // certificate and the policy untouched.
    certificates.certificates.emplace_back();
    certificates.certificates.back().id = "c";
    certificates.certificates.back().hosts = {"a.test"};
    EXPECT_TRUE(writes_tls(certificates));
}

TEST(DocumentWriter, HeadersSectionWithOneResponseRule) {
    Config document;
    document.headers.response.push_back(test_records::header_rule(headers::Operation::remove, "x-a"));
    const std::string compact = document.serialize();
    // `headers` closes the document, so the expected text ends with the brace of the root object.
    // The empty `request` list is written once the section is present, and a `remove` rule comes
    // out without a `value` member.
    EXPECT_TRUE(compact.ends_with(R"(,"headers":{"request":[],"response":[{"op":"remove","name":"x-a"}]}})"))
        << compact;
}

TEST(DocumentWriter, ListenerBindingsAreWrittenSoTheyReadBackUnchanged) {
    Config document;
    settings::NamedListener plain;
    plain.id = "a";
    plain.binding = test_records::socket("127.0.0.1:80", false);
    settings::NamedListener secure;
    secure.id = "b";
    secure.binding = test_records::socket("127.0.0.1:443", true);
    document.listeners.endpoints = {plain, secure};
    const std::string compact = document.serialize();
    // The text also shows what is left out: `additional_addresses` is empty and does not appear,
    // while `http3` is written as null even for a binding without TLS.
    EXPECT_NE(
        compact.find(
            R"({"id":"a","name":"","scope":"internal","enabled":true,"binding":{"address":"127.0.0.1:80","tls":false,"http2":true,"h2c":false,"http3":null}})"),
        std::string::npos)
        << compact;
    // The explicit null matters most on a TLS binding. A reader that finds no `http3` there fills
    // in the default record, so leaving the member out would turn HTTP/3 on after a write and a
    // read.
    EXPECT_NE(
        compact.find(R"("binding":{"address":"127.0.0.1:443","tls":true,"http2":true,"h2c":false,"http3":null}})"),
        std::string::npos);
    auto back = Config::deserialize(compact);
    ASSERT_TRUE(back);
    EXPECT_FALSE(back->listeners.endpoints[1].binding.http3);
    EXPECT_TRUE(back->listeners.endpoints[0].additional_addresses.empty());

    // The same TLS binding written by hand without `http3` turns HTTP/3 on with the default record.
    auto by_hand = Config::deserialize(
        R"({"listeners":{"endpoints":[{"id":"b","binding":{"address":"127.0.0.1:443","tls":true}}]}})");
    ASSERT_TRUE(by_hand);
    // Compare with the null case above: an absent member and a null member mean different things
    // when `tls` is true.
    EXPECT_EQ(by_hand->listeners.endpoints[0].binding.http3, http3::Settings{});
    // Member names are matched exactly inside a binding too, so `TLS` is an unknown field and not
    // another spelling of `tls`.
    auto upper = Config::deserialize(
        R"({"listeners":{"endpoints":[{"id":"b","binding":{"address":"127.0.0.1:443","TLS":true}}]}})");
    ASSERT_FALSE(upper);
    EXPECT_EQ(upper.error().message, "unknown field `TLS`, expected one of `address`, `tls`, `http2`, `h2c`, `http3`");
}

// The value form sorts the root members by name, while the text form keeps the order of the
// sections. Code that compares the two has to compare content and not order.
TEST(DocumentWriter, ValueFormListsRootMembersInKeyOrder) {
    const boost::json::value value = every_section().serialize_value();
    std::vector<std::string> keys;
    // A Boost.JSON object iterates in the order of insertion, so this loop sees the order in which
    // `serialize_value` added the members. All 20 appear because the source document fills each
    // section.
    for (const auto& member : value.as_object()) keys.emplace_back(member.key());
    EXPECT_EQ(keys, (std::vector<std::string>{
                        "acl_profiles",  "administration",  "cache",   "compression",   "diagnostic_headers",
                        "docker_agents", "forwarding",      "headers", "host_policies", "listeners",
                        "logging",       "not_found_hosts", "pages",   "prometheus",    "redirects",
                        "server_header", "streams",         "tls",     "transform",     "vhosts"}));
}

TEST(DocumentWriter, RoundTripOfEverySectionInEveryForm) {
    const Config document = every_section();
    const std::string compact = document.serialize();
    const std::string pretty = document.serialize_pretty();

    // Both text forms go through the plain and the tracked reader, and all four results must equal
    // the source document.
    for (const std::string& text : {compact, pretty}) {
        auto plain = Config::deserialize(text);
        ASSERT_TRUE(plain) << plain.error().text();
        EXPECT_EQ(*plain, document);
        auto tracked = Config::deserialize_tracked(text);
        ASSERT_TRUE(tracked) << tracked.error().text();
        EXPECT_EQ(*tracked, document);
        // Writing the document again gives the compact text byte for byte, also when it was read
        // from the pretty form, so the choice of form leaves no trace in the document.
        EXPECT_EQ(plain->serialize(), compact);
    }
    // The value form takes a path of its own, without any text in between, and must arrive at the
    // same document.
    auto from_value = json::from_value<Config>(document.serialize_value());
    ASSERT_TRUE(from_value) << from_value.error().text();
    EXPECT_EQ(*from_value, document);

    // The pretty text differs only by blanks outside strings; it starts and ends as the form says.
    EXPECT_TRUE(pretty.starts_with("{\n  \"administration\": {\n    \"listen\": \"127.0.0.1:9443\","));
    EXPECT_TRUE(pretty.ends_with("\n}"));
    // An empty list stays `[]` on one line in the pretty form and is not spread over several.
    EXPECT_NE(pretty.find("\"request\": [],"), std::string::npos);
    // Map members come out in key order.
    EXPECT_NE(compact.find(R"("labels":{"job":"zelgate","site":"a"})"), std::string::npos);
}

TEST(DocumentWriter, HandWrittenDocumentComesOutWithDefaultsFilledIn) {
    auto document = Config::deserialize(R"({"compression":{"gzip":true},"vhosts":[]})");
    ASSERT_TRUE(document);
    const std::string once = document->serialize();
    // The input names `vhosts`, but an empty list is the default, so the key is gone after one
    // write.
    EXPECT_EQ(once.find("\"vhosts\""), std::string::npos);
    // Only `gzip` was given; the other members of the section are written with their defaults, for
    // example `min_bytes` as 1024.
    EXPECT_NE(once.find(R"("compression":{"gzip":true,"br":false,"zstd":false,"deflate":false,"min_bytes":1024})"),
              std::string::npos);
    auto again = Config::deserialize(once);
    ASSERT_TRUE(again);
    // One pass brings a document to its settled form: reading and writing it a second time changes
    // nothing.
    EXPECT_EQ(again->serialize(), once);
}

TEST(Update, ReadTable) {
    // An error message joins two possible names with `or`; with more names, as in `kKeys`, it says
    // `one of` and separates them by commas.
    const std::string update_keys = "`expected_revision` or `config`";
    using R = json_flavours::For<config::Update>;
    // Both members are required here, so a missing one is an error, reported at the closing brace,
    // where the reader knows that no more members follow. For the same reason the positional `[1]`
    // fails, although a shorter array is fine for `Config`. Errors inside the document carry the
    // whole path, such as `config.vhosts[0].routes[0].id`, in the tracked column.
    json_flavours::check_all<config::Update>({
        R::bad(R"({"expected_revision":-1,"config":{}})",
               "invalid value: integer `-1`, expected u64 at line 1 column 23",
               "expected_revision: invalid value: integer `-1`, expected u64 at line 1 column 23",
               "invalid value: integer `-1`, expected u64"),
        R::bad(R"({"expected_revision":1.5,"config":{}})",
               "invalid type: floating point `1.5`, expected u64 at line 1 column 24",
               "expected_revision: invalid type: floating point `1.5`, expected u64 at line 1 column 24",
               "invalid type: floating point `1.5`, expected u64"),
        R::bad(R"({"expected_revision":1})", "missing field `config` at line 1 column 23",
               "missing field `config` at line 1 column 23", "missing field `config`"),
        R::bad(R"({})", "missing field `expected_revision` at line 1 column 2",
               "missing field `expected_revision` at line 1 column 2", "missing field `expected_revision`"),
        R::bad(R"({"expected_revision":1,"config":{},"at":2})",
               "unknown field `at`, expected " + update_keys + " at line 1 column 39",
               "at: unknown field `at`, expected " + update_keys + " at line 1 column 39",
               "unknown field `at`, expected " + update_keys),
        R::bad(R"({"expected_revision":1,"config":{"vhost":[]}})",
               "unknown field `vhost`, expected one of " + kKeys + " at line 1 column 40",
               "config.vhost: unknown field `vhost`, expected one of " + kKeys + " at line 1 column 40",
               "unknown field `vhost`, expected one of " + kKeys),
        R::bad(R"({"expected_revision":1,"config":["x"]})",
               "invalid type: string \"x\", expected struct Administration at line 1 column 36",
               "config[0]: invalid type: string \"x\", expected struct Administration at line 1 column 36",
               "invalid type: string \"x\", expected struct Administration"),
        R::bad(
            R"({"expected_revision":1,"config":{"vhosts":[{"id":"a","frontend":{"hosts":[],"listener_ids":[]},"backends":[],"routes":[{"id":5}]}]}})",
            "invalid type: integer `5`, expected a string at line 1 column 126",
            "config.vhosts[0].routes[0].id: invalid type: integer `5`, expected a string at line 1 column 126",
            "invalid type: integer `5`, expected a string"),
        R::bad("[1]", "invalid length 1, expected struct Update with 2 elements at line 1 column 3",
               "invalid length 1, expected struct Update with 2 elements at line 1 column 3",
               "invalid length 1, expected struct Update with 2 elements"),
    });
    // `config` comes before `expected_revision` here, so the members may stand in either order.
    auto update =
        config::Update::deserialize_tracked(R"({"config":{"compression":{"br":true}},"expected_revision":4})");
    ASSERT_TRUE(update) << update.error().text();
    EXPECT_EQ(update->expected_revision, 4u);
    EXPECT_TRUE(update->config.compression.br);
}

TEST(Envelope, SkipsUnknownMembersAndRequiresBoth) {
    // `generated_at` holds nested lists and objects, so skipping an unknown member must step over
    // its whole value and find the next member after it.
    auto envelope = config::Envelope::deserialize(
        R"({"generated_at":{"nested":[1,2,{"x":null}]},"revision":12,"config":{"diagnostic_headers":{"request_id":true}},"note":"x"})");
    ASSERT_TRUE(envelope) << envelope.error().text();
    EXPECT_EQ(envelope->revision, 12u);
    EXPECT_TRUE(envelope->config.diagnostic_headers.request_id);

    // Success is turned into the word `read`, so a text that is accepted by mistake shows up as a
    // plain mismatch and `error()` is not called on a good result.
    const auto error = [](std::string_view text) {
        auto read = config::Envelope::deserialize(text);
        return read ? std::string("read") : read.error().text();
    };
    // Both members are missing, and `revision` is the one named. The unknown `extra` causes no
    // error of its own.
    EXPECT_EQ(error(R"({"extra":1})"), "missing field `revision` at line 1 column 11");
    EXPECT_EQ(error(R"({"revision":1})"), "missing field `config` at line 1 column 14");
    // Members the envelope knows may not be repeated, although unknown ones are skipped. The error
    // is raised at the end of the second key, column 36, before its value is read.
    EXPECT_EQ(error(R"({"revision":1,"config":{},"revision":2})"), "duplicate field `revision` at line 1 column 36");
    EXPECT_EQ(error("[1]"), "invalid length 1, expected struct Envelope with 2 elements at line 1 column 3");
    // The envelope itself ends at column 26 and the blank after it is allowed, so the complaint
    // points at the `x` in column 28.
    EXPECT_EQ(error(R"({"revision":1,"config":{}} x)"), "trailing characters at line 1 column 28");
    // Tolerance for unknown members ends at the envelope: the document inside `config` is still
    // read strictly and refuses `vhost`.
    EXPECT_EQ(error(R"({"revision":1,"config":{"vhost":1}})"),
              "unknown field `vhost`, expected one of " + kKeys + " at line 1 column 31");
}

}  // namespace
