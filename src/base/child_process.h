#pragma once
// The program's one way to run a child process (the certbot adapter): no shell, no search of the
// server's own PATH, an environment given whole, standard input written from a wiping buffer and
// closed, standard output collected up to a bound, standard error discarded. The child leads a
// process group of its own, and whatever ends the run early (the deadline, the token, an I/O
// failure, output past its bound, the caller's frame going away) sends SIGKILL to the whole
// group, so nothing the child started outlives it. Pipes and the exit (a pidfd) are driven by
// the caller's executor; no thread blocks on the child.

#include <cstddef>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "base/race.h"
#include "base/secret_buffer.h"

namespace base {

namespace asio = boost::asio;

struct ChildCommand {
    // A path to the program; it is not searched for.
    std::string program;
    // argv[1..]; argv[0] is the program.
    std::vector<std::string> arguments;
    // The child's whole environment, "NAME=value" each.
    std::vector<std::string> environment;
};

struct ChildExit {
    std::string output;
    // Exited normally with `status`; false when a signal ended it.
    bool exited = false;
    int status = 0;
};

enum class ChildFailure {
    spawn,         // the program could not be started
    io,            // writing the input, reading the output or waiting for the exit failed
    output_limit,  // more output than the bound
    deadline,
    cancelled,
};

// Runs `command` with `input` on its standard input until it exits and its output ends, or until
// `until` stops it. `input` is wiped once written.
asio::awaitable<std::expected<ChildExit, ChildFailure>> run_child(ChildCommand command, SecretBuffer input,
                                                                  std::size_t output_limit, Until until);

// The first regular, executable file named `name` in the ":"-separated directories of
// `search_path`; nothing when there is none.
std::optional<std::string> find_program(std::string_view name, std::string_view search_path);

}  // namespace base
