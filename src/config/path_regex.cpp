/*
 * Compiles patterns with RE2 and uses them to test a path or rewrite its first match. `compile`
 * gathers the expression, its group count and its group names into one shared program that is not
 * changed afterwards. `replace_first` matches once, then builds its result from the text before
 * the match, the replacement and the text after it. A replacement containing "$" is scanned from
 * left to right, with each reference parsed and then looked up by number or by name.
 */
#include "config/path_regex.h"

#include <array>
#include <charconv>
#include <map>
#include <vector>

#include <re2/re2.h>

namespace config {

// `RE2` cannot be copied, so it is held by pointer, and the whole program is shared between copies
// of `PathRegex`. The transparent comparison on `names` allows lookups by string view without
// building a string.
struct PathRegex::Program {
    std::string pattern;
    std::unique_ptr<re2::RE2> re;
    int groups = 0;
    std::map<std::string, int, std::less<>> names;
};

namespace {

bool name_byte(char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_';
}

// A group reference: its text ("1", "name") and how many bytes of the replacement it spans.
struct Reference {
    // A view into the replacement, so it is valid only as long as that text.
    std::string_view name;
    std::size_t length = 0;
};

// `rest` begins with "$" that is not followed by another "$".
std::optional<Reference> parse_reference(std::string_view rest) {
    if (rest.size() > 1 && rest[1] == '{') {
        // For "${1}x" the brace is found at 3, giving the name "1" and a length of 4, so scanning
        // resumes at "x". Without a closing brace there is no reference and the "$" stays literal.
        const std::size_t close = rest.find('}', 2);
        if (close == std::string_view::npos) return std::nullopt;
        return Reference{rest.substr(2, close - 2), close + 1};
    }
    // The longest run is taken, so "$1x" names "1x" and not group 1 followed by "x"; braces
    // separate the two.
    std::size_t end = 1;
    while (end < rest.size() && name_byte(rest[end])) ++end;
    if (end == 1) return std::nullopt;
    return Reference{rest.substr(1, end - 1), end};
}

std::optional<std::size_t> group_number(std::string_view name) {
    if (!name.empty() && name.front() == '+') name.remove_prefix(1);
    if (name.empty()) return std::nullopt;
    std::size_t value = 0;
    const auto [end, ec] = std::from_chars(name.data(), name.data() + name.size(), value);
    // The whole name must be digits that fit. "1x" or an overflowing number gives none, and the
    // caller then tries it as a group name.
    if (ec != std::errc() || end != name.data() + name.size()) return std::nullopt;
    return value;
}

}  // namespace

base::Result<PathRegex> PathRegex::compile(std::string_view pattern, bool case_insensitive) {
    re2::RE2::Options options;
    options.set_log_errors(false);
    options.set_case_sensitive(!case_insensitive);
    // The engine gives two thirds of its budget to the program, the rest to the automaton.
    options.set_max_mem(kProgramBytes * 3 / 2);
    auto program = std::make_shared<Program>();
    program->pattern = std::string(pattern);
    program->re = std::make_unique<re2::RE2>(re2::StringPiece(pattern.data(), pattern.size()), options);
    // RE2 reports a bad or oversized pattern through `ok()` and does not throw, so this test must
    // come before the program is used.
    if (!program->re->ok()) return base::fail(program->re->error());
    program->groups = program->re->NumberOfCapturingGroups();
    for (const auto& [name, index] : program->re->NamedCapturingGroups()) program->names.emplace(name, index);
    return PathRegex(std::move(program));
}

bool PathRegex::find(std::string_view text) const {
    const re2::StringPiece input(text.data(), text.size());
    // Asking for zero submatches spares the engine from locating the match.
    return program_->re->Match(input, 0, input.size(), re2::RE2::UNANCHORED, nullptr, 0);
}

const std::string& PathRegex::pattern() const { return program_->pattern; }

std::optional<std::string> PathRegex::replace_first(std::string_view text, std::string_view replacement) const {
    const bool expand = replacement.find('$') != std::string_view::npos;
    // Group 0 is the whole match, hence the extra one. Without "$" only its position is needed.
    const std::size_t wanted = expand ? static_cast<std::size_t>(program_->groups) + 1 : 1;
    std::array<re2::StringPiece, 16> small;
    std::vector<re2::StringPiece> large;
    re2::StringPiece* groups = small.data();
    // Up to 15 capture groups plus the whole match fit in the array; only larger patterns
    // allocate.
    if (wanted > small.size()) {
        large.resize(wanted);
        groups = large.data();
    }
    const re2::StringPiece input(text.data(), text.size());
    if (!program_->re->Match(input, 0, input.size(), re2::RE2::UNANCHORED, groups, static_cast<int>(wanted))) {
        return std::nullopt;
    }
    // The groups point into `input`, so subtracting the pointers gives the offset. Replacing "old"
    // with "new" in "/a/old/x" gives 3: "/a/" is kept, "new" added, and the text from 6, "/x",
    // appended.
    const std::size_t begin = static_cast<std::size_t>(groups[0].data() - input.data());
    std::string out(text.substr(0, begin));
    if (!expand) {
        out += replacement;
    } else {
        auto group_text = [&](std::size_t index) -> std::string_view {
            if (index >= wanted || groups[index].data() == nullptr) return {};
            return {groups[index].data(), groups[index].size()};
        };
        std::string_view rest = replacement;
        while (!rest.empty()) {
            const std::size_t dollar = rest.find('$');
            if (dollar == std::string_view::npos) break;
            out += rest.substr(0, dollar);
            rest.remove_prefix(dollar);
            // Tested before any reference is parsed, so "$$1" gives the literal "$1".
            if (rest.size() > 1 && rest[1] == '$') {
                out += '$';
                rest.remove_prefix(2);
                continue;
            }
            const auto reference = parse_reference(rest);
            if (!reference) {
                out += '$';
                // Only the "$" is consumed; what follows is scanned as ordinary text.
                rest.remove_prefix(1);
                continue;
            }
            rest.remove_prefix(reference->length);
            // Numbers are tried before names. A reference that fits neither adds nothing, though
            // its text has already been removed.
            if (const auto number = group_number(reference->name)) {
                out += group_text(*number);
            } else if (auto named = program_->names.find(reference->name); named != program_->names.end()) {
                out += group_text(static_cast<std::size_t>(named->second));
            }
        }
        out += rest;
    }
    out += text.substr(begin + groups[0].size());
    return out;
}

}  // namespace config
