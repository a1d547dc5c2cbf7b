// The checks that pages and page sets pass when a configuration is compiled.

#include <algorithm>
#include <array>

#include "model/config/text.h"
#include "model/pages/page.h"

namespace pages {
namespace {

// Statuses a page of a page set may carry (204 only with kind empty, checked apart).
constexpr std::array<std::uint16_t, 14> kPageSetStatuses = {200, 204, 400, 401, 403, 404, 408,
                                                            410, 413, 429, 500, 502, 503, 504};
// Keys of an `errors` map.
constexpr std::array<std::uint16_t, 11> kErrorCodes = {400, 401, 403, 404, 408, 413, 429, 500, 502, 503, 504};

template <std::size_t N>
bool contains(const std::array<std::uint16_t, N>& table, std::uint16_t code) {
    return std::find(table.begin(), table.end(), code) != table.end();
}

// HTTP allows no content in responses with these statuses, so only an empty page can go with them.
bool is_bodiless(std::uint16_t status) { return status == 204 || status == 205 || status == 304; }

// Applies to every kind, since the text is kept even when the page does not show it.
base::Status check_html(const Page& page) {
    if (page.html.size() > kMaxHtmlBytes) return base::fail("custom page HTML exceeds 32 KiB");
    return {};
}

// Only kind html needs text; for the other kinds an empty string is normal.
base::Status check_not_blank(const Page& page) {
    if (page.kind == Kind::html && config::trim_unicode_whitespace(page.html).empty()) {
        return base::fail("HTML page cannot be blank; use empty mode");
    }
    return {};
}

base::Status validate_optional(const std::optional<Page>& page) {
    if (!page) return {};
    return page->validate();
}

}  // namespace

// The 204 rule comes before the table so that a welcome page with 204 gets the more specific
// message. With kind empty, 204 passes through the table, while 205 is refused for every kind
// because the table lacks it.
base::Status Page::validate() const {
    ZG_TRY_STATUS(check_html(*this));
    if (status) {
        if (*status == 204 && kind != Kind::empty) return base::fail("204 requires an empty page");
        if (!contains(kPageSetStatuses, *status)) return base::fail("unsupported custom page status");
    }
    return check_not_blank(*this);
}

// Wider than Page::validate: 418 passes here but not there, and 304 passes here when the kind is
// empty. An absent status skips the range checks, so callers that need one must set it themselves.
base::Status Page::validate_local_response() const {
    ZG_TRY_STATUS(check_html(*this));
    if (status) {
        if (*status < 200 || *status > 599) return base::fail("local response status must be 200..599");
        if (is_bodiless(*status) && kind != Kind::empty) {
            return base::fail("204, 205 and 304 require an empty page");
        }
    }
    return check_not_blank(*this);
}

// The key and the page's own status are checked independently: a page stored under 404 may carry
// status 200. An empty map passes.
base::Status validate_errors(const ErrorPages& errors) {
    if (errors.size() > kMaxErrorPages) return base::fail("too many custom error pages");
    for (const auto& [code, page] : errors) {
        if (!contains(kErrorCodes, code)) return base::fail("unsupported error page code");
        ZG_TRY_STATUS(page.validate());
    }
    return {};
}

// Stops at the first failure, so a bad error page hides a bad direct_ip page until it is
// corrected.
base::Status GlobalPages::validate() const {
    ZG_TRY_STATUS(validate_errors(errors));
    ZG_TRY_STATUS(validate_optional(direct_ip));
    return validate_optional(unknown_host);
}

base::Status VhostPages::validate() const {
    ZG_TRY_STATUS(validate_errors(errors));
    ZG_TRY_STATUS(validate_optional(response));
    return validate_optional(fallback);
}

}  // namespace pages
