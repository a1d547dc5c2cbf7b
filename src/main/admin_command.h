#pragma once
// The offline administrator commands (`admin ...` and `token`), working on the data directory's store.

#include <filesystem>

#include <boost/asio/awaitable.hpp>

#include "base/blocking_pool.h"
#include "base/error.h"
#include "main/command_line.h"

namespace cli {

boost::asio::awaitable<base::Status> admin_command(std::filesystem::path data_dir, AdminCommand command,
                                                   base::BlockingPool& pool);

}  // namespace cli
