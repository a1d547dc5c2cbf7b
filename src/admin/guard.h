#pragma once
// The request guard of the administration router: authority, scheme and browser-context checks,
// the certificate-API bearer credential, the session lookup and the write checks (Origin, the
// request marker, the CSRF token), in that order; then the inner service, and on the way out
// the security headers, the refreshed session cookie and the documentation page's policy.

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "http/message.h"
#include "runtime/app.h"

namespace admin {

namespace asio = boost::asio;

// Request extension set by the guard on every request it passes: the decided scheme is https.
struct AdminOrigin {
    bool https = false;
};

// "/" and the 13 panel paths, exactly.
bool panel_document_path(std::string_view path);

// The routes open without a session: GET and HEAD of the panel documents, the sign-in files,
// /healthz and /api/auth/status; POST of /api/auth/setup and /api/auth/login.
bool anonymous_allowed(const http::Method& method, std::string_view path);

// The path of a request target without its query ("/" when it has none).
std::string_view request_path(std::string_view target);

// The certificate-API credential of a request: none presented, malformed, or the key id and
// the token.
struct CertificateCredential {
    enum class State { absent, malformed, present } state = State::absent;
    std::string key_id;
    std::string token;
};
CertificateCredential certificate_api_credentials(const http::Headers& headers);

// Whether a session is attached and "x-csrf-token" (once, visible ASCII) equals its CSRF token,
// compared in constant time.
bool csrf_matches(const db::Session* session, const http::Headers& headers);

using Inner = std::function<asio::awaitable<http::Response>(http::Request&)>;

asio::awaitable<http::Response> guard(std::shared_ptr<runtime::App> app, http::Request& request, Inner inner);

}  // namespace admin
