#include "main/read_config_file.h"

#include <string>

#include "model/config/read_file.h"

namespace cli {

boost::asio::awaitable<base::Result<config::Config>> read_config_file(std::filesystem::path file,
                                                                      base::BlockingPool& pool) {
    // Only trivially copyable captures: g++ 12 relocates a coroutine's by-value callable without
    // running its move constructor, which breaks a captured std::string (path).
    const std::filesystem::path* path = &file;
    ZG_CO_TRY(const std::string bytes, co_await pool.run([path] { return config::read_config_file_bytes(*path); }));
    co_return config::parse_config_file(bytes);
}

}  // namespace cli
