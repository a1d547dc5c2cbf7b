/*
 * Reads header directives at two levels of strictness. The strict reader folds all Cache-Control
 * fields of a message into one list and answers nothing once an element breaks its rules, so a
 * caller gets no partial list. The two scans look for one bare word, whatever its letter case, and
 * pass over empty elements and fields that are not textual.
 */
#include "cache/directives.h"

#include "base/ascii.h"
#include "base/tokens.h"
#include "http/header_names.h"

namespace cache {

namespace {

bool takes_no_value(std::string_view name) {
    return name == "public" || name == "no-store" || name == "only-if-cached" || name == "must-revalidate" ||
           name == "proxy-revalidate";
}

// The value of `name=value` as stored, or nothing when it breaks the value rules.
std::optional<std::string> read_value(std::string_view raw) {
    const std::string_view v = http::trim_ows(raw);
    if (v.empty()) return std::nullopt;
    if (v.front() == '"') {
        // A lone quote is both front and back, so without the size test it would pass as an empty
        // value.
        if (v.size() < 2 || v.back() != '"') return std::nullopt;
        const std::string_view inner = v.substr(1, v.size() - 2);
        // Refusing quotes and backslashes inside means there are no escapes to decode. A quoted
        // empty value is kept as an empty string, while a bare "name=" was refused above.
        if (inner.find_first_of("\"\\") != std::string_view::npos) return std::nullopt;
        return std::string(inner);
    }
    for (char c : v) {
        // Without the cast, a byte above 0x7F would be negative where char is signed and would
        // count as a control character.
        if (static_cast<unsigned char>(c) <= 0x20 || c == '"' || c == '\\') return std::nullopt;
    }
    return std::string(v);
}

// Walks every element of the fields of `name` that are textual; stops when f answers true.
template <typename F>
bool any_element(const http::Headers& headers, http::Token name, F&& f) {
    bool found = false;
    headers.for_each_value(name, [&](std::string_view value) {
        // The test of found comes first so that a later field cannot overwrite an earlier match.
        if (found || !http::is_textual(value)) return;
        found = base::any_piece(value, ',', [&](std::string_view element) { return !element.empty() && f(element); });
    });
    return found;
}

}  // namespace

const Directives::Value* Directives::find(std::string_view name) const {
    for (const auto& [n, v] : items_) {
        if (n == name) return &v;
    }
    return nullptr;
}

std::optional<Directives> directives(const http::Headers& headers) {
    Directives map;
    bool immutable_seen = false;
    bool bad = false;
    headers.for_each_value(http::Token::cache_control, [&](std::string_view value) {
        if (bad) return;
        if (!http::is_textual(value)) {
            bad = true;
            return;
        }
        base::for_each_piece(value, ',', [&](std::string_view element) {
            if (element.empty()) {
                bad = true;
                return false;
            }
            // Without "=", eq is npos: substr then takes the whole element as the name and v stays
            // empty.
            const std::size_t eq = element.find('=');
            std::string name = base::to_lower_ascii(http::trim_ows(element.substr(0, eq)));
            Directives::Value v;
            if (eq != std::string_view::npos) {
                v = read_value(element.substr(eq + 1));
                if (!v) {
                    bad = true;
                    return false;
                }
            }
            if (name.empty() || !http::is_valid_header_name(name)) {
                bad = true;
                return false;
            }
            if (v && takes_no_value(name)) {
                bad = true;
                return false;
            }
            // A repeated "immutable" is tolerated and stored once, without any value it carried.
            // Any other repeat fails the whole message: "max-age=1, max-age=2" gives nothing.
            if (name == "immutable") {
                if (!immutable_seen) map.add(std::move(name), std::nullopt);
                immutable_seen = true;
            } else {
                if (map.contains(name)) {
                    bad = true;
                    return false;
                }
                map.add(std::move(name), std::move(v));
            }
            return true;
        });
    });
    if (bad) return std::nullopt;
    return map;
}

std::optional<std::uint64_t> parse_number(std::string_view text) {
    if (!text.empty() && text.front() == '+') text.remove_prefix(1);
    if (text.empty()) return std::nullopt;
    std::uint64_t v = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return std::nullopt;
        const std::uint64_t d = static_cast<std::uint64_t>(c - '0');
        // Tests before multiplying, so v cannot wrap. With v at 1844674407370955161, a next digit
        // of 5 reaches exactly UINT64_MAX and is taken; a 6 is refused.
        if (v > (UINT64_MAX - d) / 10) return std::nullopt;
        v = v * 10 + d;
    }
    return v;
}

bool only_if_cached(const http::Headers& request) {
    return any_element(request, http::Token::cache_control,
                       [](std::string_view e) { return base::iequals_ascii(e, "only-if-cached"); });
}

bool pragma_no_cache(const http::Headers& request) {
    return any_element(request, http::Token::pragma,
                       [](std::string_view e) { return base::iequals_ascii(e, "no-cache"); });
}

}  // namespace cache
