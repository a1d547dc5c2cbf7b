#pragma once
// A vhost's forward-authentication gate at request time. The proxy removes every identity
// header a client could forge, asks the Tinyauth server whether the visitor may pass, and then
// either goes on with the identity the server vouched for (written into the upstream request) or
// answers at once with a refusal: a redirect to the login page, 401, 403, 502, 503 or 504.
//
// The gate record itself (`tinyauth::Compiled`, compiled with the configuration, and the
// snapshot's `config::TinyauthGate`, which adds the pooled client) stays in the tiers below; the
// operations here take it as their first argument.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include <boost/asio/awaitable.hpp>

#include "base/cancellation.h"
#include "base/error.h"
#include "config/snapshot.h"
#include "http/message.h"
#include "model/forwarding/context.h"
#include "model/tinyauth/settings.h"

namespace tinyauth {

namespace asio = boost::asio;

// The answer body is read to its end through this limit and dropped.
inline constexpr std::size_t kMaxAnswerBody = 16 * 1024;
// The identity's values together (names not counted), and an x-tinyauth-location value.
inline constexpr std::size_t kMaxIdentityBytes = 8 * 1024;
inline constexpr std::size_t kMaxLocationBytes = 8 * 1024;

inline constexpr std::string_view kRefusalBody =
    "ZelGate: authentication required or authentication service unavailable\n";

// The identity the Tinyauth server vouched for: for each configured response header name, in
// configured order, every value of that name in its answer, in answer order. May be empty.
struct Identity {
    http::Headers headers;

    // Removes every name of the identity from `target`, then appends every identity value.
    void apply(http::Headers& target) const;
};

// The verification answer as used: status and headers (the body was read and dropped).
struct Answer {
    std::uint16_t status = 0;
    http::Headers headers;
};

// What the verification asks about: the client request's headers (identity stripped), its
// method and its forwarding context.
struct Visitor {
    const http::Headers& headers;
    const http::Method& method;
    const forwarding::Context& forwarding;
};

// Removes every header a client could use to forge an identity: any name beginning "remote-",
// the fixed identity names, and the gate's configured response header names.
void strip_identity(const Compiled& gate, http::Headers& headers);

// The verification exchange: builds the request, sends it with the gate's client and reads the
// answer. Errors: "Tinyauth request failed" (its cause attached), "Tinyauth response body: "
// followed by the cause ("length limit exceeded" over kMaxAnswerBody), or the header-value error
// of an unusable requested URL or method.
asio::awaitable<base::Result<Answer>> check(const config::TinyauthGate& gate, Visitor visitor);

// The whole verification under the gate's timeout, raced against `shutdown`: the identity when
// the visitor may pass, else the refusal to answer with.
asio::awaitable<std::variant<Identity, http::Response>> authorize(const config::TinyauthGate& gate, Visitor visitor,
                                                                  base::CancellationToken shutdown);

// The login target for a refused visitor: a usable x-tinyauth-location (same origin as the login
// URL, no credentials, no fragment; "/…" resolved against the login URL), else, when `build` is
// set (a 401), the login URL with `redirect_uri` = `requested_url`; else nothing.
std::optional<std::string> redirect(const Compiled& gate, std::optional<std::string_view> location,
                                    std::string_view requested_url, bool build);

// The refusal for `status` (302 gets no location here; the caller sets it).
http::Response failure(std::uint16_t status);

// Whether `value` may be written as a header value: no control byte other than tab, no DEL.
bool usable_header_value(std::string_view value);

}  // namespace tinyauth
