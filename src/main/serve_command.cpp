#include "main/serve_command.h"

#include "main/serve_option_checks.h"

namespace cli {

boost::asio::awaitable<base::Status> run(std::filesystem::path /*data_dir*/, update_check::Config /*update_check*/,
                                         net::SocketAddress admin_listen, ServeOptions options, settings::StartupLocks /*locks*/,
                                         base::BlockingPool& /*pool*/) {
    if (auto checked = check_serve_options(admin_listen, options); !checked) co_return checked;
    co_return base::fail("serve is not available in this build yet: the server start-up is not built");
}

}  // namespace cli
