// Compilation of whole documents: every rule of the pipeline at its edge, in its order, the
// normalised document the snapshot keeps, and what carries over from the active snapshot.

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "compile_fakes.h"
#include "document_builder.h"

namespace {

using namespace compile_test;

// Compiles one JSON document with no active snapshot and returns the error text, where an empty
// string stands for success. That lets a table row hold an expected failure and an expected
// success in the same field. The policy is taken by value, so a test can pass in an altered copy
// of test_policy() without affecting other tests.
std::string error_of(const std::string& json, config::ValidationPolicy policy = test_policy()) {
    // A new set of fakes for each call keeps what one compilation records out of the next row of a
    // table.
    FakeServices fakes;
    auto compiled = compile(fakes, read_document(json), nullptr, std::move(policy));
    return compiled ? "" : compiled.error();
}

// Reads the message of the result's own error object, where error_of goes through the helper's
// error(). The size test uses it because it expects a bare message with no context in front.
std::string outer_error(const std::string& json) {
    FakeServices fakes;
    auto compiled = compile(fakes, read_document(json));
    return compiled ? "" : compiled.result.error().message();
}

// Builds vhosts with distinct ids and hostnames on the shared "http" listener: count 2 gives v0 on
// h0.example and v1 on h1.example. Distinct names matter because two vhosts with one name on one
// socket are refused as overlapping, which would hide the limit under test.
std::vector<std::string> vhosts(int count, std::string_view extra = "") {
    std::vector<std::string> out;
    for (int i = 0; i < count; ++i) {
        const std::string name = "h" + std::to_string(i) + ".example";
        out.push_back(vhost_json("v" + std::to_string(i), {name}, {"http"}, {}, extra));
    }
    return out;
}

// Each limit is tried at its last accepted value and at one more. The generators spread the items
// over several hosts, so that a total across the document is reached while a single host holds no
// more than 64.
TEST(CompileCounts, VhostsRedirectsAndTotals) {
    EXPECT_EQ(error_of(document(vhosts(64))), "");
    // The extra settings are invalid by themselves: RFC 8441 with websockets off fails vhost
    // validation, as a row of the document rules table shows. Getting the count message instead
    // proves which check runs first.
    EXPECT_EQ(error_of(document(vhosts(65, R"("websocket_rfc8441":true,"websockets":false)"))),
              "too many vhosts (max 64)")
        << "counted before any vhost is validated";

    // Writes a JSON array of backends m0, m1 and so on. The ids repeat from pool to pool, and the
    // accepted case shows that this is allowed. allow_private is needed because the loopback URL
    // would otherwise be refused before the total mattered.
    auto members = [](int count) {
        std::vector<std::string> list;
        for (int m = 0; m < count; ++m) {
            list.push_back(R"({"id":"m)" + std::to_string(m) +
                           R"(","url":"http://127.0.0.1:9000","allow_private":true})");
        }
        return "[" + joined(list) + "]";
    };
    // Makes 64 vhosts with two backends each, except that the last one is disabled and gets the
    // given number. With 2 the total is 64 * 2 = 128; with 3 it is 63 * 2 + 3 = 129. The surplus
    // backend therefore sits in the disabled vhost, and the count passes the limit only if that
    // vhost is included.
    auto with_members = [&](int last) {
        std::vector<std::string> pools;
        for (int i = 0; i < 64; ++i) {
            const std::string host = "h" + std::to_string(i) + ".example";
            pools.push_back(vhost_json("v" + std::to_string(i), {host}, {"http"}, {},
                                       i == 63 ? R"("enabled":false)" : "", members(i == 63 ? last : 2)));
        }
        return document(pools);
    };
    EXPECT_EQ(error_of(with_members(2)), "");
    EXPECT_EQ(error_of(with_members(3)), "too many backends across all pools (max 128)") << "disabled vhosts count too";

    // Splits the total into vhosts of up to 64 locations. For 257 the outer loop still runs at v =
    // 4, because 4 * 64 = 256 is below 257, and a fifth vhost receives the single location l256.
    auto with_locations = [](int total) {
        std::vector<std::string> list;
        for (int v = 0; v * 64 < total; ++v) {
            std::vector<std::string> routes;
            // The upper bound is clipped to the total, so the last vhost takes just the remainder.
            // The index runs on across vhosts, which keeps ids and paths unique in the whole
            // document.
            for (int l = v * 64; l < std::min(total, (v + 1) * 64); ++l) {
                routes.push_back(location_json("l" + std::to_string(l), "/p" + std::to_string(l)));
            }
            const std::string host = "h" + std::to_string(v) + ".example";
            list.push_back(vhost_json("v" + std::to_string(v), {host}, {"http"}, routes));
        }
        return document(list);
    };
    EXPECT_EQ(error_of(with_locations(256)), "");
    EXPECT_EQ(error_of(with_locations(257)), "too many paths across all vhosts (max 256)");

    // Uses the same split as the locations, now for redirect hosts: 256 rules fill four hosts, and
    // 257 add a fifth with one rule. The hosts get their own names, r0.example onwards, so their
    // frontends do not overlap.
    auto with_rules = [](int total) {
        std::vector<std::string> hosts;
        for (int h = 0; h * 64 < total; ++h) {
            std::string rules;
            // The rule index continues from host to host, so no id or path prefix repeats and the
            // total is the one thing that can be wrong.
            for (int r = h * 64; r < std::min(total, (h + 1) * 64); ++r) {
                if (!rules.empty()) rules += ",";
                rules += R"({"id":"r)" + std::to_string(r) + R"(","path_prefix":"/p)" + std::to_string(r) +
                         R"(","target_type":"path","target":"/x"})";
            }
            hosts.push_back(R"({"id":"rh)" + std::to_string(h) + R"(","frontend":{"hosts":["r)" + std::to_string(h) +
                            R"(.example"],"listener_ids":["http"]},"rules":[)" + rules + "]}");
        }
        return document({}, R"("redirects":[)" + joined(hosts) + "]");
    };
    EXPECT_EQ(error_of(with_rules(256)), "");
    EXPECT_EQ(error_of(with_rules(257)), "too many rules across all redirect hosts (max 256)");
}

