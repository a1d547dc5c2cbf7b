#pragma once
// One invocation of zel-gate: logging, command line, one command.

#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "base/blocking_pool.h"
#include "main/environment.h"

namespace cli {

// Installs logging, parses arguments (the process arguments after the program name) against env and
// dispatches. Prints what the user must see (help, version, usage errors, the error report of a
// failed command) and returns the process exit status: 0 success, 1 command error, 2 usage error.
boost::asio::awaitable<int> application(std::vector<std::string> arguments, Environment env, base::BlockingPool& pool);

}  // namespace cli
