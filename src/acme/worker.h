#pragma once
// The certbot adapter's worker: runs the adapter once as a child process (through
// base::run_child: its own process group, killed as a group when the run ends early), writes the
// request to its standard input and reads back the one JSON value it prints, and turns every
// failure into the error code the calling job records.
//
// The interpreter is looked for in a fixed search path, never the server's own PATH, and the
// child gets an environment of its own: that PATH, a UTF-8 locale and, only when the server has
// them, the variables that locate a home, temporary files, the time zone, trusted roots and
// proxies. Nothing else of the server's environment (the secrets named by `bearer_token_env`
// settings included) reaches certbot.

#include <chrono>
#include <cstddef>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/json/value.hpp>

#include "base/cancellation.h"
#include "base/child_process.h"
#include "base/secret_buffer.h"

namespace acme {

namespace asio = boost::asio;

// Debian's default search path; the interpreter is found here and the child gets it as PATH.
inline constexpr std::string_view kSearchPath = "/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin";
// The most output a run may print.
inline constexpr std::size_t kMaxOutputBytes = 16384;
// The time a run may take: certbot's own limits plus two openssl runs.
inline constexpr std::chrono::seconds kWorkerLimit{2160};

// The adapter's environment from the server's (`lookup` reads one of its variables).
std::vector<std::string> child_environment(const std::function<const char*(const char*)>& lookup);

// What the worker runs.
struct WorkerCommand {
    base::ChildCommand command;
    std::chrono::steady_clock::duration limit = kWorkerLimit;
};

// python3 from kSearchPath with "-I", "-c", the adapter text, "--cert-dir" and the certificate
// directory, in the environment of child_environment; nothing when no python3 is there.
std::optional<WorkerCommand> adapter_command(const std::filesystem::path& certificate_dir,
                                             std::string_view adapter_text);

// Whether a failed run's "error" member is relayed as it is: "acme." then a to z, 0 to 9, "."
// and "_", 5 to 95 bytes in all.
bool relayed_code(std::string_view code);

// Runs the command once with `request` on its standard input (wiped on every path). The value
// the adapter printed, or an error code: "acme.python_not_available" (no command, or it did not
// start), "acme.worker_io", "acme.cancelled" (the token), "acme.provider_timeout",
// "acme.invalid_worker_response" (over kMaxOutputBytes, or not exactly one JSON value), the
// adapter's own code of a failed run, else "acme.worker_failed".
asio::awaitable<std::expected<boost::json::value, std::string>> worker(std::optional<WorkerCommand> command,
                                                                       base::CancellationToken shutdown,
                                                                       base::SecretBuffer request);

}  // namespace acme
