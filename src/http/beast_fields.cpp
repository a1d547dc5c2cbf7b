/*
 * Maps Beast's field identifiers to tokens through a table filled on the first call by looking up
 * each identifier's name once.
 */
#include "http/beast_fields.h"

#include <array>
#include <cstddef>

namespace http {

Token token_of(boost::beast::http::field field, std::string_view name) {
    namespace bh = boost::beast::http;
    static const auto table = [] {
        constexpr std::size_t n = static_cast<std::size_t>(bh::field::xref) + 1;
        std::array<Token, n> t{};
        for (std::size_t i = 1; i < n; ++i) {
            const auto text = bh::to_string(static_cast<bh::field>(i));
            t[i] = lookup_token(std::string_view(text.data(), text.size()));
        }
        return t;
    }();
    const auto i = static_cast<std::size_t>(field);
    // Index 0 is Beast's unknown field, so the received name has to be looked up.
    if (i == 0 || i >= table.size()) return lookup_token(name);
    return table[i];
}

}  // namespace http