// Checks the byte limit at its exact edge by measuring the document with an empty last body and
// then filling the difference.
TEST(CompileCounts, DocumentSize) {
    // Five locations with local response bodies fill the document; the last body is sized so
    // that the compact document is exactly the limit.
    auto build = [](std::size_t last_body) {
        std::vector<std::string> routes;
        for (int i = 0; i < 5; ++i) {
            // The first four bodies take 4 * 60000 = 240000 bytes. The fifth is the adjustable
            // one, and passing 0 for it gives the base size.
            const std::size_t size = i == 4 ? last_body : 60000;
            routes.push_back(location_json("r" + std::to_string(i), "/r" + std::to_string(i), "prefix",
                                           R"("response":{"status":200,"body":")" + std::string(size, 'x') + "\"}"));
        }
        return document({vhost_json("v", {"v.example"}, {"http"}, routes)});
    };
    // The size is measured on the serialised form, not on the JSON text built above, since
    // whitespace or defaults could make the two differ.
    const std::size_t base = read_document(build(0)).serialize().size();
    // This has to hold before the subtraction below: both sides are unsigned, so a base above the
    // limit would wrap round to a huge fill.
    ASSERT_LT(base, config::kMaxDocumentBytes);
    const std::size_t fill = config::kMaxDocumentBytes - base;
    // Confirms that the arithmetic works, that is, that each added x lengthens the serialised
    // document by exactly one byte. If the serialiser treated an empty body differently from a
    // filled one, this would fail here rather than blur the limit checks below.
    ASSERT_EQ(read_document(build(fill)).serialize().size(), config::kMaxDocumentBytes);
    // Keeps the last body under 64 KiB. If the document limit grows past what five bodies can
    // fill, the test stops here and needs another location instead of a longer body.
    ASSERT_LT(fill, 65536u);
    EXPECT_EQ(outer_error(build(fill)), "");
    EXPECT_EQ(outer_error(build(fill + 1)), "configuration too large");
}

