#pragma once
// Guards for on-disk private state: the data directory (and the certificate directory) must be
// a real, private directory owned by one serving process, and the SQLite files must be private
// regular files. All calls block; run them before asynchronous work depends on the directory.

#include <cerrno>
#include <filesystem>
#include <system_error>
#include <utility>

#include "base/error.h"
#include "base/unique_fd.h"

namespace base::files {

// The text of an operating-system error code, as an error value.
inline Error os_error(int code) { return Error(std::generic_category().message(code)); }
inline Error os_error(const std::error_code& code) { return Error(code.message()); }

// Runs a system call again while it is interrupted by a signal.
template <typename F>
int retry_on_eintr(F call) {
    int rc;
    do {
        rc = call();
    } while (rc < 0 && errno == EINTR);
    return rc;
}

// The open `process.lock` of a directory. The exclusive lock lives as long as this handle.
class DirectoryLock {
public:
    DirectoryLock() = default;
    explicit DirectoryLock(base::UniqueFd file) : file_(std::move(file)) {}

    bool held() const { return file_.valid(); }
    // Closes the file now, which ends the lock (also done by the destructor).
    void release() { file_.reset(); }

private:
    base::UniqueFd file_;
};

// Creates the directory (mode 0700, parents with default modes) when missing, then requires a
// real directory without group or other permission bits. An existing directory is never
// re-permissioned.
base::Status prepare_directory(const std::filesystem::path& directory);

// Takes an exclusive, non-blocking flock on `process.lock` in the directory.
base::Result<DirectoryLock> lock_directory(const std::filesystem::path& directory);

// Whether prepare_database found the database file or created it just now.
enum class DatabaseFile { found, created };

// Creates the database file empty (mode 0600) when missing, then requires the database and its
// "-wal" and "-shm" companions, where present, to be private regular files. A refusal states the
// rule, with the file and what it is as its cause.
base::Result<DatabaseFile> prepare_database(const std::filesystem::path& database);

// Removes the database file and its "-wal" and "-shm" companions; missing ones are no error.
// Only for a database this process created and has closed again.
base::Status remove_database(const std::filesystem::path& database);

}  // namespace base::files
