#pragma once
// Locally generated pages: one page record and the two page sets built from it, the document's
// `pages` section and a vhost's `pages`.

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>

#include "base/error.h"
#include "json/schema.h"

namespace pages {

// The largest `html` text of any page, in bytes.
inline constexpr std::size_t kMaxHtmlBytes = 32768;
// The largest `errors` map.
inline constexpr std::size_t kMaxErrorPages = 11;

// What a page shows.
enum class Kind : std::uint8_t { welcome, empty, html, builtin };

struct Page {
    Kind kind = Kind::welcome;
    // Absent: the page answers with the status its place of use gives.
    std::optional<std::uint16_t> status;
    // Kept as read, also for kinds that do not show it.
    std::string html;

    // The checks of a page of a page set.
    base::Status validate() const;
    // The checks of the page of a 404 host, which may carry any status 200..599.
    base::Status validate_local_response() const;

    friend bool operator==(const Page&, const Page&) = default;
};

// Custom error pages by response status, ordered by the numeric code.
using ErrorPages = std::map<std::uint16_t, Page>;

// At most eleven entries, each under a code of the custom error code table and passing
// `Page::validate`.
base::Status validate_errors(const ErrorPages& errors);

// The document's `pages` section.
struct GlobalPages {
    ErrorPages errors;
    std::optional<Page> direct_ip;
    std::optional<Page> unknown_host;

    // The same steps as a vhost's page set: `errors`, then `direct_ip`, then `unknown_host`.
    base::Status validate() const;

    friend bool operator==(const GlobalPages&, const GlobalPages&) = default;
};

// One vhost's pages; note that `errors` comes last here.
struct VhostPages {
    std::optional<Page> response;
    std::optional<Page> fallback;
    ErrorPages errors;

    // A deep copy (the record owns everything it holds, so this is a plain copy).
    VhostPages clone() const { return *this; }

    // `errors`, then `response`, then `fallback`; the first error.
    base::Status validate() const;

    friend bool operator==(const VhostPages&, const VhostPages&) = default;
};

}  // namespace pages

template <>
inline constexpr auto json::schema<pages::Kind> = json::enumeration<pages::Kind>({
    {pages::Kind::welcome, "welcome"},
    {pages::Kind::empty, "empty"},
    {pages::Kind::html, "html"},
    {pages::Kind::builtin, "builtin"},
});

template <>
inline constexpr auto json::schema<pages::Page> =
    json::record<pages::Page>("Page", json::field<&pages::Page::kind>("kind"),
                              json::field<&pages::Page::status>("status"), json::field<&pages::Page::html>("html"));

template <>
inline constexpr auto json::schema<pages::GlobalPages> =
    json::record<pages::GlobalPages>("GlobalPages", json::field<&pages::GlobalPages::errors>("errors"),
                                     json::field<&pages::GlobalPages::direct_ip>("direct_ip"),
                                     json::field<&pages::GlobalPages::unknown_host>("unknown_host"));

template <>
inline constexpr auto json::schema<pages::VhostPages> = json::record<pages::VhostPages>(
    "VhostPages", json::field<&pages::VhostPages::response>("response"),
    json::field<&pages::VhostPages::fallback>("fallback"), json::field<&pages::VhostPages::errors>("errors"));
