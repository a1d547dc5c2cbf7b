#pragma once
// The one Cache-Control reader of the cache, its number grammar, and the two lenient scans.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "http/headers.h"

namespace cache {

// Directives by lower-case name, each with its value (quotes removed) when it had one.
class Directives {
public:
    using Value = std::optional<std::string>;

    bool empty() const { return items_.empty(); }
    std::size_t size() const { return items_.size(); }
    bool contains(std::string_view name) const { return find(name) != nullptr; }
    // The directive's value slot, nullptr when absent.
    const Value* find(std::string_view name) const;

    void add(std::string name, Value value) { items_.emplace_back(std::move(name), std::move(value)); }

private:
    std::vector<std::pair<std::string, Value>> items_;
};

// Every Cache-Control field of the message, in order; nothing when one breaks the grammar.
std::optional<Directives> directives(const http::Headers& headers);

// An unsigned 64-bit decimal: an optional "+", then digits only, no overflow.
std::optional<std::uint64_t> parse_number(std::string_view text);

// Some Cache-Control element is "only-if-cached" (any letter case, no value).
bool only_if_cached(const http::Headers& request);
// Some Pragma element is "no-cache" (any letter case, no value).
bool pragma_no_cache(const http::Headers& request);

}  // namespace cache
