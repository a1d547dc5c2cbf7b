/*
 * Checks and prepares on-disk state before it is used. Final checks look at paths with `lstat`, so
 * a symbolic link is judged as itself and not as what it points to. Directory and database
 * preparation create what is missing with owner-only access, then run the same checks on new and
 * existing entries alike. The directory must exist before `lock_directory` can open its lock file
 * in it.
 */
#include "base/files.h"

#include <cerrno>
#include <string>
#include <string_view>
#include <system_error>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace base::files {

namespace fs = std::filesystem;

namespace {

// Any of these bits set means access beyond the owner: 0640 & 077 leaves 040 and is refused, 0600
// leaves 0.
constexpr mode_t kGroupOtherBits = 077;

// What a store file is instead of a regular file (`st`: its own status, not its target's).
std::string_view not_regular(const std::string& name, const struct stat& st) {
    if (S_ISLNK(st.st_mode)) {
        struct stat target{};
        // `stat` follows the link, so its failure is what tells a dangling link from a working
        // one.
        return ::stat(name.c_str(), &target) == 0 ? "is a symbolic link" : "is a symbolic link to a missing file";
    }
    if (S_ISDIR(st.st_mode)) return "is a directory";
    if (S_ISFIFO(st.st_mode)) return "is a FIFO";
    if (S_ISSOCK(st.st_mode)) return "is a socket";
    if (S_ISCHR(st.st_mode) || S_ISBLK(st.st_mode)) return "is a device";
    return "is not a regular file";
}

}  // namespace

base::Status prepare_directory(const fs::path& directory) {
    std::error_code ec;
    // A failing existence test counts as absent: creation then reports the real problem.
    if (!fs::exists(directory, ec)) {
        fs::create_directories(directory, ec);
        if (ec) return base::fail(os_error(ec).context("cannot create data directory"));
        // Creation uses default permissions narrowed by the umask, so the mode is set explicitly;
        // otherwise the privacy check below could refuse the new directory.
        if (retry_on_eintr([&] { return ::chmod(directory.c_str(), 0700); }) != 0) return base::fail(os_error(errno));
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
    // Without LOCK_NB this would block until the other holder lets go. On success the descriptor
    // moves into the result, since closing it would drop the lock.
    if (::flock(fd.get(), LOCK_EX | LOCK_NB) != 0) {
        return base::fail(os_error(errno).context("another ZelGate process already owns this data directory"));
    }
    return DirectoryLock(std::move(fd));
}

base::Result<DatabaseFile> prepare_database(const fs::path& database) {
    std::error_code ec;
    const bool present = fs::exists(database, ec);
    if (ec) return base::fail(os_error(ec));
    // A symbolic link leading nowhere is no missing file: the checks below refuse it.
    if (!present && !fs::is_symlink(database, ec)) {
        // O_EXCL makes this fail if the file appeared since the existence test, so a file made by
        // someone else is not taken for a new one.
        base::UniqueFd fd(::open(database.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
        if (!fd.valid()) return base::fail(os_error(errno));
        const int synced = retry_on_eintr([&] { return ::fsync(fd.get()); });
        // Saved before `reset()`, because closing the file can overwrite errno.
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
        if (!S_ISREG(st.st_mode)) {
            return base::fail(base::Error::format("store file {} {}", name, not_regular(name, st))
                                  .context("database files must be regular files"));
        }
        if ((st.st_mode & kGroupOtherBits) != 0) {
            return base::fail(base::Error::format("store file {} has mode {:04o}", name, st.st_mode & 07777)
                                  .context("database files must be private (chmod 600)"));
        }
    }
    return present ? DatabaseFile::found : DatabaseFile::created;
}

base::Status remove_database(const fs::path& database) {
    const std::string base_name = database.native();
    // The main file goes last: if a companion cannot be removed, the database is still there.
    for (const std::string& name : {base_name + "-wal", base_name + "-shm", base_name}) {
        if (::unlink(name.c_str()) != 0 && errno != ENOENT)
            return base::fail(os_error(errno).context("cannot remove {}", name));
    }
    return {};
}

}  // namespace base::files
