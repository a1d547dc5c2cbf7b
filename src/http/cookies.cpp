#include "http/cookies.h"

#include "base/tokens.h"
#include "http/header_names.h"

namespace http {

std::optional<std::string> CookieValuesWithout::next() {
    while (!done_) {
        index_ = started_ ? headers_.find(Token::cookie, index_ + 1) : headers_.find(Token::cookie);
        started_ = true;
        if (index_ == Headers::npos) {
            done_ = true;
            break;
        }
        const std::string_view value = headers_.value_at(index_);
        if (!is_textual(value)) return std::string(value);
        std::string out;
        bool first = true;
        base::for_each_piece(value, ';', [&](std::string_view piece) {
            const std::size_t eq = piece.find('=');
            if (eq != std::string_view::npos && piece.substr(0, eq) == name_) return;
            if (!first) out += "; ";
            out += piece;
            first = false;
        });
        // A trailing empty piece leaves "; " at the end, and a trailing space is not a valid
        // HTTP/2 field value.
        const std::string_view trimmed = trim_ows(out);
        if (!trimmed.empty()) return std::string(trimmed);
    }
    return std::nullopt;
}

}  // namespace http
