/*
 * Wraps the POSIX calls that create, write, rename and delete the files of the cold tier. Failures
 * come back as error codes, except in remove_file, which ignores its result. Each function works
 * on paths alone and shares no state with the others.
 */
#include "cache/cold_fs.h"

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace cache::cold_fs {

namespace {

// Must be called straight after the failed call, before another one can overwrite errno.
std::error_code last_error() { return std::error_code(errno, std::generic_category()); }

}  // namespace

std::error_code make_directories(const std::filesystem::path& dir) {
    struct stat st{};
    // lstat does not follow a link, so a link at `dir` itself is refused here, while the parent
    // check below accepts one.
    if (::lstat(dir.c_str(), &st) == 0) {
        return S_ISDIR(st.st_mode) ? std::error_code{} : std::make_error_code(std::errc::not_a_directory);
    }
    if (errno != ENOENT) return last_error();
    const std::filesystem::path parent = dir.parent_path();
    // Ends the recursion at the root, whose parent is itself, and at a relative name without a
    // parent.
    if (!parent.empty() && parent != dir) {
        // Parents may be links the administrator made (the data directory itself, say).
        std::error_code ec;
        if (!std::filesystem::is_directory(parent, ec)) {
            if (auto made = make_directories(parent)) return made;
        }
    }
    if (::mkdir(dir.c_str(), 0700) != 0) {
        // Someone else may have created the name since the first check; that is fine as long as it
        // is a directory.
        if (errno != EEXIST) return last_error();
        if (::lstat(dir.c_str(), &st) != 0) return last_error();
        if (!S_ISDIR(st.st_mode)) return std::make_error_code(std::errc::not_a_directory);
    }
    return {};
}

std::error_code write_file(const std::filesystem::path& path, std::string_view bytes) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) return last_error();
    std::size_t done = 0;
    while (done < bytes.size()) {
        // write may accept only part of the bytes, so the loop continues from `done`.
        const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
        if (n < 0) {
            if (errno == EINTR) continue;
            // Saved before close, which may change errno.
            const std::error_code ec = last_error();
            ::close(fd);
            return ec;
        }
        done += static_cast<std::size_t>(n);
    }
    // Some file systems report a failed write only at close.
    if (::close(fd) != 0) return last_error();
    return {};
}

std::error_code move_file(const std::filesystem::path& from, const std::filesystem::path& to) {
    if (::rename(from.c_str(), to.c_str()) != 0) return last_error();
    return {};
}

void remove_file(const std::filesystem::path& path) { (void)::unlink(path.c_str()); }

std::error_code remove_tree(const std::filesystem::path& dir) {
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
    if (ec == std::errc::no_such_file_or_directory) return {};
    return ec;
}

}  // namespace cache::cold_fs
