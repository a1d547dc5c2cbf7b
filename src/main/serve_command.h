#pragma once
// The serve command: the proxy and the local administration listener.

#include <filesystem>
#include <functional>
#include <memory>

#include <boost/asio/awaitable.hpp>

#include "base/blocking_pool.h"
#include "base/error.h"
#include "main/command_line.h"
#include "model/settings/startup_locks.h"
#include "runtime/app.h"
#include "runtime/components.h"
#include "update_check/config.h"

namespace cli {

// Receives the application state once every listener serves and the banner is out (tests and
// the reload benchmark drive updates through it). Called on the executor of `run`.
using ServeObserver = std::function<void(const std::shared_ptr<runtime::App>&)>;

// Checks the options before anything touches the data directory, then runs the server until a
// signal (SIGINT, SIGTERM) or the end of a listener stops it, and shuts down in order. Success
// after a signal. update_check holds the release-checker settings after the command-line
// overrides. Runs on an executor that runs one handler at a time (the process's main context).
boost::asio::awaitable<base::Status> run(std::filesystem::path data_dir, update_check::Config update_check,
                                         net::SocketAddress admin_listen, ServeOptions options,
                                         settings::StartupLocks locks, base::BlockingPool& pool,
                                         ServeObserver observer = {},
                                         runtime::Components components = runtime::Components::stand_ins());

}  // namespace cli
