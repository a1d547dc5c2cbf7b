#pragma once
// The query reader of the administration routes, beside the JSON body reader: a record read
// from the decoded pairs of a query string. A key the record does not define, a key given
// twice or a value that does not parse as its type is refused with a plain-text 400.

#include <charconv>
#include <limits>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "http/message.h"
#include "url/url.h"

namespace admin {

// Decoded (name, value) pairs in query order.
using QueryPairs = url::FormPairs;

// The pairs of a request target's query, form-decoded.
QueryPairs query_pairs(std::string_view target);

class QueryReader {
public:
    // `keys`: every key the record defines, in its declaration order.
    QueryReader(const QueryPairs& pairs, std::vector<std::string_view> keys);

    void text(std::string_view key, std::optional<std::string>& out);
    void number(std::string_view key, std::optional<std::uint64_t>& out, std::uint64_t max, std::string_view type);
    template <class T>
    void number(std::string_view key, std::optional<T>& out, std::string_view type) {
        std::optional<std::uint64_t> wide;
        number(key, wide, static_cast<std::uint64_t>(std::numeric_limits<T>::max()), type);
        if (wide) out = static_cast<T>(*wide);
    }

    // The first refusal, as its plain text; none when the query fits.
    const std::optional<std::string>& error() const { return error_; }

private:
    const std::string* find(std::string_view key);
    void fail(std::string message);

    const QueryPairs& pairs_;
    std::vector<std::string_view> keys_;
    std::optional<std::string> error_;
};

// The 400 answer of a refused query.
http::Response query_refusal(const std::string& message);

// The raw query of a request target (after "?", before "#"); empty when there is none.
std::string_view raw_query(std::string_view target);

}  // namespace admin
