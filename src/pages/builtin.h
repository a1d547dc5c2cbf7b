#pragma once
// The built-in page texts: the welcome document and the six error templates share one layout;
// every other status gets a generated page. Local errors of the proxy and pages of kind builtin
// carry them.

#include <cstdint>
#include <string>
#include <string_view>

#include "http/body.h"

namespace pages {

// The page served where no application is configured.
std::string_view welcome_document() noexcept;

// The template of 401, 403, 404, 429, 503 or 504; empty for any other status. Only the 404
// template ends with a line feed.
std::string_view error_template(std::uint16_t status) noexcept;

// "CODE REASON" as a one-line document; the reason is "Application response" for a status
// without a standard phrase.
std::string generated_page(std::uint16_t status);

// The built-in page of a status: its template (not copied) or the generated page.
http::Body builtin_error_page(std::uint16_t status);

// The length of builtin_error_page(status) in bytes.
std::size_t builtin_error_page_size(std::uint16_t status);

}  // namespace pages
