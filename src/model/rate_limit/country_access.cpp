/*
 * Normalises a country list and decides admission from it. CountryAccess::validate rewrites the
 * codes in place and refuses duplicates, even when the mode is off. CountryAccess::allows then
 * only reads the list, so it can run per client without changing anything.
 */
#include "model/rate_limit/country_access.h"

#include <algorithm>

#include "base/ascii.h"
#include "base/utf8.h"

namespace rate_limit {

base::Result<std::string> normalize_country(std::string_view text) {
    // For example, " de " becomes "DE", while "DEU" and "D1" are refused.
    std::string code = base::to_upper_ascii(base::trim_unicode_whitespace(text));
    if (code.size() != 2 || !std::all_of(code.begin(), code.end(), [](char c) { return c >= 'A' && c <= 'Z'; })) {
        return base::fail("country must use a two-letter ISO 3166-1 alpha-2 code");
    }
    return code;
}

base::Status CountryAccess::validate() {
    if (countries.size() > kMaxCountries) return base::fail("country access list allows at most 128 countries");
    for (std::size_t i = 0; i < countries.size(); ++i) {
        countries[i] = ZG_TRY(normalize_country(countries[i]));
        // Searches only the entries before i, which are already normalised, so "de" after "DE"
        // counts as a duplicate.
        if (std::find(countries.begin(), countries.begin() + static_cast<std::ptrdiff_t>(i), countries[i]) !=
            countries.begin() + static_cast<std::ptrdiff_t>(i)) {
            return base::fail("duplicate country access rule");
        }
    }
    // An empty allow list would refuse everyone and an empty block list nobody.
    if (mode != CountryMode::off && countries.empty()) {
        return base::fail("country allow/block mode requires at least one country");
    }
    return {};
}

bool CountryAccess::allows(std::optional<std::string_view> country) const {
    if (mode == CountryMode::off) return true;
    // With no country, listed is false, which the last line turns into admission for block and
    // refusal for allow.
    const bool listed = country && std::any_of(countries.begin(), countries.end(), [&](const std::string& code) {
                            return base::iequals_ascii(code, *country);
                        });
    return mode == CountryMode::block ? !listed : listed;
}

}  // namespace rate_limit
