/*
 * Reads the query of a request target into typed optional fields. query_pairs cuts out and decodes
 * the query, the QueryReader constructor checks the names, and text and number then fill the
 * outputs. The first failure stays in error_ and turns later reads into no-ops, so a caller can
 * read every field and check error() once at the end.
 */
#include "admin/query.h"

#include <algorithm>

#include "admin/responses.h"

namespace admin {

// The reader keeps a reference to pairs and views of the keys, so both must outlive it.
QueryReader::QueryReader(const QueryPairs& pairs, std::vector<std::string_view> keys)
    : pairs_(pairs), keys_(std::move(keys)) {
    for (std::size_t i = 0; i < pairs_.size() && !error_; ++i) {
        const std::string& name = pairs_[i].first;
        if (std::find(keys_.begin(), keys_.end(), name) == keys_.end()) {
            std::string expected;
            for (std::size_t k = 0; k < keys_.size(); ++k) {
                // Three keys a, b and c are listed as `a`, `b` or `c`.
                if (k) expected += k + 1 == keys_.size() ? " or " : ", ";
                expected += "`" + std::string(keys_[k]) + "`";
            }
            fail("unknown field `" + name + "`, expected " + (keys_.size() > 1 ? "one of " : "") + expected);
            break;
        }
        for (std::size_t j = 0; j < i; ++j) {
            if (pairs_[j].first == name) {
                fail("duplicate field `" + name + "`");
                break;
            }
        }
    }
}

const std::string* QueryReader::find(std::string_view key) {
    if (error_) return nullptr;
    for (const auto& [name, value] : pairs_) {
        if (name == key) return &value;
    }
    return nullptr;
}

void QueryReader::fail(std::string message) {
    if (!error_) error_ = "Failed to deserialize query string: " + std::move(message);
}

void QueryReader::text(std::string_view key, std::optional<std::string>& out) {
    if (const std::string* value = find(key)) out = *value;
}

void QueryReader::number(std::string_view key, std::optional<std::uint64_t>& out, std::uint64_t max,
                         std::string_view type) {
    const std::string* value = find(key);
    if (!value) return;
    std::uint64_t parsed = 0;
    const char* end = value->data() + value->size();
    const auto [ptr, ec] = std::from_chars(value->data(), end, parsed);
    // Comparing ptr with end refuses trailing text such as "12x", and ec reports a value too large
    // for 64 bits. On failure out keeps its earlier value.
    if (value->empty() || ec != std::errc() || ptr != end || parsed > max) {
        fail("invalid value: string \"" + *value + "\", expected " + std::string(type) + " for `" + std::string(key) +
             "`");
        return;
    }
    out = parsed;
}

QueryPairs query_pairs(std::string_view target) { return url::parse_form(raw_query(target)); }

http::Response query_refusal(const std::string& message) { return plain_text(400, message); }

std::string_view raw_query(std::string_view target) {
    // The fragment goes first, so the question mark in "/a#b?c" does not start a query.
    const auto fragment = target.find('#');
    if (fragment != std::string_view::npos) target = target.substr(0, fragment);
    const auto mark = target.find('?');
    if (mark == std::string_view::npos) return {};
    return target.substr(mark + 1);
}

}  // namespace admin
