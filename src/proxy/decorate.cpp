/*
 * Edits response headers in place, mostly by removing a name before writing it, so that an
 * origin's value does not stand beside the proxy's own. A null `frontend` means no vhost and a
 * null `origin_latency` means no member's time to report; both are accepted. Order matters between
 * the calls: `strip_welcome_decoration` takes away headers that the timing, backend and finishing
 * steps write, so it has an effect on them only when it runs after them. Likewise `finish_headers`
 * behind an authentication gate replaces a `no-store` set earlier.
 */
#include "proxy/decorate.h"

#include <array>
#include <string_view>

#include <fmt/format.h>

#include "model/config/document.h"

namespace proxy {

namespace {

// Named outside the interned table.
constexpr const char* kBackend = "x-zel-gate-backend";
constexpr const char* kBackendTime = "x-zel-gate-backend-time";
constexpr const char* kZelgateBackendTime = "x-zelgate-backend-time";
constexpr const char* kCacheHits = "x-cache-hits";
constexpr const char* kCacheStatus = "x-cache-status";
constexpr const char* kCacheResidentAge = "x-cache-resident-age";
constexpr const char* kCacheReason = "x-cache-reason";
constexpr const char* kCacheStatusField = "cache-status";

void remove_all(http::Headers& headers, std::span<const http::HeaderName> names) {
    for (const auto& name : names) headers.remove(name);
}

}  // namespace

// The clock's duration is converted to fractional milliseconds before rounding, so 1,234,567 ns
// gives "1.23". A negative duration gives "0.00", since a duration in a header must not be below
// zero.
std::string milliseconds_text(std::chrono::steady_clock::duration d) {
    const double ms = std::chrono::duration<double, std::milli>(d).count();
    return fmt::format("{:.2f}", ms < 0 ? 0.0 : ms);
}

// With the setting off or no vhost, an origin's own Server-Timing passes through untouched. The
// proxy's figure runs from the start of the exchange to this call, so time spent sending the body
// afterwards is not in it. A full value looks like: proxy;dur=12.50, origin;dur=8.00,
// cache;desc="HIT".
void apply_timing_headers(http::Response& response, const config::CompiledFrontend* frontend,
                          const body::Exchange& exchange, const std::chrono::steady_clock::duration* origin_latency) {
    if (frontend == nullptr || !frontend->timing_headers) return;
    std::string value = "proxy;dur=" + milliseconds_text(std::chrono::steady_clock::now() - exchange.started);
    if (origin_latency != nullptr) value += ", origin;dur=" + milliseconds_text(*origin_latency);
    if (const auto decision = exchange.cache.load(std::memory_order_relaxed)) {
        value += ", cache;desc=\"";
        value += cache::name(*decision);
        value += '"';
    }
    // The value is appended, so the origin's field has to go first or the client would get both.
    response.headers.remove(http::Token::server_timing);
    response.headers.append(http::Token::server_timing, value);
}

void apply_backend_diagnostic_headers(http::Response& response, const config::CompiledFrontend* frontend,
                                      std::string_view backend_id,
                                      const std::chrono::steady_clock::duration* origin_latency) {
    static const std::array names{http::HeaderName(kBackend), http::HeaderName(kBackendTime),
                                  http::HeaderName(kZelgateBackendTime)};
    // Comes before the null check so that an origin cannot pass off its own backend headers, even
    // on a request without a vhost. The second name is only ever removed here; the time is written
    // under the third.
    remove_all(response.headers, names);
    if (frontend == nullptr) return;
    if (frontend->backend_header && !backend_id.empty()) response.headers.append(kBackend, backend_id);
    // The unit is part of this value ("8.00ms"), unlike in Server-Timing, where the number stands
    // alone.
    if (frontend->backend_timing_header && origin_latency != nullptr) {
        response.headers.append(kZelgateBackendTime, milliseconds_text(*origin_latency) + "ms");
    }
}

void finish_headers(http::Headers& headers, const config::Snapshot& snapshot, const config::CompiledFrontend* frontend,
                    const net::SocketAddress* local, bool tls, std::uint64_t id,
                    const http3::ListenerTable& listener_bindings) {
    // Without a vhost there are no security headers or authentication policy to apply. The
    // snapshot may also lack a document, and then only Alt-Svc is handled.
    if (frontend == nullptr) {
        if (snapshot.config) {
            snapshot.config->server_header.apply(headers);
            snapshot.config->diagnostic_headers.apply(headers, id);
        }
        http3::advertise(headers, local, tls, listener_bindings);
        return;
    }
    frontend->security_headers.apply(headers, tls);
    frontend->server_header.apply(headers);
    settings::DiagnosticHeaders{.request_id = frontend->diagnostic_headers}.apply(headers, id);
    // Replaces whatever cache policy the origin sent: a page shown to a signed-in user must not be
    // kept by a shared cache and served to others.
    if (frontend->basic_auth || frontend->tinyauth) headers.set(http::Token::cache_control, "private, no-store");
    if (frontend->http3_enabled) {
        http3::advertise(headers, local, tls, listener_bindings);
    } else {
        // An Alt-Svc from the origin would point clients at an HTTP/3 endpoint that this vhost
        // does not offer.
        headers.remove(http::Token::alt_svc);
    }
}

void strip_local_host_cache_headers(http::Response& response) {
    const std::array names{http::HeaderName(http::Token::cache_control),
                           http::HeaderName(http::Token::age),
                           http::HeaderName(http::Token::expires),
                           http::HeaderName(http::Token::pragma),
                           http::HeaderName(http::Token::etag),
                           http::HeaderName(http::Token::last_modified),
                           http::HeaderName(http::Token::cdn_cache_control),
                           http::HeaderName(http::Token::surrogate_control),
                           http::HeaderName(http::Token::x_cache),
                           http::HeaderName(kCacheHits),
                           http::HeaderName(kCacheStatus),
                           http::HeaderName(kCacheResidentAge),
                           http::HeaderName(kCacheReason),
                           http::HeaderName(kCacheStatusField)};
    remove_all(response.headers, names);
}

void enforce_local_page_no_cache(http::Response& response) {
    // The strip also removes cache-control, so `no-store` has to be set after it.
    strip_local_host_cache_headers(response);
    response.headers.set(http::Token::cache_control, "no-store");
}

void strip_welcome_decoration(http::Response& response) {
    const std::array names{http::HeaderName(http::Token::server),
                           http::HeaderName(http::Token::server_timing),
                           http::HeaderName(http::Token::alt_svc),
                           http::HeaderName(http::Token::x_zelgate_request_id),
                           http::HeaderName(http::Token::x_zelgate_revision),
                           http::HeaderName(kBackend),
                           http::HeaderName(kBackendTime),
                           http::HeaderName(kZelgateBackendTime),
                           http::HeaderName(http::Token::x_cache),
                           http::HeaderName(kCacheHits),
                           http::HeaderName(kCacheStatus),
                           http::HeaderName(kCacheResidentAge),
                           http::HeaderName(http::Token::content_encoding),
                           http::HeaderName(http::Token::vary),
                           http::HeaderName(http::Token::strict_transport_security),
                           http::HeaderName(http::Token::content_security_policy),
                           http::HeaderName(http::Token::permissions_policy),
                           http::HeaderName(http::Token::referrer_policy),
                           http::HeaderName(http::Token::x_frame_options),
                           http::HeaderName(http::Token::x_content_type_options)};
    remove_all(response.headers, names);
    // Cache-control is not in the list above because this set replaces it; validators such as etag
    // are left as they are.
    response.headers.set(http::Token::cache_control, "no-store");
}

}  // namespace proxy
