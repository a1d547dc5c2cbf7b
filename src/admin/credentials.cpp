/*
 * Signs the administrator in and changes the password, keeping the slow hashing off the request
 * coroutines. Both flows share one path: attempt charges the rate limits, the administrator row is
 * read from the store, verify_for checks the password on the blocking pool, and a wrong password
 * is recorded in the throttle. That record later decides whether a full process-wide window
 * refuses the client and whether it needs the extra permit. Permits are tried, not awaited, so a
 * busy service answers 429 at once. Store errors go through internal, while expected refusals
 * carry their own code and status.
 */
#include "admin/credentials.h"

#include <system_error>

#include "admin/internal.h"
#include "auth/files.h"
#include "auth/password.h"
#include "auth/secrets.h"
#include "base/logging.h"

namespace admin {

namespace fs = std::filesystem;

namespace {

// In seconds: 7 * 86400 = 604800 and 30 * 86400 = 2592000. login accepts both bounds themselves.
constexpr std::int64_t kMinBrowserLifetime = 604800;
constexpr std::int64_t kMaxBrowserLifetime = 2592000;
constexpr std::int64_t kCliLifetime = 60;

ApiError api(std::string code, std::uint16_t status) { return ApiError{std::move(code), status}; }

}  // namespace

Credentials::Credentials(db::Store store, fs::path data_dir, base::BlockingPool& blocking,
                         std::optional<std::string> setup_token, std::string dummy_hash)
    : store_(std::move(store)),
      data_dir_(std::move(data_dir)),
      blocking_(blocking),
      setup_token_(std::move(setup_token)),
      dummy_hash_(std::move(dummy_hash)),
      hash_permits_(base::Semaphore::create(kHashPermits)),
      suspect_permits_(base::Semaphore::create(1)) {}

// Does all the fallible work before the object exists, so a failure in the store, the token file
// or the hashing yields an error and no half-built service.
asio::awaitable<base::Result<std::shared_ptr<Credentials>>> Credentials::create(db::Store store, fs::path data_dir,
                                                                                base::BlockingPool& blocking) {
    auto admin = co_await store.admin_record();
    if (!admin) co_return std::unexpected(std::move(admin.error()));
    std::optional<std::string> token;
    if (!admin->has_value()) {
        // File access runs on the blocking pool. The lambda takes its own copy of the path because
        // data_dir is moved into the service at the end.
        auto load = [dir = data_dir] { return auth::files::load_or_create_setup_token(dir); };
        auto loaded = co_await blocking.run(std::move(load));
        if (!loaded) co_return std::unexpected(std::move(loaded.error()));
        token = std::move(*loaded);
    }
    auto seed = auth::random_secret();
    if (!seed) co_return std::unexpected(std::move(seed.error()));
    // The seed is wiped only after the buffer has been built from it. The random secret then goes
    // into the hash alone, so nobody knows a password for the dummy hash.
    base::SecretBuffer secret(*seed);
    base::wipe({reinterpret_cast<std::uint8_t*>(seed->data()), seed->size()});
    auto dummy = co_await auth::hash_password_offline(blocking, std::move(secret));
    if (!dummy) co_return std::unexpected(std::move(dummy.error()).context("password worker failed"));
    co_return std::make_shared<Credentials>(std::move(store), std::move(data_dir), blocking, std::move(token),
                                            std::move(*dummy));
}

// The client's own window comes first, so a client it refuses uses up nothing of the shared one.
// When the shared window is full, a client without a recent failure still passes.
asio::awaitable<std::expected<void, ApiError>> Credentials::attempt(std::optional<net::IpAddress> client) {
    const std::int64_t at = auth::now();
    if (!throttle_.consume(client, at)) co_return std::unexpected(api("auth.rate_limited", 429));
    auto allowed = co_await store_.consume_auth_attempt(at, kGlobalAttempts);
    if (!allowed) co_return std::unexpected(internal(allowed.error()));
    if (!*allowed && throttle_.failed_recently(client, at)) co_return std::unexpected(api("auth.rate_limited", 429));
    co_return std::expected<void, ApiError>{};
}

// What is recorded here is what failed_recently reports to attempt, login and change_password.
void Credentials::failed(std::optional<net::IpAddress> client) { throttle_.record_failure(client, auth::now()); }

// The policy is checked before a permit is taken, so an unacceptable password gets its 422 even
// when both workers are busy.
asio::awaitable<std::expected<std::string, ApiError>> Credentials::hash(base::SecretBuffer password) {
    if (!auth::password_policy(password.view())) co_return std::unexpected(api("auth.password_policy", 422));
    auto permit = hash_permits_->try_acquire();
    if (!permit) co_return std::unexpected(api("auth.busy", 429));
    // The job owns the password and the permit: both go when the job ends, also when the
    // request waiting for it has gone.
    auto state = std::make_shared<std::pair<base::SecretBuffer, base::Semaphore::Permit>>(std::move(password),
                                                                                          std::move(*permit));
    // The permit is released as soon as hashing ends, not when the coroutine resumes or the last
    // reference to state goes. The password is cleared only after hash_sync has read its view.
    auto job = [state]() -> base::Result<std::string> {
        auto hashed = auth::hash_sync(state->first.view());
        state->second.release();
        state->first.clear();
        return hashed;
    };
    auto hashed = co_await blocking_.run(std::move(job));
    if (!hashed) co_return std::unexpected(internal(hashed.error()));
    co_return std::move(*hashed);
}

// Passes false for the suspect flag: this entry has no client address to judge by, so it competes
// for the ordinary permits only.
asio::awaitable<std::expected<bool, ApiError>> Credentials::verify(base::SecretBuffer password, std::string stored) {
    co_return co_await verify_for(std::move(password), std::move(stored), false);
}

asio::awaitable<std::expected<bool, ApiError>> Credentials::verify_for(base::SecretBuffer password, std::string stored,
                                                                       bool suspect_client) {
    // A size of 128 goes on and 129 is answered as a wrong password. No permit is taken, so
    // oversized input costs no hashing.
    if (password.size() > 128) co_return false;
    std::optional<base::Semaphore::Permit> suspect;
    if (suspect_client) {
        // The suspects' permit is tried first, so a second suspect is turned away before it can
        // take one of the shared hashing permits.
        suspect = suspect_permits_->try_acquire();
        if (!suspect) co_return std::unexpected(api("auth.busy", 429));
    }
    auto permit = hash_permits_->try_acquire();
    if (!permit) co_return std::unexpected(api("auth.busy", 429));
    struct State {
        base::SecretBuffer password;
        std::string stored;
        base::Semaphore::Permit permit;
        base::Semaphore::Permit suspect;
    };
    // An ordinary client gets an empty Permit here, which lets the job release both without asking
    // which kind of client it serves.
    auto state = std::make_shared<State>(State{std::move(password), std::move(stored), std::move(*permit),
                                               suspect ? std::move(*suspect) : base::Semaphore::Permit()});
    auto job = [state]() -> bool {
        // The result is taken before the clears below, since verify_sync reads the password and
        // the stored hash in place.
        const bool ok = auth::verify_sync(state->password.view(), state->stored);
        state->permit.release();
        state->suspect.release();
        state->password.clear();
        state->stored.clear();
        return ok;
    };
    co_return co_await blocking_.run(std::move(job));
}

// Without a held token nothing matches. The constant-time comparison keeps the response time from
// telling how much of a guess was right.
bool Credentials::setup_token_matches(std::string_view token) const {
    if (!setup_token_) return false;
    return auth::constant_time_equal(*setup_token_, token);
}

// A file that is already gone counts as removed. Other errors are logged and the loop goes on, so
// one stubborn file neither blocks the second nor fails the caller.
asio::awaitable<void> Credentials::remove_bootstrap_files() {
    auto remove = [dir = data_dir_] {
        for (const char* name : {"setup-token", "admin-token"}) {
            const fs::path path = dir / name;
            std::error_code ec;
            fs::remove(path, ec);
            if (ec && ec != std::errc::no_such_file_or_directory) {
                base::logging::get("zel_gate::auth")
                    ->warn(
                        "unused bootstrap file could not be removed; it has no authority after setup error={} file={}",
                        ec.message(), path.native());
            }
        }
    };
    co_await blocking_.run(std::move(remove));
}

// An unknown name, a missing administrator and a wrong password end in the same 401, so the answer
// does not tell which it was.
asio::awaitable<std::expected<db::SessionToken, ApiError>> Credentials::login(
    std::string name, base::SecretBuffer password, std::optional<std::string> presented_token,
    std::int64_t browser_lifetime, std::optional<net::IpAddress> client) {
    if (auto allowed = co_await attempt(client); !allowed) co_return std::unexpected(std::move(allowed.error()));
    auto record = co_await store_.admin_record();
    if (!record) co_return std::unexpected(internal(record.error()));
    auto normalized = auth::username(name);
    const std::string submitted = normalized ? std::move(*normalized) : std::string();
    const bool matched = record->has_value() && submitted == (*record)->username;
    // A refused name costs the same verification as a wrong password.
    std::string stored = matched ? (*record)->password_hash : dummy_hash_;
    // The failure state is read before this attempt's own result is recorded: a client's first
    // wrong password runs as an ordinary one, and its next try needs the suspects' permit.
    auto verified =
        co_await verify_for(std::move(password), std::move(stored), throttle_.failed_recently(client, auth::now()));
    if (!verified) co_return std::unexpected(std::move(verified.error()));
    // matched is tested as well, so the dummy hash can never sign anybody in. Past this point the
    // administrator row is known to exist and may be dereferenced.
    if (!*verified || !matched) {
        failed(client);
        auto audited = co_await store_.audit("anonymous", "login.denied", "invalid credentials");
        if (!audited) co_return std::unexpected(internal(audited.error()));
        co_return std::unexpected(api("auth.invalid_credentials", 401));
    }
    // Checked after the password, so only a caller with valid credentials reaches this error:
    // 604799 is refused, 604800 passes.
    if (browser_lifetime < kMinBrowserLifetime || browser_lifetime > kMaxBrowserLifetime) {
        co_return std::unexpected(internal("browser session lifetime must be 7..30 days"));
    }
    // Passes the generation read before the slow verification. If the credentials changed
    // meanwhile, the store returns no session and the login ends in 401.
    auto created = co_await store_.create_session_with_lifetime(
        "browser", (*record)->generation, std::move(presented_token), browser_lifetime, kCliLifetime);
    if (!created) co_return std::unexpected(internal(created.error()));
    if (!created->has_value()) co_return std::unexpected(api("auth.credentials_changed", 401));
    co_return std::move(**created);
}

asio::awaitable<std::expected<void, ApiError>> Credentials::change_password(db::Session session,
                                                                            base::SecretBuffer current,
                                                                            base::SecretBuffer replacement,
                                                                            std::optional<net::IpAddress> client) {
    if (auto allowed = co_await attempt(client); !allowed) co_return std::unexpected(std::move(allowed.error()));
    auto record = co_await store_.admin_record();
    if (!record) co_return std::unexpected(internal(record.error()));
    if (!record->has_value()) co_return std::unexpected(api("auth.required", 401));
    // A session from before an earlier password reset cannot change the password. No password was
    // tested yet, so this refusal is not recorded as a failure.
    if ((*record)->generation != session.generation) co_return std::unexpected(api("auth.invalid_credentials", 401));
    auto verified = co_await verify_for(std::move(current), (*record)->password_hash,
                                        throttle_.failed_recently(client, auth::now()));
    if (!verified) co_return std::unexpected(std::move(verified.error()));
    if (!*verified) {
        failed(client);
        co_return std::unexpected(api("auth.invalid_credentials", 401));
    }
    // The verification job has already given its permit back; hash must win a new one and may
    // answer 429 even though the current password was right. Nothing has been stored by then.
    auto hashed = co_await hash(std::move(replacement));
    if (!hashed) co_return std::unexpected(std::move(hashed.error()));
    // The session's generation goes along as a condition: if another change got in first, the
    // store returns false and the answer is 409.
    auto reset =
        co_await store_.reset_admin_password(std::move(*hashed), session.generation, "browser password change");
    if (!reset) co_return std::unexpected(internal(reset.error()));
    if (!*reset) co_return std::unexpected(api("auth.credentials_changed", 409));
    // Reached only once the new hash is stored, so a refused change leaves the recorded failures
    // in place.
    throttle_.clear();
    co_return std::expected<void, ApiError>{};
}

}  // namespace admin
