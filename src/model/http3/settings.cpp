/*
 * Checks the limits of an HTTP/3 listener record and renders the record as text for messages.
 * Validation goes through the fields in order and reports only the first one out of range.
 */
#include "model/http3/settings.h"

#include <fmt/format.h>

namespace http3 {

base::Status Settings::validate() const {
    // 604800 seconds is 7 × 86400, and exactly that many are still accepted, as is 0.
    if (alt_svc_max_age > 604800) return base::fail("HTTP/3 Alt-Svc lifetime must be at most seven days");
    if (max_concurrent_connections == 0 || max_concurrent_connections > 4096) {
        return base::fail("HTTP/3 connections per listener must be 1..4096");
    }
    if (max_concurrent_bidistream == 0 || max_concurrent_bidistream > 1024) {
        return base::fail("HTTP/3 bidirectional streams must be 1..1024");
    }
    if (max_concurrent_unistream < 3 || max_concurrent_unistream > 1024) {
        return base::fail(
            "HTTP/3 requires at least three peer unidirectional streams (control and QPACK), maximum 1024");
    }
    // The upper limit is one day. 0 passes because it is a meaningful setting, unlike in the
    // connection and stream counts above.
    if (max_idle_timeout > 86400) return base::fail("HTTP/3 idle timeout must be 0..86400 seconds");
    return {};
}

std::string describe(const std::optional<Settings>& settings) {
    if (!settings) return "None";
    // Doubled braces print as single ones in fmt, while each "{}" takes the next argument, so the
    // argument order must follow the labels.
    return fmt::format(
        "Settings {{ alt_svc_max_age: {}, max_concurrent_connections: {}, max_concurrent_bidistream: {}, "
        "max_concurrent_unistream: {}, max_idle_timeout: {} }}",
        settings->alt_svc_max_age, settings->max_concurrent_connections, settings->max_concurrent_bidistream,
        settings->max_concurrent_unistream, settings->max_idle_timeout);
}

}  // namespace http3
