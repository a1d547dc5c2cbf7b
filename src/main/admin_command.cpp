#include "main/admin_command.h"

namespace cli {

boost::asio::awaitable<base::Status> admin_command(std::filesystem::path /*data_dir*/, AdminCommand /*command*/,
                                                   base::BlockingPool& /*pool*/) {
    co_return base::fail(
        "admin commands are not available in this build yet: the offline administrator commands are not built");
}

}  // namespace cli
