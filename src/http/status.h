#pragma once
// Status codes and their reason phrases.

#include <cstdint>
#include <string_view>

namespace http {

// The standard reason phrase of a status code ("" for codes without one).
std::string_view reason_phrase(std::uint16_t status) noexcept;

// Responses to which no content may be attached: 1xx, 204 and 304.
constexpr bool status_has_no_body(std::uint16_t status) noexcept {
    return (status >= 100 && status < 200) || status == 204 || status == 304;
}

}  // namespace http
