/*
 * Checks how the log filter text is parsed, which directive decides the level for a target, and
 * what an installed logger writes to standard error. The parser and lookup are tested in process.
 * Installation is tested through death tests, since the setup happens once per process: each child
 * sets its environment first, logs, and exits, and the parent matches the exit code and output. A
 * pseudo-terminal stands in for a real one where colour matters.
 */
#include <fcntl.h>
#include <termios.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include "base/logging.h"

namespace {

using base::logging::Directive;
using base::logging::Filter;
using base::logging::parse_filter;
namespace level = spdlog::level;

TEST(LogFilter, ParsesDirectives) {
    struct Case {
        std::string text;
        std::vector<Directive> directives;
    };
    const Case cases[] = {
        {"zel_gate=info,warn", {{"zel_gate", level::info}, {"", level::warn}}},
        {"debug", {{"", level::debug}}},
        {"zel_gate::server=trace", {{"zel_gate::server", level::trace}}},
        {" zel_gate = error , off ", {}},  // spaces inside a directive are not allowed
        {"zel_gate=ERROR,Off", {{"zel_gate", level::err}, {"", level::off}}},
        {"a=info,,b=debug,", {{"a", level::info}, {"b", level::debug}}},
        {"  zel_gate=warn  ", {{"zel_gate", level::warn}}},
        {"zel_gate", {{"zel_gate", level::trace}}},  // a target alone enables all of its events
        {"my-lib.v2=debug", {{"my-lib.v2", level::debug}}},
    };
    for (const auto& c : cases) {
        auto filter = parse_filter(c.text);
        if (c.directives.empty()) {
            EXPECT_FALSE(filter) << c.text;
            continue;
        }
        ASSERT_TRUE(filter) << c.text;
        EXPECT_EQ(filter->directives, c.directives) << c.text;
    }
}

// One bad directive spoils the whole text, as in info,zel_gate=loud. A lone comma is refused
// although empty parts between directives are skipped, because nothing is left.
TEST(LogFilter, RejectsWhatIsNotAFilter) {
    for (std::string text : {"", " ", ",", "zel_gate=verbose", "=info", "zel_gate=", "a=b=info", "zel_gate[span]=info",
                             "zel gate=info", "info,zel_gate=loud"}) {
        EXPECT_FALSE(parse_filter(text)) << '"' << text << '"';
    }
}

TEST(LogFilter, MostSpecificDirectiveDecides) {
    // The longest target that matches on whole :: parts wins, wherever it stands in the text. For
    // zel_gate::server::h2::frames the candidates are info, warn, debug and off, and the longest
    // target, the one ending in h2, gives off. zel_gate_other matches just the bare warn.
    auto filter = parse_filter("zel_gate=info,warn,zel_gate::server=debug,zel_gate::server::h2=off,hyper=error");
    ASSERT_TRUE(filter);
    struct Case {
        std::string target;
        level::level_enum expected;
    };
    const Case cases[] = {
        {"zel_gate", level::info},
        {"zel_gate::config", level::info},
        {"zel_gate::server", level::debug},
        {"zel_gate::server::h1", level::debug},
        {"zel_gate::server::h2", level::off},
        {"zel_gate::server::h2::frames", level::off},
        {"zel_gate_other", level::warn},  // a longer name is not a child module
        {"zel_gate::serverless", level::info},
        {"hyper", level::err},
        {"rustls", level::warn},
        {"", level::warn},
    };
    for (const auto& c : cases) EXPECT_EQ(filter->level_for(c.target), c.expected) << c.target;
}

TEST(LogFilter, LaterDirectiveWinsATieAndWarnIsTheFallback) {
    // a::b falls under both a directives, equal in length, so the later debug wins; b has two bare
    // levels and takes the later trace. Without a match the level is warn.
    auto filter = parse_filter("a=info,a=debug,error,trace");
    ASSERT_TRUE(filter);
    EXPECT_EQ(filter->level_for("a::b"), level::debug);
    EXPECT_EQ(filter->level_for("b"), level::trace);

    Filter none;
    EXPECT_EQ(none.level_for("zel_gate"), level::warn);
    auto only_ours = parse_filter("zel_gate=trace");
    EXPECT_EQ(only_ours->level_for("other"), level::warn);
}

TEST(LogFilter, DefaultFilterShowsOurInfoAndOthersWarnings) {
    auto filter = parse_filter(base::logging::kDefaultFilter);
    ASSERT_TRUE(filter);
    EXPECT_EQ(filter->level_for("zel_gate::server"), level::info);
    EXPECT_EQ(filter->level_for("boost"), level::warn);
}

// Installing reads the environment once per process, so each case runs in a fresh child process.
class LoggingInstall : public testing::Test {
protected:
    // The threadsafe style starts the test binary again for each child instead of only forking, so
    // logging already set up in the parent does not carry over.
    void SetUp() override { GTEST_FLAG_SET(death_test_style, "threadsafe"); }
};

const char* const kTimestamp = "[0-9]{4}-[0-9]{2}-[0-9]{2}T[0-9]{2}:[0-9]{2}:[0-9]{2}\\.[0-9]{6}Z";

TEST_F(LoggingInstall, FilterFromTheEnvironmentAndPlainLines) {
    // The anchors make these two lines the whole output, so a hidden message that slipped through
    // would fail the match. Level names are padded to five characters, which gives INFO a second
    // space.
    std::string line =
        std::string("^") + kTimestamp + " DEBUG zel_gate::server: hello 42\n" + kTimestamp + " ERROR tokio: shown\n$";
    EXPECT_EXIT(
        {
            setenv("ZEL_GATE_LOG", "zel_gate::server=debug,error", 1);
            setenv("NO_COLOR", "1", 1);
            base::logging::install();
            base::logging::install();
            auto server = base::logging::get("zel_gate::server");
            server->debug("hello {}", 42);
            server->trace("hidden");
            base::logging::get("zel_gate::config")->warn("hidden: only errors outside the server");
            base::logging::get("tokio")->error("shown");
            std::exit(server == base::logging::get("zel_gate::server") ? 0 : 3);
        },
        testing::ExitedWithCode(0), line);
}

TEST_F(LoggingInstall, UnparsableFilterFallsBackToTheDefault) {
    std::string line =
        std::string("^") + kTimestamp + "  INFO zel_gate::db: ours\n" + kTimestamp + "  WARN other: theirs\n$";
    // install is not called here: the first get has to set logging up by itself. chatty is no
    // level, so the whole filter is dropped for the default, info for zel_gate and warn for the
    // rest.
    EXPECT_EXIT(
        {
            setenv("ZEL_GATE_LOG", "zel_gate=chatty", 1);
            setenv("NO_COLOR", "yes", 1);
            auto ours = base::logging::get("zel_gate::db");
            ours->debug("hidden");
            ours->info("ours");
            auto other = base::logging::get("other");
            other->info("hidden");
            other->warn("theirs");
            spdlog::debug("hidden: the default logger follows the zel_gate target");
            std::exit(0);
        },
        testing::ExitedWithCode(0), line);
}

// Logs one line with standard error on a terminal (a pseudo-terminal), then writes what the
// terminal received to the real standard error.
void log_on_a_terminal() {
    const int master = posix_openpt(O_RDWR | O_NOCTTY);
    if (master < 0 || grantpt(master) != 0 || unlockpt(master) != 0) std::exit(4);
    const int terminal = open(ptsname(master), O_RDWR | O_NOCTTY);
    if (terminal < 0) std::exit(5);
    termios mode{};
    tcgetattr(terminal, &mode);
    // Raw mode stops the terminal from turning \n into \r\n, which the plain pattern would not
    // match.
    cfmakeraw(&mode);
    tcsetattr(terminal, TCSANOW, &mode);
    const int saved = dup(STDERR_FILENO);
    // Standard error is switched before the first get, so that the setup finds a terminal there.
    dup2(terminal, STDERR_FILENO);
    base::logging::get("zel_gate")->info("line");
    // The terminal hands the line over in pieces: read up to its end.
    std::string seen;
    char chunk[512];
    // Reading to end of file would block, because this process still holds the terminal side open;
    // the newline marks the end of the line.
    while (seen.find('\n') == std::string::npos) {
        const ssize_t n = read(master, chunk, sizeof chunk);
        if (n <= 0) break;
        seen.append(chunk, static_cast<std::size_t>(n));
    }
    // Put back first, or the text would go into the terminal again and not to the parent.
    dup2(saved, STDERR_FILENO);
    (void)!write(STDERR_FILENO, seen.data(), seen.size());
    std::exit(0);
}

// An empty NO_COLOR counts as unset, so the first child must colour the level.
TEST_F(LoggingInstall, ColourOnlyOnATerminalAndUnlessNoColorIsNonEmpty) {
    const std::string coloured = "\x1b\\[[0-9;]*m INFO\x1b\\[[0-9;]*m zel_gate: line";
    const std::string plain = std::string("^") + kTimestamp + "  INFO zel_gate: line\n$";
    EXPECT_EXIT(
        {
            unsetenv("ZEL_GATE_LOG");
            setenv("NO_COLOR", "", 1);
            log_on_a_terminal();
        },
        testing::ExitedWithCode(0), coloured);
    EXPECT_EXIT(
        {
            unsetenv("ZEL_GATE_LOG");
            setenv("NO_COLOR", "1", 1);
            log_on_a_terminal();
        },
        testing::ExitedWithCode(0), plain);
    // A pipe (as here, where the test reads the child's standard error) gets no colour codes.
    EXPECT_EXIT(
        {
            unsetenv("ZEL_GATE_LOG");
            unsetenv("NO_COLOR");
            base::logging::get("zel_gate")->info("line");
            std::exit(0);
        },
        testing::ExitedWithCode(0), plain);
}

}  // namespace
