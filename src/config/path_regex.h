#pragma once
// A compiled location pattern: an unanchored, linear-time regular expression over request paths,
// with the replacement used by regex rewrites. Immutable; copies share the compiled program and
// any number of threads may match with it at once.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"

namespace config {

class PathRegex {
public:
    // Memory budget of one compiled program; the engine is given half as much again for the
    // automata it builds while matching.
    static constexpr std::int64_t kProgramBytes = 2 * 1024 * 1024;

    // The engine's message when the pattern does not parse or exceeds the budget.
    static base::Result<PathRegex> compile(std::string_view pattern, bool case_insensitive);

    // A match anywhere in `text` (unless the pattern anchors itself).
    bool find(std::string_view text) const;

    // `text` with its first match replaced by `replacement`; none when nothing matches. A
    // replacement holding "$" is expanded: "$1", "$name" and "${name}" stand for that capture
    // group (empty when it did not take part or does not exist; a bare name is the longest run of
    // letters, digits and "_"), "$$" for a "$"; a "$" that starts no reference stays as it is.
    std::optional<std::string> replace_first(std::string_view text, std::string_view replacement) const;

    const std::string& pattern() const;

private:
    struct Program;
    explicit PathRegex(std::shared_ptr<const Program> program) : program_(std::move(program)) {}
    std::shared_ptr<const Program> program_;
};

}  // namespace config
