#pragma once
// The serve command: the proxy and the local administration listener.

#include <filesystem>

#include <boost/asio/awaitable.hpp>

#include "base/blocking_pool.h"
#include "base/error.h"
#include "main/command_line.h"
#include "model/settings/startup_locks.h"
#include "update_check/config.h"

namespace cli {

// Checks the options before anything touches the data directory, then runs the server until it
// shuts down. update_check holds the release-checker settings after the command-line overrides.
boost::asio::awaitable<base::Status> run(std::filesystem::path data_dir, update_check::Config update_check,
                                         net::SocketAddress admin_listen, ServeOptions options, settings::StartupLocks locks,
                                         base::BlockingPool& pool);

}  // namespace cli
