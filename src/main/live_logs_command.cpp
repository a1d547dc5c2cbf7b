#include "main/live_logs_command.h"

namespace cli {

boost::asio::awaitable<base::Status> live_logs_command(std::filesystem::path /*data_dir*/,
                                                       net::SocketAddress /*admin_listen*/, base::BlockingPool& /*pool*/) {
    co_return base::fail("--livelogs is not available in this build yet: the live-log console is not built");
}

}  // namespace cli
