// zg-seed-data-dir: prepares a fresh data directory whose store holds a given configuration
// document at revision 0, as serve would create it, so a test can start serve on it. Not
// installed.
//
//   zg-seed-data-dir DATA_DIR DOCUMENT_FILE
//
// The document is read like a configuration file (not validated: serve compiles it at start).

#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include "base/files.h"
#include "base/blocking_pool.h"
#include "db/store.h"
#include "model/config/document.h"

namespace {

namespace asio = boost::asio;

int fail(const std::string& message) {
    std::fprintf(stderr, "Error: %s\n", message.c_str());
    return 1;
}

asio::awaitable<base::Status> seed(std::filesystem::path data_dir, std::string document, base::BlockingPool& pool) {
    if (auto prepared = base::files::prepare_directory(data_dir); !prepared) co_return prepared;
    const auto database = data_dir / "config.sqlite3";
    auto prepared = base::files::prepare_database(database);
    if (!prepared) co_return std::unexpected(std::move(prepared.error()));
    auto store = co_await db::Store::open(pool, database, std::move(document), *prepared);
    if (!store) co_return std::unexpected(std::move(store.error()));
    co_await store->close();
    co_return base::Status{};
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 3) return fail("usage: zg-seed-data-dir DATA_DIR DOCUMENT_FILE");
    std::ifstream file(argv[2], std::ios::binary);
    if (!file) return fail(std::string("cannot read ") + argv[2]);
    const std::string text((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
    auto document = config::Config::deserialize_bytes(text);
    if (!document) return fail(document.error().text());

    asio::io_context io;
    base::BlockingPool pool(1);
    auto result = asio::co_spawn(io, seed(argv[1], document->serialize(), pool), asio::use_future);
    io.run();
    auto status = result.get();
    if (!status) return fail(status.error().joined());
    return 0;
}
