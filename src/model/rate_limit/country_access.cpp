#include "model/rate_limit/country_access.h"

#include <algorithm>

namespace rate_limit {
namespace {

bool is_white_space(char32_t c) {
    return (c >= 0x09 && c <= 0x0d) || c == 0x20 || c == 0x85 || c == 0xa0 || c == 0x1680 ||
           (c >= 0x2000 && c <= 0x200a) || c == 0x2028 || c == 0x2029 || c == 0x202f || c == 0x205f || c == 0x3000;
}

// Decodes the UTF-8 character at `text[i]` (well-formedness is not checked beyond the lead byte:
// a malformed sequence never decodes to white space).
char32_t decode_at(std::string_view text, std::size_t i, std::size_t& length) {
    const auto b0 = static_cast<unsigned char>(text[i]);
    length = b0 < 0x80 ? 1 : b0 < 0xe0 ? 2 : b0 < 0xf0 ? 3 : 4;
    if (i + length > text.size()) {
        length = 1;
        return 0xfffd;
    }
    if (length == 1) return b0;
    char32_t c = b0 & (0x7f >> length);
    for (std::size_t k = 1; k < length; ++k) c = (c << 6) | (static_cast<unsigned char>(text[i + k]) & 0x3f);
    return c;
}

// Start of the UTF-8 character that ends at `end` (exclusive).
std::size_t last_char_start(std::string_view text, std::size_t end) {
    std::size_t start = end - 1;
    while (start > 0 && end - start < 4 && (static_cast<unsigned char>(text[start]) & 0xc0) == 0x80) --start;
    return start;
}

// Removes leading and trailing Unicode white space.
std::string_view trim(std::string_view text) {
    std::size_t length = 0;
    while (!text.empty() && is_white_space(decode_at(text, 0, length))) text.remove_prefix(length);
    while (!text.empty()) {
        const std::size_t start = last_char_start(text, text.size());
        if (!is_white_space(decode_at(text, start, length)) || start + length != text.size()) break;
        text.remove_suffix(length);
    }
    return text;
}

char ascii_upper(char c) { return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c; }

bool equal_ignoring_ascii_case(std::string_view a, std::string_view b) {
    return a.size() == b.size() &&
           std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) { return ascii_upper(x) == ascii_upper(y); });
}

}  // namespace

base::Result<std::string> normalize_country(std::string_view text) {
    std::string code(trim(text));
    for (char& c : code) c = ascii_upper(c);
    if (code.size() != 2 || !std::all_of(code.begin(), code.end(), [](char c) { return c >= 'A' && c <= 'Z'; })) {
        return base::fail("country must use a two-letter ISO 3166-1 alpha-2 code");
    }
    return code;
}

base::Status CountryAccess::validate() {
    if (countries.size() > kMaxCountries) return base::fail("country access list allows at most 128 countries");
    for (std::size_t i = 0; i < countries.size(); ++i) {
        countries[i] = ZG_TRY(normalize_country(countries[i]));
        if (std::find(countries.begin(), countries.begin() + static_cast<std::ptrdiff_t>(i), countries[i]) !=
            countries.begin() + static_cast<std::ptrdiff_t>(i)) {
            return base::fail("duplicate country access rule");
        }
    }
    if (mode != CountryMode::off && countries.empty()) {
        return base::fail("country allow/block mode requires at least one country");
    }
    return {};
}

bool CountryAccess::allows(std::optional<std::string_view> country) const {
    if (mode == CountryMode::off) return true;
    const bool listed =
        country && std::any_of(countries.begin(), countries.end(),
                               [&](const std::string& code) { return equal_ignoring_ascii_case(code, *country); });
    return mode == CountryMode::block ? !listed : listed;
}

}  // namespace rate_limit
