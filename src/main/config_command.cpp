#include "main/config_command.h"

namespace cli {

boost::asio::awaitable<base::Status> config_command(ConfigCommand /*command*/, std::filesystem::path /*data_dir*/,
                                                    net::SocketAddress /*admin_listen*/, base::BlockingPool& /*pool*/) {
    co_return base::fail(
        "config commands are not available in this build yet: the configuration commands are not built");
}

}  // namespace cli
