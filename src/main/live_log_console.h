#pragma once
// The live-log console: follows the running server's live request log on the terminal, with a
// backlog on every (re)connection, local filters typed on standard input, its own session of
// kind "cli" renewed when the server refuses it, and reconnection after every failure.

#include <boost/asio/awaitable.hpp>

#include "base/error.h"
#include "db/store.h"
#include "main/local_admin_client.h"

namespace cli {

// Runs until `quit` or Ctrl-C (success) or a fatal error.
boost::asio::awaitable<base::Status> run_live_log_console(const db::Store& store, const LocalAdminClient& client);

}  // namespace cli
