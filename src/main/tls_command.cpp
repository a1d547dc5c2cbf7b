#include "main/tls_command.h"

namespace cli {

boost::asio::awaitable<base::Status> tls_command(TlsCommand /*command*/, std::filesystem::path /*data_dir*/,
                                                 net::SocketAddress /*admin_listen*/, base::BlockingPool& /*pool*/) {
    co_return base::fail("tls commands are not available in this build yet: the certificate commands are not built");
}

}  // namespace cli
