#pragma once
// The --livelogs console: a filtered live view of the request log on the terminal.

#include <filesystem>

#include <boost/asio/awaitable.hpp>

#include "base/blocking_pool.h"
#include "base/error.h"
#include "net/address.h"

namespace cli {

boost::asio::awaitable<base::Status> live_logs_command(std::filesystem::path data_dir, net::SocketAddress admin_listen,
                                                       base::BlockingPool& pool);

}  // namespace cli
