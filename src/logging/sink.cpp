// The sink task: one entry at a time, rendered once, to the file, Logstash and Loki sinks.

#include <fcntl.h>
#include <linux/magic.h>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <system_error>
#include <utility>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "base/logging.h"
#include "base/timeout.h"
#include "base/unique_fd.h"
#include "logging/logs.h"
#include "logging/loki.h"

namespace logging {

namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

// The logger is looked up on the first call and kept, so later calls return the same handle
// without another lookup.
const auto& sink_log() {
    static const auto log = base::logging::get("zel_gate::logging");
    return log;
}

// Paths are equal when their components are: repeated and trailing separators do not matter.
bool same_path(std::string_view a, std::string_view b) {
    // Cuts the next component off the front of `s`, skipping the separators before it; an empty
    // result means the path is used up. For "/var//log/" the calls give "var", "log" and then "".
    // Without a further '/', `end` is npos and `substr` takes the whole rest.
    auto next = [](std::string_view& s) {
        while (!s.empty() && s.front() == '/') s.remove_prefix(1);
        const auto end = s.find('/');
        std::string_view part = s.substr(0, end);
        s.remove_prefix(part.size());
        return part;
    };
    // The component walk drops leading separators, so without this test "/logs" and "logs" would
    // compare equal.
    if (a.starts_with('/') != b.starts_with('/')) return false;
    for (;;) {
        const std::string_view x = next(a), y = next(b);
        if (x != y) return false;
        // Both parts are equal here, so an empty one means both paths ended together. The
        // comparison is purely textual: "." and ".." count as ordinary components, and no link is
        // resolved.
        if (x.empty()) return true;
    }
}

// Takes the errno value as an argument, since a call made between the failure and the message
// could change errno itself.
std::string os_error(int error) { return std::error_code(error, std::generic_category()).message(); }

// Opens a log file for appending: created 0640 (before the umask) when missing, never through a
// symbolic link, and kept only when it is a regular file of an ordinary file system (a FIFO or
// device could stall or redirect the sink; /proc and /sys files such as /proc/self/mem look
// regular but write into the process or the kernel).
base::UniqueFd open_log_file(const std::string& path, int& error) {
    // O_APPEND puts each write at the current end of the file. O_NOFOLLOW fails the open when the
    // last path component is a symbolic link. O_NONBLOCK makes opening a FIFO that has no reader
    // fail at once, where a plain open would hang the sink task before the type check is reached.
    base::UniqueFd fd(::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK, 0640));
    if (!fd.valid()) {
        error = errno;
        return {};
    }
    // The checks ask the open descriptor, not the path, so they describe the very file that will
    // be written even if the path is replaced meanwhile. `error` is set on each failing return and
    // left alone on success; a refused kind of file is reported as EINVAL.
    struct stat st{};
    if (::fstat(fd.get(), &st) != 0) {
        error = errno;
        return {};
    }
    if (!S_ISREG(st.st_mode)) {
        error = EINVAL;
        return {};
    }
    struct statfs where{};
    if (::fstatfs(fd.get(), &where) != 0) {
        error = errno;
        return {};
    }
    if (where.f_type == PROC_SUPER_MAGIC || where.f_type == SYSFS_MAGIC) {
        error = EINVAL;
        return {};
    }
    return fd;
}

