#pragma once
// Lists in text: the pieces of a value split at a separator (comma-separated header elements,
// ";"-separated cookie pairs and parameters, comma-separated directives).

#include <concepts>
#include <string_view>
#include <type_traits>

#include "base/ascii.h"

namespace base {

// Space and tab: the optional white space around list elements in HTTP.
inline constexpr std::string_view kOptionalWhitespace = " \t";

// Calls f(piece) for every piece of `text` split at `separator`, each trimmed of the bytes in
// `space`, empty pieces included (an empty text is one empty piece). When f returns bool, false
// stops the walk and makes the call return false; otherwise the call returns true.
template <typename F>
constexpr bool for_each_piece(std::string_view text, char separator, F&& f,
                              std::string_view space = kOptionalWhitespace) {
    while (true) {
        const std::size_t at = text.find(separator);
        const std::string_view piece = trim_ascii(text.substr(0, at), space);
        if constexpr (std::is_same_v<std::invoke_result_t<F&, std::string_view>, bool>) {
            if (!f(piece)) return false;
        } else {
            f(piece);
        }
        if (at == std::string_view::npos) return true;
        text.remove_prefix(at + 1);
    }
}

// Whether any piece of `text` split at `separator` (trimmed as above) satisfies `pred`.
template <typename P>
constexpr bool any_piece(std::string_view text, char separator, P&& pred,
                         std::string_view space = kOptionalWhitespace) {
    return !for_each_piece(text, separator, [&](std::string_view piece) { return !pred(piece); }, space);
}

}  // namespace base
