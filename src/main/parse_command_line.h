#pragma once
// The command line of zel-gate, parsed without touching the process: the arguments and the
// environment come in, and out comes either the parsed records or what the process must print and
// the status it must exit with (help, version, usage errors).

#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "base/error.h"
#include "main/arg_matches.h"
#include "main/command_line.h"
#include "main/environment.h"
#include "model/settings/startup_locks.h"

namespace cli {

struct Parsed {
    Cli cli;
    settings::StartupLocks locks;
    // Where data_dir came from; only the --livelogs path looks at it.
    ValueSource data_dir_source = ValueSource::default_value;
};

// The parser ends the invocation: help and version go to standard output with status 0, usage
// errors to standard error with status 2.
struct Exit {
    int status = 0;
    std::string out;
    std::string err;

    static Exit print(std::string out) { return {0, std::move(out), {}}; }
    static Exit usage(std::string err) { return {2, {}, std::move(err)}; }
};

using ParseOutcome = std::variant<Parsed, Exit>;

// arguments: the process arguments after the program name. Environment variables are read from env
// only. An error means the parse result did not fit the records (reported like a command error).
base::Result<ParseOutcome> parse_command_line(const std::vector<std::string>& arguments, const Environment& env);

}  // namespace cli
