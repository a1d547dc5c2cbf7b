#pragma once
// Header rules: set, append or remove a header field on the request sent to a backend or on the
// response returned to the client. The same record serves the global `headers` section, a
// vhost's `headers` and a location's `headers`; it is compiled once per revision and the request
// path only runs the compiled form.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "http/header_names.h"
#include "json/schema.h"

namespace http {
class Headers;
}

namespace headers {

enum class Operation : std::uint8_t { set, append, remove };

struct Rule {
    Operation op = Operation::set;
    std::string name;                  // as configured, any ASCII case
    std::optional<std::string> value;  // required for set and append, forbidden for remove

    friend bool operator==(const Rule&, const Rule&) = default;
};

// A rule ready to run: the name lower-cased (and interned when well known), the value checked.
struct CompiledRule {
    http::Token token = http::Token::none;
    std::string name;                  // lower case
    std::optional<std::string> value;  // present exactly for set and append
    Operation op = Operation::set;

    friend bool operator==(const CompiledRule&, const CompiledRule&) = default;
};

// The compiled rules of one scope: request direction, then response direction.
struct CompiledHeaders {
    std::vector<CompiledRule> request;
    std::vector<CompiledRule> response;
};

struct HeaderRules {
    std::vector<Rule> request;
    std::vector<Rule> response;

    // Compiles the request list, then the response list; the first failure is the result.
    base::Result<CompiledHeaders> compile() const;

    friend bool operator==(const HeaderRules&, const HeaderRules&) = default;
};

inline constexpr std::size_t kMaxRulesPerList = 32;
inline constexpr std::size_t kMaxNameBytes = 128;
inline constexpr std::size_t kMaxValueBytes = 8192;

// Compiles one direction of one scope, stopping at the first failing rule.
base::Result<std::vector<CompiledRule>> compile_rules(std::span<const Rule> rules);

// Compiles one rule.
base::Result<CompiledRule> compile_rule(const Rule& rule);

// Whether rules may not touch a (lower-case) name: framing, forwarding, identity, WebSocket
// handshake and the proxy's own diagnostic headers.
bool is_protected(std::string_view lower_name);

// Runs the rules in order on the map: set replaces every field of the name by one, append adds
// one after the existing ones, remove deletes them all.
void apply(http::Headers& headers, std::span<const CompiledRule> rules);

}  // namespace headers

template <>
inline constexpr auto json::schema<headers::Operation> = json::enumeration<headers::Operation>({
    {headers::Operation::set, "set"},
    {headers::Operation::append, "append"},
    {headers::Operation::remove, "remove"},
});

template <>
inline constexpr auto json::schema<headers::Rule> =
    json::record<headers::Rule>("Rule", json::field<&headers::Rule::op>("op", json::required),
                                json::field<&headers::Rule::name>("name", json::required),
                                json::field<&headers::Rule::value>("value", json::omit_if_none));

template <>
inline constexpr auto json::schema<headers::HeaderRules> =
    json::record<headers::HeaderRules>("HeaderRules", json::field<&headers::HeaderRules::request>("request"),
                                       json::field<&headers::HeaderRules::response>("response"));
