#pragma once
// Reading a parse result into the command-line records.

#include "base/error.h"
#include "main/arg_matches.h"
#include "main/command_line.h"
#include "model/settings/startup_locks.h"

namespace cli {

// Each field takes the value of the argument whose id equals the field name; the subcommand names
// select the variants. Fails with "the following required argument was not provided: <id>",
// "the subcommand '<name>' wasn't recognized" or "a subcommand is required but one was not provided"
// when the matches do not fit the records.
base::Result<Cli> cli_from_matches(const ArgMatches& root);

// The listener addresses whose values came from the command line or an environment variable:
// --admin-listen always, --proxy-listen and --tls-listen when the subcommand is serve.
settings::StartupLocks startup_locks(const ArgMatches& root);

}  // namespace cli
