/*
 * Runs one offline administrator command against the store and returns its status. `admin_command`
 * first decides what a missing database means for the command, then opens the store; setup-token
 * takes its own path because it can go on without one, and the rest go through `body`. A failed
 * ZG_CO_TRY ends the current coroutine with that error, so later steps are skipped. Closing the
 * store sits outside `body` and therefore also follows a command that returned an error.
 */
#include "main/admin_command.h"

#include <unistd.h>

#include <cerrno>
#include <iostream>
#include <optional>
#include <string>
#include <system_error>

#include "auth/files.h"
#include "auth/password.h"
#include "base/utf8.h"
#include "db/store.h"
#include "main/open_store.h"
#include "main/password_input.h"

namespace cli {
namespace asio = boost::asio;

namespace {

void print(std::string_view text) { std::cout << text << std::flush; }

// Closes the store itself, as `admin_command` returns straight from this call. The close comes
// before the record is examined, so it happens for a read error and a finished setup too. No store
// at all is treated as no administrator yet.
asio::awaitable<base::Status> setup_token(const std::filesystem::path& data_dir,
                                          const std::optional<db::Store>& store) {
    if (store) {
        auto admin = co_await store->admin_record();
        co_await store->close();
        if (!admin) co_return base::fail(std::move(admin.error()));
        if (*admin) co_return base::fail("setup is complete; setup tokens no longer authorize anything");
    }
    ZG_CO_TRY(const std::string token, auth::files::load_or_create_setup_token(data_dir));
    print(token + "\n");
    co_return base::Status{};
}

base::Result<std::string> prompted_username() {
    if (::isatty(STDIN_FILENO) != 1) return base::fail("--username is required for non-interactive setup");
    print("Administrator username: ");
    // Byte by byte, so nothing past the line is taken from standard input.
    std::string line;
    // Reading stops at a newline, at end of input, on an error or after 4096 bytes. Whatever was
    // read is returned trimmed, possibly empty; `init` passes it to `auth::username` for checking.
    while (line.size() < 4096) {
        char byte = 0;
        const ssize_t n = ::read(STDIN_FILENO, &byte, 1);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0 || byte == '\n') break;
        line += byte;
    }
    return std::string(base::trim_unicode_whitespace(line));
}

// The name and the absence of an administrator are checked before the password is asked for, so
// the user does not type one in vain.
asio::awaitable<base::Status> init(const AdminInit& command, const std::filesystem::path& data_dir,
                                   const db::Store& store, base::BlockingPool& pool) {
    std::string given;
    if (command.username) {
        given = *command.username;
    } else {
        ZG_CO_TRY(given, prompted_username());
    }
    ZG_CO_TRY(const std::string username, auth::username(given));
    ZG_CO_TRY(const std::optional<db::AdminRecord> existing, co_await store.admin_record());
    if (existing) co_return base::fail("administrator already exists; use admin reset-password");
    ZG_CO_TRY(base::SecretBuffer password, read_password(command.password_stdin));
    ZG_CO_TRY(std::string hash, co_await auth::hash_password_offline(pool, std::move(password)));
    // The earlier lookup can be outdated by now, since prompting and hashing take time. The
    // store's answer decides: false means someone else finished setup first.
    ZG_CO_TRY(const bool created, co_await store.initialize_admin(username, std::move(hash), "local CLI"));
    if (!created) co_return base::fail("another setup already created the administrator");
    // The token files go only after the administrator exists, so a failed init leaves them usable.
    // Removal errors are ignored because the account is already created and either file may be
    // absent.
    std::error_code ignored;
    std::filesystem::remove(data_dir / "setup-token", ignored);
    std::filesystem::remove(data_dir / "admin-token", ignored);
    print("Administrator '" + username + "' created. No default credentials exist.\n");
    co_return base::Status{};
}

asio::awaitable<base::Status> reset_password(const AdminResetPassword& command, const db::Store& store,
                                             base::BlockingPool& pool) {
    ZG_CO_TRY(const std::optional<db::AdminRecord> admin, co_await store.admin_record());
    if (!admin) co_return base::fail("administrator is not initialized; use admin init");
    ZG_CO_TRY(base::SecretBuffer password, read_password(command.password_stdin));
    ZG_CO_TRY(std::string hash, co_await auth::hash_password_offline(pool, std::move(password)));
    // The generation read before the prompt accompanies the write, so a credential change made
    // while the user was typing is noticed and reported instead of being overwritten.
    ZG_CO_TRY(const bool reset,
              co_await store.reset_admin_password(std::move(hash), admin->generation, "local CLI recovery"));
    if (!reset) co_return base::fail("credentials changed concurrently; repeat the reset");
    print("Password reset for '" + admin->username + "'. All sessions have been revoked.\n");
    co_return base::Status{};
}

// A missing administrator is an answer here, not an error, so the command still succeeds.
asio::awaitable<base::Status> status(const db::Store& store) {
    ZG_CO_TRY(const std::optional<db::AdminRecord> admin, co_await store.admin_record());
    if (!admin) {
        print("Setup: required\nUse zel-gate admin init --username YOUR_NAME\n");
    } else {
        print("Administrator: " + admin->username + "\nSetup: complete\nSchema: " + std::to_string(db::kSchemaVersion) +
              "\n");
    }
    co_return base::Status{};
}

asio::awaitable<base::Status> logout_all(const db::Store& store) {
    ZG_CO_TRY(const std::optional<db::AdminRecord> admin, co_await store.admin_record());
    if (!admin) co_return base::fail("administrator is not initialized");
    if (base::Status checked = co_await store.revoke_all_sessions(admin->username); !checked) {
        co_return std::unexpected(std::move(checked.error()));
    }
    print("All administrator sessions revoked.\n");
    co_return base::Status{};
}

// The last line takes whatever was not matched above. `AdminSetupToken` must therefore be handled
// before this call, and a new alternative of `AdminCommand` needs its own branch, or it would
// revoke all sessions.
asio::awaitable<base::Status> body(const AdminCommand& command, const std::filesystem::path& data_dir,
                                   const db::Store& store, base::BlockingPool& pool) {
    if (const auto* request = std::get_if<AdminInit>(&command)) {
        co_return co_await init(*request, data_dir, store, pool);
    }
    if (const auto* request = std::get_if<AdminResetPassword>(&command)) {
        co_return co_await reset_password(*request, store, pool);
    }
    if (std::holds_alternative<AdminStatus>(command)) co_return co_await status(store);
    co_return co_await logout_all(store);
}

// Init creates the store, setup-token goes on without one, the others need one.
WhenNoStore when_no_store(const AdminCommand& command) {
    if (std::holds_alternative<AdminInit>(command)) return WhenNoStore::create();
    if (std::holds_alternative<AdminSetupToken>(command)) return WhenNoStore::skip();
    return WhenNoStore::refuse("database does not exist; start zel-gate serve or run zel-gate admin init first");
}

}  // namespace

// Path and command are taken by value, so they live in the coroutine frame across suspensions; the
// pool is a reference and must outlive the call.
boost::asio::awaitable<base::Status> admin_command(std::filesystem::path data_dir, AdminCommand command,
                                                   base::BlockingPool& pool) {
    ZG_CO_TRY(const std::optional<db::Store> store,
              co_await open_command_store(pool, data_dir, when_no_store(command)));
    if (std::holds_alternative<AdminSetupToken>(command)) co_return co_await setup_token(data_dir, store);
    // Dereferencing the store relies on setup-token being the one command allowed to go on without
    // it.
    base::Status outcome = co_await body(command, data_dir, *store, pool);
    co_await store->close();
    co_return outcome;
}

}  // namespace cli