// Writes the whole line; false on an error or a write that takes nothing.
bool write_line(int fd, std::string_view line) {
    // A write may take part of the line: if 120 of 300 bytes go out, the next round offers the
    // remaining 180. An interrupted call is repeated, while a result of 0 counts as failure,
    // because retrying it could loop forever.
    while (!line.empty()) {
        const ssize_t n = ::write(fd, line.data(), line.size());
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        line.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
}

// Creates the directory and its missing parents, 0750 before the umask.
bool make_directories(const std::string& directory) {
    // `prefix` grows by one component per round and each stage is created in turn:
    // "/var/log//gate" makes "/var", "/var/log" and "/var/log/gate". A relative path starts with
    // an empty prefix and stays relative to the working directory.
    std::string prefix;
    std::string_view rest = directory;
    if (rest.starts_with('/')) prefix = "/";
    while (!rest.empty()) {
        while (rest.starts_with('/')) rest.remove_prefix(1);
        if (rest.empty()) break;
        const auto end = rest.find('/');
        const std::string_view part = rest.substr(0, end);
        rest.remove_prefix(part.size());
        if (!prefix.empty() && prefix.back() != '/') prefix += '/';
        prefix += part;
        // EEXIST is the normal case for parents that are already there. It is also reported when
        // the name belongs to something other than a directory, which the final stat sorts out.
        if (::mkdir(prefix.c_str(), 0750) != 0 && errno != EEXIST) return false;
    }
    // Decides the result for the whole path: it must now exist and be a directory, or a link to
    // one. An empty path skips the loop and fails here.
    struct stat st{};
    return ::stat(directory.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// Splits "host:port" at its last colon; brackets around an IPv6 literal are removed.
bool split_address(std::string_view address, std::string& host, std::string& port) {
    // The last colon is used because an IPv6 literal contains colons of its own: "[::1]:5044"
    // gives host "::1" and port "5044". An empty host or port, as in ":5044", is refused. The
    // outputs may have been changed even when the result is false.
    const auto colon = address.rfind(':');
    if (colon == std::string_view::npos) return false;
    std::string_view h = address.substr(0, colon);
    if (h.size() >= 2 && h.front() == '[' && h.back() == ']') h = h.substr(1, h.size() - 2);
    host = h;
    port = address.substr(colon + 1);
    return !host.empty() && !port.empty();
}

// Delivers entries one after another and keeps its files and connection open between them. It has
// no lock of its own: `sink_loop` creates and uses it in one place, and `run` drives the event
// loop from inside `handle`, so a call returns when its deliveries are done or given up.
class Sink {
public:
    // A client passed in the options takes precedence; otherwise one is created here, and `loki_`
    // stays null if that fails.
    Sink(SinkOptions options, asio::io_context& loop) : limits_(options.limits), loop_(loop) {
        if (options.loki) {
            loki_ = std::move(options.loki);
        } else if (auto client = loki_client()) {
            loki_ = std::move(*client);
        }
        line_.reserve(512);
    }

    // The settings snapshot is held for the whole entry, so the references passed to the sinks
    // stay valid if the hub gets new settings meanwhile. Each entry is counted once however many
    // sinks are enabled: one failing sink makes it an error, and with no sink enabled it is not
    // counted.
    void handle(const LogEntry& entry, Logs& hub) {
        const std::shared_ptr<const Settings> settings = hub.settings();
        line_.clear();
        append_entry(line_, entry, settings->format);
        line_ += '\n';
        attempted_ = false;
        failed_ = false;

        if (settings->file.enabled) {
            attempted_ = true;
            if (settings->file.per_vhost) {
                per_vhost(entry, settings->file);
            } else {
                combined(settings->file);
            }
        } else {
            // A disabled sink gives up its open files, so enabling it later starts with a fresh
            // open.
            file_.reset();
            file_path_.clear();
            close_vhost_files();
        }

        if (settings->logstash.enabled) {
            attempted_ = true;
            logstash(settings->logstash);
        } else {
            logstash_.reset();
        }

        if (settings->loki.enabled) {
            attempted_ = true;
            // Passes the line without the newline added above, which belongs to the file and
            // Logstash framing.
            std::string body = loki_body(entry, std::string_view(line_).substr(0, line_.size() - 1), settings->loki);
            auto pushed = run(limits_.loki_push, loki_push(loki_, std::move(body), settings->loki));
            if (!pushed || !*pushed) failed_ = true;
        }

        if (attempted_) {
            if (failed_) {
                hub.count_error();
            } else {
                hub.count_sent();
            }
        }
    }

private:
    // Runs an operation on the task's event loop within `limit`; none when the limit passed or
    // the loop was stopped.
    template <typename T>
    std::optional<T> run(std::chrono::steady_clock::duration limit, asio::awaitable<T> op) {
        // The outer optional says whether the operation has completed, the inner one whether it
        // produced a value. The completion handler shares ownership, because it may still be
        // pending in the loop when this function has returned.
        auto result = std::make_shared<std::optional<std::optional<T>>>();
        asio::co_spawn(loop_, base::with_timeout(limit, std::move(op)),
                       [result](std::exception_ptr error, std::optional<T> value) {
                           result->emplace(error ? std::nullopt : std::move(value));
                       });
        // An io_context that ran out of work stays stopped, and `run_one` would then return at
        // once, so it is restarted for every operation. The wait ends with a result or with the
        // loop stopped.
        loop_.restart();
        while (!result->has_value() && !loop_.stopped()) loop_.run_one();
        if (!result->has_value()) return std::nullopt;
        return std::move(**result);
    }

    // The file is reopened only when none is open or the configured path differs. After a failed
    // open or write nothing stays open, so the next entry tries again; the failed entry is not
    // repeated.
    void combined(const FileSink& file) {
        close_vhost_files();
        if (!file_.valid() || !same_path(file_path_, file.path)) {
            file_.reset();
            file_path_.clear();
            int error = 0;
            base::UniqueFd fd = open_log_file(file.path, error);
            if (!fd.valid()) {
                sink_log()->warn("access log file unavailable error={} path={}", os_error(error), file.path);
                failed_ = true;
                return;
            }
            file_ = std::move(fd);
            file_path_ = file.path;
        }
        if (!write_line(file_.get(), line_)) {
            failed_ = true;
            file_.reset();
            file_path_.clear();
        }
    }

    void close_vhost_files() {
        vhost_files_.clear();
        vhost_directory_.reset();
    }

    // The map is keyed by file name alone, so a change of directory must empty it first; otherwise
    // entries would go on to files of the old directory.
    void per_vhost(const LogEntry& entry, const FileSink& file) {
        file_.reset();
        file_path_.clear();
        if (!vhost_directory_ || !same_path(*vhost_directory_, file.directory)) {
            vhost_files_.clear();
            vhost_directory_ = file.directory;
        }
        const std::string name = vhost_log_name(entry.vhost) + ".jsonl";
        auto it = vhost_files_.find(name);
        if (it == vhost_files_.end()) {
            // The directory is made when a file has to be opened, not for every entry.
            if (!make_directories(file.directory)) {
                failed_ = true;
                return;
            }
            // Makes room before the insert, so at most `kMaxVhostFiles` descriptors are held. The
            // victim is the first name in map order, not the least recently used; its file is
            // opened again when that vhost next logs.
            if (vhost_files_.size() >= kMaxVhostFiles) vhost_files_.erase(vhost_files_.begin());
            std::string path = file.directory;
            if (!path.ends_with('/')) path += '/';
            path += name;
            int error = 0;
            base::UniqueFd fd = open_log_file(path, error);
            if (!fd.valid()) {
                sink_log()->warn("per-vhost access log file unavailable error={} path={}", os_error(error), path);
                failed_ = true;
                return;
            }
            it = vhost_files_.emplace(name, std::move(fd)).first;
        }
        if (!write_line(it->second.get(), line_)) {
            failed_ = true;
            vhost_files_.erase(it);
        }
    }

    // Connects when first needed and again when the address text changes. Connecting and writing
    // have separate limits, and a failed or late write drops the connection, so the next entry
    // starts on a new one.
    void logstash(const LogstashSink& settings) {
        if (!logstash_ || logstash_->address != settings.address) {
            logstash_.reset();
            auto socket = run(limits_.logstash_connect, connect(loop_.get_executor(), settings.address));
            if (socket && *socket) {
                logstash_.emplace(Connection{std::move(**socket), settings.address});
            }
        }
        if (!logstash_) {
            failed_ = true;
            return;
        }
        auto written = run(limits_.logstash_write, send(logstash_->socket, line_));
        if (!written || !*written) {
            failed_ = true;
            logstash_.reset();
        }
    }

    // The address is taken by value because the coroutine runs later from its own frame. One limit
    // spans name resolution and all connection attempts, as `async_connect` tries the resolved
    // endpoints in turn. Failures arrive in `ec` and become an empty result.
    static asio::awaitable<std::optional<tcp::socket>> connect(asio::any_io_executor ex, std::string address) {
        std::string host, port;
        if (!split_address(address, host, port)) co_return std::nullopt;
        tcp::resolver resolver(ex);
        boost::system::error_code ec;
        auto results = co_await resolver.async_resolve(host, port, asio::redirect_error(asio::use_awaitable, ec));
        if (ec || results.empty()) co_return std::nullopt;
        tcp::socket socket(ex);
        co_await asio::async_connect(socket, results, asio::redirect_error(asio::use_awaitable, ec));
        if (ec) co_return std::nullopt;
        co_return std::optional<tcp::socket>(std::move(socket));
    }

    static asio::awaitable<bool> send(tcp::socket& socket, const std::string& line) {
        boost::system::error_code ec;
        const std::size_t n =
            co_await asio::async_write(socket, asio::buffer(line), asio::redirect_error(asio::use_awaitable, ec));
        co_return !ec && n == line.size();
    }

    static constexpr std::size_t kMaxVhostFiles = 64;

    // Keeps the address text the socket was opened for, to be compared with the current settings.
    struct Connection {
        tcp::socket socket;
        std::string address;
    };

    SinkLimits limits_;
    asio::io_context& loop_;
    std::shared_ptr<upstream::Client> loki_;
    std::string line_;
    // Both flags describe the current entry only; `handle` resets them before the first sink runs.
    bool attempted_ = false;
    bool failed_ = false;

    base::UniqueFd file_;
    // Set and cleared together with `file_`: a path without an open file would make no sense to
    // the comparison in `combined`.
    std::string file_path_;
    std::optional<std::string> vhost_directory_;
    std::map<std::string, base::UniqueFd> vhost_files_;  // by file name, all in the directory
    std::optional<Connection> logstash_;
};

}  // namespace

// The loop is published under the control mutex before the first entry is taken, so other holders
// of that mutex can reach it while this function runs.
void sink_loop(Logs& hub, SinkOptions options) {
    asio::io_context loop(1);
    {
        std::lock_guard lock(hub.control_->mutex);
        hub.control_->loop = &loop;
    }
    {
        // The inner scope destroys the sink, with its sockets, while the loop they refer to still
        // exists, and before the task is reported finished. An empty entry from `wait_take` ends
        // the loop.
        Sink sink(std::move(options), loop);
        while (EntryPtr entry = hub.wait_take()) sink.handle(*entry, hub);
    }
    {
        // The pointer is withdrawn before `loop` goes out of scope. `on_finish` runs with the
        // mutex held, so it must not lock it again; clearing it afterwards releases whatever it
        // captured.
        std::lock_guard lock(hub.control_->mutex);
        hub.control_->loop = nullptr;
        hub.control_->finished = true;
        if (hub.control_->on_finish) hub.control_->on_finish();
        hub.control_->on_finish = nullptr;
    }
}

}  // namespace logging
