/*
 * Pins how the administration settings go from JSON text to a checked record and back to text.
 * Parsing accepts an object or a positional array, takes defaults for whatever is left out, and
 * judges only syntax and types. Validation then works on the parsed record together with the list
 * of known certificate ids; it applies the limits and the rules between fields, and rewrites the
 * hostnames in place. A separate static comparison decides which differences between two records
 * matter for a restart. Error texts are compared exactly, so rewording a message or reordering the
 * checks means changing rows here.
 */
#include "model/settings/administration.h"

#include <string>

#include <gtest/gtest.h>

#include "support/json_flavours.h"

namespace {

using settings::Administration;
using R = json_flavours::For<Administration>;

// The parse result is dereferenced without a check, so use this only with literals that are valid
// socket addresses. An address that is expected to fail belongs in a JSON row instead.
net::SocketAddress addr(std::string_view text) { return *net::parse_socket_address(text); }

// The order of the names is part of the expected text. It is also the order of elements in the
// array form and of keys in the written object, so a new field changes all three.
const std::string kKeys = "expected one of `listen`, `tls`, `certificate_id`, `allowed_hosts`, `session_days`";

TEST(AdministrationSection, Reading) {
    // An ok row pairs the input with the edits that turn a default record into the expected one;
    // without edits the defaults must come out. A bad row gives the plain message first and then
    // the same message with the path in front, such as allowed_hosts[1]. The column is the last
    // character read when the error is raised: in {"session_days":65536} the key and colon fill
    // columns 1 to 16 and the five digits end at 21.
    json_flavours::check_all<Administration>({
        R::ok("{}"),
        R::ok("[]"),
        R::ok(R"({"listen":null,"certificate_id":null})"),
        R::ok(R"({"tls":true})", [](Administration& a) { a.tls = true; }),
        R::ok(R"(["[::1]:443",true])",
              [](Administration& a) {
                  // The array form is positional and may stop early. Two elements set listen and
                  // tls, and the other three fields keep their defaults.
                  a.listen = addr("[::1]:443");
                  a.tls = true;
              }),
        R::ok(R"({"session_days":0})", [](Administration& a) { a.session_days = 0; }),
        R::ok(R"({"session_days":65535})", [](Administration& a) { a.session_days = 65535; }),
        R::ok(R"({"session_days":7,"allowed_hosts":["Admin.Example.","127.0.0.1","Admin.Example."],)"
              R"("certificate_id":"","listen":"0.0.0.0:9443","tls":false})",
              [](Administration& a) {
                  // The keys of this input stand in a different order from the fields, which must
                  // make no difference in the object form.
                  a.listen = addr("0.0.0.0:9443");
                  // An empty string stays distinct from null: the id counts as set. Turning it
                  // down is left to validation, which reports an unknown certificate id when TLS
                  // is on.
                  a.certificate_id = "";
                  // Parsing keeps capitals, the trailing dot and even the repeated name.
                  // Lowercasing, dot removal and the duplicate check happen only in validate, so a
                  // record that was merely parsed may hold names that are not normalised.
                  a.allowed_hosts = {"Admin.Example.", "127.0.0.1", "Admin.Example."};
                  a.session_days = 7;
              }),
        R::ok(R"(["[fe80::1%4]:9090",false,"pair",[],30])",
              [](Administration& a) {
                  // All five elements are present here, but false, the empty list and 30 equal the
                  // defaults, so just two fields need an edit. The %4 is the IPv6 scope id and has
                  // to survive parsing.
                  a.listen = addr("[fe80::1%4]:9090");
                  a.certificate_id = "pair";
              }),
        R::bad("null", "invalid type: null, expected struct Administration at line 1 column 4"),
        R::bad(R"("127.0.0.1:9090")",
               "invalid type: string \"127.0.0.1:9090\", expected struct Administration at line 1 column 16"),
        R::bad(R"(["127.0.0.1:9090",false,null,[],30,1])", "trailing characters at line 1 column 36", "",
               "invalid length 6, expected fewer elements in array"),
        R::bad(R"({"Listen":null})", "unknown field `Listen`, " + kKeys + " at line 1 column 9",
               "Listen: unknown field `Listen`, " + kKeys + " at line 1 column 9"),
        R::bad(R"({"session-days":7})", "unknown field `session-days`, " + kKeys + " at line 1 column 15",
               "session-days: unknown field `session-days`, " + kKeys + " at line 1 column 15"),
        R::bad(R"({"tls":true,"tls":true})", "duplicate field `tls` at line 1 column 17", "", "-"),
        R::bad(R"({"listen":"localhost:443"})", "invalid socket address syntax at line 1 column 25",
               "listen: invalid socket address syntax at line 1 column 25"),
        R::bad(R"({"listen":9090})", "invalid type: integer `9090`, expected socket address at line 1 column 14",
               "listen: invalid type: integer `9090`, expected socket address at line 1 column 14"),
        R::bad(R"({"tls":1})", "invalid type: integer `1`, expected a boolean at line 1 column 8",
               "tls: invalid type: integer `1`, expected a boolean at line 1 column 8"),
        R::bad(R"({"certificate_id":5})", "invalid type: integer `5`, expected a string at line 1 column 19",
               "certificate_id: invalid type: integer `5`, expected a string at line 1 column 19"),
        R::bad(R"({"allowed_hosts":null})", "invalid type: null, expected a sequence at line 1 column 21",
               "allowed_hosts: invalid type: null, expected a sequence at line 1 column 21"),
        R::bad(R"({"allowed_hosts":["a",1]})", "invalid type: integer `1`, expected a string at line 1 column 23",
               "allowed_hosts[1]: invalid type: integer `1`, expected a string at line 1 column 23"),
        R::bad(R"({"session_days":null})", "invalid type: null, expected u16 at line 1 column 20",
               "session_days: invalid type: null, expected u16 at line 1 column 20"),
        R::bad(R"({"session_days":65536})", "invalid value: integer `65536`, expected u16 at line 1 column 21",
               "session_days: invalid value: integer `65536`, expected u16 at line 1 column 21"),
        R::bad(R"({"session_days":70000})", "invalid value: integer `70000`, expected u16 at line 1 column 21",
               "session_days: invalid value: integer `70000`, expected u16 at line 1 column 21"),
        R::bad(R"({"session_days":-1})", "invalid value: integer `-1`, expected u16 at line 1 column 18",
               "session_days: invalid value: integer `-1`, expected u16 at line 1 column 18"),
        R::bad(R"({"session_days":30.0})", "invalid type: floating point `30.0`, expected u16 at line 1 column 20",
               "session_days: invalid type: floating point `30.0`, expected u16 at line 1 column 20"),
    });
}

// Rows hold JSON that parses, so a failure comes from validate alone. Several rows break two rules
// at once to fix which one is reported.
TEST(AdministrationSection, Validation) {
    // Certificate ids are matched with case: "main" is found while "Main" is unknown. The list is
    // consulted only once TLS is on, since "nope" without TLS gets the message about TLS rather
    // than the one about an unknown id.
    const std::vector<std::string> certificates = {"main", "backup"};
    // An empty error means the row must validate.
    struct Row {
        std::string json;
        std::string error;
        std::vector<std::string> hosts_after;  // allowed_hosts once validated (when valid)
    };
    // Builds a section with n distinct hosts; hosts(2) gives
    // {"allowed_hosts":["h0.example","h1.example"]}. The extra text lands just before the closing
    // bracket, so it must bring its own leading comma and quotes.
    const auto hosts = [](std::size_t n, const std::string& extra = "") {
        std::string out = R"({"allowed_hosts":[)";
        for (std::size_t i = 0; i < n; ++i) out += (i ? "," : "") + ("\"h" + std::to_string(i) + ".example\"");
        return out + extra + "]}";
    };
    std::vector<std::string> thirty_two;
    // These names are already in normal form, so validation must hand them back unchanged and in
    // the same order. 32 is the largest count allowed.
    for (int i = 0; i < 32; ++i) thirty_two.push_back("h" + std::to_string(i) + ".example");

    const std::vector<Row> rows = {
        {"{}", "", {}},
        {R"({"listen":"127.0.0.1:9090"})", "", {}},
        {R"({"listen":"0.0.0.0:9443"})", "", {}},
        {R"({"listen":"[::]:9443"})", "", {}},
        {R"({"listen":"127.0.0.1:0"})", "administration listener port must be nonzero", {}},
        {R"({"listen":"224.0.0.1:0"})", "administration listener port must be nonzero", {}},
        {R"({"listen":"224.0.0.1:9090"})", "administration listener must use a unicast/wildcard IP", {}},
        {R"({"listen":"239.1.1.1:9090"})", "administration listener must use a unicast/wildcard IP", {}},
        {R"({"listen":"[ff02::1]:9090"})", "administration listener must use a unicast/wildcard IP", {}},
        {R"({"listen":"255.255.255.255:9090"})", "", {}},
        {R"({"certificate_id":"nope"})", "administration certificate selection requires administration TLS", {}},
        {R"({"certificate_id":"main"})", "administration certificate selection requires administration TLS", {}},
        {R"({"tls":true,"certificate_id":"main"})", "", {}},
        {R"({"tls":true,"certificate_id":"Main"})",
         "administration certificate references an unknown certificate id",
         {}},
        {R"({"tls":true,"certificate_id":""})", "administration certificate references an unknown certificate id", {}},
        {R"({"tls":true})", "", {}},
        {R"({"session_days":6})", "administration session_days must be 7..30", {}},
        {R"({"session_days":7})", "", {}},
        {R"({"session_days":30})", "", {}},
        {R"({"session_days":31})", "administration session_days must be 7..30", {}},
        {hosts(32), "", thirty_two},
        {hosts(33), "at most 32 administration hostnames are allowed", {}},
        {hosts(32, R"(,"bad host")"), "at most 32 administration hostnames are allowed", {}},
        {R"({"allowed_hosts":["Admin.Example.COM.","127.0.0.1","2001:DB8:0:0:0:0:0:1","::ffff:192.0.2.1"]})",
         "",
         {"admin.example.com", "127.0.0.1", "2001:db8::1", "::ffff:192.0.2.1"}},
        {R"({"allowed_hosts":["admin.example","ADMIN.example."]})", "duplicate administration hostname", {}},
        {R"({"allowed_hosts":["2001:db8::1","2001:DB8:0::1"]})", "duplicate administration hostname", {}},
        {R"({"allowed_hosts":["127.0.0.1","127.0.0.1"]})", "duplicate administration hostname", {}},
        {R"({"allowed_hosts":["a.example","bad_host"]})",
         "invalid hostname: use an ASCII hostname without a port or wildcard",
         {}},
        {R"({"allowed_hosts":[""]})", "hostname length must be 1..253", {}},
        {R"({"allowed_hosts":["[::1]"]})", "invalid hostname: use an ASCII hostname without a port or wildcard", {}},
        {R"({"allowed_hosts":["127.0.0.1:9090"]})",
         "invalid hostname: use an ASCII hostname without a port or wildcard",
         {}},
        // Checks run in order: the port before the session lifetime before the hosts.
        {R"({"listen":"127.0.0.1:0","session_days":1,"allowed_hosts":["x_y"]})",
         "administration listener port must be nonzero",
         {}},
        {R"({"session_days":1,"allowed_hosts":["x_y"]})", "administration session_days must be 7..30", {}},
    };
    for (const Row& row : rows) {
        // The text is cut because the rows with 32 or more hosts run to several hundred
        // characters.
        SCOPED_TRACE(row.json.substr(0, 160));
        auto record = json::parse<Administration>(row.json);
        // This must be an ASSERT: the record is dereferenced next, and a row that does not parse
        // has none.
        ASSERT_TRUE(record) << record.error().text();
        // validate changes the record it is called on, which is why the record is not const and
        // why its hosts are looked at only afterwards.
        const auto status = record->validate(certificates);
        // The error is read only when the status is a failure; success is mapped to the empty
        // string that valid rows carry.
        EXPECT_EQ(status ? std::string() : status.error().message(), row.error);
        // After a failure the table makes no promise about the hosts, which may or may not have
        // been rewritten by then.
        if (status) {
            EXPECT_EQ(record->allowed_hosts, row.hosts_after);
        }
    }
}

// Only session_days may change without a restart; a difference in any of the other four fields
// must be reported.
TEST(AdministrationSection, RestartDiffers) {
    Administration base;
    // The listener has to be set here, because the "listen port" row writes through a.listen and
    // would otherwise dereference an empty value.
    base.listen = addr("127.0.0.1:9090");
    base.allowed_hosts = {"a.example", "b.example"};

    struct Row {
        const char* what;
        // A plain function pointer is enough because the lambdas in the table capture nothing; one
        // with a capture would not convert to this type.
        void (*change)(Administration&);
        bool differs;
    };
    const std::vector<Row> rows = {
        {"nothing", [](Administration&) {}, false},
        {"session_days only", [](Administration& a) { a.session_days = 7; }, false},
        {"listen cleared", [](Administration& a) { a.listen.reset(); }, true},
        {"listen port", [](Administration& a) { a.listen->port = 9091; }, true},
        {"listen address", [](Administration& a) { a.listen = addr("127.0.0.2:9090"); }, true},
        {"listen family", [](Administration& a) { a.listen = addr("[::ffff:127.0.0.1]:9090"); }, true},
        {"tls", [](Administration& a) { a.tls = true; }, true},
        {"certificate set", [](Administration& a) { a.certificate_id = "x"; }, true},
        {"host order", [](Administration& a) { a.allowed_hosts = {"b.example", "a.example"}; }, true},
        {"host case", [](Administration& a) { a.allowed_hosts = {"A.example", "b.example"}; }, true},
        {"host count", [](Administration& a) { a.allowed_hosts.pop_back(); }, true},
    };
    for (const Row& row : rows) {
        // A fresh copy for each row keeps one change from leaking into the next.
        Administration other = base;
        row.change(other);
        EXPECT_EQ(Administration::restart_differs(base, other), row.differs) << row.what;
        // The arguments are swapped to show that the answer does not depend on which record is the
        // old one.
        EXPECT_EQ(Administration::restart_differs(other, base), row.differs) << row.what;
    }

    // IPv6: scope ids and flow labels count.
    Administration v6;
    v6.listen = addr("[fe80::1%1]:9090");
    Administration scope = v6;
    // The text gave scope 1, so after this line the two records differ in the scope id and nothing
    // else.
    scope.listen->scope_id = 2;
    EXPECT_TRUE(Administration::restart_differs(v6, scope));
    Administration flow = v6;
    // The flow label is set on the field directly, leaving address, port and scope equal to those
    // of v6.
    flow.listen->flow_label = 7;
    EXPECT_TRUE(Administration::restart_differs(v6, flow));
    // Neither default record has a listener, and two absent listeners must compare as equal.
    EXPECT_FALSE(Administration::restart_differs(Administration{}, Administration{}));
}

TEST(AdministrationSection, Writing) {
    // Defaults are written out in full: unset values become null rather than being dropped, and
    // session_days shows its default of 30.
    EXPECT_EQ(json::to_compact(Administration{}),
              R"({"listen":null,"tls":false,"certificate_id":null,"allowed_hosts":[],"session_days":30})");
    Administration a;
    // The scope id must be written back as %7 inside the brackets.
    a.listen = addr("[2001:db8::1%7]:9443");
    a.tls = true;
    a.certificate_id = "main";
    a.allowed_hosts = {"admin.example", "192.0.2.1"};
    a.session_days = 14;
    EXPECT_EQ(json::to_compact(a), R"({"listen":"[2001:db8::1%7]:9443","tls":true,"certificate_id":"main",)"
                                   R"("allowed_hosts":["admin.example","192.0.2.1"],"session_days":14})");
    // The value form: members in key order, nothing left out.
    EXPECT_EQ(json::to_compact(json::to_value(Administration{})),
              R"({"allowed_hosts":[],"certificate_id":null,"listen":null,"session_days":30,"tls":false})");
    // Pretty output indents by two spaces, keeps an empty list as [] on one line and ends without
    // a newline.
    EXPECT_EQ(json::to_pretty(Administration{}),
              "{\n  \"listen\": null,\n  \"tls\": false,\n  \"certificate_id\": null,\n  \"allowed_hosts\": [],\n"
              "  \"session_days\": 30\n}");
    json_flavours::expect_round_trip(Administration{});
    // The second record has a value other than the default in every field, so a field lost in
    // either direction cannot hide behind its default.
    json_flavours::expect_round_trip(a);
}

}  // namespace
