#pragma once
// The request-time Basic-authentication gate of a vhost: credentials, lockout, the password
// check on the blocking pool under the process's verification permits, the refusals and the
// headers the backend gets. The gate runs in two halves so that the proxy waits only when a
// password really has to be verified: `start` decides everything that needs no waiting (and
// admits a success remembered for this revision), `finish` runs the Argon2 verification.

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>

#include <boost/asio/awaitable.hpp>

#include "base/blocking_pool.h"
#include "base/secret_buffer.h"
#include "base/semaphore.h"
#include "basic_auth/limits.h"
#include "basic_auth/remembered.h"
#include "http/message.h"
#include "model/basic_auth/settings.h"
#include "net/address.h"

namespace basic_auth {

namespace asio = boost::asio;

// Password verifications that may run at once in the process.
inline constexpr std::size_t kVerificationPermits = 2;

// What the gates of every vhost share.
struct Shared {
    Limits& limits;
    // None: every check verifies.
    Remembered* remembered = nullptr;
    base::Semaphore& permits;
    base::BlockingPool& pool;
};

// The request passed; `authorization` is the client's value to pass on (only when the vhost
// forwards credentials).
struct Admitted {
    std::optional<std::string> authorization;
};

// A password that has to be verified; holds one verification permit.
struct Pending {
    bool known_user = false;
    std::string stored_hash;
    base::SecretBuffer password;
    std::optional<std::string> authorization;
    Remembered::Digest digest{};
    std::uint64_t revision = 0;
    base::Semaphore::Permit permit;
};

using Started = std::variant<http::Response, Admitted, Pending>;
using Outcome = std::variant<http::Response, Admitted>;

// The refusal: "ZelGate: authentication required\n" as plain text, "private, no-store", the
// challenge when given, "retry-after: 60" on 429, marked as an authentication failure.
http::Response denied(std::uint16_t status, std::optional<std::string_view> challenge);

// Everything before the verification: reads the credentials, removes "authorization",
// "remote-user" and "remote-email" from `headers` whatever the outcome, refuses (403 without
// TLS when required, 429 locked out, 401 without credentials, 503 without a free permit) or
// admits a success remembered for `revision` and `vhost`; otherwise takes a permit for the
// verification.
Started start(const Compiled& gate, const Shared& shared, http::Headers& headers, const net::IpAddress& client,
              bool tls, std::uint64_t revision, std::string_view vhost);

// The verification on the blocking pool. The permit and the password move into the job, which
// ends and releases them even when the awaiting request is abandoned. A mismatch, an unknown
// user or a job that failed records a failure and answers 401 with the challenge.
asio::awaitable<Outcome> finish(const Compiled& gate, const Shared& shared, Pending pending, net::IpAddress client);

// The whole gate: start, then finish when a verification is needed.
asio::awaitable<Outcome> authorize(const Compiled& gate, const Shared& shared, http::Headers& headers,
                                   net::IpAddress client, bool tls, std::uint64_t revision, std::string vhost);

// The upstream request's headers: removes "authorization", "remote-user" and "remote-email",
// then sets the client's Authorization back when the gate forwards credentials.
void apply_upstream(const Compiled& gate, http::Headers& headers, const std::optional<std::string>& authorization);

// Argon2 verification of a password against a PHC string (false when the string does not parse).
bool verify_password(const std::string& stored_hash, std::span<const std::uint8_t> password);

}  // namespace basic_auth
