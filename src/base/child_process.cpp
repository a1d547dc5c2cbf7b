/*
 * Starts a child with its standard streams on pipes, feeds and drains them on the caller's
 * executor, and turns the way it ended into a result. run_child() opens the pipes, spawns, and
 * hands the process id to a Child that owns killing and reaping; pump() then works on a Run in
 * run_child()'s frame, raced against the caller's limits. pump() reports only through that Run,
 * and a deadline or cancellation overrides what it recorded. The child must stay unreaped until
 * the last kill, because its id names both the process and its group.
 */
#include "base/child_process.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <mutex>

#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "base/unique_fd.h"

namespace base {

namespace {

using Descriptor = asio::posix::stream_descriptor;

// Writing to a pipe whose reader has gone raises SIGPIPE; the write's EPIPE is what is wanted.
void ignore_broken_pipes() {
    // The disposition belongs to the whole process, so setting it once covers every later run;
    // spawn() puts the default back for the child.
    static std::once_flag once;
    std::call_once(once, [] { std::signal(SIGPIPE, SIG_IGN); });
}

// The started child until it has been waited for: dropping it kills the child's process group
// and reaps the child.
class Child {
public:
    explicit Child(pid_t pid) : pid_(pid) {}
    Child(const Child&) = delete;
    Child& operator=(const Child&) = delete;
    // Blocks until the exit status is collected, and does nothing once reap() has taken it. Every
    // return or exception in run_child() after the spawn therefore ends the child without a step
    // of its own.
    ~Child() {
        if (pid_ <= 0) return;
        ::kill(-pid_, SIGKILL);
        int status = 0;
        while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
        }
    }

    void kill_group() const {
        if (pid_ > 0) ::kill(-pid_, SIGKILL);
    }

    // The wait status once the child has exited; from then on its id is forgotten.
    std::optional<int> reap() {
        if (pid_ <= 0) return std::nullopt;
        int status = 0;
        pid_t done = 0;
        do {
            // WNOHANG gives 0 while the child still runs; pid_ is then kept, so the destructor
            // still has a child to kill and wait for.
            done = ::waitpid(pid_, &status, WNOHANG);
        } while (done < 0 && errno == EINTR);
        if (done != pid_) return std::nullopt;
        // Once reaped, the number may be given to another process, so no later kill may use it.
        pid_ = -1;
        return status;
    }

private:
    pid_t pid_;
};

struct Pipes {
    UniqueFd input_read, input_write, output_read, output_write;
};

// Close-on-exec keeps these ends out of other programs started meanwhile: a stray copy of
// output_write would hold back the end of file on output_read.
std::optional<Pipes> open_pipes() {
    int input[2];
    int output[2];
    if (::pipe2(input, O_CLOEXEC) != 0) return std::nullopt;
    if (::pipe2(output, O_CLOEXEC) != 0) {
        ::close(input[0]);
        ::close(input[1]);
        return std::nullopt;
    }
    return Pipes{UniqueFd(input[0]), UniqueFd(input[1]), UniqueFd(output[0]), UniqueFd(output[1])};
}

// The argument and environment arrays only point into `command`'s strings, which must stay
// unchanged until posix_spawn() returns.
std::optional<pid_t> spawn(const ChildCommand& command, const Pipes& pipes) {
    std::vector<char*> argv;
    argv.push_back(const_cast<char*>(command.program.c_str()));
    for (const auto& argument : command.arguments) argv.push_back(const_cast<char*>(argument.c_str()));
    argv.push_back(nullptr);
    std::vector<char*> envp;
    for (const auto& entry : command.environment) envp.push_back(const_cast<char*>(entry.c_str()));
    envp.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    posix_spawnattr_t attributes;
    if (posix_spawn_file_actions_init(&actions) != 0) return std::nullopt;
    if (posix_spawnattr_init(&attributes) != 0) {
        posix_spawn_file_actions_destroy(&actions);
        return std::nullopt;
    }
    // Ignored signals stay ignored across exec, so without this set the child would inherit the
    // SIG_IGN for SIGPIPE.
    sigset_t defaults;
    sigemptyset(&defaults);
    for (int signal : {SIGPIPE, SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGCHLD, SIGUSR1, SIGUSR2})
        sigaddset(&defaults, signal);
    sigset_t none;
    sigemptyset(&none);
    // Stops at the first step that fails, and then nothing is spawned. Process group 0 makes the
    // child the leader of a group numbered like its own pid, which kill(-pid_) relies on.
    bool ready = posix_spawn_file_actions_adddup2(&actions, pipes.input_read.get(), 0) == 0 &&
                 posix_spawn_file_actions_adddup2(&actions, pipes.output_write.get(), 1) == 0 &&
                 posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0) == 0 &&
                 posix_spawnattr_setflags(
                     &attributes, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK) == 0 &&
                 posix_spawnattr_setpgroup(&attributes, 0) == 0 &&
                 posix_spawnattr_setsigdefault(&attributes, &defaults) == 0 &&
                 posix_spawnattr_setsigmask(&attributes, &none) == 0;
    pid_t pid = -1;
    if (ready && posix_spawn(&pid, command.program.c_str(), &actions, &attributes, argv.data(), envp.data()) != 0) {
        ready = false;
    }
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attributes);
    if (!ready) return std::nullopt;
    return pid;
}

struct Run {
    Descriptor input;
    Descriptor output;
    Descriptor exit;
    SecretBuffer request;
    std::size_t limit = 0;
    std::string collected;
    std::optional<ChildFailure> failure;
    // Set only after the output has ended and the exit was seen; false with no failure recorded
    // still counts as an I/O failure.
    bool exited = false;
};

