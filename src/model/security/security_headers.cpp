/*
 * Turns the configured security headers into finished values once, then writes them into
 * responses. compile() checks the record and fails on the first bad value; apply() checks nothing
 * and relies on that. HSTS is kept apart from the other headers because it alone depends on
 * whether the connection uses TLS.
 */
#include "model/security/security_headers.h"

#include <string_view>

#include "http/headers.h"

namespace security {

namespace {

bool is_header_value_byte(unsigned char c) { return c == '\t' || (c >= 0x20 && c != 0x7f); }

base::Status check_value(const std::string& value) {
    if (value.empty() || value.size() > kMaxSecurityHeaderBytes) {
        return base::fail("security header must contain 1..8192 bytes");
    }
    for (char c : value) {
        if (!is_header_value_byte(static_cast<unsigned char>(c))) return base::fail("failed to parse header value");
    }
    return {};
}

base::Status add_optional(std::vector<CompiledHeader>& out, http::Token name, const std::optional<std::string>& value) {
    // An absent value adds no entry, so apply() leaves the response's own header alone; a value
    // that is present but empty fails.
    if (!value) return {};
    ZG_TRY_STATUS(check_value(*value));
    out.push_back({name, *value});
    return {};
}

}  // namespace

base::Result<CompiledSecurity> SecurityHeaders::compile() const {
    if (hsts.max_age_seconds > kMaxHstsMaxAge) return base::fail("HSTS max_age_seconds must be 0..63072000");
    // Preload needs all three conditions: with the other two met, a max age of 31535999 fails and
    // 31536000 passes.
    if (hsts.preload && (!hsts.enabled || hsts.max_age_seconds < kPreloadMinMaxAge || !hsts.include_subdomains)) {
        return base::fail("HSTS preload requires enabled, include_subdomains and at least one year");
    }

    CompiledSecurity out;
    // Enabled with a max age of 0 still gives a value, max-age=0, while disabled gives none.
    if (hsts.enabled) {
        std::string value = "max-age=" + std::to_string(hsts.max_age_seconds);
        if (hsts.include_subdomains) value += "; includeSubDomains";
        if (hsts.preload) value += "; preload";
        out.hsts = std::move(value);
    }

    if (nosniff) out.headers.push_back({http::Token::x_content_type_options, "nosniff"});
    switch (frame_options) {
        case FrameOptions::preserve: break;
        case FrameOptions::deny: out.headers.push_back({http::Token::x_frame_options, "DENY"}); break;
        case FrameOptions::sameorigin: out.headers.push_back({http::Token::x_frame_options, "SAMEORIGIN"}); break;
    }
    ZG_TRY_STATUS(add_optional(out.headers, http::Token::referrer_policy, referrer_policy));
    ZG_TRY_STATUS(add_optional(out.headers, http::Token::content_security_policy, content_security_policy));
    ZG_TRY_STATUS(add_optional(out.headers, http::Token::permissions_policy, permissions_policy));
    return out;
}

void CompiledSecurity::apply(http::Headers& response, bool tls) const {
    for (const CompiledHeader& header : headers) response.set(header.name, header.value);
    if (!tls) {
        response.remove(http::Token::strict_transport_security);
    } else if (hsts) {
        response.set(http::Token::strict_transport_security, *hsts);
    }
}

}  // namespace security
