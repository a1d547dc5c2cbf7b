#pragma once
// The certificate commands (`tls ...`): local certificate files, and deploy/reload through the
// running server's administration listener.

#include <filesystem>

#include <boost/asio/awaitable.hpp>

#include "base/blocking_pool.h"
#include "base/error.h"
#include "main/command_line.h"

namespace cli {

boost::asio::awaitable<base::Status> tls_command(TlsCommand command, std::filesystem::path data_dir,
                                                 net::SocketAddress admin_listen, base::BlockingPool& pool);

}  // namespace cli