// Writes the input and closes it, reads the output to its end, then waits for the exit.
asio::awaitable<void> pump(Run& run) {
    try {
        boost::system::error_code ec;
        if (!run.request.empty()) {
            const std::size_t written =
                co_await asio::async_write(run.input, asio::buffer(run.request.data(), run.request.size()),
                                           asio::redirect_error(asio::use_awaitable, ec));
            if (ec || written == 0) {
                run.failure = ChildFailure::io;
                co_return;
            }
        }
        // Gives the child its end of file; a program that reads its input to the end would
        // otherwise never finish.
        run.input.close(ec);
        run.request.clear();
        char buffer[4096];
        for (;;) {
            const std::size_t n = co_await run.output.async_read_some(asio::buffer(buffer),
                                                                      asio::redirect_error(asio::use_awaitable, ec));
            if (ec == asio::error::eof) break;
            if (ec) {
                run.failure = ChildFailure::io;
                co_return;
            }
            run.collected.append(buffer, n);
            // Checked after appending, so `collected` can pass the limit by up to one buffer. With
            // a limit of 5000, reads of 4096 and 904 bytes are accepted, while 4096 and 905 make
            // 5001 and fail.
            if (run.collected.size() > run.limit) {
                run.failure = ChildFailure::output_limit;
                co_return;
            }
        }
        // A pidfd turns readable when the process ends and leaves the status for reap(). The wait
        // is needed because a child can close its output and keep running.
        co_await run.exit.async_wait(Descriptor::wait_read, asio::redirect_error(asio::use_awaitable, ec));
        if (ec) {
            run.failure = ChildFailure::io;
            co_return;
        }
        run.exited = true;
    } catch (...) {
        // Stopped by the race: the race's outcome says why.
        if (!run.failure) run.failure = ChildFailure::io;
    }
}

asio::awaitable<void> wait_exit(Descriptor& exit) {
    boost::system::error_code ec;
    co_await exit.async_wait(Descriptor::wait_read, asio::redirect_error(asio::use_awaitable, ec));
}

}  // namespace

asio::awaitable<std::expected<ChildExit, ChildFailure>> run_child(ChildCommand command, SecretBuffer input,
                                                                  std::size_t output_limit, Until until) {
    ignore_broken_pipes();
    auto pipes = open_pipes();
    if (!pipes) {
        input.clear();
        co_return std::unexpected(ChildFailure::spawn);
    }
    const auto pid = spawn(command, *pipes);
    // The parent's copies of the child's ends go at once, also after a failed spawn: while
    // output_write stayed open here, reading the output would never reach its end.
    pipes->input_read.reset();
    pipes->output_write.reset();
    if (!pid) {
        input.clear();
        co_return std::unexpected(ChildFailure::spawn);
    }
    // Takes ownership before anything else can fail, so a failed pidfd_open still kills and reaps
    // the child.
    Child child(*pid);
    UniqueFd exit_fd(static_cast<int>(::syscall(SYS_pidfd_open, *pid, 0)));
    if (!exit_fd.valid()) {
        input.clear();
        co_return std::unexpected(ChildFailure::io);
    }

    const auto executor = co_await asio::this_coro::executor;
    auto adopt = [&executor](UniqueFd& fd) {
        Descriptor descriptor(executor);
        // If assign() throws, `fd` has not been released yet and still closes the descriptor.
        descriptor.assign(fd.get());
        (void)fd.release();
        return descriptor;
    };
    // Declared after `child`, so when the frame goes away the descriptors close first and the
    // child is killed and reaped afterwards.
    Run run{adopt(pipes->input_write),
            adopt(pipes->output_read),
            adopt(exit_fd),
            std::move(input),
            output_limit,
            {},
            std::nullopt,
            false};
    const Ended ended = co_await run_until(std::move(until), pump(run));
    run.request.clear();

    std::optional<ChildFailure> failure = run.failure;
    // A stopped pump() usually records `io` for its aborted operation, so the race's reason
    // replaces it.
    if (ended == Ended::deadline) failure = ChildFailure::deadline;
    if (ended == Ended::cancelled) failure = ChildFailure::cancelled;
    if (failure || !run.exited) {
        // The kill precedes reap(), while the id still belongs to this child.
        child.kill_group();
        co_await run_until(Until::after(std::chrono::seconds(5)), wait_exit(run.exit));
        child.reap();
        co_return std::unexpected(failure.value_or(ChildFailure::io));
    }
    const auto status = child.reap();
    if (!status) co_return std::unexpected(ChildFailure::io);
    ChildExit out;
    out.output = std::move(run.collected);
    out.exited = WIFEXITED(*status);
    // A non-zero exit is a result, not a failure: exit code 3 gives exited true and status 3.
    // Death by SIGKILL gives exited false and status 0, so `exited` must be read first.
    out.status = out.exited ? WEXITSTATUS(*status) : 0;
    co_return out;
}

std::optional<std::string> find_program(std::string_view name, std::string_view search_path) {
    if (name.empty() || name.find('/') != std::string_view::npos) return std::nullopt;
    while (true) {
        const std::size_t colon = search_path.find(':');
        // Without a colon left, substr() takes the whole rest. Empty and relative entries are
        // skipped: in "/usr/bin:bin:" only the first directory is tried.
        const std::string_view directory = search_path.substr(0, colon);
        if (!directory.empty() && directory.front() == '/') {
            std::string candidate = std::string(directory) + "/" + std::string(name);
            struct stat st{};
            // Directories can pass the X_OK test too, hence the check for a regular file; stat()
            // follows symbolic links.
            if (::stat(candidate.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(candidate.c_str(), X_OK) == 0) {
                return candidate;
            }
        }
        if (colon == std::string_view::npos) return std::nullopt;
        search_path.remove_prefix(colon + 1);
    }
}

}  // namespace base
