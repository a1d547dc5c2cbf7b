/*
 * Validates the Server header policy and applies it, with the request id header, to a response.
 * Both apply methods change the given headers in place and report no error. The same byte check
 * serves validation and application.
 */
#include "model/settings/server_header.h"

#include <string_view>

#include "http/headers.h"
#include "model/config/text.h"

#ifndef ZG_VERSION
#error "ZG_VERSION must be defined by the build"
#endif

namespace settings {
namespace {

// Every byte at least 0x20 and not DEL; horizontal tab allowed; bytes from 0x80 on allowed.
bool valid_header_value(std::string_view value) {
    for (char ch : value) {
        // Where plain char is signed, bytes from 0x80 on would be negative and fail the `< 0x20`
        // test without this cast.
        const auto c = static_cast<unsigned char>(ch);
        if ((c < 0x20 && c != '\t') || c == 0x7F) return false;
    }
    return true;
}

}  // namespace

std::string default_server_value() { return "ZelGate/v" ZG_VERSION; }

base::Status ServerHeader::validate() const {
    // The length limit holds in every mode, since the value is kept even while unused.
    if (value.size() > 256) return base::fail("Server header value exceeds 256 bytes");
    if (mode != ServerMode::custom) return {};
    // Trimming serves only this test; the value keeps its surrounding whitespace.
    if (config::trim_unicode_whitespace(value).empty()) return base::fail("custom Server header cannot be empty");
    if (!valid_header_value(value)) return base::fail("failed to parse header value");
    return {};
}

void ServerHeader::apply(http::Headers& headers) const {
    switch (mode) {
        case ServerMode::preserve: return;
        case ServerMode::hide: headers.remove(http::Token::server); return;
        case ServerMode::custom:
            if (valid_header_value(value)) headers.set(http::Token::server, value);
            return;
    }
}

void DiagnosticHeaders::apply(http::Headers& headers, std::uint64_t id) const {
    // Runs even when the switch is off, so an id already on the response never goes out.
    headers.remove(http::Token::x_request_id);
    if (request_id) headers.append(http::Token::x_request_id, std::to_string(id));
}

}  // namespace settings
