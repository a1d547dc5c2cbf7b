/*
 * Loads a configuration file in two separate steps, a size-capped read into a string and a parse
 * of such bytes into a Config, each returning its failure as an error.
 */
#include "model/config/read_file.h"

#include <cerrno>
#include <system_error>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "base/files.h"
#include "base/unique_fd.h"

namespace config {
namespace {

constexpr std::string_view kTooLarge = "config file exceeds 256 KiB";

using base::files::os_error;

}  // namespace

base::Result<std::string> read_config_file_bytes(const std::filesystem::path& path) {
    struct stat metadata{};
    if (::stat(path.c_str(), &metadata) != 0) return base::fail(os_error(errno));
    if (metadata.st_size > static_cast<off_t>(kMaxConfigFileBytes)) return base::fail(std::string(kTooLarge));

    int fd = -1;
    do {
        fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) return base::fail(os_error(errno));
    const base::UniqueFd file(fd);

    // One spare byte makes the buffer 262,145 long, so an oversized file fills it and is refused
    // below, while a file of exactly 262,144 bytes passes.
    std::string bytes(kMaxConfigFileBytes + 1, '\0');
    std::size_t filled = 0;
    // A read may return less than asked, so the loop runs until end of file or a full buffer; a
    // call interrupted by a signal is simply repeated.
    while (filled < bytes.size()) {
        const ssize_t n = ::read(file.get(), bytes.data() + filled, bytes.size() - filled);
        if (n < 0) {
            if (errno == EINTR) continue;
            return base::fail(os_error(errno));
        }
        if (n == 0) break;
        filled += static_cast<std::size_t>(n);
    }
    if (filled > kMaxConfigFileBytes) return base::fail(std::string(kTooLarge));
    bytes.resize(filled);
    return bytes;
}

base::Result<Config> parse_config_file(std::string_view bytes) {
    auto document = Config::deserialize_bytes(bytes);
    if (!document) return base::fail(base::Error(document.error()));
    return std::move(*document);
}

}  // namespace config