// Rules that concern the document as a whole, or the context and order in which errors are
// reported. A row with an empty error must compile; those rows mark the accepted side of an edge
// whose refused side is usually a neighbouring row.
TEST(CompileDocumentRules, Table) {
    // A plain vhost that compiles without complaint, so that rows using it fail solely through the
    // section they add.
    const std::string v = vhost_json("v", {"v.example"}, {"http"});
    // The agent object is left open on purpose. Rows append their own members, such as a
    // certificate or profile id, and then close the object, the array and the section with }]}.
    const std::string agent =
        R"({"id":"ag","name":"Agent","endpoint":"http://docker.internal:2375","token":"0123456789abcdef01234567",)"
        R"("base_domain":"docker.example.com","listener_ids":["http"])";
    // Some rows fix the order of steps. The second "v" vhost reports its RFC 8441 fault and not
    // the duplicate id, so validation comes before the duplicate check. A profile name of one
    // blank, 95 letters and one blank is 97 bytes and is refused although it trims to 95, so
    // length is measured before trimming; yet two blanks are refused too, so emptiness is judged
    // after it. A.Example. equals a.example, so host policies are compared in normalised form.
    const struct {
        const char* name;
        std::string json;
        std::string error;
    } cases[] = {
        {"remote administration without TLS", document({v}, R"("administration":{"listen":"0.0.0.0:9090"})"),
         "a persisted remote administration listener requires administration TLS"},
        {"loopback administration without TLS", document({v}, R"("administration":{"listen":"127.0.0.1:9090"})"), ""},
        {"listeners see the document's administration port",
         document({v}, R"("administration":{"listen":"127.0.0.1:8080"})"), "listener cannot share administration port"},
        {"Docker agent certificate",
         document({v}, R"("docker_agents":{"agents":[)" + agent + R"(,"certificate_id":"missing"}]})"),
         "Docker agent ag references unknown certificate id missing"},
        {"Docker agent profile",
         document({v}, R"("docker_agents":{"agents":[)" + agent + R"(,"acl_profile_id":"nope"}]})"),
         "Docker agent ag references unknown default ACL profile nope"},
        {"Docker assignment profile",
         document({v}, R"("docker_agents":{"agents":[)" + agent +
                           R"(,"assignments":[{"service_key":"web","hostname":"web","acl_profile_id":"nope"}]}]})"),
         "Docker assignment web on agent ag references unknown ACL profile nope"},
        {"Docker profiles known",
         document(
             {v},
             R"("acl_profiles":[{"id":"p","name":"P"}],"docker_agents":{"agents":[)" + agent +
                 R"(,"acl_profile_id":"p","assignments":[{"service_key":"web","hostname":"web","acl_profile_id":"p"}]}]})"),
         ""},
        {"vhost validation context", document({vhost_json("Bad.Id", {"v.example"}, {"http"})}),
         "vhost Bad.Id: invalid vhost id"},
        {"duplicate vhost id", document({v, vhost_json("v", {"w.example"}, {"http"})}), "duplicate vhost id"},
        {"second duplicate fails its own validation first",
         document({v, vhost_json("v", {"w.example"}, {"http"}, {},
                                 R"("force_ssl":true,"websockets":false,"websocket_rfc8441":true)")}),
         "vhost v: RFC 8441 requires WebSocket support to be enabled"},
        {"duplicate redirect id",
         document({}, R"("redirects":[{"id":"r","frontend":{"hosts":["a.example"],"listener_ids":["http"]}},)"
                      R"({"id":"r","frontend":{"hosts":["b.example"],"listener_ids":["http"]}}])"),
         "duplicate redirect id"},
        {"redirect validation context",
         document({}, R"("redirects":[{"id":"r","frontend":{"hosts":[],"listener_ids":["http"]}}])"),
         "redirect r: redirect requires 1..16 hostnames"},
        {"duplicate 404 host id",
         document({}, R"("not_found_hosts":[{"id":"n","frontend":{"hosts":["a.example"],"listener_ids":["http"]}},)"
                      R"({"id":"n","frontend":{"hosts":["b.example"],"listener_ids":["http"]}}])"),
         "duplicate 404 host id"},
        {"404 host validation context",
         document({}, R"("not_found_hosts":[{"id":"n","frontend":{"hosts":["a.example"],"listener_ids":[]}}])"),
         "404 host n: 404 host requires 1..16 named listeners"},
        {"exporter on a proxy socket", document({v}, R"("prometheus":{"enabled":true,"listen":"127.0.0.1:8080"})"),
         "metrics: exporter address overlaps a proxy/administration listener"},
        {"exporter on the administration socket",
         document({v}, R"("prometheus":{"enabled":true,"listen":"127.0.0.1:9090"})"),
         "metrics: exporter address overlaps a proxy/administration listener"},
        {"disabled exporter is not checked", document({v}, R"("prometheus":{"listen":"127.0.0.1:8080"})"), ""},
        {"host policy without hosts", document({v}, R"("host_policies":[{"hosts":[],"acl":{}}])"),
         "host policy requires 1..16 hostnames"},
        {"host policy with 17 hosts",
         document({v}, R"("host_policies":[{"hosts":["a.x","b.x","c.x","d.x","e.x","f.x","g.x","h.x","i.x","j.x",)"
                       R"("k.x","l.x","m.x","n.x","o.x","p.x","q.x"],"acl":{}}])"),
         "host policy requires 1..16 hostnames"},
        {"duplicate host policy across policies",
         document({v}, R"("host_policies":[{"hosts":["a.example"],"acl":{}},{"hosts":["A.Example."],"acl":{}}])"),
         "duplicate host ACL policy"},
        {"duplicate host policy within a policy",
         document({v}, R"("host_policies":[{"hosts":["a.example","a.example"],"acl":{}}])"),
         "duplicate host ACL policy"},
        {"host policy name", document({v}, R"("host_policies":[{"hosts":["*.com"],"acl":{}}])"),
         "wildcard hostname requires a DNS suffix such as *.example.com"},
        {"host policy ACL",
         document({v},
                  R"("host_policies":[{"hosts":["a.example"],"acl":{"rules":[{"network":"x","action":"allow"}]}}])"),
         "ACL requires an IPv4/IPv6 CIDR: missing prefix length"},
        {"ACL profile id", document({v}, R"("acl_profiles":[{"id":"a b","name":"P"}])"), "invalid ACL profile id"},
        {"ACL profile blank name", document({v}, R"("acl_profiles":[{"id":"p","name":"  "}])"),
         "ACL profile name must be 1..96 bytes without controls"},
        {"ACL profile 96-byte name",
         document({v}, R"("acl_profiles":[{"id":"p","name":")" + std::string(96, 'n') + "\"}]"), ""},
        {"ACL profile 97-byte name trimmed shorter",
         document({v}, R"("acl_profiles":[{"id":"p","name":" )" + std::string(95, 'n') + " \"}]"),
         "ACL profile name must be 1..96 bytes without controls"},
        {"ACL profile control character", document({v}, R"("acl_profiles":[{"id":"p","name":"a\u0085b"}])"),
         "ACL profile name must be 1..96 bytes without controls"},
        {"ACL profile country policy",
         document({v}, R"("acl_profiles":[{"id":"p","name":"P","country_access":{"mode":"block"}}])"),
         "country allow/block mode requires at least one country"},
        {"duplicate ACL profile", document({v}, R"("acl_profiles":[{"id":"p","name":"P"},{"id":"p","name":"Q"}])"),
         "duplicate ACL profile id"},
        {"vhost names an unknown profile",
         document({vhost_json("v", {"v.example"}, {"http"}, {}, R"("acl_profile_id":"p")")}),
         "vhost v references unknown ACL profile p"},
        {"global TLS without 1.3 and an HTTP/3 listener",
         document({vhost_json("v", {"v.example"}, {"https"})}, R"("tls":{"policy":{"tls13":false}})"),
         "HTTP/3 listeners require TLS 1.3 and a TLS 1.3 cipher suite in the global TLS policy"},
    };
    // The row name is printed on failure, because the line number is the same for the whole table.
    // EXPECT lets the remaining rows run after one fails.
    for (const auto& c : cases) EXPECT_EQ(error_of(c.json), c.error) << c.name;
}

// One item over the limit in each list. Hostnames and ids differ from entry to entry, so the
// duplicate checks cannot supply the error, and no vhost is needed for either rule to apply.
TEST(CompileDocumentRules, TooManyPoliciesAndProfiles) {
    std::string policies;
    for (int i = 0; i < 257; ++i) {
        if (!policies.empty()) policies += ",";
        policies += R"({"hosts":["p)" + std::to_string(i) + R"(.example"],"acl":{}})";
    }
    EXPECT_EQ(error_of(document({}, R"("host_policies":[)" + policies + "]")), "too many host ACL policies");
    std::string profiles;
    // Indices 0 to 64 make 65 profiles, one more than the 64 named in the message. They share the
    // name P and differ by id.
    for (int i = 0; i < 65; ++i) {
        if (!profiles.empty()) profiles += ",";
        profiles += R"({"id":"p)" + std::to_string(i) + R"(","name":"P"})";
    }
    EXPECT_EQ(error_of(document({}, R"("acl_profiles":[)" + profiles + "]")), "at most 64 ACL profiles");
}

