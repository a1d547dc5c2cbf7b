#pragma once
// The live-log console's typed commands: one line of standard input changes the filters, shows
// a stored request, prints help, clears the screen or ends the console. A failed command prints
// its error and changes nothing.

#include <string>
#include <string_view>

#include "main/live_log_filters.h"
#include "main/live_log_window.h"

namespace cli {

// What one line printed, for the console to write: `err` first, then `out`.
struct ConsoleText {
    std::string out;
    std::string err;
};

enum class CommandOutcome { go_on, quit };

// Handles one line (without its line break). When `interactive`, the prompt "> " ends `out`
// after every line but a quit.
CommandOutcome handle_live_command(std::string_view line, LiveLogFilters& filters, const LiveLogWindow& window,
                                   bool interactive, ConsoleText& text);

// The six help lines.
std::string_view live_log_help();

}  // namespace cli
