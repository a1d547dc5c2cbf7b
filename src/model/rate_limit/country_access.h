#pragma once
// Country policy: admit or refuse a client by the country of its address (off, block list or
// allow list). An unknown country is refused by an allow list and admitted by a block list.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "json/schema.h"

namespace rate_limit {

enum class CountryMode : std::uint8_t { off, block, allow };

inline constexpr std::size_t kMaxCountries = 128;

// Trims white space, upper-cases ASCII letters and requires exactly two letters A..Z.
base::Result<std::string> normalize_country(std::string_view text);

struct CountryAccess {
    CountryMode mode = CountryMode::off;
    std::vector<std::string> countries;

    // Checks the list and replaces every code by its normalised form.
    base::Status validate();

    // `country` is the client's two-letter code, or nothing when its address has none.
    bool allows(std::optional<std::string_view> country) const;

    friend bool operator==(const CountryAccess&, const CountryAccess&) = default;
};

}  // namespace rate_limit

template <>
inline constexpr auto json::schema<rate_limit::CountryMode> = json::enumeration<rate_limit::CountryMode>({
    {rate_limit::CountryMode::off, "off"},
    {rate_limit::CountryMode::block, "block"},
    {rate_limit::CountryMode::allow, "allow"},
});

template <>
inline constexpr auto json::schema<rate_limit::CountryAccess> =
    json::record<rate_limit::CountryAccess>("CountryAccess", json::field<&rate_limit::CountryAccess::mode>("mode"),
                                            json::field<&rate_limit::CountryAccess::countries>("countries"));
