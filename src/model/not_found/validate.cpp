// The checks of a 404 host, in the order their messages are reported.

#include <algorithm>
#include <array>

#include "model/config/ids.h"
#include "model/config/text.h"
#include "model/not_found/host.h"

namespace not_found {
namespace {

// Statuses with a built-in page template.
constexpr std::array<std::uint16_t, 6> kBuiltinStatuses = {401, 403, 404, 429, 503, 504};
// The supported error codes.
constexpr std::array<std::uint16_t, 11> kErrorStatuses = {400, 401, 403, 404, 408, 413, 429, 500, 502, 503, 504};

template <std::size_t N>
bool contains(const std::array<std::uint16_t, N>& table, std::uint16_t code) {
    return std::find(table.begin(), table.end(), code) != table.end();
}

base::Status validate_name(Host& host) {
    // A name of nothing but white space counts as blank and becomes the id. The length limit
    // therefore applies to the id as well when it stands in for the name.
    if (config::trim_unicode_whitespace(host.name).empty()) host.name = host.id;
    host.name = std::string(config::trim_unicode_whitespace(host.name));
    if (host.name.empty() || host.name.size() > kMaxNameBytes || config::has_control_character(host.name)) {
        return base::fail("404 host name must be 1..96 bytes without controls");
    }
    return {};
}

base::Status validate_page(pages::Page& page) {
    // The default has to be set first, because both table look-ups below dereference the status.
    if (!page.status) page.status = 404;
    ZG_TRY_STATUS(page.validate_local_response());
    // The built-in table is the narrower one: 400 passes with an html page but fails with kind
    // builtin. A status of 200 passes the local-response check above, yet fails here for every
    // kind.
    if (page.kind == pages::Kind::builtin) {
        if (!contains(kBuiltinStatuses, *page.status)) {
            return base::fail("application-style 404 host status must use a built-in error template");
        }
    } else if (!contains(kErrorStatuses, *page.status)) {
        return base::fail("404 host status must use a supported error code");
    }
    return {};
}

}  // namespace

// The id is checked first because validate_name may copy it into the name. Normalisation happens
// along the way, so a failure at the listener check leaves the name already trimmed.
base::Status Host::validate() {
    if (!config::valid_id(id)) return base::fail("invalid 404 host id");
    ZG_TRY_STATUS(validate_name(*this));
    ZG_TRY_STATUS(
        vhost::normalize_hostnames(frontend.hosts, "404 host requires 1..16 hostnames", "duplicate 404 hostname"));
    if (frontend.listener_ids.empty() || frontend.listener_ids.size() > kMaxListeners) {
        return base::fail("404 host requires 1..16 named listeners");
    }
    return validate_page(page);
}

}  // namespace not_found
