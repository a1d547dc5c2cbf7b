// Cleartext requests on a TLS administration listener go to the same host over HTTPS.

#include "admin/origin.h"
#include "admin/responses.h"
#include "admin/router.h"
#include "http/target.h"

namespace admin {

namespace {

namespace asio = boost::asio;

// Keeps no state; each request gets either the redirect or a 400.
class HttpsRedirect final : public server::Handler {
public:
    asio::awaitable<http::Response> handle(http::Request& request) override { co_return answer(request); }

private:
    static http::Response answer(const http::Request& request) {
        const auto host = single_header(request.headers, http::Token::host);
        // Host is copied into the Location, so it must parse as a plain authority, which keeps a
        // slash or user information out of it.
        if (!host || host->find('@') != std::string_view::npos || !parse_authority(*host))
            return reject(400, "auth.invalid_host");
        std::string target = "https://";
        target += *host;
        target += http::path_and_query(request.target);
        if (!http::is_valid_header_value(target) || !visible_ascii(target)) return reject(400, "auth.invalid_host");
        http::Response response;
        // 308 makes the client repeat the same method and body, where 301 or 302 may turn a POST
        // into a GET.
        response.status = 308;
        response.headers.set(http::Token::location, target);
        response.headers.set(http::Token::cache_control, "no-store");
        return response;
    }
};

}  // namespace

server::Router https_redirect_router() { return std::make_shared<HttpsRedirect>(); }

}  // namespace admin
