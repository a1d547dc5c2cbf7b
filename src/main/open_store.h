#pragma once
// Opening the data directory's store for serve and the commands: a refusal names the file.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "base/blocking_pool.h"
#include "base/files.h"
#include "db/store.h"

namespace cli {

// Opens the store at `database`, prepared by base::files::prepare_database, which said how it
// found the file; `seed_document` is written only into a new store.
boost::asio::awaitable<base::Result<db::Store>> open_store(base::BlockingPool& pool,
                                                           const std::filesystem::path& database,
                                                           std::string seed_document, base::files::DatabaseFile file);

// What a command that opens the store itself does when the store path holds no regular file.
struct WhenNoStore {
    enum class Action { create, skip, refuse };

    // Creates the store.
    static WhenNoStore create() { return {Action::create, {}}; }
    // Opens nothing: the command goes on without a store.
    static WhenNoStore skip() { return {Action::skip, {}}; }
    // Fails with `message`; a missing data directory is refused with it too and left uncreated.
    static WhenNoStore refuse(std::string_view message) { return {Action::refuse, std::string(message)}; }

    Action action = Action::create;
    std::string message;
};

// The store of `data_dir` for a command: the directory and the store files guarded (no lock is
// taken, so the command runs beside a serving process), then the store opened with the default
// configuration as its seed. Empty only when `when_no_store` skips a missing one.
boost::asio::awaitable<base::Result<std::optional<db::Store>>> open_command_store(base::BlockingPool& pool,
                                                                                  const std::filesystem::path& data_dir,
                                                                                  WhenNoStore when_no_store);

}  // namespace cli
