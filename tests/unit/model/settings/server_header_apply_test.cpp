// The per-response Server and x-request-id policies.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "http/headers.h"
#include "model/settings/server_header.h"

namespace {

using settings::DiagnosticHeaders;
using settings::ServerHeader;
using settings::ServerMode;

// Appending keeps repeated names as separate fields in the given order, which the cases with two
// server headers depend on. A field that is refused is reported as a test failure rather than
// dropped unnoticed.
http::Headers make(std::initializer_list<std::pair<const char*, const char*>> fields) {
    http::Headers headers;
    for (const auto& [name, value] : fields) EXPECT_TRUE(headers.append(name, value));
    return headers;
}

// Flattens the map in iteration order, so a comparison covers position, number of fields and
// spelling of the names.
std::vector<std::string> fields(const http::Headers& headers) {
    std::vector<std::string> out;
    for (const auto field : headers) out.push_back(std::string(field.name) + ": " + std::string(field.value));
    return out;
}

TEST(ServerHeaderApply, Table) {
    struct Case {
        const char* what;
        ServerHeader policy;
        http::Headers in;
        std::vector<std::string> want;
    };
    // Names match without regard to case, so hide removes both "Server" and "server". Custom
    // overwrites the first match where it stands, drops the others, and appends the field if there
    // was none. A value with a newline or DEL changes nothing, so the existing header stays; tabs
    // and bytes above 0x7f are accepted.
    const std::vector<Case> cases = {
        {"preserve keeps the backend's header",
         {ServerMode::preserve, "x"},
         make({{"server", "nginx"}, {"a", "1"}}),
         {"server: nginx", "a: 1"}},
        {"preserve adds none", {ServerMode::preserve, "x"}, make({{"a", "1"}}), {"a: 1"}},
        {"hide removes every server header",
         {ServerMode::hide, "x"},
         make({{"Server", "one"}, {"a", "1"}, {"server", "two"}}),
         {"a: 1"}},
        {"custom leaves exactly one",
         {ServerMode::custom, "Edge/1"},
         make({{"server", "one"}, {"a", "1"}, {"server", "two"}}),
         {"server: Edge/1", "a: 1"}},
        {"custom adds one",
         {ServerMode::custom, " lead\tspace \xc3\xa9"},
         make({{"a", "1"}}),
         {"a: 1", "server:  lead\tspace \xc3\xa9"}},
        {"custom with a default value", ServerHeader{ServerMode::custom}, make({}), {"server: ZelGate/v0.23.3"}},
        {"invalid custom value leaves the map",
         {ServerMode::custom, "bad\nvalue"},
         make({{"server", "nginx"}}),
         {"server: nginx"}},
        {"DEL in a custom value leaves the map", {ServerMode::custom, "bad\x7f"}, make({}), {}},
    };
    // The case is copied because apply edits the headers in place and the table is const.
    for (auto c : cases) {
        SCOPED_TRACE(c.what);
        c.policy.apply(c.in);
        EXPECT_EQ(fields(c.in), c.want);
    }
}

TEST(DiagnosticHeadersApply, Table) {
    struct Case {
        const char* what;
        bool on;
        std::uint64_t id;
        http::Headers in;
        std::vector<std::string> want;
    };
    // Existing ids are removed in both settings. When on, the new one goes to the end rather than
    // into the old position, unlike the server header. The largest id is 2^64 - 1 and must be
    // printed as unsigned.
    const std::vector<Case> cases = {
        {"off still removes the backend's ids",
         false,
         42,
         make({{"x-request-id", "backend"}, {"a", "1"}, {"X-Request-Id", "b2"}}),
         {"a: 1"}},
        {"on sets exactly one",
         true,
         42,
         make({{"x-request-id", "backend"}, {"a", "1"}}),
         {"a: 1", "x-request-id: 42"}},
        {"zero", true, 0, make({}), {"x-request-id: 0"}},
        {"largest id", true, 18446744073709551615ull, make({}), {"x-request-id: 18446744073709551615"}},
    };
    for (auto c : cases) {
        SCOPED_TRACE(c.what);
        DiagnosticHeaders{c.on}.apply(c.in, c.id);
        EXPECT_EQ(fields(c.in), c.want);
    }
}

}  // namespace
