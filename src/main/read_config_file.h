#pragma once
// Reading a configuration document from a file named on the command line (`config apply`,
// `config validate`).

#include <filesystem>

#include <boost/asio/awaitable.hpp>

#include "base/blocking_pool.h"
#include "base/error.h"
#include "model/config/document.h"

namespace cli {

// The file (at most 256 KiB) is read on the blocking pool and parsed here. Errors: the
// operating system's, "config file exceeds 256 KiB", or the reader's with line and column.
boost::asio::awaitable<base::Result<config::Config>> read_config_file(std::filesystem::path file,
                                                                      base::BlockingPool& pool);

}  // namespace cli