// Separates the two things an HTTP/3 listener depends on, certificates and TLS 1.3, by removing
// one at a time and then removing HTTP/3 itself.
TEST(CompileDocumentRules, Http3NeedsCertificates) {
    auto no_certificates = test_policy();
    // With no certificate directory in the policy, there is nothing for a TLS or HTTP/3 socket to
    // present.
    no_certificates.certificate_dir.reset();
    // The vhost selects just the plain listener. The refusal therefore comes from the listeners
    // that document() declares.
    EXPECT_EQ(error_of(document({vhost_json("v", {"v.example"}, {"http"})}), no_certificates),
              "HTTP/3 requires available TLS certificates")
        << "the https named listener plans an HTTP/3 socket even when no vhost selects it";
    // Declares its own endpoints instead of those from document(). The TLS listener sets http3 to
    // null, which leaves no HTTP/3 socket to plan, and so missing certificates no longer stop the
    // compilation.
    const std::string no_http3 = R"({"listeners":{"endpoints":[{"id":"http","binding":{"address":"127.0.0.1:8080"}},)"
                                 R"({"id":"t","binding":{"address":"127.0.0.1:8443","tls":true,"http3":null}}]}})";
    EXPECT_EQ(error_of(no_http3, no_certificates), "");
    // substr(1) drops the opening brace of no_http3, so the tls member can be spliced in front of
    // its listeners. This call uses the default policy again, certificates included, so it tests
    // the TLS 1.3 rule alone; the same setting with document()'s listeners is refused in the table
    // above.
    EXPECT_EQ(error_of(R"({"tls":{"policy":{"tls13":false}},)" + no_http3.substr(1)), "")
        << "a TLS 1.2 policy without HTTP/3 listeners";
}

