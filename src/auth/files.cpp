#include "auth/files.h"

#include <cerrno>
#include <string>
#include <system_error>

#include "db/secrets.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace auth::files {

namespace fs = std::filesystem;

namespace {

constexpr mode_t kGroupOtherBits = 077;

base::Error os_error(int code) { return base::Error(std::generic_category().message(code)); }
base::Error os_error(const std::error_code& code) { return base::Error(code.message()); }

template <typename F>
int retry_on_eintr(F call) {
    int rc;
    do {
        rc = call();
    } while (rc < 0 && errno == EINTR);
    return rc;
}

}  // namespace

base::Status prepare_directory(const fs::path& directory) {
    std::error_code ec;
    // A failing existence test counts as absent: creation then reports the real problem.
    if (!fs::exists(directory, ec)) {
        fs::create_directories(directory, ec);
        if (ec) return base::fail(os_error(ec).context("cannot create data directory"));
        if (retry_on_eintr([&] { return ::chmod(directory.c_str(), 0700); }) != 0)
            return base::fail(os_error(errno));
    }

    struct stat st{};
    if (::lstat(directory.c_str(), &st) != 0) return base::fail(os_error(errno));
    if (!S_ISDIR(st.st_mode)) return base::fail("data directory must not be a symlink");
    if ((st.st_mode & kGroupOtherBits) != 0)
        return base::fail("data directory must be private: chmod 700 {}", directory.native());
    return {};
}

base::Result<DirectoryLock> lock_directory(const fs::path& directory) {
    const fs::path file = directory / "process.lock";
    base::UniqueFd fd(::open(file.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!fd.valid()) return base::fail(os_error(errno));
    if (::flock(fd.get(), LOCK_EX | LOCK_NB) != 0) {
        return base::fail(os_error(errno).context("another ZelGate process already owns this data directory"));
    }
    return DirectoryLock(std::move(fd));
}

base::Status prepare_database(const fs::path& database) {
    std::error_code ec;
    const bool present = fs::exists(database, ec);
    if (ec) return base::fail(os_error(ec));
    if (!present) {
        base::UniqueFd fd(::open(database.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
        if (!fd.valid()) return base::fail(os_error(errno));
        const int synced = retry_on_eintr([&] { return ::fsync(fd.get()); });
        const int sync_errno = errno;
        fd.reset();
        if (synced != 0) return base::fail(os_error(sync_errno));
    }

    // Companions are named by appending to the path text, not by joining components.
    const std::string base_name = database.native();
    for (const std::string& name : {base_name, base_name + "-wal", base_name + "-shm"}) {
        struct stat st{};
        if (::lstat(name.c_str(), &st) != 0) {
            if (errno == ENOENT) continue;
            return base::fail(os_error(errno));
        }
        if (!S_ISREG(st.st_mode)) return base::fail("database files must be regular files");
        if ((st.st_mode & kGroupOtherBits) != 0) return base::fail("database files must be private (chmod 600)");
    }
    return {};
}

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
    std::string_view token = text;
    auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; };
    while (!token.empty() && blank(token.front())) token.remove_prefix(1);
    while (!token.empty() && blank(token.back())) token.remove_suffix(1);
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
