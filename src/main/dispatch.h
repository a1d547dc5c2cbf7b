#pragma once
// Hands a parsed command line to exactly one command.

#include <boost/asio/awaitable.hpp>

#include "base/blocking_pool.h"
#include "base/error.h"
#include "main/parse_command_line.h"

namespace cli {

// Applies the usage rules ("--livelogs cannot be combined with a subcommand", "a subcommand is
// required (or use --livelogs)"), then awaits the chosen command and returns its result. For serve
// the release-checker settings are loaded and validated before the command starts.
boost::asio::awaitable<base::Status> dispatch(Parsed parsed, base::BlockingPool& pool);

}  // namespace cli