// Rules that depend on which listeners a host resolves to. The same setting is often tried on two
// sets of listeners, and the outcome changes with the set.
TEST(CompileHosts, Table) {
    // The __Secure- prefix is what ties this cookie to TLS: it is refused when one of the vhost's
    // listeners is plain and accepted on https alone. The lowercase __secure- row passes on the
    // same mixed listeners, so the prefix is matched with case.
    const std::string secure_cookie = R"("load_balancing":{"sticky":{"mode":"cookie","cookie_name":"__Secure-aff"}})";
    // Claims v.example on the http listener. Rows pair it with a vhost of the same name to show
    // that a conflict needs both the same name and the same socket: the vhost on alt passes, while
    // the one on http fails even when disabled.
    const std::string kRedirectOnHttp =
        R"("redirects":[{"id":"r","frontend":{"hosts":["v.example"],"listener_ids":["http"]}}])";
    // The protocol rows ask for at least one suitable listener, not for all of them. RFC 8441
    // fails on http alone but passes on http with tls2, because tls2 provides HTTP/2; RFC 9220
    // fails on tls2, which has no HTTP/3. Force SSL needs one plain and one TLS listener, and it
    // refuses two TLS ports when neither is 443, as the redirect target would be ambiguous.
    const struct {
        const char* name;
        std::string json;
        std::string error;
    } cases[] = {
        {"vhost and redirect on one socket", document({vhost_json("v", {"v.example"}, {"http"})}, kRedirectOnHttp),
         "overlapping frontend bindings for hostname v.example"},
        {"vhost and redirect on different sockets",
         document({vhost_json("v", {"v.example"}, {"alt"})}, kRedirectOnHttp), ""},
        {"disabled vhost still claims its names",
         document({vhost_json("v", {"v.example"}, {"http"}, {}, R"("enabled":false)")}, kRedirectOnHttp),
         "overlapping frontend bindings for hostname v.example"},
        {"two vhosts on one name and socket",
         document({vhost_json("a", {"x.example"}, {"http"}), vhost_json("b", {"X.example"}, {"http", "alt"})}),
         "overlapping frontend bindings for hostname x.example"},
        {"unknown named listener", document({vhost_json("v", {"v.example"}, {"nope"})}),
         "unknown named listener: nope"},
        {"RFC 8441 on h2c", document({vhost_json("v", {"v.example"}, {"h2c"}, {}, R"("websocket_rfc8441":true)")}), ""},
        {"RFC 8441 without HTTP/2",
         document({vhost_json("v", {"v.example"}, {"http", "tls2"}, {}, R"("websocket_rfc8441":true)")}), ""},
        {"RFC 8441 on plain only",
         document({vhost_json("v", {"v.example"}, {"http"}, {}, R"("websocket_rfc8441":true)")}),
         "vhost v RFC 8441 requires at least one selected HTTP/2-capable listener"},
        {"RFC 9220 without HTTP/3",
         document({vhost_json("v", {"v.example"}, {"tls2"}, {}, R"("websocket_rfc9220":true)")}),
         "vhost v RFC 9220 requires at least one selected HTTP/3 listener"},
        {"Force SSL without plain", document({vhost_json("v", {"v.example"}, {"https"}, {}, R"("force_ssl":true)")}),
         "vhost v Force SSL requires at least one selected plain HTTP listener"},
        {"Force SSL without TLS", document({vhost_json("v", {"v.example"}, {"http"}, {}, R"("force_ssl":true)")}),
         "vhost v Force SSL requires at least one selected TLS listener"},
        {"Force SSL with two TLS ports",
         document({vhost_json("v", {"v.example"}, {"http", "https", "tls2"}, {}, R"("force_ssl":true)")}),
         "vhost v Force SSL cannot choose an HTTPS target: select one TLS port or include port 443"},
        {"prefixed affinity cookie with a plain listener",
         document({vhost_json("v", {"v.example"}, {"http", "https"}, {}, secure_cookie)}),
         "prefixed affinity cookies require TLS on every resolved frontend"},
        {"prefixed affinity cookie on TLS only",
         document({vhost_json("v", {"v.example"}, {"https"}, {}, secure_cookie)}), ""},
        {"cookie prefix is case-sensitive",
         document({vhost_json("v", {"v.example"}, {"http", "https"}, {},
                              R"("load_balancing":{"sticky":{"cookie_name":"__secure-aff"}})")}),
         ""},
        {"backend context",
         document({vhost_json("v", {"v.example"}, {"http"}, {}, "", R"([{"id":"b1","url":"http://127.0.0.1:9000"}])")}),
         "vhost v backend b1: private/loopback backend requires allow_private=true"},
        {"per-vhost TLS policy wider than the global one",
         document({vhost_json("v", {"v.example"}, {"https"}, {}, R"("tls_policy":{"tls12":true})")},
                  R"("tls":{"policy":{"tls12":false}})"),
         "per-vhost TLS policy cannot enable TLS 1.2 when it is disabled globally"},
    };
    for (const auto& c : cases) EXPECT_EQ(error_of(c.json), c.error) << c.name;
}

// A vhost reached over HTTP/3 must keep the global TLS policy. The same narrower policy is tried
// with HTTP/3 on and off, so the listener stays the same and the HTTP/3 switch decides the result.
TEST(CompileHosts, Http3AndPerVhostTlsPolicy) {
    const std::string global =
        R"("tls":{"policy":{"cipher_suites":["TLS13_AES_256_GCM_SHA384","TLS13_AES_128_GCM_SHA256",)"
        R"("TLS_ECDHE_RSA_WITH_AES_256_GCM_SHA384"]}})";
    // The second argument is appended after the closing brace of tls_policy, so it must start with
    // a comma to add another vhost member.
    auto with_policy = [&](std::string_view suites, std::string_view more = "") {
        return document(
            {vhost_json("v", {"v.example"}, {"https"}, {},
                        R"("tls_policy":{"cipher_suites":)" + std::string(suites) + "}" + std::string(more))},
            global);
    };
    // Lists the global suites again in the same order, so this is an override that changes nothing
    // and is accepted.
    const std::string same =
        R"(["TLS13_AES_256_GCM_SHA384","TLS13_AES_128_GCM_SHA256","TLS_ECDHE_RSA_WITH_AES_256_GCM_SHA384"])";
    // Drops one TLS 1.3 suite but keeps another, so the override could still serve TLS 1.3. The
    // refusal is about differing from the global policy, not about lacking a usable suite.
    const std::string narrower = R"(["TLS13_AES_256_GCM_SHA384","TLS_ECDHE_RSA_WITH_AES_256_GCM_SHA384"])";
    EXPECT_EQ(error_of(with_policy(same)), "");
    EXPECT_EQ(error_of(with_policy(narrower)),
              "vhost v uses HTTP/3, so its TLS policy must match the global TLS policy; disable HTTP/3 to use a "
              "per-vhost TLS override");
    EXPECT_EQ(error_of(with_policy(narrower, R"(,"http3_enabled":false)")), "");
}

// Covers the accepted side of the Force SSL port choice. It declares its own listeners because it
// needs a TLS listener on port 443 next to one on 8443.
TEST(CompileHosts, ForceSslPort) {
    const std::string listeners = R"({"listeners":{"endpoints":[{"id":"http","binding":{"address":"127.0.0.1:8080"}},)"
                                  R"({"id":"s443","binding":{"address":"127.0.0.1:443","tls":true}},)"
                                  R"({"id":"s8443","binding":{"address":"127.0.0.1:8443","tls":true}}]},"vhosts":[)";
    // Compiles the vhost with the given listener ids and reads the port from the plain frontend,
    // the one that has to send clients to HTTPS.
    auto port_of = [&](std::initializer_list<std::string_view> ids) -> std::optional<std::uint16_t> {
        FakeServices fakes;
        auto compiled =
            compile_json(fakes, listeners + vhost_json("v", {"v.example"}, ids, {}, R"("force_ssl":true)") + "]}");
        EXPECT_TRUE(compiled) << compiled.error();
        // ASSERT macros cannot be used in a lambda that returns a value, so the failure is
        // recorded above and the lambda leaves here before touching a snapshot that does not
        // exist.
        if (!compiled) return std::nullopt;
        return compiled->frontend("v.example", addr("127.0.0.1:8080"), false)->force_ssl_port;
    };
    // Two TLS ports are selected, and 443 settles the choice. Below, 8443 is the single TLS port
    // and is taken although it is not 443.
    EXPECT_EQ(port_of({"http", "s443", "s8443"}), 443);
    EXPECT_EQ(port_of({"http", "s8443"}), 8443);
}

// Location rules, tried through a single vhost unless a row needs two. Disabled locations and the
// locations of a disabled vhost are validated as well, so a fault cannot wait unnoticed until
// something is enabled.
TEST(CompileLocations, Table) {
    auto with_routes = [](std::vector<std::string> routes) {
        return document({vhost_json("v", {"v.example"}, {"http"}, routes)});
    };
    // The regex limit is counted in bytes: ^/ plus 1022 letters is 1024 and passes, and one letter
    // more fails. The pattern with {1000} is short as text but too large once compiled, so that is
    // a separate check. Matchers are compared after normalisation and together with their type:
    // /api and /api/ collide, but /api as prefix and as prefix_priority do not. Backend b9 exists
    // in vhost w, yet v cannot use it, because a location looks in its own vhost's pool.
    const struct {
        const char* name;
        std::string json;
        std::string error;
    } cases[] = {
        {"invalid id", with_routes({location_json("a.b", "/a")}), "invalid/duplicate vhost path id"},
        {"duplicate id", with_routes({location_json("a", "/a"), location_json("a", "/b")}),
         "invalid/duplicate vhost path id"},
        {"duplicate matcher after normalisation",
         with_routes({location_json("a", "/api"), location_json("b", "/api/")}), "duplicate vhost location matcher"},
        {"same path, other match type",
         with_routes({location_json("a", "/api"), location_json("b", "/api", "prefix_priority")}), ""},
        {"invalid prefix", with_routes({location_json("a", "api")}), "invalid path prefix"},
        {"1024-byte regex", with_routes({location_json("a", "^/" + std::string(1022, 'a'), "regex")}), ""},
        {"1025-byte regex", with_routes({location_json("a", "^/" + std::string(1023, 'a'), "regex")}),
         "invalid vhost location regex"},
        {"empty regex", with_routes({location_json("a", "", "regex")}), "invalid vhost location regex"},
        {"regex syntax", with_routes({location_json("a", "(", "regex")}), "invalid vhost location regex: missing ): ("},
        {"regex over the size limit", with_routes({location_json("a", "[\\\\p{L}\\\\p{N}]{1000}", "regex")}),
         "invalid vhost location regex: pattern too large - compile failed"},
        {"exact with a query", with_routes({location_json("a", "/a?b", "exact")}), "invalid exact location path"},
        {"exact with a blank", with_routes({location_json("a", "/a b", "exact")}), "invalid exact location path"},
        {"exact routing form", with_routes({location_json("a", "/a/../b", "exact")}),
         "invalid exact location path: ambiguous path segments"},
        {"rewrite rules", with_routes({location_json("a", "/a", "regex", R"("rewrite":{"mode":"strip_prefix"})")}),
         "strip-prefix rewrite requires a prefix/exact location"},
        {"regex rewrite on a regex location",
         with_routes({location_json("a", "^/a", "regex", R"("rewrite":{"mode":"regex","value":"/$1"})")}), ""},
        {"local response", with_routes({location_json("a", "/a", "prefix", R"("response":{"status":199})")}),
         "location response status must be 200..599"},
        {"location ACL",
         with_routes({location_json("a", "/a", "prefix", R"("acl":{"rules":[{"network":"x","action":"deny"}]})")}),
         "ACL requires an IPv4/IPv6 CIDR: missing prefix length"},
        {"unknown backend",
         document(
             {vhost_json("v", {"v.example"}, {"http"}, {location_json("a", "/a", "prefix", R"("backend_id":"b9")")}),
              vhost_json("w", {"w.example"}, {"http"}, {}, "",
                         R"([{"id":"b9","url":"http://127.0.0.1:9000","allow_private":true}])")}),
         "vhost path references unknown backend b9"},
        {"disabled location still validated",
         with_routes({location_json("a", "/a", "prefix", R"("enabled":false,"backend_id":"zz")")}),
         "vhost path references unknown backend zz"},
        {"locations of a disabled vhost still validated",
         document({vhost_json("v", {"v.example"}, {"http"}, {location_json("a", "x")}, R"("enabled":false)")}),
         "invalid path prefix"},
    };
    for (const auto& c : cases) EXPECT_EQ(error_of(c.json), c.error) << c.name;
}

// The snapshot stores the normalised values, not the text that was submitted, and lookups work on
// those same values.
TEST(CompileSnapshot, KeepsTheNormalisedDocument) {
    FakeServices fakes;
    auto compiled =
        compile_json(fakes, document({vhost_json("v", {"V.Example.", "*.Wild.Example"}, {"http"},
                                                 {location_json("root", "/"), location_json("x", "/x/", "prefix"),
                                                  location_json("e", "/e%41", "exact")})},
                                     R"("acl_profiles":[{"id":"p","name":"  Office  "}])"));
    ASSERT_TRUE(compiled) << compiled.error();
    const auto& vhost = compiled->config->vhosts.at(0);
    // Names are lowercased, V.Example. loses its final dot, and the wildcard label is left as it
    // is.
    EXPECT_EQ(vhost.frontend.hosts, (std::vector<std::string>{"v.example", "*.wild.example"}));
    // Three locations went in. This must be an ASSERT, because the lines below index the list.
    ASSERT_EQ(vhost.routes.size(), 2u) << "the implicit root location is gone";
    EXPECT_EQ(vhost.routes[0].path_prefix, "/x");
    // %41 is the encoded letter A, so /e%41 is stored decoded as /eA. The lookup further down uses
    // the decoded path and finds the same location.
    EXPECT_EQ(vhost.routes[1].path_prefix, "/eA");
    EXPECT_EQ(compiled->config->acl_profiles[0].name, "Office");
    EXPECT_EQ(compiled->revision, 7);
    // The frontends are keyed by normalised hostname, and a wildcard is stored under its pattern.
    EXPECT_TRUE(compiled->frontends.contains("*.wild.example"));
    // A location's runtime id is the vhost id and the location id joined by a slash.
    EXPECT_EQ(compiled->select_on("v.example", "/eA", addr("127.0.0.1:8080"), false)->id, "v/e");
}

// One frontend draws on the vhost, on the ACL profile it names and on document-wide settings. The
// values differ from source to source, so a mix-up shows.
TEST(CompileSnapshot, FrontendIsAssembledFromTheVhostAndTheDocument) {
    FakeServices fakes;
    auto compiled = compile_json(
        fakes, document({vhost_json("v", {"v.example"}, {"http", "https"}, {},
                                    R"("acl_profile_id":"p","diagnostic_headers":{"request_id":true},)"
                                    R"("proxy_timeouts":{"connect_timeout_seconds":3,"read_timeout_seconds":null},)"
                                    R"("acl":{"default":"allow"},"timing_headers":true)")},
                        R"("acl_profiles":[{"id":"p","name":"P","acl":{"default":"deny"},)"
                        R"("country_access":{"mode":"allow","countries":["de"]}}],)"
                        R"("server_header":{"mode":"custom","value":"Edge"})"));
    ASSERT_TRUE(compiled) << compiled.error();
    // Looks the frontend up through its TLS address, although the vhost is also bound to the plain
    // listener; both bindings belong to this one frontend.
    const auto* frontend = compiled->frontend("v.example", addr("127.0.0.1:8443"), true);
    ASSERT_NE(frontend, nullptr);
    EXPECT_EQ(frontend->bindings.size(), 2u);
    EXPECT_EQ(frontend->server_header.value, "Edge") << "the document's Server header";
    EXPECT_TRUE(frontend->diagnostic_headers);
    EXPECT_TRUE(frontend->timing_headers);
    ASSERT_TRUE(frontend->profile_acl);
    EXPECT_FALSE(frontend->profile_acl->allows(ip("10.0.0.1")));
    // The document says de; country codes are stored in upper case.
    EXPECT_EQ(frontend->profile_country_access.countries, std::vector<std::string>{"DE"});
    ASSERT_TRUE(frontend->acl);
    EXPECT_TRUE(frontend->acl->allows(ip("10.0.0.1")));
    EXPECT_EQ(frontend->proxy_timeouts.connect_timeout_seconds, 3u);
    // A null timeout in the document ends up as an absent value and not as zero.
    EXPECT_FALSE(frontend->proxy_timeouts.read_timeout_seconds);
    EXPECT_FALSE(frontend->force_ssl_port);
    // The TLS vhost gets two server configurations, one offering HTTP/2 and one without it. The
    // pointers are tested here because the next two lines dereference them.
    ASSERT_TRUE(frontend->tls && frontend->tls_http1);
    EXPECT_TRUE(fake_of<const FakeServerConfig>(*frontend->tls).http2);
    EXPECT_FALSE(fake_of<const FakeServerConfig>(*frontend->tls_http1).http2);
    EXPECT_TRUE(compiled->tls && compiled->tls_http1 && compiled->http3_tls);
    // Compares pointers: the frontend counts into the very object the snapshot holds under the
    // vhost id, so figures read from the snapshot include the frontend's traffic.
    EXPECT_EQ(frontend->metrics, compiled->vhost_metrics.at("v"));
    // The backend took the vhost's connect timeout.
    ASSERT_FALSE(fakes.clients_built.empty());
    EXPECT_EQ(fakes.clients_built.back().connect_timeout_seconds, 3u);
}

// The authentication service is set as a URL inside the vhost, but it becomes a backend of its
// own, with its own client and timeouts.
TEST(CompileSnapshot, TinyauthGetsItsBackend) {
    FakeServices fakes;
    auto compiled = compile_json(
        fakes, document({vhost_json("v", {"v.example"}, {"http"}, {},
                                    R"("tinyauth":{"enabled":true,"url":"http://auth.internal:3000",)"
                                    R"("login_url":"https://auth.example.com/login","connect_timeout_seconds":4})")}));
    ASSERT_TRUE(compiled) << compiled.error();
    const auto* frontend = compiled->frontend("v.example", addr("127.0.0.1:8080"), false);
    ASSERT_TRUE(frontend && frontend->tinyauth);
    const auto& backend = frontend->tinyauth->backend;
    ASSERT_TRUE(backend);
    EXPECT_EQ(backend->id, "tinyauth");
    EXPECT_EQ(backend->origin, "http://auth.internal:3000");
    // The Host header keeps the port, because 3000 is not the default for http. As preserve_host
    // is off, the service sees its own name and not v.example.
    EXPECT_EQ(backend->host_header, "auth.internal:3000");
    EXPECT_FALSE(backend->preserve_host);
    EXPECT_EQ(frontend->tinyauth->verify_uri.path, "/api/auth/nginx");
    // The last client built is the one for tinyauth; its id is checked first, so a change in build
    // order shows up as a wrong id and not as a wrong timeout.
    const auto& client = fakes.clients_built.back();
    EXPECT_EQ(client.backend_id, "tinyauth");
    EXPECT_EQ(client.connect_timeout_seconds, 4u);
    EXPECT_EQ(client.keepalive, (balance::Keepalive{true, 30, 4, 30}));

    // The authentication URL obeys the same rule as ordinary backends: a loopback address needs
    // allow_private.
    EXPECT_EQ(error_of(document({vhost_json(
                  "v", {"v.example"}, {"http"}, {},
                  R"("tinyauth":{"enabled":true,"url":"http://127.0.0.1:3000","login_url":"https://a.example/"})")})),
              "private/loopback backend requires allow_private=true");
}

// Backends receive the addresses this process itself listens on. The test gives each source its
// own port and then checks the whole merged list.
TEST(CompileSnapshot, LocalAddressesReachEveryBackend) {
    FakeServices fakes;
    auto policy = test_policy();
    policy.tls_listen = addr("127.0.0.1:4443");
    // The function must be written with its namespace here, because the variable being declared is
    // also called document and already hides it inside its own initialiser.
    config::Config document = read_document(compile_test::document(
        {vhost_json("v", {"v.example"}, {"http"})}, R"("prometheus":{"enabled":true,"listen":"127.0.0.1:9191"})"));
    // An already bound socket on port 7000, which neither the document nor the policy mentions. If
    // it reaches the list, it came through this argument.
    std::vector<vhost::Listener> bound(1);
    bound[0].address = addr("127.0.0.1:7000");
    // Calls the real entry point directly, since this test sets the bound listeners and the listen
    // addresses itself.
    auto compiled = config::compile_with_active(std::move(document), 1, policy,
                                                {.http = addr("127.0.0.1:8080"), .https = addr("127.0.0.1:4443")},
                                                nullptr, bound, fakes.services());
    ASSERT_TRUE(compiled) << compiled.error().joined();
    const auto& backend = *(*compiled)->select_on("v.example", "/", addr("127.0.0.1:8080"), false)->backend;
    const auto& local = fake_of<const FakePolicy>(*backend.address_policy).local_addresses;
    std::vector<std::string> text;
    for (const auto& a : local) text.push_back(net::to_string(a));
    EXPECT_EQ(text, (std::vector<std::string>{"127.0.0.1:4443", "127.0.0.1:7000", "127.0.0.1:8080", "127.0.0.1:8081",
                                              "127.0.0.1:8443", "127.0.0.1:9090", "127.0.0.1:9191", "127.0.0.1:9443",
                                              "127.0.0.2:8080"}));
}

// Follows three vhosts through a reload: a is removed, b stays, c is new, and the disabled one
// stays disabled. State must move with the id and not with the position, so b is placed second in
// the first document and first in the next.
TEST(CompileCarryOver, ObservationsAndCountersFollowTheVhostId) {
    FakeServices fakes;
    const std::string first =
        document({vhost_json("a", {"a.example"}, {"http"}), vhost_json("b", {"b.example"}, {"http"}),
                  vhost_json("off", {"off.example"}, {"http"}, {}, R"("enabled":false)")});
    auto active = compile_json(fakes, first);
    ASSERT_TRUE(active) << active.error();
    EXPECT_EQ(fakes.pools_reused, 0) << "no active snapshot, nothing reused";

    const std::string second =
        document({vhost_json("b", {"b.example"}, {"http"}), vhost_json("c", {"c.example"}, {"http"}),
                  vhost_json("off", {"off.example"}, {"http"}, {}, R"("enabled":false)")});
    auto next = compile_json(fakes, second, &*active);
    ASSERT_TRUE(next) << next.error();

    EXPECT_EQ(next->vhost_metrics.at("b"), active->vhost_metrics.at("b"));
    // A disabled vhost has no pool but does have counters, and they carry over like those of an
    // enabled one.
    EXPECT_EQ(next->vhost_metrics.at("off"), active->vhost_metrics.at("off"));
    EXPECT_NE(next->vhost_metrics.at("c"), active->vhost_metrics.at("b"));
    EXPECT_FALSE(next->vhost_metrics.contains("a"));
    // The new frontend must use the carried counters too; otherwise new requests would be counted
    // in an object that the snapshot does not hold.
    EXPECT_EQ(next->frontend("b.example", addr("127.0.0.1:8080"), false)->metrics, active->vhost_metrics.at("b"));

    // Three vhosts but two pools, because the disabled one gets none. The pools follow document
    // order: b, then c.
    ASSERT_EQ(next->pools.size(), 2u);
    const auto& b_pool = fake_of<const FakePool>(*next->pools[0]);
    const auto& c_pool = fake_of<const FakePool>(*next->pools[1]);
    EXPECT_EQ(b_pool.name, "b");
    EXPECT_NE(next->pools[0], active->pools[1]) << "pools are always built fresh";
    // In the active snapshot b is at index 1, behind a. The new pool must take its observations
    // from exactly that one, which shows that the match is made by id.
    EXPECT_EQ(b_pool.observations_from, &fake_of<const FakePool>(*active->pools[1]));
    EXPECT_EQ(c_pool.observations_from, nullptr);
    // Just b has a predecessor. The counter was still 0 after the first compilation, so the one
    // reuse belongs to this reload.
    EXPECT_EQ(fakes.pools_reused, 1);

    // Without the active snapshot everything starts fresh.
    auto fresh = compile_json(fakes, second);
    // Same document and same fakes, but no active snapshot passed in. This shows that the sharing
    // above comes from that argument and not from state left in the fakes.
    ASSERT_TRUE(fresh);
    EXPECT_NE(fresh->vhost_metrics.at("b"), active->vhost_metrics.at("b"));
    EXPECT_EQ(fake_of<const FakePool>(*fresh->pools[0]).observations_from, nullptr);
}

// The active snapshot listens on two addresses that the next document no longer mentions. They
// must still count as local for the new backends, so a reload does not drop them from the list at
// once.
TEST(CompileCarryOver, ActiveSocketsStayLocal) {
    FakeServices fakes;
    auto active =
        compile_json(fakes, R"({"listeners":{"endpoints":[{"id":"old","binding":{"address":"127.0.0.5:8080"}}]},)"
                            R"("prometheus":{"enabled":true,"listen":"127.0.0.1:9191"}})");
    ASSERT_TRUE(active) << active.error();
    auto next = compile_json(fakes, document({vhost_json("v", {"v.example"}, {"http"})}), &*active);
    ASSERT_TRUE(next) << next.error();
    const auto& backend = *next->select_on("v.example", "/", addr("127.0.0.1:8080"), false)->backend;
    const auto& local = fake_of<const FakePolicy>(*backend.address_policy).local_addresses;
    // Searches for single addresses instead of comparing the whole list, since the listeners of
    // the new document are in it as well.
    auto has = [&](std::string_view text) { return std::find(local.begin(), local.end(), addr(text)) != local.end(); };
    EXPECT_TRUE(has("127.0.0.5:8080"));
    EXPECT_TRUE(has("127.0.0.1:9191"));
}

// A compilation that shares counters with the active snapshot and then fails must leave no trace
// on that snapshot.
TEST(CompileFailure, LeavesTheActiveSnapshotAlone) {
    FakeServices fakes;
    auto active = compile_json(fakes, document({vhost_json("a", {"a.example"}, {"http"})}));
    ASSERT_TRUE(active);
    const auto counters = active->vhost_metrics.at("a");
    // Taken after the local copy above, so that copy is already included and both readings count
    // the same holders.
    const long uses = counters.use_count();
    // Uses the same vhost id, which makes it a candidate for sharing the active counters. The
    // location path bad has no leading slash, so the document is refused.
    auto refused = compile_json(
        fakes, document({vhost_json("a", {"a.example"}, {"http"}, {location_json("x", "bad")})}), &*active);
    ASSERT_FALSE(refused);
    // The refused result is still in scope here, so an equal count shows that it holds no
    // reference to the counters itself.
    EXPECT_EQ(counters.use_count(), uses) << "the refused revision released what it shared";
    EXPECT_EQ(active->config->vhosts.size(), 1u);
}

}  // namespace
