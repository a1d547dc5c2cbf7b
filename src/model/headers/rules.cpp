/*
 * Checks configured header rules once and then runs them against header maps. Compilation goes
 * from both directions to one list to one rule, and the first error travels back up through all
 * three levels. The run step does no checking of its own: it relies on compilation having
 * lower-cased the names, refused protected ones and matched values to operations.
 */
#include "model/headers/rules.h"

#include <array>

#include "base/ascii.h"
#include "http/headers.h"

namespace headers {

namespace {

constexpr std::array<std::string_view, 19> kProtectedNames = {
    // connection and framing
    "host",
    "connection",
    "keep-alive",
    "proxy-connection",
    "transfer-encoding",
    "te",
    "trailer",
    "upgrade",
    "content-length",
    "content-encoding",
    "content-range",
    // proxy authentication
    "proxy-authenticate",
    "proxy-authorization",
    // forwarding and identity
    "forwarded",
    "x-real-ip",
    "x-request-id",
    // the proxy's diagnostics
    "x-zel-gate-backend",
    "x-zel-gate-backend-time",
    "x-zelgate-backend-time",
};

// Whole families are covered here, so x-forwarded-for or sec-websocket-key need no entry in the
// name list.
constexpr std::array<std::string_view, 2> kProtectedPrefixes = {"x-forwarded-", "sec-websocket-"};

// Tab, 0x20..0x7E and 0x80..0xFF: what a configured header value may hold.
bool is_configurable_value_byte(unsigned char c) { return c == '\t' || (c >= 0x20 && c != 0x7f); }

http::HeaderName name_of(const CompiledRule& rule) {
    // The token is preferred where the name has one; other names are passed as a view of the
    // rule's own text.
    if (rule.token != http::Token::none) return rule.token;
    return std::string_view(rule.name);
}

}  // namespace

bool is_protected(std::string_view lower_name) {
    for (std::string_view name : kProtectedNames) {
        // The comparison is exact, so "Host" would not match "host". Callers have to lower-case
        // the name first.
        if (lower_name == name) return true;
    }
    for (std::string_view prefix : kProtectedPrefixes) {
        if (lower_name.starts_with(prefix)) return true;
    }
    return false;
}

base::Result<CompiledRule> compile_rule(const Rule& rule) {
    if (rule.name.size() > kMaxNameBytes) return base::fail("header name is too long");
    if (!http::is_valid_header_name(rule.name)) {
        return base::fail(base::Error("invalid HTTP header name").context("invalid header name"));
    }
    // Lower-casing comes before the protection check so that "Content-Length" is refused just like
    // "content-length".
    std::string name = base::to_lower_ascii(rule.name);
    if (is_protected(name)) return base::fail("transport/identity header cannot be changed: " + name);

    if (rule.op == Operation::remove) {
        if (rule.value) return base::fail("remove header rule cannot include a value");
    } else {
        // Only a missing value is refused. An empty string counts as present and compiles to a
        // field with an empty value.
        if (!rule.value) return base::fail("set/append header rule requires a value");
        const std::string& value = *rule.value;
        if (value.size() > kMaxValueBytes) return base::fail("header value too long");
        for (char c : value) {
            if (!is_configurable_value_byte(static_cast<unsigned char>(c))) {
                return base::fail(base::Error("failed to parse header value").context("invalid header value"));
            }
        }
    }

    CompiledRule out;
    // The token has to be looked up before the next line moves the text out of `name`.
    out.token = http::lookup_token(name);
    out.name = std::move(name);
    out.value = rule.value;
    out.op = rule.op;
    return out;
}

base::Result<std::vector<CompiledRule>> compile_rules(std::span<const Rule> rules) {
    if (rules.size() > kMaxRulesPerList) return base::fail("at most 32 header rules per direction and scope");
    std::vector<CompiledRule> out;
    out.reserve(rules.size());
    // A failing rule returns from here at once, and the rules compiled before it are discarded
    // with `out`.
    for (const Rule& rule : rules) out.push_back(ZG_TRY(compile_rule(rule)));
    return out;
}

base::Result<CompiledHeaders> HeaderRules::compile() const {
    CompiledHeaders out;
    out.request = ZG_TRY(compile_rules(request));
    out.response = ZG_TRY(compile_rules(response));
    return out;
}

void apply(http::Headers& headers, std::span<const CompiledRule> rules) {
    // Each rule sees the result of those before it. Setting x-a to "1" and then appending "2"
    // leaves two fields; a remove after that leaves none, while a remove placed first would leave
    // both.
    for (const CompiledRule& rule : rules) {
        const http::HeaderName name = name_of(rule);
        switch (rule.op) {
            case Operation::set:
                // Compilation guarantees a value for set and append.
                headers.set(name, rule.value ? std::string_view(*rule.value) : std::string_view());
                break;
            case Operation::append:
                headers.append(name, rule.value ? std::string_view(*rule.value) : std::string_view());
                break;
            case Operation::remove: headers.remove(name); break;
        }
    }
}

}  // namespace headers
