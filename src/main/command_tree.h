#pragma once
// The command tree of zel-gate as data: every command, argument, value name, environment variable,
// default and help text. The parser is built from it and reads the parse result back through it.

#include <optional>
#include <string>
#include <vector>

namespace cli {

enum class ValueKind {
    flag,            // no value; present means true
    text,            // taken as written
    path,            // taken as written
    socket_address,  // parse_socket_address
    u64,             // parse_u64
    usize,           // parse_usize
    comma_list,      // repeatable; each value split at commas, the pieces accumulate in order
};

struct ArgSpec {
    std::string id;          // the record field it fills
    std::string long_name;   // "--data-dir"; empty for a positional argument
    std::string value_name;  // "DATA_DIR"; the positional's name
    ValueKind kind = ValueKind::text;
    std::string env;                          // environment variable, "" for none
    std::optional<std::string> default_text;  // parsed like a given value
    bool required = false;
    bool hidden = false;
    std::string help;
};

struct CommandSpec {
    std::string name;
    std::string help;
    std::vector<ArgSpec> args;
    std::vector<CommandSpec> subcommands;
    // A command with subcommands that cannot run by itself (admin, tls, config).
    bool subcommand_required = false;
    // Shown after the options in the command's own help only.
    std::string footer;
};

// The root command, "zel-gate", with the global options and every subcommand.
const CommandSpec& command_tree();

// "--admin-listen <ADMIN_LISTEN>", "FILE": how errors name an argument.
std::string display_name(const ArgSpec& arg);

}  // namespace cli
