/*
 * Builds spdlog loggers that share one stderr sink and take their levels from a filter read once
 * from the environment. install() parses the filter text or falls back to the default, creates the
 * sink and registers a first logger; get() runs install(), then finds or makes the logger of its
 * target. Both work on one process-wide registry under its mutex. Parsing keeps the directives in
 * text order, because level_for() lets the later of two equally specific ones win.
 */
#include "base/logging.h"

#include <unistd.h>

#include <cstdlib>
#include <map>
#include <mutex>

#include <spdlog/pattern_formatter.h>
#include <spdlog/sinks/stdout_color_sinks.h>

#include "base/ascii.h"

namespace base::logging {

namespace {

// Directive separators: the white space around a comma-separated directive.
constexpr std::string_view kDirectiveSpace = " \t\r\n";

std::optional<spdlog::level::level_enum> parse_level(std::string_view text) {
    struct Name {
        std::string_view name;
        spdlog::level::level_enum level;
    };
    static constexpr Name names[] = {
        {"trace", spdlog::level::trace}, {"debug", spdlog::level::debug}, {"info", spdlog::level::info},
        {"warn", spdlog::level::warn},   {"error", spdlog::level::err},   {"off", spdlog::level::off},
    };
    for (const auto& n : names) {
        if (iequals_ascii(text, n.name)) return n.level;
    }
    return std::nullopt;
}

// Module paths: letters, digits, '_', '-', '.', and ':' (as in "zel_gate::server").
bool valid_target(std::string_view text) {
    if (text.empty()) return false;
    for (char c : text) {
        bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-' ||
                  c == '.' || c == ':';
        if (!ok) return false;
    }
    return true;
}

// How closely directive_target covers target: 0 no match, 1 a bare level, else 2 + its length.
std::size_t specificity(std::string_view directive_target, std::string_view target) {
    if (directive_target.empty()) return 1;
    if (!target.starts_with(directive_target)) return 0;
    auto rest = target.substr(directive_target.size());
    // The match must end at a path boundary: directive "a" covers "a" and "a::b", but not "ab".
    if (!rest.empty() && !rest.starts_with("::")) return 0;
    return 2 + directive_target.size();
}

// Fixed-width upper-case level names ("ERROR", " WARN", " INFO", "DEBUG", "TRACE").
class LevelFlag final : public spdlog::custom_flag_formatter {
public:
    void format(const spdlog::details::log_msg& msg, const std::tm&, spdlog::memory_buf_t& dest) override {
        std::string_view text;
        switch (msg.level) {
            case spdlog::level::trace: text = "TRACE"; break;
            case spdlog::level::debug: text = "DEBUG"; break;
            case spdlog::level::info: text = " INFO"; break;
            case spdlog::level::warn: text = " WARN"; break;
            // Critical messages have no name of their own and print as "ERROR" too.
            default: text = "ERROR"; break;
        }
        dest.append(text.data(), text.data() + text.size());
    }
    std::unique_ptr<custom_flag_formatter> clone() const override { return std::make_unique<LevelFlag>(); }
};

bool env_set_non_empty(const char* name) {
    const char* value = std::getenv(name);
    return value != nullptr && *value != '\0';
}

struct Registry {
    std::mutex mutex;
    bool installed = false;
    Filter filter;
    spdlog::sink_ptr sink;
    std::map<std::string, std::shared_ptr<spdlog::logger>, std::less<>> loggers;

