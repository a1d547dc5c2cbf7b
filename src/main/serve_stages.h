#pragma once
// The three stages of `serve`, split for the command and its tests: start-up up to the
// application state, listener binding with the banner, and the run loop with the shutdown.

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "base/files.h"
#include "base/blocking_pool.h"
#include "base/error.h"
#include "base/join_set.h"
#include "main/command_line.h"
#include "model/config/document.h"
#include "model/settings/listeners.h"
#include "model/settings/startup_locks.h"
#include "net/address.h"
#include "runtime/app.h"
#include "server/workers.h"
#include "tls/compile.h"

namespace cli {

namespace asio = boost::asio;

// What start-up hands on to the later stages.
struct Started {
    base::files::DirectoryLock lock;
    std::shared_ptr<runtime::App> app;
    net::SocketAddress admin_address;  // the administration address in force
    bool remote_admin = false;         // that address is not loopback
    bool admin_missing = false;        // no administrator exists yet
    // `created`: this run made the store's file, so a start that fails before its banner
    // removes it again (forget_new_store).
    base::files::DatabaseFile database_file = base::files::DatabaseFile::found;
    // The administration listener's TLS configuration; absent: plain HTTP.
    std::shared_ptr<const tls::ServerConfig> admin_tls;
};

// The loopback test of the serving process: 127.0.0.0/8 or exactly ::1 (an IPv4-mapped address
// is not loopback).
bool is_loopback(const net::SocketAddress& address);

// Whether the administration address is remote, or "remote plain-HTTP administration requires
// --allow-remote-admin" when it is remote, plain HTTP and not allowed.
base::Result<bool> validate_admin_binding(const net::SocketAddress& address, bool admin_tls, bool allow_remote_admin);

// The document a fresh store starts with: the demonstration document bound to the start-up
// listeners, or the default document with the start-up listeners and welcome pages for
// direct-IP and unknown-host requests.
config::Config seed_document(const ServeOptions& options, const settings::Listeners& startup_listeners);

// Stage 1: everything up to the application state; nothing is bound yet. On failure the store
// file it created, if any, is removed again.
asio::awaitable<base::Result<Started>> start_up(const std::filesystem::path& data_dir,
                                                const net::SocketAddress& admin_listen, const ServeOptions& options,
                                                const settings::StartupLocks& locks, runtime::Components components,
                                                base::BlockingPool& pool);

// Removes the store a failed first start created, once the store is closed: the next start then
// seeds from its own options instead of failing on this run's listeners.
void forget_new_store(const std::filesystem::path& data_dir);

// Stage 2: binds every socket, then spawns every listener task into `listeners` (on `control`,
// the executor of `run`) and writes the banner to `out`.
base::Status bind_and_spawn(const Started& started, const ServeOptions& options, const std::string& data_dir_text,
                            server::Workers& workers, const asio::any_io_executor& control, base::JoinSet& listeners,
                            std::FILE* out);

// Stage 3, the run loop: the outcome once `signal` completes or a listener task ends.
asio::awaitable<base::Status> wait_for_stop(base::JoinSet& listeners, asio::awaitable<base::Status> signal);

// Stage 3, the shutdown after the run loop, in order: listeners, tracked tasks (at most
// `grace`), configuration updates in flight, the cache handoff, the store.
asio::awaitable<void> shut_down(runtime::App& app, base::JoinSet& listeners, const std::filesystem::path& data_dir,
                                std::chrono::steady_clock::duration grace);

// The one log line of the cache handoff (none when it finished having moved nothing): a warning
// when its budget ran out, else the number of hot objects moved to disk, each worded for a
// shutdown before a managed update or for a plain one.
void log_cache_handoff(bool managed_update, bool finished, std::uint64_t moved);

}  // namespace cli
