#include "main/application.h"

#include <cstdio>
#include <string_view>
#include <utility>

#include "base/logging.h"
#include "main/dispatch.h"
#include "main/parse_command_line.h"
#include "main/stop_signals.h"

namespace cli {
namespace {

void write(std::FILE* stream, std::string_view text) {
    std::fwrite(text.data(), 1, text.size(), stream);
    std::fflush(stream);
}

int report(const base::Error& error) {
    write(stderr, error.report());
    return 1;
}

// Whether the command line runs the server, whose run loop takes the stop signals.
bool serves(const base::Result<ParseOutcome>& outcome) {
    const auto* parsed = outcome ? std::get_if<Parsed>(&*outcome) : nullptr;
    return parsed && !parsed->cli.livelogs && parsed->cli.command &&
           std::holds_alternative<ServeCommand>(*parsed->cli.command);
}

}  // namespace

boost::asio::awaitable<int> application(std::vector<std::string> arguments, Environment env, base::BlockingPool& pool) {
    base::logging::install();

    auto outcome = parse_command_line(arguments, env);
    if (!serves(outcome)) release_stop_signals();
    if (!outcome) co_return report(outcome.error());
    if (auto* exit = std::get_if<Exit>(&*outcome)) {
        write(stdout, exit->out);
        write(stderr, exit->err);
        co_return exit->status;
    }

    auto result = co_await dispatch(std::get<Parsed>(std::move(*outcome)), pool);
    // A serve that ended before its handlers were installed leaves the signals to their defaults.
    release_stop_signals();
    if (!result) co_return report(result.error());
    co_return 0;
}

}  // namespace cli
