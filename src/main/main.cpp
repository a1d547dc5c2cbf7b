#include <unistd.h>

#include <cstdio>
#include <exception>
#include <string>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include "base/blocking_pool.h"
#include "base/error.h"
#include "main/application.h"
#include "main/environment.h"
#include "main/stop_signals.h"

namespace {

int print_failure(const base::Error& error) {
    auto text = error.report();
    std::fwrite(text.data(), 1, text.size(), stderr);
    return 1;
}

std::string describe(const std::exception_ptr& error) {
    try {
        std::rethrow_exception(error);
    } catch (const std::exception& e) {
        return e.what();
    } catch (...) {
        return "unknown exception";
    }
}

// Before the libraries' initialisers (some take a while, more so under the sanitizers) and before
// any thread starts: the threads inherit the mask.
void hold_stop_signals_at_load(int, char**, char**) { cli::hold_stop_signals(); }
[[gnu::section(".preinit_array"),
  gnu::used]] void (*const hold_stop_signals_first)(int, char**, char**) = &hold_stop_signals_at_load;

}  // namespace

int main(int argc, char** argv) {
    std::vector<std::string> arguments;
    for (int i = 1; i < argc; ++i) arguments.emplace_back(argv[i]);
    auto env = cli::Environment::from_entries(environ);

    try {
        boost::asio::io_context runtime;
        base::BlockingPool pool;
        int status = 1;
        std::exception_ptr failure;
        boost::asio::co_spawn(runtime, cli::application(std::move(arguments), std::move(env), pool),
                              [&](std::exception_ptr error, int result) {
                                  failure = error;
                                  status = result;
                                  // The command is over: work it left behind (a release check
                                  // past the shutdown's grace period) does not hold the exit.
                                  runtime.stop();
                              });
        runtime.run();
        if (failure) return print_failure(base::Error(describe(failure)).context("the command ended unexpectedly"));
        return status;
    } catch (const std::exception& e) {
        return print_failure(base::Error(e.what()).context("cannot build the runtime"));
    }
}
