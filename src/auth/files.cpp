#include "auth/files.h"
#include "base/files.h"

#include <cerrno>
#include <string>
#include <system_error>

#include "base/ascii.h"
#include "base/unique_fd.h"
#include "db/secrets.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace auth::files {

namespace fs = std::filesystem;
using base::files::os_error;
using base::files::retry_on_eintr;

namespace {

constexpr mode_t kGroupOtherBits = 077;

}  // namespace

base::Result<std::string> load_setup_token(const fs::path& directory) {
    const fs::path path = directory / "setup-token";
    struct stat st{};
    if (::lstat(path.c_str(), &st) != 0) return base::fail(os_error(errno).context("setup token does not exist"));
    if (!S_ISREG(st.st_mode)) return base::fail("token must be a regular file");
    if (st.st_size > 128) return base::fail("invalid setup token file");
    if ((st.st_mode & kGroupOtherBits) != 0) return base::fail("token permissions must be 600");

    base::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
    if (!fd.valid()) return base::fail(os_error(errno));
    std::string text;
    char buffer[256];
    for (;;) {
        const ssize_t n = ::read(fd.get(), buffer, sizeof buffer);
        if (n < 0) {
            if (errno == EINTR) continue;
            return base::fail(os_error(errno));
        }
        if (n == 0) break;
        text.append(buffer, static_cast<std::size_t>(n));
        if (text.size() > 128) return base::fail("invalid setup token file");
    }
    const std::string_view token = base::trim_ascii(text);
    bool hex = token.size() == 64;
    for (char c : token) {
        hex = hex && ((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'));
    }
    if (!hex) return base::fail("invalid setup token");
    return std::string(token);
}

base::Result<std::string> load_or_create_setup_token(const fs::path& directory) {
    const fs::path path = directory / "setup-token";
    std::error_code ec;
    const bool present = fs::exists(path, ec);
    if (ec) return base::fail(os_error(ec));
    if (present) return load_setup_token(directory);

    auto token = db::random_secret();
    if (!token) return std::unexpected(std::move(token.error()));
    base::UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!fd.valid()) {
        if (errno == EEXIST) return load_setup_token(directory);
        return base::fail(os_error(errno));
    }
    const std::string line = *token + "\n";
    std::size_t written = 0;
    while (written < line.size()) {
        const ssize_t n = ::write(fd.get(), line.data() + written, line.size() - written);
        if (n < 0) {
            if (errno == EINTR) continue;
            return base::fail(os_error(errno));
        }
        written += static_cast<std::size_t>(n);
    }
    if (retry_on_eintr([&] { return ::fsync(fd.get()); }) != 0) return base::fail(os_error(errno));
    fd.reset();
    return std::move(*token);
}

}  // namespace auth::files
