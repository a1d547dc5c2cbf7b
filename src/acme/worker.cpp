/*
 * Builds the adapter's command line and environment, runs it and reduces what happened to a JSON
 * value or one error code. adapter_command may find no interpreter; its empty result goes straight
 * into worker, which reports it, so callers need no check of their own. No state is kept between
 * runs.
 */
#include "acme/worker.h"

#include <array>

#include <boost/json/parse.hpp>

#include "acme/code.h"

namespace acme {

std::vector<std::string> child_environment(const std::function<const char*(const char*)>& lookup) {
    std::vector<std::string> out = {"PATH=" + std::string(kSearchPath), "LANG=C.UTF-8", "LC_ALL=C.UTF-8"};
    static constexpr std::array kPassed = {
        "HOME",         "TMPDIR",      "TZ",          "REQUESTS_CA_BUNDLE", "SSL_CERT_FILE",
        "SSL_CERT_DIR", "http_proxy",  "https_proxy", "no_proxy",           "all_proxy",
        "HTTP_PROXY",   "HTTPS_PROXY", "NO_PROXY",    "ALL_PROXY",          "ZEL_GATE_ACME_STAGING_URL"};
    for (const char* name : kPassed) {
        // An unset variable is left out, while one set to an empty value is passed on as "NAME=".
        if (const char* value = lookup(name)) out.push_back(std::string(name) + "=" + value);
    }
    return out;
}

std::optional<WorkerCommand> adapter_command(const std::filesystem::path& certificate_dir,
                                             std::string_view adapter_text) {
    auto python = base::find_program("python3", kSearchPath);
    if (!python) return std::nullopt;
    WorkerCommand out;
    out.command.program = std::move(*python);
    // "-I" makes Python ignore its PYTHON* variables and the user's site directory. What follows
    // the text after "-c" reaches the adapter as its own arguments.
    out.command.arguments = {"-I", "-c", std::string(adapter_text), "--cert-dir", certificate_dir.native()};
    out.command.environment = child_environment([](const char* name) { return std::getenv(name); });
    return out;
}

// Limits what a failed child can place in job messages and audit rows. The bare prefix "acme." is
// 5 bytes and passes.
bool relayed_code(std::string_view code) {
    if (code.size() < 5 || code.size() > 95 || !code.starts_with("acme.")) return false;
    for (char c : code) {
        if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' || c == '_')) return false;
    }
    return true;
}

asio::awaitable<std::expected<boost::json::value, std::string>> worker(std::optional<WorkerCommand> command,
                                                                       base::CancellationToken shutdown,
                                                                       base::SecretBuffer request) {
    using Failure = base::ChildFailure;
    if (!command) {
        // run_child, which otherwise takes the request over, is not reached on this path.
        request.clear();
        co_return std::unexpected(code_text(Code::python_not_available));
    }
    // One object carries both the time limit and the shutdown token, so whichever comes first ends
    // the run.
    base::Until until = base::Until::after(command->limit);
    until.token = std::move(shutdown);
    auto ran =
        co_await base::run_child(std::move(command->command), std::move(request), kMaxOutputBytes, std::move(until));
    if (!ran) {
        switch (ran.error()) {
            case Failure::spawn: co_return std::unexpected(code_text(Code::python_not_available));
            case Failure::io: co_return std::unexpected(code_text(Code::worker_io));
            case Failure::output_limit: co_return std::unexpected(code_text(Code::invalid_worker_response));
            case Failure::deadline: co_return std::unexpected(code_text(Code::provider_timeout));
            case Failure::cancelled: co_return std::unexpected(code_text(Code::cancelled));
        }
        co_return std::unexpected(code_text(Code::worker_io));
    }
    boost::system::error_code ec;
    boost::json::value value = boost::json::parse(ran->output, ec);
    // Parsed before the exit status is looked at, because a failed run reports its code as JSON
    // too. Unreadable output is therefore an invalid response whatever the status.
    if (ec) co_return std::unexpected(code_text(Code::invalid_worker_response));
    // A child ended by a signal has not exited, so its output is not taken as a success.
    if (ran->exited && ran->status == 0) co_return value;
    if (const auto* object = value.if_object()) {
        if (const auto* error = object->if_contains("error"); error && error->is_string()) {
            const std::string_view code = error->get_string();
            // Copied into a string, since `code` points into `value`, which ends with this
            // coroutine.
            if (relayed_code(code)) co_return std::unexpected(std::string(code));
        }
    }
    co_return std::unexpected(code_text(Code::worker_failed));
}

}  // namespace acme
