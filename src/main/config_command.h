#pragma once
// The configuration commands (`config ...`): get, apply and reload through the running server's
// administration listener, and offline validation of a file.

#include <filesystem>

#include <boost/asio/awaitable.hpp>

#include "base/blocking_pool.h"
#include "base/error.h"
#include "main/command_line.h"

namespace cli {

boost::asio::awaitable<base::Status> config_command(ConfigCommand command, std::filesystem::path data_dir,
                                                    net::SocketAddress admin_listen, base::BlockingPool& pool);

}  // namespace cli
