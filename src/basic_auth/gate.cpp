/*
 * Decides whether a request may pass the gate of its vhost. A request goes through start, which
 * answers at once or returns a Pending, and then through finish, which awaits the Argon2 check on
 * the pool. The Pending carries everything finish needs, including the permit. Failures go to the
 * shared lockout table and successes to the remembered digests, and start consults both for later
 * requests.
 */
#include "basic_auth/gate.h"

#include <argon2.h>

#include "basic_auth/credentials.h"

namespace basic_auth {

namespace {

void strip_identity(http::Headers& headers) {
    headers.remove(http::Token::authorization);
    headers.remove(http::HeaderName("remote-user"));
    headers.remove(http::HeaderName("remote-email"));
}

}  // namespace

http::Response denied(std::uint16_t status, std::optional<std::string_view> challenge) {
    http::Response response;
    response.status = status;
    response.body = http::Body::from_static("ZelGate: authentication required\n");
    response.headers.set(http::Token::content_type, "text/plain; charset=utf-8");
    response.headers.set(http::Token::cache_control, "private, no-store");
    if (challenge) response.headers.set(http::Token::www_authenticate, *challenge);
    // The full lockout window, not the time left: an address with 20 seconds to go is also told
    // 60.
    if (status == 429) response.headers.set(http::Token::retry_after, "60");
    return response;
}

// Anything but a match gives false, so an error inside Argon2 counts as a wrong password.
bool verify_password(const std::string& stored_hash, std::span<const std::uint8_t> password) {
    return argon2id_verify(stored_hash.c_str(), password.data(), password.size()) == ARGON2_OK;
}

// The gate needs at least one user, since an unknown name borrows the first one's hash.
Started start(const Compiled& gate, const Shared& shared, http::Headers& headers, const net::IpAddress& client,
              bool tls, std::uint64_t revision, std::string_view vhost) {
    // The credentials must be read before the strip removes their header; the strip comes before
    // the first return so that it holds for each outcome.
    std::optional<Credentials> given = credentials(headers);
    strip_identity(headers);
    if (gate.settings.require_tls && !tls) return denied(403, std::nullopt);
    // Checked before the credentials are looked at, so a locked-out address gets 429 even with a
    // correct or remembered password.
    if (shared.limits.blocked(client)) return denied(429, std::nullopt);
    // Missing or malformed credentials are not recorded as a failed attempt.
    if (!given) return denied(401, gate.challenge);

    const User* user = nullptr;
    for (const User& candidate : gate.settings.users) {
        if (candidate.username == given->username) {
            user = &candidate;
            break;
        }
    }
    std::optional<std::string> forwarded;
    if (gate.settings.forward_credentials) forwarded = std::move(given->authorization);

    Remembered::Digest digest{};
    if (user != nullptr && shared.remembered != nullptr) {
        digest = shared.remembered->digest(vhost, user->username, user->password_hash, given->password.bytes());
        // A remembered success returns here without taking a permit or running Argon2.
        if (shared.remembered->contains(revision, digest)) return Admitted{std::move(forwarded)};
    }
    // An unknown name is checked against the first user's hash: it costs a full verification.
    const std::string& stored = user != nullptr ? user->password_hash : gate.settings.users.front().password_hash;
    // Does not wait for a permit: when none is free the request is refused, and no failure is
    // recorded.
    auto permit = shared.permits.try_acquire();
    if (!permit) return denied(503, std::nullopt);
    Pending pending;
    pending.known_user = user != nullptr;
    pending.stored_hash = stored;
    pending.password = std::move(given->password);
    pending.authorization = std::move(forwarded);
    pending.digest = digest;
    pending.revision = revision;
    pending.permit = std::move(*permit);
    return pending;
}

asio::awaitable<Outcome> finish(const Compiled& gate, const Shared& shared, Pending pending, net::IpAddress client) {
    const bool known = pending.known_user;
    const auto digest = pending.digest;
    const auto revision = pending.revision;
    std::optional<std::string> authorization = std::move(pending.authorization);
    // The job owns the hash, password and permit and refers to nothing in this coroutine's frame,
    // so it can outlive the awaiting request.
    auto job = [hash = std::move(pending.stored_hash), password = std::move(pending.password),
                permit = std::move(pending.permit)]() mutable {
        const bool match = verify_password(hash, password.bytes());
        // The password is cleared before the permit lets another verification begin.
        password.clear();
        permit.release();
        return match;
    };
    const bool match = co_await shared.pool.run(std::move(job));
    // A match for an unknown name means only that the first user's password was given, so it must
    // be refused too.
    if (!match || !known) {
        shared.limits.failed(client);
        co_return denied(401, gate.challenge);
    }
    // Uses the revision read at the start of the request, so a check that outlasts a configuration
    // change isn't credited to the new one.
    if (shared.remembered != nullptr) shared.remembered->remember(revision, digest);
    co_return Admitted{std::move(authorization)};
}

// The client address and vhost are taken by value and live in the coroutine frame. The gate,
// shared state and headers are references, so the caller must keep them alive until the result
// arrives.
asio::awaitable<Outcome> authorize(const Compiled& gate, const Shared& shared, http::Headers& headers,
                                   net::IpAddress client, bool tls, std::uint64_t revision, std::string vhost) {
    Started started = start(gate, shared, headers, client, tls, revision, vhost);
    if (auto* response = std::get_if<http::Response>(&started)) co_return std::move(*response);
    if (auto* admitted = std::get_if<Admitted>(&started)) co_return std::move(*admitted);
    co_return co_await finish(gate, shared, std::move(std::get<Pending>(started)), client);
}

// The strip has to come first, or it would remove the value set here.
void apply_upstream(const Compiled& gate, http::Headers& headers, const std::optional<std::string>& authorization) {
    strip_identity(headers);
    if (gate.settings.forward_credentials && authorization) headers.set(http::Token::authorization, *authorization);
}

}  // namespace basic_auth
