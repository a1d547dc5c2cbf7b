#pragma once
// Process logging on spdlog: text lines on standard error, filtered per target.
// The filter comes from ZEL_GATE_LOG ("target=level" directives, comma-separated, a bare level
// applying to every target); unset or unparsable, the default "zel_gate=info,warn" applies.

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <spdlog/spdlog.h>

namespace base::logging {

inline constexpr std::string_view kFilterVariable = "ZEL_GATE_LOG";
inline constexpr std::string_view kDefaultFilter = "zel_gate=info,warn";

struct Directive {
    std::string target;  // empty: every target
    spdlog::level::level_enum level = spdlog::level::info;
    friend bool operator==(const Directive&, const Directive&) = default;
};

struct Filter {
    std::vector<Directive> directives;
    // The level that applies to target: the most specific matching directive (a target matches
    // a directive naming it or one of its ancestors, "a::b" under "a"); warn when none does.
    spdlog::level::level_enum level_for(std::string_view target) const;
};

// nullopt when text is not a valid filter, or holds no directive. Directives are "target=level"
// or a bare level (every target) or a bare target (all of its levels); levels are trace, debug,
// info, warn, error and off in any case; targets are made of letters, digits, '_', '-', '.', ':'.
// Empty items between commas are skipped.
std::optional<Filter> parse_filter(std::string_view text);

// Installs the global sink once (stderr; colour unless NO_COLOR is set to a non-empty value).
// Lines read "<UTC timestamp> <LEVEL> <target>: <message>". spdlog's default logger (its free
// functions) writes through the same sink as target "zel_gate".
void install();

// A logger for a module target such as "zel_gate::server"; its level follows the filter.
// Installs first when needed; one logger per target, shared by every caller.
std::shared_ptr<spdlog::logger> get(std::string_view target);

}  // namespace base::logging
