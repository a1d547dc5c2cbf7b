#pragma once
// Opening the data directory's store for serve and the commands: a refusal names the file.

#include <filesystem>
#include <string>
#include <utility>

#include <boost/asio/awaitable.hpp>

#include "base/blocking_pool.h"
#include "base/files.h"
#include "db/store.h"

namespace cli {

inline boost::asio::awaitable<base::Result<db::Store>> open_store(base::BlockingPool& pool,
                                                                  const std::filesystem::path& database,
                                                                  std::string seed_document,
                                                                  base::files::DatabaseFile file) {
    auto opened = co_await db::Store::open(pool, database, std::move(seed_document), file);
    if (!opened)
        co_return std::unexpected(std::move(opened.error()).context("cannot open the store {}", database.native()));
    co_return std::move(opened);
}

}  // namespace cli
