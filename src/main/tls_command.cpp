#include "main/tls_command.h"

#include <iostream>
#include <string>
#include <variant>

#include "auth/files.h"
#include "tls/generate.h"

namespace cli {
namespace {

// The certificate directory's work on the blocking pool. Pointers only: the callable must be
// trivially copyable (see read_config_file).
boost::asio::awaitable<base::Status> generate(const TlsGenerate& command, const std::filesystem::path& data_dir,
                                              base::BlockingPool& pool) {
    if (base::Status prepared = auth::files::prepare_directory(data_dir); !prepared) co_return prepared;
    const std::filesystem::path certs = data_dir / "certs";
    const std::filesystem::path* directory = &certs;
    const TlsGenerate* request = &command;
    base::Status made =
        co_await pool.run([directory, request] { return tls::generate(*directory, request->name, request->hosts); });
    if (!made) co_return made;
    std::cout << "Created " << command.name << ".pem and " << command.name << ".key in " << certs.string() << ".\n"
              << "Self-signed development certificate. Add its binding in the panel TLS page.\n"
              << std::flush;
    co_return base::Status{};
}

boost::asio::awaitable<base::Status> import(const TlsImport& command, const std::filesystem::path& data_dir,
                                            base::BlockingPool& pool) {
    if (base::Status prepared = auth::files::prepare_directory(data_dir); !prepared) co_return prepared;
    const std::filesystem::path certs = data_dir / "certs";
    const std::filesystem::path* directory = &certs;
    const TlsImport* request = &command;
    base::Status made = co_await pool.run(
        [directory, request] { return tls::import(*directory, request->name, request->cert, request->key); });
    if (!made) co_return made;
    std::cout << "Imported " << command.name << ".pem and " << command.name
              << ".key. Add the binding in the panel TLS page.\n"
              << std::flush;
    co_return base::Status{};
}

}  // namespace

boost::asio::awaitable<base::Status> tls_command(TlsCommand command, std::filesystem::path data_dir,
                                                 net::SocketAddress /*admin_listen*/, base::BlockingPool& pool) {
    if (const auto* request = std::get_if<TlsGenerate>(&command)) co_return co_await generate(*request, data_dir, pool);
    if (const auto* request = std::get_if<TlsImport>(&command)) co_return co_await import(*request, data_dir, pool);
    co_return base::fail(
        "tls deploy and reload are not available in this build yet: the local administration client is not built");
}

}  // namespace cli