    // Call with the mutex held, once sink and filter are set. The level is computed here only, so
    // changing the filter later would not reach loggers already made.
    std::shared_ptr<spdlog::logger> make_logger(std::string_view target) {
        auto logger = std::make_shared<spdlog::logger>(std::string(target), sink);
        logger->set_level(filter.level_for(target));
        return logger;
    }
};

// Never destroyed: loggers stay usable from destructors of other static objects.
Registry& registry() {
    static Registry* r = new Registry;
    return *r;
}

// The dereference relies on kDefaultFilter being valid; an edit that makes it unparsable breaks
// this line.
Filter default_filter() { return *parse_filter(kDefaultFilter); }

}  // namespace

// Scans all directives and keeps the highest score. With "zel_gate=info,warn", target
// "zel_gate::server" scores 10 (2 + 8 letters) for the first and 1 for the second, so it gets
// info; target "other" matches only the bare level and gets warn.
spdlog::level::level_enum Filter::level_for(std::string_view target) const {
    std::size_t best = 0;
    auto level = spdlog::level::warn;
    for (const auto& d : directives) {
        auto s = specificity(d.target, target);
        // The test for 0 is needed because best starts at 0 too: without it a directive that does
        // not match would pass as a tie.
        if (s != 0 && s >= best) {  // later directives win ties
            best = s;
            level = d.level;
        }
    }
    return level;
}

// One bad directive rejects the whole text, so a caller never gets half a filter.
std::optional<Filter> parse_filter(std::string_view text) {
    Filter filter;
    for (std::size_t pos = 0;;) {
        auto comma = text.find(',', pos);
        // Without a further comma the length stays npos, and substr takes the rest of the text.
        const auto length = comma == std::string_view::npos ? comma : comma - pos;
        auto part = trim_ascii(text.substr(pos, length), kDirectiveSpace);
        if (!part.empty()) {
            auto eq = part.find('=');
            if (eq == std::string_view::npos) {
                // A level name is tried before a target, so "debug" alone is a level for every
                // target; a module of that name needs "debug=trace".
                if (auto level = parse_level(part)) {
                    filter.directives.push_back({.target = "", .level = *level});
                } else if (valid_target(part)) {
                    // A target alone enables all of its events.
                    filter.directives.push_back({.target = std::string(part), .level = spdlog::level::trace});
                } else {
                    return std::nullopt;
                }
            } else {
                // Only the outside of a directive was trimmed: "a = info" fails, as the space
                // stays in the target and in the level.
                auto target = part.substr(0, eq);
                auto level = parse_level(part.substr(eq + 1));
                if (!valid_target(target) || !level) return std::nullopt;
                filter.directives.push_back({.target = std::string(target), .level = *level});
            }
        }
        if (comma == std::string_view::npos) break;
        pos = comma + 1;
    }
    if (filter.directives.empty()) return std::nullopt;
    return filter;
}

void install() {
    auto& r = registry();
    std::lock_guard lock(r.mutex);
    if (r.installed) return;

    std::optional<Filter> filter;
    // The copy into a std::string gives getenv the terminating zero that a string_view does not
    // promise.
    if (const char* value = std::getenv(std::string(kFilterVariable).c_str())) filter = parse_filter(value);
    r.filter = filter ? std::move(*filter) : default_filter();

    // Colour for a person at a terminal only: never in files and pipes, nor with NO_COLOR.
    const bool colour = !env_set_non_empty("NO_COLOR") && ::isatty(STDERR_FILENO) == 1;
    auto mode = colour ? spdlog::color_mode::always : spdlog::color_mode::never;
    auto sink = std::make_shared<spdlog::sinks::stderr_color_sink_mt>(mode);
    auto formatter = std::make_unique<spdlog::pattern_formatter>(spdlog::pattern_time_type::utc);
    // The flag must be added before set_pattern, which compiles the pattern with the flags known
    // by then. %^ and %$ bound the coloured range, here just the level name.
    formatter->add_flag<LevelFlag>('*').set_pattern("%Y-%m-%dT%H:%M:%S.%fZ %^%*%$ %n: %v");
    sink->set_formatter(std::move(formatter));
    r.sink = std::move(sink);

    // Code that logs through spdlog's free functions gets the same sink and filter, as our own target.
    auto fallback = r.make_logger("zel_gate");
    r.loggers.emplace("zel_gate", fallback);
    spdlog::set_default_logger(std::move(fallback));
    // Set last: if a step above throws, the next call starts again.
    r.installed = true;
}

std::shared_ptr<spdlog::logger> get(std::string_view target) {
    // Must come before the lock below: install() takes the same mutex, which is not recursive.
    install();
    auto& r = registry();
    std::lock_guard lock(r.mutex);
    auto it = r.loggers.find(target);
    if (it != r.loggers.end()) return it->second;
    auto logger = r.make_logger(target);
    r.loggers.emplace(std::string(target), logger);
    return logger;
}

}  // namespace base::logging
